// The runtime on the machine's Vulkan device (lavapipe in CI), with and without the record thread:
// barrier batching counted through spies on the dispatcher (one barrier for a read after a write,
// none for a read after a read, image-only and empty flushes, the access cache, page widening and
// region unions); random chains of buffer copies and fills, image clears, copies and downloads
// read back equal to a CPU model and, under the validation layer's synchronisation checks, draw no
// report, while a canary with one missing barrier does; image copies and downloads against their
// region rules and, pixel by pixel, CPU references (mip levels, layers, 3D slices into layers,
// the depth of a depth-stencil image); lists longer than one record chunk; the staging pool's start and
// trimming; downloads under the GPU profiler's "image download" scope.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/runtime/runtime_rig.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/validated_run.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/image.h"

namespace {

using SchedulerTest::ScopedEntry;
using SchedulerTest::ScopedEnv;
using SchedulerTest::ScopedMask;
using SchedulerTest::SharedInstance;
using VideoCore::Buffer;
using VideoCore::Image;
using VideoCore::ImageInfo;
using VideoCore::MemoryUsage;
using Vulkan::Runtime;
using Vulkan::Scheduler;

/// Counts the barrier commands and what they carry, and passes them on.
struct BarrierSpy {
    static inline std::mutex mutex;
    static inline std::vector<VkDependencyInfo> calls; ///< pointers not kept valid
    static inline std::vector<VkMemoryBarrier2> memory;
    static inline PFN_vkCmdPipelineBarrier2 real = nullptr;

    static void VKAPI_CALL Call(VkCommandBuffer cmdbuf, const VkDependencyInfo* info) {
        {
            std::scoped_lock lock{mutex};
            // The struct is copied shallowly, so its counts and flags can be read later while the
            // arrays it points to belong to the caller and may be gone. The memory barrier is
            // therefore copied out by value below.
            calls.push_back(*info);
            // Calls without a memory barrier add nothing here, so an index into memory need not
            // match the same index into calls.
            if (info->memoryBarrierCount != 0) {
                memory.push_back(info->pMemoryBarriers[0]);
            }
        }
        // The real entry point runs after the lock is released, so the driver is not called with
        // the spy's mutex held.
        real(cmdbuf, info);
    }
    // Takes the mutex itself. It is not recursive, so a test that already holds the lock must read
    // calls.size() directly.
    static std::size_t Count() {
        std::scoped_lock lock{mutex};
        return calls.size();
    }
};

/// Counts the copy commands and their region lists, and passes them on.
struct CopySpy {
    static inline std::mutex mutex;
    static inline std::vector<u32> buffer_copies; ///< region count per vkCmdCopyBuffer
    static inline std::vector<std::vector<VkImageCopy>> image_copies;
    static inline PFN_vkCmdCopyBuffer real_buffer = nullptr;
    static inline PFN_vkCmdCopyImage real_image = nullptr;

