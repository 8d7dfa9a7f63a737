// Binding a pipeline's resources and committing its accesses, on lavapipe: push data (viewport
// transform, user data in stage order), the per-pipeline limits, the committed buffer ranges, the
// three compute-dispatch recognitions with their pixels, and the resident-memory synchronisation
// of shaders that read memory through device addresses.

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/rasterizer/draw_rig.h"
#include "video_core/renderer_vulkan/validated_run.h"

namespace ResourceBindingTest {

using namespace DrawRigTest;
using Shader::SwStage;

// Drives BindStageResources and CommitResourceAccesses of the rasterizer with hand-made shader
// infos, guest memory and registers, then looks at push data, descriptor writes, pixels, metadata
// masks and the access tracker. A bind that returns true leaves an ordinary draw or dispatch for
// the caller, whose accesses a commit then records. False means nothing is left to run: the
// pipeline was dropped, or a compute dispatch was replaced by a clear, a copy or a metadata
// update. The constants place the test data at least 1 MiB apart, while a test image takes only 16
// KiB, so no two of them overlap.
constexpr u64 ImageAddress = GuestBase + (1ull << 20);
constexpr u64 OtherImageAddress = GuestBase + (2ull << 20);
constexpr u64 ValueAddress = GuestBase + (3ull << 20);
constexpr u64 MetaAddress = GuestBase + (5ull << 20);
constexpr u64 PlainAddress = GuestBase + (6ull << 20);

/// A buffer resource whose V# is constant: `base`, `records` bytes (stride 0), data format.
Shader::BufferResource Buffer(u64 base, u32 records, bool written, bool formatted,
                              u32 data_format = 0) {
    Shader::BufferResource buffer{};
    // The base is split over two words: the low 32 bits, then address bits 32 to 43. The mask
    // keeps the upper bits of the second word zero, which gives stride 0 and makes the record
    // count a byte count.
    buffer.sharp.constants = {static_cast<u32>(base), static_cast<u32>(base >> 32) & 0xFFF,
                              records, data_format << 15};
    buffer.is_written = written ? 1 : 0;
    buffer.is_formatted = formatted ? 1 : 0;
    return buffer;
}

Vulkan::StageInfos ComputeStages(const Shader::Info& info) {
    Vulkan::StageInfos stages{};
    // Only the pointer is stored, so the info must outlive the returned stages.
    stages[static_cast<u32>(SwStage::Compute)] = &info;
    return stages;
}

/// Whether the page at `address` is CPU-modified for the buffer cache.
bool CpuModified(VideoCore::BufferCache& buffers, u64 address) {
    const VideoCore::PageRegion* region =
        buffers.Regions().Find(address >> VideoCore::TrackedRegionBits);
    // A page without a region counts as modified. A true result therefore doesn't prove that the
    // address is tracked, whereas a false one proves both that the region exists and that the bit
    // of its 4 KiB page is clear.
    return region == nullptr ||
           region->cpu_modified.Test((address - region->base) >> 12);
}

void SetDispatch(DrawRig& rig, u32 threads_x, u32 groups_x) {
    // Only the x dimension is set. The values stay in the registers until the next call, so
    // several binds in a row may rely on one setup.
    rig.R().OwnComputeRegisters()[7] = threads_x;
    rig.R().OwnComputeRegisters()[1] = groups_x;
}

// Nothing of the last draw's block survives into the next: every byte past what the draw fills
// is zero again, the last 8 bytes of buffer offsets too.
TEST(ResourceBindingTest, PushDataLeftByTheLastDrawIsCleared) {
    DrawRig rig;
    auto& r = rig.R();
    Shader::Info vs{};
    vs.stage = Shader::HwStage::Vertex;
    Vulkan::StageInfos stages{};
    stages[static_cast<u32>(SwStage::Vertex)] = &vs;
    // Fills the block with ones so that a field the bind forgets to reset shows up in the
    // comparison below.
    std::memset(&r.Bindings().push_data, 0xFF, sizeof(Shader::PushData));
    ASSERT_TRUE(r.BindStageResources(stages, false, &stages));
    Shader::PushData expected{};
    // The scales are the only non-zero fields: with no viewport transform enabled they fall back
    // to 1, the offsets to 0.
    expected.xscale = 1.0f;
    expected.yscale = 1.0f;
    EXPECT_EQ(std::memcmp(&r.Bindings().push_data, &expected, sizeof(expected)), 0);
    r.CommitResourceAccesses(false);
}

TEST(ResourceBindingTest, PushDataTakesTheViewportAndUserDataInStageOrder) {
    DrawRig rig;
    auto& r = rig.R();
    const std::array<u32, 16> vs_data{0xA0, 0xA1, 0xA2, 0xA3};
    const std::array<u32, 16> fs_data{0xB0, 0xB1, 0xB2, 0xB3, 0xB4};
    Shader::Info vs{};
    vs.stage = Shader::HwStage::Vertex;
    vs.user_data = vs_data;
    // Selects registers 0 and 1 of the vertex stage, so 0xA2 and 0xA3 must not reach the push
    // data.
    vs.ud_mask = 0b11;
    vs.buffers.push_back(Buffer(PlainAddress, 16, false, false));
    Shader::Info fs{};
    fs.stage = Shader::HwStage::Fragment;
    fs.user_data = fs_data;
    // Selects register 4 alone, which holds 0xB4. The selected values are packed without gaps, so
    // it lands in word 0 and not in word 4.
    fs.ud_mask = 1u << 4;
    fs.buffers.push_back(Buffer(PlainAddress, 16, false, false));
    fs.buffers.push_back(Buffer(PlainAddress, 16, false, false));
    Vulkan::StageInfos stages{};
    stages[static_cast<u32>(SwStage::Vertex)] = &vs;
    stages[static_cast<u32>(SwStage::Fragment)] = &fs;

    // Every viewport register holds a value; with PA_CL_VTE_CNTL 0 none is taken.
    for (u32 reg = 0xA10F; reg <= 0xA112; ++reg) {
        // A non-default value in all four registers makes a transform that ignores the enable bits
        // visible.
        rig.Reg(reg) = std::bit_cast<u32>(7.5f);
    }
    ASSERT_TRUE(r.BindStageResources(stages, false, &stages));
    const Shader::PushData& push = r.Bindings().push_data;
    EXPECT_EQ(push.xoffset, 0.0f);
    EXPECT_EQ(push.yoffset, 0.0f);
    EXPECT_EQ(push.xscale, 1.0f);
    EXPECT_EQ(push.yscale, 1.0f);
    // The fragment stage binds first: its register 4 is word 0, the vertex stage's 0 and 1 follow.
    EXPECT_EQ(push.ud_regs[0], 0xB4u);
    EXPECT_EQ(push.ud_regs[1], 0xA0u);
    EXPECT_EQ(push.ud_regs[2], 0xA1u);
    EXPECT_EQ(push.ud_regs[3], 0u);
    // One vertex buffer and two fragment buffers give three writes, although all three describe
    // the same memory.
    EXPECT_EQ(r.Bindings().writes.size(), 3u);
    for (const vk::WriteDescriptorSet& write : r.Bindings().writes) {
        EXPECT_EQ(write.sType, vk::StructureType::eWriteDescriptorSet);
    }
    r.CommitResourceAccesses(false);

    // Each enable bit takes its own register: x scale 2.0, x offset 3.0, y scale 4.0, y offset 5.0.
    rig.Reg(0xA10F) = std::bit_cast<u32>(2.0f);
    rig.Reg(0xA110) = std::bit_cast<u32>(3.0f);
    rig.Reg(0xA111) = std::bit_cast<u32>(4.0f);
    rig.Reg(0xA112) = std::bit_cast<u32>(5.0f);
    // Bits 0 and 2 enable the x and y scale, bits 1 and 3 the x and y offset. The offsets must
    // stay 0 here even though their registers hold 3.0 and 5.0.
    rig.Reg(0xA206) = 0b0101; // the two scales only
    ASSERT_TRUE(r.BindStageResources(stages, false, &stages));
    EXPECT_EQ(r.Bindings().push_data.xscale, 2.0f);
    EXPECT_EQ(r.Bindings().push_data.xoffset, 0.0f);
    EXPECT_EQ(r.Bindings().push_data.yscale, 4.0f);
    EXPECT_EQ(r.Bindings().push_data.yoffset, 0.0f);
    rig.Reg(0xA206) = 0b1111;
    ASSERT_TRUE(r.BindStageResources(stages, false, &stages));
    EXPECT_EQ(r.Bindings().push_data.xoffset, 3.0f);
    EXPECT_EQ(r.Bindings().push_data.yoffset, 5.0f);
    EXPECT_EQ(r.Bindings().writes.size(), 3u); // reset, not accumulated
    r.CommitResourceAccesses(false);
}

TEST(ResourceBindingTest, PipelinesPastTheLimitsAreDroppedWithOneWarning) {
    DrawRig rig;
    auto& r = rig.R();
    const std::array<u32, 16> data{};
    Shader::Info high_register{};
    high_register.user_data = data;
    // The user data has 16 registers, 0 to 15, so bit 16 names one past the end. This pipeline is
    // refused for the register's position, as its count is only 1.
    high_register.ud_mask = 1u << 16;
    Shader::Info too_many{};
    too_many.user_data = data;
    too_many.ud_mask = 0xFFFF;
    Shader::Info more{};
    more.user_data = data;
    more.ud_mask = 1;
    Vulkan::StageInfos seventeen{};
    // Sixteen registers from the fragment stage and one from the vertex stage make 17. Each stage
    // is acceptable by itself, so the limit has to be checked on the sum over the stages.
    seventeen[static_cast<u32>(SwStage::Fragment)] = &too_many;
    seventeen[static_cast<u32>(SwStage::Vertex)] = &more;
    Shader::Info buffers{};
    for (u32 i = 0; i < 25; ++i) {
        buffers.buffers.push_back(Buffer(PlainAddress, 16, false, false));
    }
    Vulkan::StageInfos forty_one{};
    // Both stages share one info with 25 buffers. They are counted once per stage, not once per
    // info, which gives the 50 the log must name.
    forty_one[static_cast<u32>(SwStage::Fragment)] = &buffers;
    forty_one[static_cast<u32>(SwStage::Vertex)] = &buffers;

    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.BindStageResources(ComputeStages(high_register), true, &high_register));
    // Repeats the previous call with the same pipeline pointer. It must fail again but stay
    // silent, which is why four refused binds leave three warnings.
    EXPECT_FALSE(r.BindStageResources(ComputeStages(high_register), true, &high_register));
    EXPECT_FALSE(r.BindStageResources(seventeen, false, &seventeen));
    EXPECT_FALSE(r.BindStageResources(forty_one, false, &forty_one));
    const std::string log = testing::internal::GetCapturedStderr();
    u32 warnings = 0;
    for (auto at = log.find("past the per-pipeline limits"); at != std::string::npos;
         at = log.find("past the per-pipeline limits", at + 1)) {
        warnings += 1;
    }
    EXPECT_EQ(warnings, 3u) << log;
    EXPECT_NE(log.find("50 buffers"), std::string::npos) << log;
    EXPECT_NE(log.find("17 user-data dwords"), std::string::npos) << log;