    static void VKAPI_CALL Buffer(VkCommandBuffer cmdbuf, VkBuffer src, VkBuffer dst, u32 count,
                                  const VkBufferCopy* regions) {
        {
            std::scoped_lock lock{mutex};
            buffer_copies.push_back(count);
        }
        real_buffer(cmdbuf, src, dst, count, regions);
    }
    static void VKAPI_CALL Image(VkCommandBuffer cmdbuf, VkImage src, VkImageLayout src_layout,
                                 VkImage dst, VkImageLayout dst_layout, u32 count,
                                 const VkImageCopy* regions) {
        {
            std::scoped_lock lock{mutex};
            // Unlike the barrier structs, the regions are copied in full, so tests can inspect
            // them after the caller's array is gone.
            image_copies.emplace_back(regions, regions + count);
        }
        real_image(cmdbuf, src, src_layout, dst, dst_layout, count, regions);
    }
};

/// Installs both spies, emptied, for its lifetime.
class ScopedSpies {
public:
    ScopedSpies() {
        // The members below are initialised before this body runs, so the hooks are already in
        // place while the stored originals are still null or left from an earlier test. No command
        // may be recorded until these three lines are done, which is why the tests make the spies
        // before the rig.
        BarrierSpy::real = barrier.Original();
        CopySpy::real_buffer = buffer.Original();
        CopySpy::real_image = image.Original();
        // The lists are static and outlive each test; without the clearing, the exact counts
        // checked below would include commands from earlier tests.
        BarrierSpy::calls.clear();
        BarrierSpy::memory.clear();
        CopySpy::buffer_copies.clear();
        CopySpy::image_copies.clear();
    }

private:
    /// The instance loads the dispatcher when it is made: it must exist before the spies go in.
    const Vulkan::Instance& instance = SharedInstance();
    ScopedEntry<PFN_vkCmdPipelineBarrier2> barrier{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2, &BarrierSpy::Call};
    ScopedEntry<PFN_vkCmdCopyBuffer> buffer{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBuffer,
                                            &CopySpy::Buffer};
    ScopedEntry<PFN_vkCmdCopyImage> image{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyImage,
                                          &CopySpy::Image};
};

using RuntimeTest::ImageOf;
using RuntimeTest::MakeBuffer;
using RuntimeTest::Rig;

// The arguments follow the field order of VkBufferCopy: source offset, destination offset, size.
VkBufferCopy Copy(u64 src, u64 dst, u64 size) {
    return VkBufferCopy{src, dst, size};
}

// The parameter is handed to the rig as its recording mode: true defers commands to the record
// thread, false records them directly. Both modes must give the same barrier counts.
class RuntimeBarriers : public ::testing::TestWithParam<bool> {};

// Follows one running barrier count through a chain of copies and fills: 0 after the first copy, 1
// once its output is read, still 1 after more reads, 3 after two fills, 4 after the final flush.
TEST_P(RuntimeBarriers, OneBarrierForAReadAfterAWriteNoneForAReadAfterARead) {
    ScopedSpies spies;
    // The buffers outlive the rig, whose end waits for the GPU.
    Buffer a = MakeBuffer(SharedInstance(), 64 * 1024);
    Buffer b = MakeBuffer(SharedInstance(), 64 * 1024);
    Buffer c = MakeBuffer(SharedInstance(), 64 * 1024);
    Buffer d = MakeBuffer(SharedInstance(), 64 * 1024);
    Rig rig{SharedInstance(), GetParam()};
    const std::array first{Copy(0, 0, 256)};
    rig.runtime.CopyBuffer(a, b, first);
    // Counts are read only after Settle, because in deferred recording a command reaches the hooks
    // later than the runtime call that asked for it.
    rig.Settle();
    EXPECT_EQ(BarrierSpy::Count(), 0u) << "nothing was pending";
    const u32 generation = rig.runtime.Generation();
    // Reads bytes 128 to 191 of b, which lie inside the bytes 0 to 255 the first copy wrote. The
    // overlap forces the pending write to be flushed before this copy.
    rig.runtime.CopyBuffer(b, c, std::array{Copy(128, 0, 64)});
    rig.Settle();
    ASSERT_EQ(BarrierSpy::Count(), 1u) << "reading what the first copy wrote";
    // One flush that had something to record moves the generation on by exactly one.
    EXPECT_EQ(rig.runtime.Generation(), generation + 1);
    {
        std::scoped_lock lock{BarrierSpy::mutex};
        ASSERT_EQ(BarrierSpy::memory.size(), 1u);
        EXPECT_EQ(BarrierSpy::memory[0].srcStageMask, VK_PIPELINE_STAGE_2_COPY_BIT);
        EXPECT_EQ(BarrierSpy::memory[0].srcAccessMask, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        // The source side names just the copy that wrote, while the destination side covers all
        // commands, so the barrier serves whichever kind of command touches the data next.
        EXPECT_EQ(BarrierSpy::memory[0].dstStageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
        EXPECT_EQ(BarrierSpy::memory[0].dstAccessMask, 0x18000u);
        EXPECT_EQ(BarrierSpy::calls[0].imageMemoryBarrierCount, 0u);
        EXPECT_EQ(BarrierSpy::calls[0].bufferMemoryBarrierCount, 0u);
        EXPECT_EQ(BarrierSpy::calls[0].dependencyFlags, 0u);
    }
    // b is read again and a read: no conflict.
    rig.runtime.CopyBuffer(b, d, std::array{Copy(0, 0, 256)});
    // Writes bytes 8192 to 8447 of d, clear of bytes 0 to 255 that the copy just before wrote
    // there. Overlapping destinations would be a write after a write and would add a barrier to
    // the count.
    rig.runtime.CopyBuffer(a, d, std::array{Copy(4096, 8192, 256)});
    rig.Settle();
    EXPECT_EQ(BarrierSpy::Count(), 1u);
    // A fill over what a copy reads (a write after a read) and a fill over a fill each need one.
    rig.runtime.FillBuffer(b, 0, 16, 7);
    // The first fill conflicts with the pending reads of b and takes the count from 1 to 2; this
    // one conflicts with the first fill and takes it to 3.
    rig.runtime.FillBuffer(b, 0, 16, 8);
    rig.Settle();
    EXPECT_EQ(BarrierSpy::Count(), 3u);
    // An empty flush records nothing and keeps the generation; the pending fill is flushed once.
    rig.runtime.FlushBarriers();
    // Taken after the flush that had the last fill to cover, so that the second, empty flush can
    // be shown to leave it alone. The count of 4 below is the earlier 3 plus that single flush.
    const u32 after = rig.runtime.Generation();
    rig.runtime.FlushBarriers();
    rig.Settle();
    EXPECT_EQ(BarrierSpy::Count(), 4u);
    EXPECT_EQ(rig.runtime.Generation(), after);
    EXPECT_TRUE(rig.runtime.Tracker().Empty());
}

TEST_P(RuntimeBarriers, ImageOnlyFlushesCarryNoMemoryBarrier) {
    ScopedSpies spies;
    Rig rig{SharedInstance(), GetParam()};
    Image image{rig.instance, rig.runtime, rig.views,
                ImageOf(vk::Format::eR8G8B8A8Uint, VideoCore::ImageType2D, 8, 8, 1, 1, 1)};
    // Queues the layout transition of a new image with the runtime and returns true because one
    // was needed. It is recorded by FlushBarriers, not here.
    ASSERT_TRUE(image.GetBarriers(rig.runtime, vk::ImageLayout::eTransferDstOptimal,
                                  vk::PipelineStageFlagBits2::eClear,
                                  vk::AccessFlagBits2::eTransferWrite));
    rig.runtime.FlushBarriers();
    rig.Settle();
    // Declared last and so released first: the image and the rig are destroyed after it, and
    // anything they still record can take the mutex in the hook.
    std::scoped_lock lock{BarrierSpy::mutex};
    ASSERT_EQ(BarrierSpy::calls.size(), 1u);
    EXPECT_EQ(BarrierSpy::calls[0].memoryBarrierCount, 0u);
    EXPECT_EQ(BarrierSpy::calls[0].imageMemoryBarrierCount, 1u);
}

TEST_P(RuntimeBarriers, RangesMarkedWithoutMasksStillGetTheirBarrier) {
    // Mended: a caller that only marks ranges (its own transfer recorded outside the runtime)
    // must not lose its barrier.
    ScopedSpies spies;
    Buffer a = MakeBuffer(SharedInstance(), 4096);
    Rig rig{SharedInstance(), GetParam()};
    // The range names the buffer by the address of its object. OverlapsPendingWrite is given the
    // object itself and has to arrive at the same key for the check below to hold.
    rig.runtime.MarkPendingAccess({reinterpret_cast<u64>(&a), 0, 99}, Runtime::AccessKind::Write);
    EXPECT_TRUE(rig.runtime.OverlapsPendingWrite(a, 50, 1));
    rig.runtime.FlushBarriers();
    rig.Settle();
    std::scoped_lock lock{BarrierSpy::mutex};
    ASSERT_EQ(BarrierSpy::memory.size(), 1u);
    // Nobody told the runtime which stage or access made the write, so the barrier falls back to
    // the widest source: all commands and any memory write.
    EXPECT_EQ(BarrierSpy::memory[0].srcStageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    EXPECT_EQ(BarrierSpy::memory[0].srcAccessMask, VK_ACCESS_2_MEMORY_WRITE_BIT);
    // The flush took the range off the pending set, so the query that was true before it is now
    // false.
    EXPECT_FALSE(rig.runtime.OverlapsPendingWrite(a, 50, 1));
}

TEST_P(RuntimeBarriers, TheAccessCacheDropsRepeatsWithinAGeneration) {
    Rig rig{SharedInstance(), GetParam()};
    // Ranges are marked here but no command uses the buffer, so it need not outlive the rig as the
    // buffers in the copying tests do.
    Buffer a = MakeBuffer(rig.instance, 4096);
    const Vulkan::BufferAccessTracker::Range range{reinterpret_cast<u64>(&a), 16, 31};
    // The checks below compare against this starting value, so they hold whatever the rig itself
    // may have added to the tracker.
    const u64 start = rig.runtime.TrackerAdds();
    rig.runtime.MarkPendingAccess(range, Runtime::AccessKind::Read);
    rig.runtime.MarkPendingAccess(range, Runtime::AccessKind::Read);
    EXPECT_EQ(rig.runtime.TrackerAdds(), start + 1);
    // The same bytes with another kind must reach the tracker again. If a cached read swallowed
    // the write, a later reader of the range would get no barrier.
    rig.runtime.MarkPendingAccess(range, Runtime::AccessKind::Write);
    rig.runtime.MarkPendingAccess(range, Runtime::AccessKind::Write);
    EXPECT_EQ(rig.runtime.TrackerAdds(), start + 2) << "the kind is part of the key";
    rig.runtime.FlushBarriers();
    rig.runtime.MarkPendingAccess(range, Runtime::AccessKind::Read);
    EXPECT_EQ(rig.runtime.TrackerAdds(), start + 3) << "a flush starts a new generation";
    {
        // With this bit set the cache is passed over, so both repeats reach the tracker and the
        // count goes from start + 3 to start + 5.
        ScopedMask bypass{Runtime::NoAccessCacheBit};
        rig.runtime.MarkPendingAccess(range, Runtime::AccessKind::Read);
        rig.runtime.MarkPendingAccess(range, Runtime::AccessKind::Read);
        EXPECT_EQ(rig.runtime.TrackerAdds(), start + 5);
    }
    rig.runtime.FlushBarriers();
}

TEST_P(RuntimeBarriers, SourcesArePagesAndManyRegionsOneUnion) {
    Buffer src = MakeBuffer(SharedInstance(), 1 << 20);
    Buffer dst = MakeBuffer(SharedInstance(), 1 << 20);
    Rig rig{SharedInstance(), GetParam()};
    // Reads the two bytes 5 and 6 and writes 9000 and 9001. The read is widened to its whole page,
    // bytes 0 to 4095, while the write stays as given; the queries below probe both sides of each
    // edge.
    rig.runtime.CopyBuffer(src, dst, std::array{Copy(5, 9000, 2)});
    EXPECT_TRUE(rig.runtime.OverlapsPendingAccess(src, 0, 1));
    EXPECT_TRUE(rig.runtime.OverlapsPendingAccess(src, 4095, 1));
    EXPECT_FALSE(rig.runtime.OverlapsPendingAccess(src, 4096, 1));
    EXPECT_TRUE(rig.runtime.OverlapsPendingWrite(dst, 9000, 2));
    EXPECT_FALSE(rig.runtime.OverlapsPendingWrite(dst, 8999, 1)) << "writes are exact";
    EXPECT_FALSE(rig.runtime.OverlapsPendingWrite(dst, 9002, 1));
    rig.runtime.FlushBarriers();
    {
        // Turns the page widening off for this one copy. The mask is gone again before the
        // queries, so what counts is how the range was marked, not how it is looked up.
        ScopedMask exact{Runtime::ExactSourceRangesBit};
        rig.runtime.CopyBuffer(src, dst, std::array{Copy(5, 9000, 2)});
    }
    EXPECT_FALSE(rig.runtime.OverlapsPendingAccess(src, 4, 1));
    EXPECT_TRUE(rig.runtime.OverlapsPendingAccess(src, 5, 2));
    EXPECT_FALSE(rig.runtime.OverlapsPendingAccess(src, 7, 1));
    rig.runtime.FlushBarriers();

    // Four far-apart regions are tracked one by one, five as one range spanning them.
    std::vector<VkBufferCopy> regions;
    // Regions of 16 bytes start at 0, 200000, 400000, 600000 and 800000. The last one ends at byte
    // 800015, within the buffers' 1048576 bytes.
    for (u64 i = 0; i < 5; ++i) {
        regions.push_back(Copy(i * 200000, i * 200000, 16));
    }
    rig.runtime.CopyBuffer(src, dst, std::span{regions}.first(4));
    // Byte 100000 lies in the gap between the first two regions. With separate tracking it is
    // free, so an unrelated access there costs no barrier.
    EXPECT_FALSE(rig.runtime.OverlapsPendingWrite(dst, 100000, 1));
    rig.runtime.FlushBarriers();
    rig.runtime.CopyBuffer(src, dst, regions);
    // The same gap byte now counts as written, since the five regions became one range from 0 to
    // 800015. That errs towards an extra barrier, never a missing one, and the next two checks pin
    // its end to the byte.
    EXPECT_TRUE(rig.runtime.OverlapsPendingWrite(dst, 100000, 1));
    EXPECT_TRUE(rig.runtime.OverlapsPendingWrite(dst, 800015, 1));
    EXPECT_FALSE(rig.runtime.OverlapsPendingWrite(dst, 800016, 1));
    rig.runtime.FlushBarriers();
}

INSTANTIATE_TEST_SUITE_P(Recording, RuntimeBarriers, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Deferred" : "Direct"; });

// --- Random chains against a CPU model ---

constexpr u32 ChainBufferSize = 8192;
constexpr u32 ChainImageSide = 16;
constexpr u32 ChainImageLayers = 2;
// At 16 by 16 texels a layer has 256 of them, or 1024 bytes in the four-byte format the chains
// use.
constexpr u32 ChainTexels = ChainImageSide * ChainImageSide;

// What the GPU's memory should hold after each step. Images are indexed by image, then layer, with
// one word per texel and the first channel in its lowest byte, which is the byte order a download
// writes on a little-endian host.
struct ChainModel {
    std::array<std::vector<u8>, 3> buffers;
    std::array<std::array<std::vector<u32>, ChainImageLayers>, 2> images;
};

/// Runs `steps` random operations on a fresh rig and compares the buffers with the model. False
/// (with the first difference printed) when they differ.
bool RunChain(const Vulkan::Instance& instance, bool deferred, u32 seed, u32 steps) {
    // The buffers and images are declared after the rig and die before it, so the Finish near the
    // end of this function must run before the return to let the GPU be done with them.
    Rig rig{instance, deferred};
    // The generator's sequence is fixed by the standard, so a seed always gives the same chain.
    // Each draw belongs to that sequence: adding, removing or reordering one changes the later
    // steps of every seed.
    std::mt19937 rng{seed};
    // Returns a value from 0 to below - 1. A bound of zero would divide by zero, so callers that
    // compute the bound add 1 where the room left may be zero.
    const auto pick = [&rng](u32 below) { return static_cast<u32>(rng() % below); };
    std::vector<Buffer> buffers;
    ChainModel model;
    for (u32 i = 0; i < 3; ++i) {
        buffers.push_back(MakeBuffer(instance, ChainBufferSize));
        model.buffers[i].assign(ChainBufferSize, 0);
        // New GPU memory has no promised contents, so it is filled with zeros to match the model's
        // starting state. This fill is also the first pending write that the chain's barriers have
        // to deal with.
        rig.runtime.FillBuffer(buffers[i], 0, ChainBufferSize, 0);
    }
    std::vector<std::unique_ptr<Image>> images;
    for (u32 i = 0; i < 2; ++i) {
        images.push_back(std::make_unique<Image>(
            instance, rig.runtime, rig.views,
            ImageOf(vk::Format::eR8G8B8A8Uint, VideoCore::ImageType2D, ChainImageSide,
                    ChainImageSide, 1, 1, ChainImageLayers)));
        for (u32 layer = 0; layer < ChainImageLayers; ++layer) {
            model.images[i][layer].assign(ChainTexels, 0);
        }
        VkClearValue zero{};
        // The range reads first level, first layer, level count, layer count. This clear covers
        // both layers, so a download is defined even if no later step has written the image.
        rig.runtime.ClearImage(*images[i], {0, 0, 1, ChainImageLayers}, zero);
    }
    for (u32 step = 0; step < steps; ++step) {
        switch (pick(6)) {
        case 0: { // buffer copy, 1 to 7 regions with disjoint destinations
            const u32 src = pick(3);
            // Adds 1 or 2 modulo 3, so the destination is never the source: for source 2 it is 3 %
            // 3 = 0 or 4 % 3 = 1. No region can then overlap its own source.
            const u32 dst = (src + 1 + pick(2)) % 3;
            // One to seven regions fall on both sides of the limit of four, up to which the
            // runtime tracks regions one by one.
            const u32 count = 1 + pick(7);
            // Each region writes inside a slot of its own, since Vulkan leaves the result of
            // overlapping destinations undefined. With seven regions a slot is 8192 / 7 = 1170
            // bytes, so the cap of 600 below is always the smaller bound.
            const u32 slot = ChainBufferSize / count;
            std::vector<VkBufferCopy> regions;
            for (u32 r = 0; r < count; ++r) {
                const u32 size = 1 + pick(std::min(slot, 600u));
                // The last possible start is r * slot + slot - size, so a region ends at the
                // latest where the next slot begins.
                const u32 dst_offset = r * slot + pick(slot - size + 1);
                const u32 src_offset = pick(ChainBufferSize - size + 1);
                regions.push_back(Copy(src_offset, dst_offset, size));
            }
            const std::vector<u8> before = model.buffers[src];
            for (const VkBufferCopy& region : regions) {
                std::memcpy(model.buffers[dst].data() + region.dstOffset,
                            before.data() + region.srcOffset, region.size);
            }
            rig.runtime.CopyBuffer(buffers[src], buffers[dst], regions);
            break;
        }
        case 1: { // fill
            const u32 target = pick(3);
            // vkCmdFillBuffer wants offset and size in multiples of four. At the highest offset,
            // 8188, one word is left, so pick(1) gives 0 and the size becomes 4; the fill can
            // reach the buffer's end but not pass it.
            const u32 offset = pick(ChainBufferSize / 4) * 4;
            const u32 size = (1 + pick((ChainBufferSize - offset) / 4)) * 4;
            const u32 value = static_cast<u32>(rng());
            for (u32 at = offset; at < offset + size; at += 4) {
                std::memcpy(model.buffers[target].data() + at, &value, 4);
            }
            rig.runtime.FillBuffer(buffers[target], offset, size, value);
            break;
        }
        case 2: { // clear one layer
            const u32 target = pick(2);
            const u32 layer = pick(ChainImageLayers);
            VkClearValue value{};
            u32 texel = 0;
            for (u32 channel = 0; channel < 4; ++channel) {
                // Channels are kept below 256 because the format stores eight bits for each.
                // Channels 1, 2, 3, 4 pack to the texel 0x04030201.
                value.color.uint32[channel] = pick(256);
                texel |= value.color.uint32[channel] << (8 * channel);
            }
            model.images[target][layer].assign(ChainTexels, texel);
            // Touches a single layer, so the two layers of an image can be in different states
            // when a later step copies or downloads them.
            rig.runtime.ClearImage(*images[target], {0, layer, 1, 1}, value);
            break;
        }
        case 3: { // image copy
            const u32 src = pick(2);
            // CopyImage takes no regions and moves the whole image, so both layers of the other
            // image are replaced in the model.
            model.images[1 - src] = model.images[src];
            rig.runtime.CopyImage(*images[src], *images[1 - src]);
            break;
        }
        case 4: { // download one layer
            const u32 source = pick(2);
            const u32 layer = pick(ChainImageLayers);
            const u32 target = pick(3);
            // A layer takes 1024 bytes, so offsets run from 0 to 7168 in steps of four. The step
            // also meets Vulkan's rule that the offset be a multiple of the four-byte texel.
            const u32 offset = pick((ChainBufferSize - ChainTexels * 4) / 4 + 1) * 4;
            // The row length and image height stay zero, which Vulkan reads as tightly packed
            // rows. The model's plain memcpy depends on that.
            VkBufferImageCopy region{};
            region.bufferOffset = offset;
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
            region.imageExtent = {ChainImageSide, ChainImageSide, 1};
            std::memcpy(model.buffers[target].data() + offset,
                        model.images[source][layer].data(), ChainTexels * 4);
            rig.runtime.DownloadImage(*images[source], buffers[target], std::array{region});
            break;
        }
        default: // a submission now and then
            // One time in four the chain waits for the GPU, otherwise it calls FlushChunks and
            // goes on. The model is not touched either way: where the command stream is cut must
            // not change a byte.
            if (pick(4) == 0) {
                rig.scheduler.Finish();
            } else {
                rig.scheduler.FlushChunks(false);
            }
            break;
        }
    }
    // The buffers are read through their mappings below, so the GPU must have finished writing
    // them first.
    rig.scheduler.Finish();
    bool same = true;
    // Buffers alone are compared. A wrong image shows up only if a later download put its texels
    // into a buffer and nothing overwrote them, which the long chains make likely.
    for (u32 i = 0; i < 3; ++i) {
        const std::span<const u8> bytes = buffers[i].MappedSpan();
        const auto mismatch =
            std::mismatch(bytes.begin(), bytes.end(), model.buffers[i].begin());
        if (mismatch.first != bytes.end()) {
            std::fprintf(stderr, "seed %u buffer %u differs first at byte %td\n", seed, i,
                         mismatch.first - bytes.begin());
            same = false;
        }
    }
    return same;
}

// Four fixed seeds of 300 steps each run in both recording modes. A failure names its mode and
// seed, and passing the same pair to RunChain repeats the chain.
TEST(RuntimeChains, RandomChainsMatchTheCpuModel) {
    for (const bool deferred : {false, true}) {
        for (u32 seed = 1; seed <= 4; ++seed) {
            EXPECT_TRUE(RunChain(SharedInstance(), deferred, seed, 300))
                << (deferred ? "deferred" : "direct") << " seed " << seed;
        }
    }
}

TEST(RuntimeChains, SynchronisationValidationStaysSilent) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            bool ok = true;
            for (const bool deferred : {false, true}) {
                // RunChain stands to the left of ok so that the deferred chain still runs, and is
                // still checked by the layer, after the direct one has failed.
                ok = RunChain(instance, deferred, 11, 200) && ok;
            }
            return ok;
        },
        ::testing::_);
}

/// A fill recorded behind the runtime's back over what a runtime copy wrote: no barrier.
void MissingBarrierRun() {
    // The variables are set before the instance is made, since layers take their settings at its
    // creation. This function runs in the death test's child process, so the environment of the
    // other tests is not changed.
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    setenv("ZQ_VK_VALIDATION_SYNC", "1", 1);
    setenv("ZQ_GPU_LOG", "info", 1);
    auto instance = std::make_unique<Vulkan::Instance>(Frontend::WindowSystemType::Headless, -1,
                                                       true, false);
    {
        Rig rig{*instance, true};
        Buffer a = MakeBuffer(*instance, 4096);
        Buffer b = MakeBuffer(*instance, 4096);
        rig.runtime.CopyBuffer(a, b, std::array{Copy(0, 0, 256)});
        // Recording straight through the scheduler leaves the runtime's tracker unaware of the
        // fill. The handle is captured by value because in deferred recording the lambda runs
        // later on the record thread.
        rig.scheduler.Record([handle = static_cast<VkBuffer>(b.Handle())](vk::CommandBuffer cmd) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdFillBuffer(cmd, handle, 0, 256, 1);
        });
        rig.scheduler.Finish();
    }
    // Ends the child with code 0, which the death test expects, and skips static destructors. The
    // outcome is judged by the text the layer printed, not by the exit code.
    std::_Exit(0);
}

// Gives the silent test above its meaning: if the layer did not report this hazard, silence from
// the random chains would prove nothing.
TEST(RuntimeChains, TheCanaryHazardIsReported) {
    // Without the layer no message could appear, and the test would fail looking like an
    // undetected hazard; this check gives the real cause.
    ASSERT_TRUE(VulkanTest::ValidationLayerInstalled());
    // In this style the child starts the test binary afresh instead of going on from a bare fork,
    // which matters in a process that may already have driver or record threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(MissingBarrierRun(), ::testing::ExitedWithCode(0),
                ::testing::HasSubstr("SYNC-HAZARD-WRITE-AFTER-WRITE"));
}

// --- Image copies and downloads ---

class RuntimeImages : public ::testing::TestWithParam<bool> {};

// Each block makes its own images and calls Finish before they go out of scope, because the GPU
// may use them until then.
TEST_P(RuntimeImages, CopiesFollowTheRegionRules) {
    ScopedSpies spies;
    Rig rig{SharedInstance(), GetParam()};
    // Takes the spy's mutex and returns a copy of the newest region list. Call it with the mutex
    // free and after Settle, when at least one image copy has reached the hook.
    const auto last_copy = [] {
        std::scoped_lock lock{CopySpy::mutex};
        return CopySpy::image_copies.back();
    };
    {
        // The numbers after the type are width, height, depth, levels, layers. The source has ten
        // levels, from 512 down to 1, and the destination three.
        Image src{rig.instance, rig.runtime, rig.views,
                  ImageOf(vk::Format::eR8G8B8A8Unorm, VideoCore::ImageType2D, 512, 512, 1, 10, 1)};
        Image dst{rig.instance, rig.runtime, rig.views,
                  ImageOf(vk::Format::eR8G8B8A8Unorm, VideoCore::ImageType2D, 512, 512, 1, 3, 1)};
        rig.runtime.CopyImage(src, dst);
        rig.Settle();
        std::scoped_lock lock{CopySpy::mutex};
        ASSERT_EQ(CopySpy::image_copies.size(), 1u);
        ASSERT_EQ(CopySpy::image_copies[0].size(), 3u);
        // There is one region for each level both images have, and region 2 has the size of its
        // level: 512 >> 2 = 128.
        EXPECT_EQ(CopySpy::image_copies[0][2].extent.width, 128u);
        EXPECT_EQ(CopySpy::image_copies[0][2].srcSubresource.mipLevel, 2u);
        rig.scheduler.Finish();
    }
    {
        Image array{rig.instance, rig.runtime, rig.views,
                    ImageOf(vk::Format::eR8G8B8A8Unorm, VideoCore::ImageType2D, 16, 16, 1, 1, 6)};
        Image single{rig.instance, rig.runtime, rig.views,
                     ImageOf(vk::Format::eR8G8B8A8Unorm, VideoCore::ImageType2D, 16, 16, 1, 1, 1)};
        // The capture ends before Settle, so the message has to be printed during CopyImage
        // itself, in deferred recording too.
        testing::internal::CaptureStderr();
        rig.runtime.CopyImage(array, single);
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    ::testing::HasSubstr("Coercing copy source layers 6 and destination layers 1 "
                                         "to minimum."));
        rig.Settle();
        EXPECT_EQ(last_copy()[0].srcSubresource.layerCount, 1u);
        rig.scheduler.Finish();
    }
    {
        // Eight slices at level 0 become four at level 1, while the array on the other side keeps
        // eight layers at both levels.
        Image volume{rig.instance, rig.runtime, rig.views,
                     ImageOf(vk::Format::eR8G8B8A8Unorm, VideoCore::ImageType3D, 16, 16, 8, 2, 1)};
        Image array{rig.instance, rig.runtime, rig.views,
                    ImageOf(vk::Format::eR8G8B8A8Unorm, VideoCore::ImageType2D, 16, 16, 1, 2, 8)};
        rig.runtime.CopyImage(volume, array);
        rig.Settle();
        const std::vector<VkImageCopy> regions = last_copy();
        ASSERT_EQ(regions.size(), 2u);
        // Slices turn into layers: the source side has a single layer and an extent eight deep,
        // and the destination side spells the same eight as its layer count.
        EXPECT_EQ(regions[0].dstSubresource.layerCount, 8u);
        EXPECT_EQ(regions[0].extent.depth, 8u);
        EXPECT_EQ(regions[0].srcSubresource.layerCount, 1u);
        // Level 1 has 8 >> 1 = 4 slices, so the count follows the source's depth at that level and
        // layers 4 to 7 of the destination's second level are not written.
        EXPECT_EQ(regions[1].dstSubresource.layerCount, 4u);
        EXPECT_EQ(regions[1].extent.depth, 4u);
        rig.scheduler.Finish();
    }
    {
        Image a{rig.instance, rig.runtime, rig.views,
                ImageOf(vk::Format::eD32SfloatS8Uint, VideoCore::ImageType2D, 16, 16, 1, 1, 1)};
        Image b{rig.instance, rig.runtime, rig.views,
                ImageOf(vk::Format::eD32SfloatS8Uint, VideoCore::ImageType2D, 16, 16, 1, 1, 1)};
        rig.runtime.CopyImage(a, b);
        rig.Settle();
        // The format has a stencil aspect too, but the runtime names depth alone on both sides, so
        // the stencil is not part of the requested copy.
        EXPECT_EQ(last_copy()[0].srcSubresource.aspectMask, VK_IMAGE_ASPECT_DEPTH_BIT);
        EXPECT_EQ(last_copy()[0].dstSubresource.aspectMask, VK_IMAGE_ASPECT_DEPTH_BIT);
        rig.scheduler.Finish();
    }
}