    // Exactly at the limits binds.
    too_many.ud_mask = 0x7FFF;
    EXPECT_TRUE(r.BindStageResources(seventeen, false, &seventeen));
    r.CommitResourceAccesses(false);
}

TEST(ResourceBindingTest, CommittedRangesReadsWidenedWritesExact) {
    DrawRig rig;
    auto& r = rig.R();
    // Made-up addresses stand in for two buffers. The commit may use the pointers only as
    // identities, never dereference them, and the tracker is queried below with the same numbers.
    const auto* read_buffer = reinterpret_cast<const VideoCore::Buffer*>(0x1000);
    const auto* write_buffer = reinterpret_cast<const VideoCore::Buffer*>(0x2000);
    // Offset 10 and size 11 cover bytes 10 to 20. For a read, the tracked range grows to the whole
    // 4 KiB block around it, bytes 0 to 4095.
    r.Bindings().buffer_accesses.push_back({read_buffer, 10, 11, false});
    // The same range as a write stays at bytes 10 to 20. The checks below probe both edges: 10 and
    // 20 overlap, 9 and 21 don't.
    r.Bindings().buffer_accesses.push_back({write_buffer, 10, 11, true});
    r.Bindings().barrier_pending = true;
    r.CommitResourceAccesses(true);
    const Vulkan::BufferAccessTracker& tracker = rig.runtime.Tracker();
    EXPECT_TRUE(tracker.OverlapsPendingAccess(0x1000, 0, 1));
    EXPECT_TRUE(tracker.OverlapsPendingAccess(0x1000, 4095, 1));
    EXPECT_FALSE(tracker.OverlapsPendingAccess(0x1000, 4096, 1));
    EXPECT_FALSE(tracker.OverlapsPendingWrite(0x1000, 0, 4096));
    EXPECT_TRUE(tracker.OverlapsPendingWrite(0x2000, 10, 1));
    EXPECT_TRUE(tracker.OverlapsPendingWrite(0x2000, 20, 1));
    EXPECT_FALSE(tracker.OverlapsPendingWrite(0x2000, 9, 1));
    EXPECT_FALSE(tracker.OverlapsPendingWrite(0x2000, 21, 1));
    EXPECT_FALSE(tracker.OverlapsPendingAccess(0x2000, 21, 1)); // the read is exact too
    EXPECT_FALSE(tracker.OverlapsPendingAccess(0x2000, 0, 10));
    // The commit was told that it is for compute, so the pending barrier must wait on the compute
    // stage and on its shader writes.
    EXPECT_TRUE(rig.runtime.GlobalBarrier().srcStageMask &
                vk::PipelineStageFlagBits2::eComputeShader);
    EXPECT_TRUE(rig.runtime.GlobalBarrier().srcAccessMask & vk::AccessFlagBits2::eShaderWrite);
    // The commit consumes the list and the flag, so the next one doesn't record these accesses
    // again.
    EXPECT_TRUE(r.Bindings().buffer_accesses.empty());
    EXPECT_FALSE(r.Bindings().barrier_pending);
    rig.runtime.FlushBarriers();
    rig.scheduler.Finish();
}

/// An R8G8B8A8 linear image of 64 x 64 at `address`, registered in the cache.
u32 ColourImage(DrawRig& rig, u64 address) {
    const VideoCore::ImageInfo info = TextureCacheTest::Describe(address, 64, 64);
    return rig.Cache().InsertImage(info).index;
}

TEST(ResourceBindingTest, ImageClearDispatchBecomesOneClear) {
    DrawRig rig;
    auto& r = rig.R();
    const u32 id = ColourImage(rig, ImageAddress);
    const u32 size = rig.Image(id).info.guest_size;
    ASSERT_EQ(size, 64u * 64 * 4);
    const std::array<f32, 4> value{1.0f, 0.5f, 0.0f, 1.0f};
    // The clear colour comes from guest memory at bind time, so it has to be written before the
    // bind.
    ASSERT_TRUE(GuestMemory::Write(ValueAddress, value.data(), sizeof(value)));
    Shader::Info info{};
    info.stage = Shader::HwStage::Compute;
    info.buffers.push_back(Buffer(ValueAddress, 16, false, false));
    info.buffers.push_back(Buffer(ImageAddress, size, true, true, 10));
    // 16384 / 512 gives 32 groups. With 64 threads each, that is 2048 threads at 8 bytes apiece,
    // exactly the image's 16384 bytes.
    SetDispatch(rig, 64, size / (4 * 128));

    EXPECT_FALSE(r.BindStageResources(ComputeStages(info), true, &info));
    const std::vector<u8> pixels = rig.ReadLayer(rig.Image(id), 4);
    // Samples the first, an inner and the last of the 4096 texels, so a clear that covers only
    // part of the image fails. The 0.5 of the second channel becomes 127.5 and rounds to 0x80.
    for (u32 p : {0u, 2000u, 4095u}) {
        EXPECT_EQ(pixels[4 * p + 0], 0xFF);
        EXPECT_EQ(pixels[4 * p + 1], 0x80);
        EXPECT_EQ(pixels[4 * p + 2], 0x00);
        EXPECT_EQ(pixels[4 * p + 3], 0xFF);
    }

    // Not a whole-image clear: threads, group count, value size or bits differ.
    SetDispatch(rig, 32, size / (4 * 128));
    EXPECT_TRUE(r.BindStageResources(ComputeStages(info), true, &info));
    // 31 groups would leave the last 512 bytes untouched, so replacing the dispatch by a full
    // clear would change the result.
    SetDispatch(rig, 64, size / (4 * 128) - 1);
    EXPECT_TRUE(r.BindStageResources(ComputeStages(info), true, &info));
    SetDispatch(rig, 64, size / (4 * 128));
    info.buffers[0] = Buffer(ValueAddress, 32, false, false);
    EXPECT_TRUE(r.BindStageResources(ComputeStages(info), true, &info));
    info.buffers[0] = Buffer(ValueAddress, 16, false, false);
    info.buffers[1] = Buffer(ImageAddress, size, true, true, 12); // 64-bit elements
    // 16384 / 1024 gives 16 groups, the count that fits 8-byte elements. The dispatch size thus
    // suits the format, and the element width is what has to rule out the clear.
    SetDispatch(rig, 64, size / (8 * 128));
    EXPECT_TRUE(r.BindStageResources(ComputeStages(info), true, &info));
    r.CommitResourceAccesses(true);
}