TEST_P(RuntimeImages, DownloadsAreByteExactAndFlagsFollow) {
    Rig rig{SharedInstance(), GetParam()};
    constexpr u32 W = 100, H = 50;
    Image image{rig.instance, rig.runtime, rig.views,
                ImageOf(vk::Format::eR8G8B8A8Unorm, VideoCore::ImageType2D, W, H, 1, 1, 1)};
    Image other{rig.instance, rig.runtime, rig.views,
                ImageOf(vk::Format::eR8G8B8A8Unorm, VideoCore::ImageType2D, W, H, 1, 1, 1)};
    // A new image starts with its three low bits set and GpuWritten clear. The checks below follow
    // how copies and clears change these bits.
    EXPECT_EQ(image.flags, 7u);
    // Known texels go in with a plain upload behind the runtime's image barriers.
    Buffer upload = MakeBuffer(rig.instance, W * H * 4);
    std::mt19937 rng{5};
    std::vector<u8> texels(W * H * 4);
    for (u8& byte : texels) {
        byte = static_cast<u8>(rng());
    }
    std::memcpy(upload.MappedSpan().data(), texels.data(), texels.size());
    // The upload is recorded past the runtime, so the image has to be moved to the transfer
    // destination layout first, and the barrier flushed before the copy is recorded.
    image.GetBarriers(rig.runtime, vk::ImageLayout::eTransferDstOptimal,
                      vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite);
    rig.runtime.FlushBarriers();
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {W, H, 1};
    // Everything is captured by value. In deferred recording the lambda may run after
    // region.bufferOffset has been set to 64 further down, and a reference would then shift the
    // upload.
    rig.scheduler.Record([buffer = static_cast<VkBuffer>(upload.Handle()),
                          handle = static_cast<VkImage>(image.GetImage()),
                          region](vk::CommandBuffer cmd) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBufferToImage(
            cmd, buffer, handle, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    });
    // The runtime did not see the upload, so the flag is set by hand. The assignment also clears
    // the low bits, leaving GpuWritten as the one bit the copy can pass on.
    image.flags = VideoCore::GpuWritten;
    rig.runtime.CopyImage(image, other);
    EXPECT_EQ(other.flags, static_cast<u32>(VideoCore::GpuWritten));
    // The extra 64 bytes let the download start at a nonzero offset, so ignoring bufferOffset
    // would fail the comparison.
    Buffer download = MakeBuffer(rig.instance, W * H * 4 + 64);
    region.bufferOffset = 64;
    rig.runtime.DownloadImage(other, download, std::array{region});
    // The texels take 100 * 50 * 4 = 20000 bytes, so the pending write covers bytes 64 to 20063.
    // The checks probe its last byte and the byte just before its first.
    EXPECT_TRUE(rig.runtime.OverlapsPendingWrite(download, 64 + W * H * 4 - 1, 1));
    EXPECT_FALSE(rig.runtime.OverlapsPendingWrite(download, 63, 1));
    rig.scheduler.Finish();
    EXPECT_TRUE(std::equal(texels.begin(), texels.end(), download.MappedSpan().begin() + 64));

    // A copy from an image the GPU has not written leaves the destination's bit 3 as it was.
    Image fresh{rig.instance, rig.runtime, rig.views,
                ImageOf(vk::Format::eR8G8B8A8Unorm, VideoCore::ImageType2D, W, H, 1, 1, 1)};
    rig.runtime.ClearImage(fresh, {0, 0, 1, 1}, VkClearValue{});
    // A clear is a GPU write: it sets GpuWritten and drops the three low bits the image was
    // created with.
    EXPECT_EQ(fresh.flags, static_cast<u32>(VideoCore::GpuWritten));
    Image blank{rig.instance, rig.runtime, rig.views,
                ImageOf(vk::Format::eR8G8B8A8Unorm, VideoCore::ImageType2D, W, H, 1, 1, 1)};
    blank.flags = 0x7;
    rig.runtime.CopyImage(blank, fresh);
    EXPECT_EQ(fresh.flags, static_cast<u32>(VideoCore::GpuWritten));
    // A copy clears the destination's three low bits and can add GpuWritten but not remove it.
    // From a source without it, 0x7 with GpuWritten becomes GpuWritten alone, and 0x5 below
    // becomes 0.
    other.flags = 0x7 | VideoCore::GpuWritten;
    rig.runtime.CopyImage(blank, other);
    EXPECT_EQ(other.flags, static_cast<u32>(VideoCore::GpuWritten));
    other.flags = 0x5;
    rig.runtime.CopyImage(blank, other);
    EXPECT_EQ(other.flags, 0u);
    rig.scheduler.Finish();
}