TEST(ResourceBindingTest, ImageCopyDispatchBecomesAnImageCopy) {
    DrawRig rig;
    auto& r = rig.R();
    const u32 source = ColourImage(rig, ImageAddress);
    const u32 destination = ColourImage(rig, OtherImageAddress);
    const u32 size = rig.Image(source).info.guest_size;
    VkClearValue red{};
    red.color.float32[0] = 1.0f;
    red.color.float32[3] = 1.0f;
    // The red exists only in the image and is never written to guest memory, so a copy that took
    // its data from guest memory would fail the pixel checks.
    rig.runtime.ClearImage(rig.Image(source), {0, 0, 1, 1}, red);
    ASSERT_EQ(rig.Image(source).flags & 0xF, VideoCore::GpuWritten);

    Shader::Info info{};
    info.stage = Shader::HwStage::Compute;
    info.buffers.push_back(Buffer(ImageAddress, size, false, true, 10));
    info.buffers.push_back(Buffer(OtherImageAddress, size, true, true, 10));
    // 16384 / 256 gives 64 groups of 64 threads: 4096 threads, one 4-byte texel each. A clear of
    // the same image needs half as many groups.
    SetDispatch(rig, 64, size / 256);
    EXPECT_FALSE(r.BindStageResources(ComputeStages(info), true, &info));
    const std::vector<u8> pixels = rig.ReadLayer(rig.Image(destination), 4);
    EXPECT_EQ(pixels[0], 0xFF);
    EXPECT_EQ(pixels[1], 0x00);
    EXPECT_EQ(pixels[4 * 4095 + 3], 0xFF);

    // The written buffer first: the copy goes from the unwritten one's image into it.
    VkClearValue green{};
    green.color.float32[1] = 1.0f;
    rig.runtime.ClearImage(rig.Image(destination), {0, 0, 1, 1}, green);
    // Swaps the roles but not the order of the addresses, so the direction has to follow the
    // written flag and not the buffer's position.
    info.buffers[0] = Buffer(ImageAddress, size, true, true, 10);
    info.buffers[1] = Buffer(OtherImageAddress, size, false, true, 10);
    EXPECT_FALSE(r.BindStageResources(ComputeStages(info), true, &info));
    // Byte 1 is green, which was 0 while this image was red, so 0xFF proves that the reverse copy
    // took place.
    EXPECT_EQ(rig.ReadLayer(rig.Image(source), 4)[1], 0xFF);
    // Both written, or sizes that do not match the group count: an ordinary dispatch.
    info.buffers[1].is_written = 1;
    EXPECT_TRUE(r.BindStageResources(ComputeStages(info), true, &info));
    info.buffers[1].is_written = 0;
    // 65 groups would cover 16640 bytes, more than either buffer holds.
    SetDispatch(rig, 64, size / 256 + 1);
    EXPECT_TRUE(r.BindStageResources(ComputeStages(info), true, &info));
    r.CommitResourceAccesses(true);
}

TEST(ResourceBindingTest, MetadataClearCases) {
    DrawRig rig;
    auto& r = rig.R();
    // Held by reference, so the checks below see the masks that the binds change in the cache.
    auto& metadata = rig.Cache().SurfaceMetadataMap();
    metadata[MetaAddress] = VideoCore::SurfaceMetadata{0, 0};
    metadata[MetaAddress + 0x1000] = VideoCore::SurfaceMetadata{2, 0};
    // All cases share this dispatch size, so they differ only in their buffers and the XOR flag.
    SetDispatch(rig, 64, 1);
    const auto dispatch = [&](std::vector<Shader::BufferResource> buffers, bool xor_used) {
        Shader::Info info{};
        info.stage = Shader::HwStage::Compute;
        for (const auto& b : buffers) {
            info.buffers.push_back(b);
        }
        info.has_bitwise_xor = xor_used;
        const bool ran = r.BindStageResources(ComputeStages(info), true, &info);
        // Commits whatever the bind returned, so no recorded access is carried over into the next
        // case.
        r.CommitResourceAccesses(true);
        return ran;
    };
    const auto reset = [&] {
        metadata[MetaAddress].clear_mask = 0;
        metadata[MetaAddress + 0x1000].clear_mask = 0;
    };

    // Writes only metadata: skipped, every written record pending a clear.
    EXPECT_FALSE(dispatch({Buffer(MetaAddress, 64, true, false),
                           Buffer(MetaAddress + 0x1000, 64, true, false)},
                          false));
    EXPECT_EQ(metadata[MetaAddress].clear_mask, 0xFFFFFFFFu);
    EXPECT_EQ(metadata[MetaAddress + 0x1000].clear_mask, 0xFFFFFFFFu);
    // The following cases expect a mask of 0 and would otherwise see the clear left by this one.
    reset();
    // Also reads metadata: runs.
    EXPECT_TRUE(dispatch({Buffer(MetaAddress + 0x1000, 64, false, false),
                          Buffer(MetaAddress, 64, true, false)},
                         false));
    EXPECT_EQ(metadata[MetaAddress].clear_mask, 0u);
    // Uses a 32-bit XOR: runs.
    EXPECT_TRUE(dispatch({Buffer(MetaAddress, 64, true, false)}, true));
    // Writes metadata and other memory: runs, so the other output is not lost.
    EXPECT_TRUE(dispatch({Buffer(MetaAddress, 64, true, false), Buffer(PlainAddress, 64, true, false)},
                         false));
    // There is no reset since the first case, so this also shows that the XOR dispatch left the
    // mask alone.
    EXPECT_EQ(metadata[MetaAddress].clear_mask, 0u);
    // Writes nothing ordinary: runs.
    EXPECT_TRUE(dispatch({Buffer(PlainAddress, 64, false, false)}, false));
}