// --- Image copies checked by pixels ---

/// One subresource: a mip level and a layer (a depth slice of a 3D image).
struct Subresource {
    u32 level;
    u32 index;
    // Needed by std::find in CheckPixelCopy, which looks a source subresource up by level and
    // index.
    bool operator==(const Subresource&) const = default;
};

/// One aspect of an image as laid out in a staging buffer: one region per subresource, tightly
/// packed in level-then-layer order.
struct AspectLayout {
    VkImageAspectFlags aspect;
    u32 texel_bytes;
    // This list, regions and sizes run in parallel: entry i of each describes the same
    // subresource.
    std::vector<Subresource> subresources;
    std::vector<VkBufferImageCopy> regions;
    std::vector<u64> sizes;
    u64 total = 0;
};

// Lays out a 3D image by depth slices and other types by layers. A 16 by 16 by 8 volume with two
// levels and four-byte texels gives eight slices of 1024 bytes, then four of 256, 9216 in total.
AspectLayout LayoutOf(const ImageInfo& info, VkImageAspectFlags aspect, u32 texel_bytes) {
    AspectLayout layout{aspect, texel_bytes, {}, {}, {}, 0};
    const bool volume = info.type == VideoCore::ImageType3D;
    for (u32 level = 0; level < info.levels; ++level) {
        // Sides halve with each level but stop at one texel; without the lower bound, a long mip
        // chain of a narrow image would get empty regions.
        const u32 w = std::max(info.width >> level, 1u);
        const u32 h = std::max(info.height >> level, 1u);
        // Depth shrinks with the level, the number of layers does not.
        const u32 count = volume ? std::max(info.depth >> level, 1u) : info.layers;
        for (u32 index = 0; index < count; ++index) {
            VkBufferImageCopy region{};
            // The running total is the offset of the next region, so it must be read before this
            // region's own size is added below.
            region.bufferOffset = layout.total;
            // A slice of a volume is reached through the z offset with layer 0, a layer through
            // the layer index with z at 0. Either way a region covers one subresource.
            region.imageSubresource = {aspect, level, volume ? 0 : index, 1};
            region.imageOffset = {0, 0, volume ? static_cast<s32>(index) : 0};
            region.imageExtent = {w, h, 1};
            layout.subresources.push_back({level, index});
            layout.regions.push_back(region);
            layout.sizes.push_back(u64{w} * h * texel_bytes);
            layout.total += layout.sizes.back();
        }
    }
    return layout;
}

/// Bytes that tell every image, aspect, subresource and texel apart; depth words are floats in
/// [0, 1] (what a depth copy from a buffer accepts).
std::vector<u8> PatternOf(const AspectLayout& layout, u32 tag) {
    std::vector<u8> bytes(layout.total);
    // The tag enters above the bits of small indices, the shift folds the high bits down, and the
    // multiplication spreads them into the top byte, which is the one kept. The bytes depend only
    // on tag and position, so they can be made again at will.
    for (u64 i = 0; i < layout.total; ++i) {
        u64 h = (u64{tag} << 40) ^ (i * 0x9E3779B97F4A7C15ull);
        h ^= h >> 29;
        bytes[i] = static_cast<u8>(h * 0xBF58476D1CE4E5B9ull >> 56);
    }
    // Arbitrary bytes could form a NaN or a value outside the range, so depth words are replaced
    // by fractions below 1. The first texel is 104729 / 1000003, about 0.105, for tag 1 and about
    // 0.209 for tag 2.
    if (layout.aspect == VK_IMAGE_ASPECT_DEPTH_BIT) {
        for (u64 i = 0; i + 4 <= layout.total; i += 4) {
            const float depth = static_cast<float>((i / 4 * 7919 + tag * 104729) % 1000003) /
                                1000003.0f;
            std::memcpy(bytes.data() + i, &depth, 4);
        }
    }
    return bytes;
}