TEST(ResourceBindingTest, DeviceAddressShadersSyncEveryResidentChunkAndFlagTheFaultBuffer) {
    DrawRig rig;
    auto& r = rig.R();
    auto& buffers = r.GetBufferCache();
    const u64 first = GuestBase + (8ull << 20);
    const u64 second = GuestBase + (20ull << 20);
    // Two resident ranges 12 MiB apart, so a sync that handles only one of them fails.
    buffers.EnsureResidentInArena(first, 4096, false, false);
    buffers.EnsureResidentInArena(second, 4096, false, false);
    rig.scheduler.Finish();
    // The CPU writes both ranges: their pages become CPU-modified.
    const std::array<u32, 4> words{1, 2, 3, 4};
    ASSERT_TRUE(GuestMemory::Write(first, words.data(), sizeof(words)));
    ASSERT_TRUE(GuestMemory::Write(second, words.data(), sizeof(words)));
    r.InvalidateMemory(first, 4096, true);
    r.InvalidateMemory(second, 4096, true);
    ASSERT_TRUE(CpuModified(buffers, first));
    ASSERT_TRUE(CpuModified(buffers, second));

    Shader::Info info{};
    info.stage = Shader::HwStage::Compute;
    // The shader lists no buffers, so whatever gets synchronised is due to this flag alone.
    info.uses_dma = true;
    // Cleared first, so that the 1 expected below can only come from this bind.
    r.FaultBufferPending() = 0;
    EXPECT_TRUE(r.BindStageResources(ComputeStages(info), true, &info));
    EXPECT_EQ(r.FaultBufferPending(), 1);
    // False requires a tracked region with a clear bit, so the bind itself brought the pages up to
    // date, before any commit.
    EXPECT_FALSE(CpuModified(buffers, first));
    EXPECT_FALSE(CpuModified(buffers, second));
    r.CommitResourceAccesses(true);

    // Without the flag nothing is synchronised and the fault buffer is not flagged.
    r.InvalidateMemory(first, 4096, true);
    r.FaultBufferPending() = 0;
    info.uses_dma = false;
    EXPECT_TRUE(r.BindStageResources(ComputeStages(info), true, &info));
    EXPECT_EQ(r.FaultBufferPending(), 0);
    EXPECT_TRUE(CpuModified(buffers, first));
    r.CommitResourceAccesses(true);
    rig.scheduler.Finish();
}