/// Every subresource of one aspect, read back through the runtime's download.
std::vector<u8> ReadAll(Rig& rig, Image& image, const AspectLayout& layout) {
    // The download's range marks count D32S8 texels as five bytes: room for that.
    Buffer target = MakeBuffer(rig.instance, layout.total * 2 + 64);
    // For a 16 by 16 D32S8 depth layer the layout holds 1024 bytes, but the marked range counts
    // 256 * 5 = 1280; the buffer's 2112 bytes hold both.
    rig.runtime.DownloadImage(image, target, layout.regions);
    rig.scheduler.Finish();
    const u8* bytes = target.MappedSpan().data();
    // The bytes are copied out because the buffer is destroyed on return. The spare room behind
    // the layout's total is left out.
    return std::vector<u8>(bytes, bytes + layout.total);
}

/// Where a destination subresource's texels come from: a source subresource, or nowhere (the
/// destination keeps its own).
using CopySource = std::optional<Subresource> (*)(Subresource destination);

// The sources are plain function pointers, so the lambdas given for them cannot capture anything;
// they see the destination subresource alone.
struct PixelCopyCase {
    const char* name;
    ImageInfo src;
    ImageInfo dst;
    /// {aspect, texel bytes, source of each destination subresource}
    std::vector<std::tuple<VkImageAspectFlags, u32, CopySource>> aspects;
};

/// Fills both images with their own patterns, copies, and compares every destination
/// subresource with the CPU reference the case describes.
void CheckPixelCopy(Rig& rig, const PixelCopyCase& c) {
    Image src{rig.instance, rig.runtime, rig.views, c.src};
    Image dst{rig.instance, rig.runtime, rig.views, c.dst};
    // Keeps the upload buffers alive until the Finish inside ReadAll, since the GPU may read them
    // up to then.
    std::vector<Buffer> staging;
    std::vector<std::tuple<AspectLayout, AspectLayout, std::vector<u8>, std::vector<u8>>> data;
    for (const auto& [aspect, texel_bytes, from] : c.aspects) {
        AspectLayout src_layout = LayoutOf(c.src, aspect, texel_bytes);
        AspectLayout dst_layout = LayoutOf(c.dst, aspect, texel_bytes);
        // Source and destination get different tags, so a subresource that was not copied cannot
        // pass for one that was.
        std::vector<u8> src_bytes = PatternOf(src_layout, 1);
        std::vector<u8> dst_bytes = PatternOf(dst_layout, 2);
        staging.push_back(MakeBuffer(rig.instance, src_layout.total));
        RuntimeTest::Upload(rig, src, src_layout.regions, src_bytes, staging.back());
        staging.push_back(MakeBuffer(rig.instance, dst_layout.total));
        RuntimeTest::Upload(rig, dst, dst_layout.regions, dst_bytes, staging.back());
        data.emplace_back(std::move(src_layout), std::move(dst_layout), std::move(src_bytes),
                          std::move(dst_bytes));
    }
    // The copy runs once, after the patterns of all the case's aspects have been uploaded, and the
    // loop below then checks the aspects one by one.
    rig.runtime.CopyImage(src, dst);
    for (std::size_t a = 0; a < c.aspects.size(); ++a) {
        const CopySource from = std::get<2>(c.aspects[a]);
        const auto& [src_layout, dst_layout, src_bytes, dst_bytes] = data[a];
        const std::vector<u8> got = ReadAll(rig, dst, dst_layout);
        for (std::size_t i = 0; i < dst_layout.subresources.size(); ++i) {
            const Subresource at = dst_layout.subresources[i];
            const u64 offset = dst_layout.regions[i].bufferOffset;
            // The destination's own pattern is what is expected unless the case names a source.
            // Writes to subresources the copy should leave alone are caught this way too.
            const u8* expected = dst_bytes.data() + offset;
            if (const std::optional<Subresource> source = from(at)) {
                const auto it = std::find(src_layout.subresources.begin(),
                                          src_layout.subresources.end(), *source);
                // A failed assertion leaves this function but not the calling test, so the
                // remaining cases still run. It fires when a case names a subresource the source
                // image does not have.
                ASSERT_NE(it, src_layout.subresources.end()) << c.name;
                const std::size_t s = it - src_layout.subresources.begin();
                // The comparison reads as many bytes as the destination subresource has, so the
                // source subresource must be of the same size.
                ASSERT_EQ(src_layout.sizes[s], dst_layout.sizes[i]) << c.name;
                expected = src_bytes.data() + src_layout.regions[s].bufferOffset;
            }
            EXPECT_EQ(std::memcmp(got.data() + offset, expected, dst_layout.sizes[i]), 0)
                << c.name << ": aspect " << dst_layout.aspect << ", level " << at.level
                << ", layer or slice " << at.index;
        }
    }
}

class RuntimeImagePixels : public ::testing::TestWithParam<bool> {};

TEST_P(RuntimeImagePixels, CopiesMatchTheCpuReference) {
    using VideoCore::ImageType2D;
    using VideoCore::ImageType3D;
    constexpr VkImageAspectFlags Color = VK_IMAGE_ASPECT_COLOR_BIT;
    const vk::Format rgba = vk::Format::eR8G8B8A8Unorm;
    const vk::Format ds = vk::Format::eD32SfloatS8Uint;
    // Where a lambda returns its argument, the texels come from the same level and layer. This
    // also fits the copy of six layers into one: the loop walks the destination's subresources,
    // and there the one layer is layer 0.
    const PixelCopyCase cases[]{
        {"10 levels into 3",
         ImageOf(rgba, ImageType2D, 512, 512, 1, 10, 1),
         ImageOf(rgba, ImageType2D, 512, 512, 1, 3, 1),
         {{Color, 4, [](Subresource d) -> std::optional<Subresource> { return d; }}}},
        {"6 layers into 1",
         ImageOf(rgba, ImageType2D, 16, 16, 1, 1, 6),
         ImageOf(rgba, ImageType2D, 16, 16, 1, 1, 1),
         {{Color, 4, [](Subresource d) -> std::optional<Subresource> { return d; }}}},
        {"3D depth 8 into 8 layers",
         ImageOf(rgba, ImageType3D, 16, 16, 8, 2, 1),
         ImageOf(rgba, ImageType2D, 16, 16, 1, 2, 8),
         // Level 0: slice z into layer z. Level 1 has 4 slices: layers 4 to 7 keep their own.
         {{Color, 4,
           [](Subresource d) -> std::optional<Subresource> {
               // The source has slices 0 to 3 at level 1. Returning d for layers 4 to 7 would ask
               // for slices that do not exist and stop the case at the lookup.
               if (d.level == 1 && d.index >= 4) {
                   return std::nullopt;
               }
               return d;
           }}}},
        // The depth moves. That the stencil stays is shown by the copy's regions (depth aspect
        // only, CopiesFollowTheRegionRules), not by pixels: lavapipe keeps D32S8 texels packed
        // and carries their stencil along on a depth-only copy.
        {"D32S8 depth",
         ImageOf(ds, ImageType2D, 16, 16, 1, 1, 1),
         ImageOf(ds, ImageType2D, 16, 16, 1, 1, 1),
         {{VK_IMAGE_ASPECT_DEPTH_BIT, 4,
           [](Subresource d) -> std::optional<Subresource> { return d; }}}},
    };
    Rig rig{SharedInstance(), GetParam()};
    for (const PixelCopyCase& c : cases) {
        CheckPixelCopy(rig, c);
    }
}