TEST(ResourceBindingTest, ValidationLayerSilentOverReplacedDispatchesAndMemorySync) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            // Built on the instance handed in by the validated run, so that its layers see all the
            // work below.
            DrawRig rig{instance};
            auto& r = rig.R();
            const u32 source = ColourImage(rig, ImageAddress);
            ColourImage(rig, OtherImageAddress);
            const u32 size = rig.Image(source).info.guest_size;
            const std::array<f32, 4> value{0.0f, 1.0f, 0.0f, 1.0f};
            GuestMemory::Write(ValueAddress, value.data(), sizeof(value));
            Shader::Info clear{};
            clear.buffers.push_back(Buffer(ValueAddress, 16, false, false));
            clear.buffers.push_back(Buffer(ImageAddress, size, true, true, 10));
            SetDispatch(rig, 64, size / (4 * 128));
            // A replaced dispatch returns false, hence the negation. The results are chained, so
            // after the first failure the later binds are skipped and the run reports false.
            bool ok = !r.BindStageResources(ComputeStages(clear), true, &clear);
            Shader::Info copy{};
            copy.buffers.push_back(Buffer(ImageAddress, size, false, true, 10));
            copy.buffers.push_back(Buffer(OtherImageAddress, size, true, true, 10));
            SetDispatch(rig, 64, size / 256);
            ok = ok && !r.BindStageResources(ComputeStages(copy), true, &copy);
            r.GetBufferCache().EnsureResidentInArena(PlainAddress, 4096, false, false);
            // Marks the resident page as CPU-modified, so the device-address bind below has
            // something to synchronise.
            r.InvalidateMemory(PlainAddress, 4096, true);
            Shader::Info dma{};
            dma.uses_dma = true;
            ok = ok && r.BindStageResources(ComputeStages(dma), true, &dma);
            r.CommitResourceAccesses(true);
            // Flushes the barriers and finishes the scheduler inside the run, so the recorded work
            // is also executed under validation.
            rig.runtime.FlushBarriers();
            rig.scheduler.Finish();
            return ok;
        },
        ::testing::_);
}

} // namespace ResourceBindingTest