INSTANTIATE_TEST_SUITE_P(Recording, RuntimeImagePixels, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Deferred" : "Direct"; });

/// The order of timestamps and image-to-buffer copies as the command buffer receives them, with
/// the profiler's current label at each copy (read only in direct recording, where the spy runs
/// on the recording thread).
struct ProfileSpy {
    static inline std::mutex mutex;
    static inline std::vector<std::string> events;
    static inline std::vector<u64> copy_labels;
    static inline PFN_vkCmdWriteTimestamp2 real_timestamp = nullptr;
    static inline PFN_vkCmdCopyImageToBuffer real_download = nullptr;
    // In deferred recording the hook runs on the record thread while the test's thread may already
    // have moved the profiler on, so its current label would say nothing about this copy.
    static inline bool read_labels = false;

    static void VKAPI_CALL Timestamp(VkCommandBuffer cmdbuf, VkPipelineStageFlags2 stage,
                                     VkQueryPool pool, u32 query) {
        {
            std::scoped_lock lock{mutex};
            events.push_back("timestamp");
        }
        real_timestamp(cmdbuf, stage, pool, query);
    }
    static void VKAPI_CALL Download(VkCommandBuffer cmdbuf, VkImage image, VkImageLayout layout,
                                    VkBuffer buffer, u32 count, const VkBufferImageCopy* regions) {
        {
            std::scoped_lock lock{mutex};
            events.push_back("download");
            // The null check covers the first part of the test, where a download is recorded with
            // no profiler installed by it.
            if (read_labels && Vulkan::GetGpuProfiler() != nullptr) {
                copy_labels.push_back(Vulkan::GetGpuProfiler()->LastLabel());
            }
        }
        real_download(cmdbuf, image, layout, buffer, count, regions);
    }
};

TEST_P(RuntimeImages, DownloadsAreProfiledAsImageDownloads) {
    const Vulkan::Instance& instance = SharedInstance();
    ScopedEntry<PFN_vkCmdWriteTimestamp2> timestamp{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdWriteTimestamp2, &ProfileSpy::Timestamp};
    ScopedEntry<PFN_vkCmdCopyImageToBuffer> download{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyImageToBuffer, &ProfileSpy::Download};
    // The hooks are already installed here, so the originals must be stored before the rig is made
    // and can record anything.
    ProfileSpy::real_timestamp = timestamp.Original();
    ProfileSpy::real_download = download.Original();
    ProfileSpy::events.clear();
    ProfileSpy::copy_labels.clear();
    ProfileSpy::read_labels = !GetParam();

    Buffer target = MakeBuffer(instance, 100 * 50 * 4);
    Rig rig{instance, GetParam()};
    Image image{rig.instance, rig.runtime, rig.views,
                ImageOf(vk::Format::eR8G8B8A8Unorm, VideoCore::ImageType2D, 100, 50, 1, 1, 1)};
    // Gives the image defined contents. A clear passes through neither hook, so the first event
    // list holds the download alone.
    rig.runtime.ClearImage(image, {0, 0, 1, 1}, VkClearValue{});
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {100, 50, 1};
    // Profiling off: the download alone.
    rig.runtime.DownloadImage(image, target, std::array{region});
    rig.Settle();
    {
        // The lock is held just for this block; the commands recorded next need the mutex in the
        // hooks.
        std::scoped_lock lock{ProfileSpy::mutex};
        EXPECT_THAT(ProfileSpy::events, ::testing::ElementsAre("download"));
        ProfileSpy::events.clear();
    }

    // No early return below: the profiler is removed only after the GPU is done with its pool.
    auto profiler = std::make_unique<Vulkan::GpuProfiler>(instance, rig.scheduler);
    // The earlier pointer is kept and put back at the end, so later tests do not find a profiler
    // that has been destroyed.
    Vulkan::GpuProfiler* const previous = Vulkan::ExchangeGpuProfiler(profiler.get());
    // Sets label 7 and writes the first timestamp. The download's scope then writes one before the
    // copy and one after it, which gives the 3 counted below and the event order checked after
    // that.
    profiler->Mark(7, [] { return std::string{"enclosing"}; });
    rig.runtime.DownloadImage(image, target, std::array{region});
    rig.Settle();
    EXPECT_EQ(profiler->LastLabel(), 7u) << "the scope's end resumes the enclosing label";
    EXPECT_EQ(profiler->SlotTimestampCount(profiler->CurrentSlot()), 3u);
    {
        std::scoped_lock lock{ProfileSpy::mutex};
        EXPECT_THAT(ProfileSpy::events,
                    ::testing::ElementsAre("timestamp", "timestamp", "download", "timestamp"));
        if (!GetParam()) {
            EXPECT_EQ(ProfileSpy::copy_labels.size(), 1u);
            // EXPECT does not stop the test, so an empty list must not be indexed. It becomes a
            // null text, and the comparison below fails with a readable message.
            const std::string* text = ProfileSpy::copy_labels.empty()
                                          ? nullptr
                                          : profiler->LabelText(ProfileSpy::copy_labels[0]);
            EXPECT_EQ(text != nullptr ? *text : "(none)", "image download R8G8B8A8Unorm 100x50");
        }
    }
    // The wait comes before the profiler is taken out. At the end of the test it is destroyed
    // before the rig, whose scheduler it was built with, because it was declared later.
    rig.scheduler.Finish();
    Vulkan::ExchangeGpuProfiler(previous);
}

INSTANTIATE_TEST_SUITE_P(Recording, RuntimeImages, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Deferred" : "Direct"; });

// --- Lists longer than one record chunk ---

TEST(RuntimeLongLists, ThousandsOfBarriersAndRegionsSplitOverCommands) {
    ScopedSpies spies;
    constexpr u32 Regions = 6000;
    Buffer src = MakeBuffer(SharedInstance(), Regions * 16);
    Buffer dst = MakeBuffer(SharedInstance(), Regions * 16);
    Rig rig{SharedInstance(), true};
    ASSERT_TRUE(rig.scheduler.IsRecordingDeferred());
    // 1,000 layers x 3 levels: 3,000 single-subresource transitions at one flush.
    Image image{rig.instance, rig.runtime, rig.views,
                ImageOf(vk::Format::eR8G8B8A8Unorm, VideoCore::ImageType2D, 4, 4, 1, 3, 1000)};
    // Asking for one subresource at a time queues a separate barrier for each instead of one for
    // the whole image, which makes the list long enough to need splitting.
    for (u32 level = 0; level < 3; ++level) {
        for (u32 layer = 0; layer < 1000; ++layer) {
            image.GetBarriers(rig.runtime, vk::ImageLayout::eTransferDstOptimal,
                              vk::PipelineStageFlagBits2::eClear,
                              vk::AccessFlagBits2::eTransferWrite,
                              VideoCore::SubresourceRange{level, layer, 1, 1});
        }
    }
    ASSERT_EQ(rig.runtime.PendingImageBarriers().size(), 3000u);
    rig.runtime.FlushBarriers();
    // Covers all 3 levels and 1000 layers in one call, which needs a second round of barriers
    // although the layout already fits.
    rig.runtime.ClearImage(image, {0, 0, 3, 1000}, VkClearValue{});

    // Writes 24000 words, each holding its own index, so every 16-byte block is different and a
    // misplaced region cannot go unnoticed.
    for (u32 i = 0; i < Regions * 4; ++i) {
        std::memcpy(src.MappedSpan().data() + i * 4, &i, 4);
    }
    std::vector<VkBufferCopy> regions;
    // Reversing the blocks gives each region its own distance: block 0 goes to byte 5999 * 16 =
    // 95984. A split that restarted the list or lost its place would put wrong data there.
    for (u32 i = 0; i < Regions; ++i) {
        // Region i moves word block i to block Regions - 1 - i.
        regions.push_back(Copy(u64{i} * 16, u64{Regions - 1 - i} * 16, 16));
    }
    rig.runtime.CopyBuffer(src, dst, regions);
    rig.scheduler.Finish();
    {
        std::scoped_lock lock{BarrierSpy::mutex};
        u32 images = 0;
        // Just the counts in the recorded structs are read, since their pointers no longer lead to
        // live arrays.
        for (const VkDependencyInfo& call : BarrierSpy::calls) {
            images += call.imageMemoryBarrierCount;
        }
        // The clear writes every subresource again after the first flush's writes: 3,000 more.
        EXPECT_EQ(images, 6000u);
        // Each of the two rounds of 3,000 barriers must take at least two commands, which makes
        // four together.
        EXPECT_GE(BarrierSpy::calls.size(), 4u) << "more than one command for 3,000 barriers";
        EXPECT_LE(BarrierSpy::calls[0].imageMemoryBarrierCount, 1354u);
    }
    {
        std::scoped_lock lock{CopySpy::mutex};
        // Two commands whose counts add up to 6000 show that the split neither dropped nor
        // repeated a region; the comparison below shows that the offsets survived too.
        ASSERT_EQ(CopySpy::buffer_copies.size(), 2u);
        EXPECT_EQ(CopySpy::buffer_copies[0] + CopySpy::buffer_copies[1], Regions);
    }
    for (u32 i = 0; i < Regions; ++i) {
        ASSERT_EQ(std::memcmp(dst.MappedSpan().data() + u64{Regions - 1 - i} * 16,
                              src.MappedSpan().data() + u64{i} * 16, 16),
                  0)
            << i;
    }
}

// --- The staging pool ---

u64 StreamsOf(Runtime& runtime, MemoryUsage usage) {
    return runtime.GetStagingPool().Streams(usage).size();
}

TEST(RuntimeStaging, StartsWithEightZeroFilledStreamBuffers) {
    Rig rig{SharedInstance(), false};
    auto& streams = rig.runtime.GetStagingPool().Streams(MemoryUsage::HostUncached);
    // The size is asserted before the loop, so a short or empty list cannot pass by having nothing
    // to check.
    ASSERT_EQ(streams.size(), 8u);
    // Compared a page at a time with memcmp: a byte loop takes seconds under ThreadSanitizer.
    static constexpr std::array<u8, 4096> zero_page{};
    for (const auto& entry : streams) {
        const std::span<const u8> bytes = entry.stream->MappedSpan();
        ASSERT_EQ(bytes.size(), 16u << 20);
        bool zero = true;
        // The size was just asserted to be 16 MiB, a multiple of 4096, so the last comparison ends
        // exactly at the buffer's end. The loop stops at the first page that is not zero.
        for (std::size_t at = 0; at < bytes.size() && zero; at += zero_page.size()) {
            zero = std::memcmp(bytes.data() + at, zero_page.data(), zero_page.size()) == 0;
        }
        EXPECT_TRUE(zero);
        EXPECT_EQ(entry.use_stamp, 0u);
    }
    // Cached stream buffers are not made in advance, so their list starts empty.
    EXPECT_EQ(StreamsOf(rig.runtime, MemoryUsage::HostCached), 0u);
}

TEST(RuntimeStaging, TrimsKeepTheConfiguredCount) {
    // The setting is divided by the 16 MiB of a stream buffer and rounded down: 40 keeps 2, 15
    // keeps 0. With the variable unset, the count is 32.
    for (const auto& [text, keep] :
         {std::pair<const char*, u64>{"40", 2}, {"15", 0}, {nullptr, 32}}) {
        ScopedEnv env{"ZQ_STAGING_KEEP_MB", text};
        Rig rig{SharedInstance(), false};
        EXPECT_EQ(rig.runtime.StagingKeepCount(), keep);
        auto& pool = rig.runtime.GetStagingPool();
        auto& streams = pool.Streams(MemoryUsage::HostUncached);
        // Picks a list longer than the count to keep and no shorter than the eight buffers a pool
        // starts with: 34 for 32, and 8 for 2 or 0.
        const u64 start = keep > 8 ? keep + 2 : 8;
        while (streams.size() < start) {
            // The added entries carry a use stamp of 0, like the ones the pool starts with, so
            // they count as unused from the beginning.
            streams.push_back({std::make_unique<VideoCore::StreamBuffer>(
                                   rig.instance, rig.scheduler, MemoryUsage::HostUncached,
                                   VideoCore::StagingStreamSize),
                               0});
        }
        const VideoCore::StreamBuffer* first = streams[0].stream.get();
        // Points the cursor at the last entry, which the trim removes. Left there, it would index
        // past the shortened list, so the trim has to bring it back to 0.
        pool.StreamCursor(MemoryUsage::HostUncached) = start - 1;
        for (u32 i = 0; i < 2999; ++i) {
            rig.runtime.TrimStagingPool();
        }
        // Shows the threshold from both sides: after 2,999 passes nothing is gone, and pass 3,000
        // removes the whole surplus at once.
        EXPECT_EQ(streams.size(), start) << "2,999 passes are not idle enough";
        rig.runtime.TrimStagingPool();
        EXPECT_EQ(streams.size(), keep);
        if (keep != 0) {
            EXPECT_EQ(streams[0].stream.get(), first) << "the newest go first";
        }
        EXPECT_EQ(pool.StreamCursor(MemoryUsage::HostUncached), 0u) << "past the list's end";
    }
}

TEST(RuntimeStaging, BusyAndHeldBuffersSurviveTheTrim) {
    // With nothing to be kept for its own sake, a buffer that survives does so because it is in
    // use, held or recently released.
    ScopedEnv env{"ZQ_STAGING_KEEP_MB", "0"};
    Rig rig{SharedInstance(), false};
    auto& pool = rig.runtime.GetStagingPool();
    // A stream request commits at the tick being recorded, which the GPU has not reached.
    const auto busy = pool.Obtain(4096, MemoryUsage::HostUncached, 0, false);
    // At 20 MiB the request does not fit a 16 MiB stream buffer and gets a dedicated one. The last
    // argument makes it held: it stays until FreeDeferred gives it back, while the next request,
    // passing false, is bound to its tick alone.
    const auto held = pool.Obtain(20 << 20, MemoryUsage::HostCached, 0, true);
    const auto loose = pool.Obtain(20 << 20, MemoryUsage::HostCached, 0, false);
    const auto returned = pool.Obtain(24 << 20, MemoryUsage::HostCached, 0, true);
    // Together with the ten passes below this makes 3,000, enough for the seven untouched stream
    // buffers to go. The returned buffer is given back in between and has been idle for ten passes
    // at the check.
    for (u32 i = 0; i < 2990; ++i) {
        rig.runtime.TrimStagingPool();
    }
    pool.FreeDeferred(*returned.buffer, MemoryUsage::HostCached);
    for (u32 i = 0; i < 10; ++i) {
        rig.runtime.TrimStagingPool();
    }
    auto& streams = pool.Streams(MemoryUsage::HostUncached);
    ASSERT_EQ(streams.size(), 1u) << "only the busy stream buffer is left";
    EXPECT_EQ(streams[0].stream.get(), busy.buffer);
    auto& dedicated = pool.Dedicated(MemoryUsage::HostCached);
    ASSERT_EQ(dedicated.size(), 3u) << "the GPU has not reached the loose buffer's tick";
    // Once the GPU has reached the recorded tick, a single further pass removes both the busy
    // stream buffer and the loose dedicated one.
    rig.scheduler.Finish();
    rig.runtime.TrimStagingPool();
    EXPECT_TRUE(streams.empty());
    ASSERT_EQ(dedicated.size(), 2u);
    EXPECT_EQ(dedicated[0].buffer.get(), held.buffer);
    EXPECT_EQ(dedicated[1].buffer.get(), returned.buffer) << "released recently";
    EXPECT_NE(loose.buffer, nullptr);
    // Ages the returned buffer past the threshold. The held one was never given back, so no number
    // of passes removes it.
    for (u32 i = 0; i < 3000; ++i) {
        rig.runtime.TrimStagingPool();
    }
    ASSERT_EQ(dedicated.size(), 1u);
    EXPECT_EQ(dedicated[0].buffer.get(), held.buffer);
}

// Arena buffers are created with the sparse-aliased flag exactly where the device reports
// sparseResidencyAliased (lavapipe does), and the feature is enabled then: the validation layer
// accepts an arena's creation.
TEST(SparseArenaBuffers, AreAliasedWhereTheDeviceOffersIt) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            // This query tells what the device supports, not what was enabled on it. The enabling
            // is checked by the layer, which would report a buffer created with a flag whose
            // feature is off.
            VkPhysicalDeviceFeatures reported{};
            VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceFeatures(
                instance.GetPhysicalDevice(), &reported);
            const bool aliased =
                (VideoCore::SparseBufferFlags(instance) & VK_BUFFER_CREATE_SPARSE_ALIASED_BIT) != 0;
            const VideoCore::Buffer arena{instance, 0, u64{1} << 24, VideoCore::MemoryUsage::Sparse};
            // Compares the two as booleans, so the run passes when the flag and the support are
            // both present or both absent. A flag set without support fails here, and so does
            // support left unused.
            return aliased == (reported.sparseResidencyAliased != VK_FALSE) &&
                   static_cast<bool>(arena.Handle());
        },
        ::testing::_);
}

} // namespace
