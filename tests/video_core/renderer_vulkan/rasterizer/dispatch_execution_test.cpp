// Dispatch execution through the command processor on lavapipe: a GCN compute shader (llvm-mc)
// run by DISPATCH_DIRECT and DISPATCH_INDIRECT writes a guest buffer that is read back through the
// buffer cache; the game's copy shader becomes buffer copies or the built-in copy shader (bytes
// against a CPU model that keeps only what lies inside both buffers); the game's fill shader
// becomes an image clear only when its destination is exactly one plain RGBA8 image. Which road a
// dispatch took is read from the GPU profiler's labels; a running frame capture records the
// direct and the indirect dispatch as compute passes. Inputs that GPU work wrote and nobody read
// back leave the dispatch to the game's shader.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/path_util.h"
#include "common/temp_dir.h"
#include "core/memory/guest_access.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "video_core/amdgpu/pm4_builder.h"
#include "video_core/buffer_cache/guest_window.h"
#include "video_core/renderer_vulkan/frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/draw_rig.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_rig.h"
#include "video_core/renderer_vulkan/rasterizer/guest_shader.h"
#include "video_core/renderer_vulkan/scheduler/gpu_profiler.h"
#include "video_core/renderer_vulkan/validated_run.h"

namespace DispatchExecutionTest {

using namespace DrawRigTest;
using TestSupport::Pm4Builder;

constexpr u64 CsAddress = GuestBase + (20ull << 20);
constexpr u64 WriterCsAddress = GuestBase + (21ull << 20);
constexpr u64 ArgsAddress = GuestBase + (4ull << 20);
constexpr u64 ListAddress = GuestBase + (5ull << 20);
constexpr u64 SourceAddress = GuestBase + (6ull << 20);
constexpr u64 DestinationAddress = GuestBase + (8ull << 20);

constexpr u64 TripleHash = 0x7E57'0000'0021;
constexpr u64 FillHash = 0x2BA388C6;
constexpr u64 CopyHash = 0xFEFEBF9F;

// out[g * 64 + i] = in[g * 64 + i] * 3 + 7 (V#s in s[0:3] and s[4:7], the group id in s8).
constexpr const char* TripleShader = R"(s_mov_b32 vcc_hi, 0x1234
s_lshl_b32 s9, s8, 6
v_add_i32 v1, vcc, s9, v0
v_lshlrev_b32 v1, 2, v1
buffer_load_dword v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_mul_lo_u32 v3, v2, 3
v_add_i32 v3, vcc, 7, v3
buffer_store_dword v3, v1, s[4:7], 0 offen
s_endpgm
)";

// Stands in for the game's fill and copy shaders, which have three buffers (V#s in s[0:11]):
// run as an ordinary dispatch it writes word i of buffer 2 with the sum of word i of buffers 0
// and 1.
constexpr const char* ThreeBufferShader = R"(s_mov_b32 vcc_hi, 0x1234
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[0:3], 0 offen
buffer_load_dword v3, v1, s[4:7], 0 offen
s_waitcnt vmcnt(0)
v_add_i32 v2, vcc, v2, v3
buffer_store_dword v2, v1, s[8:11], 0 offen
s_endpgm
)";

using Sharp = std::array<u32, 4>;

Sharp BufferSharp(u64 base, u32 stride, u32 records) {
    return {static_cast<u32>(base), static_cast<u32>(base >> 32) | (stride << 16), records,
            4u << 15};
}

struct DispatchSetup {
    u64 shader = CsAddress;
    std::vector<u32> user_data; ///< user SGPRs from s0
    u32 groups_x = 1;
    bool indirect = false; ///< DISPATCH_INDIRECT with arguments at ArgsAddress
    bool group_id = false; ///< the group id in x follows the user SGPRs
};

std::vector<u32> DispatchStream(const DispatchSetup& setup) {
    Pm4Builder b;
    const auto compute = [&](u32 index, std::vector<u32> values) {
        values.insert(values.begin(), 0x200 + index);
        b.Type3(Pm4Builder::Op::SetShReg, values);
    };
    compute(0x00, {1});        // COMPUTE_DISPATCH_INITIATOR: compute shader on
    compute(0x07, {64, 1, 1}); // threads per group
    compute(0x0C, {static_cast<u32>(setup.shader >> 8), static_cast<u32>(setup.shader >> 40)});
    const u32 user_sgprs = static_cast<u32>(setup.user_data.size());
    compute(0x12, {1, (user_sgprs << 1) | (setup.group_id ? 1u << 7 : 0u)}); // 8 VGPRs
    compute(0x40, setup.user_data);
    if (setup.indirect) {
        b.Type3(Pm4Builder::Op::SetBase,
                {1, static_cast<u32>(ArgsAddress), static_cast<u32>(ArgsAddress >> 32)});
        b.Type3(Pm4Builder::Op::DispatchIndirect, {0, 1});
    } else {
        b.Type3(Pm4Builder::Op::DispatchDirect, {setup.groups_x, 1, 1, 1});
    }
    return b.Dwords();
}

void SetUpUserDirectory() {
    static const TestSupport::TempDir user_dir;
    ASSERT_FALSE(user_dir.Path().empty());
    setenv("ZQ_GPU_USER_DIR", user_dir.Path().c_str(), 1);
    ASSERT_TRUE(Common::InitUserPaths());
}

/// A command-processor rig with a GPU profiler of its own installed, so each dispatch leaves the
/// label of the road it took.
struct ProfiledGpu {
    ProfiledGpu() {
        profiler = std::make_unique<Vulkan::GpuProfiler>(gpu.instance, gpu.scheduler);
        previous = Vulkan::ExchangeGpuProfiler(profiler.get());
    }
    ~ProfiledGpu() {
        Finish();
        Vulkan::ExchangeGpuProfiler(previous);
    }

    /// Waits on the command processor until the GPU has finished everything recorded.
    void Finish() {
        EXPECT_TRUE(gpu.liverpool->SendCommand<true>([this] {
            gpu.scheduler.EndRendering();
            gpu.scheduler.Finish();
        }));
    }

    /// How many timestamps of the current frame carry `key`.
    std::size_t Labelled(u64 key) {
        std::size_t count = 0;
        EXPECT_TRUE(gpu.liverpool->SendCommand<true>([&] {
            const auto& labels = profiler->SlotLabels(profiler->CurrentSlot());
            count = static_cast<std::size_t>(std::count(labels.begin(), labels.end(), key));
        }));
        return count;
    }

    std::string LabelText(u64 key) {
        std::string text;
        EXPECT_TRUE(gpu.liverpool->SendCommand<true>([&] {
            if (const std::string* label = profiler->LabelText(key)) {
                text = *label;
            }
        }));
        return text;
    }

    /// `words` guest words at `address` after the GPU's writes were read back.
    std::vector<u32> ReadBack(u64 address, u32 words) {
        gpu.rasterizer->GetBufferCache().ReadMemory(address, u64{words} * 4, false, false);
        std::vector<u32> out(words);
        GuestMemory::Read(address, out.data(), u64{words} * 4);
        return out;
    }

    GpuRig gpu{SchedulerTest::SharedInstance()};
    std::unique_ptr<Vulkan::GpuProfiler> profiler;
    Vulkan::GpuProfiler* previous = nullptr;
};

std::vector<u32> Words(u32 count, u32 seed) {
    std::vector<u32> words(count);
    for (u32 i = 0; i < count; ++i) {
        words[i] = seed * 0x01000193u + i * 0x9E3779B9u;
    }
    return words;
}

void Put(u64 address, const std::vector<u32>& words) {
    ASSERT_TRUE(GuestMemory::Write(address, words.data(), words.size() * 4));
}

class DispatchExecution : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SetUpUserDirectory(); }
};

TEST_F(DispatchExecution, DirectAndIndirectDispatchesWriteGuestMemory) {
    const std::vector<u32> input = Words(512, 1);
    for (const bool indirect : {false, true}) {
        SCOPED_TRACE(indirect ? "DISPATCH_INDIRECT" : "DISPATCH_DIRECT");
        ProfiledGpu rig;
        ASSERT_TRUE(TestSupport::PlaceGuestShader(
            CsAddress, Shader::RecompilerTest::AssembleGcn(TripleShader), TripleHash));
        Put(SourceAddress, input);
        const std::vector<u32> background = Words(512, 2);
        Put(DestinationAddress, background);
        Put(ArgsAddress, {2, 1, 1});
        DispatchSetup setup;
        for (const Sharp& sharp :
             {BufferSharp(SourceAddress, 4, 512), BufferSharp(DestinationAddress, 4, 512)}) {
            setup.user_data.insert(setup.user_data.end(), sharp.begin(), sharp.end());
        }
        setup.groups_x = 4;
        setup.indirect = indirect;
        setup.group_id = true;
        // A running frame capture takes the dispatch as a compute pass.
        FrameCapture::SetMode(FrameCapture::Capturing);
        ASSERT_TRUE(rig.gpu.Run(DispatchStream(setup))) << "the batch did not finish";
        FrameCapture::SetMode(FrameCapture::Off);
        const u32 written = indirect ? 128 : 256;
        const std::vector<u32> out = rig.ReadBack(DestinationAddress, 512);
        u32 mismatches = 0;
        for (u32 i = 0; i < 512; ++i) {
            const u32 expected = i < written ? input[i] * 3 + 7 : background[i];
            if (out[i] != expected && ++mismatches <= 4) {
                ADD_FAILURE() << "word " << i << " is " << std::hex << out[i] << ", expected "
                              << expected;
            }
        }
        EXPECT_EQ(mismatches, 0u);
        // Only direct dispatches are labelled: an indirect one's groups are the GPU's to read.
        EXPECT_EQ(rig.Labelled(TripleHash ^ 0xD15A), indirect ? 0u : 1u);
        if (!indirect) {
            EXPECT_EQ(rig.LabelText(TripleHash ^ 0xD15A),
                      "dispatch cs 00007e5700000021 (4x1x1 groups)");
        }
        std::vector<FrameCapture::PassRecord>& passes = FrameCapture::State().passes;
        ASSERT_EQ(passes.size(), 1u);
        EXPECT_EQ(passes[0].compute, 1u);
        EXPECT_EQ(passes[0].count, 1u);
        EXPECT_EQ(passes[0].shader_hashes, std::vector<u64>{TripleHash});
        EXPECT_EQ(passes[0].note, indirect ? fmt::format("groups indirect at {:#x}", ArgsAddress)
                                           : std::string{"groups 4x1x1"});
        // Both bound buffers were dumped: the input's first word is 1 * 0x01000193.
        ASSERT_EQ(passes[0].notes.size(), 2u);
        EXPECT_THAT(passes[0].notes[0],
                    ::testing::StartsWith(fmt::format(
                        "  buffer stage 00007e5700000021 slot 0 at {:#x} size 2048:\n    [  0]",
                        SourceAddress)));
        EXPECT_THAT(passes[0].notes[1], ::testing::HasSubstr(" slot 1 at "));
        passes.clear();
    }
}

// ---- The copy shader ----

struct CopyCase {
    const char* name;
    std::vector<u32> list; ///< entries of three words: destination, source, count minus one
    u32 list_records = 0;  ///< 0: one per entry
    u32 groups_x = 0;      ///< 0: one per entry
    u32 stride = 4;
    u32 destination_stride = 0; ///< 0: as the source
    u32 source_records = 1024;
    u32 destination_records = 1024;
    enum class Road { Copies, BuiltIn, Ordinary } road = Road::Copies;
};

/// `entries` entries of 64 bytes: destinations adjacent, sources 256 bytes apart.
std::vector<u32> SpreadList(u32 entries, u32 stride) {
    std::vector<u32> list;
    const u32 elements = 64 / stride;
    for (u32 i = 0; i < entries; ++i) {
        list.insert(list.end(), {i * elements, 4 * i * elements, elements - 1});
    }
    return list;
}

/// The destination bytes the copy list should leave: every entry the list buffer holds, copied
/// byte by byte where both the source and the destination buffer hold it.
std::vector<u8> CopyModel(const CopyCase& c, u32 entries, const std::vector<u8>& source,
                          std::vector<u8> destination) {
    const u64 stride = c.stride;
    const u64 source_limit = u64{c.source_records} * stride;
    const u64 destination_limit = u64{c.destination_records} * stride;
    for (u32 e = 0; e < entries; ++e) {
        const u64 dst = u64{c.list[3 * e]} * stride;
        const u64 src = u64{c.list[3 * e + 1]} * stride;
        const u64 size = (u64{c.list[3 * e + 2]} + 1) * stride;
        for (u64 i = 0; i < size; ++i) {
            if (src + i < source_limit && dst + i < destination_limit &&
                dst + i < destination.size()) {
                destination[dst + i] = source[src + i];
            }
        }
    }
    return destination;
}

TEST_F(DispatchExecution, CopyShaderTakesTheRoadItsListAllows) {
    using Road = CopyCase::Road;
    std::vector<u32> clipped{
        0,          60, 7, // 8 elements from the source's 60th: 4 inside
        62,         0,  7, // 8 elements to the destination's 62nd: 2 inside
        100,        0,  0, // past the destination: nothing
        0x40000000, 1,  0, // 2^32 bytes in: a 32-bit product would write word 0
        8,          8,  3, // inside
        20,         20, 3, // past the list buffer: not read
    };
    std::vector<u32> odd = SpreadList(8, 1);
    odd[3 * 5 + 1] += 1; // one odd source offset
    const std::vector<CopyCase> cases{
        {"7 merged entries", SpreadList(7, 4)},
        {"8 aligned entries", SpreadList(8, 4), 0, 0, 4, 0, 1024, 1024, Road::BuiltIn},
        {"8 entries, one odd offset", odd, 0, 0, 1, 0, 4096, 4096},
        {"8 aligned 16-byte elements", SpreadList(8, 16), 0, 0, 16, 0, 256, 256, Road::BuiltIn},
        {"clipped to both buffers", clipped, 5, 6, 4, 0, 64, 64},
        {"unequal strides", SpreadList(2, 4), 0, 0, 4, 8, 1024, 1024, Road::Ordinary},
        {"no entries", SpreadList(2, 4), 0, 0xFFFFFFFF, 4, 0, 1024, 1024, Road::Copies},
    };
    const std::vector<u32> code = Shader::RecompilerTest::AssembleGcn(ThreeBufferShader);
    for (CopyCase c : cases) {
        SCOPED_TRACE(c.name);
        const u32 entries_written = static_cast<u32>(c.list.size() / 3);
        if (c.list_records == 0) {
            c.list_records = entries_written;
        }
        const bool no_groups = c.groups_x == 0xFFFFFFFF;
        if (c.groups_x == 0 || no_groups) {
            c.groups_x = no_groups ? 0 : entries_written;
        }
        ProfiledGpu rig;
        ASSERT_TRUE(TestSupport::PlaceGuestShader(CsAddress, code, CopyHash));
        Put(ListAddress, c.list);
        const std::vector<u32> source = Words(4096, 3);
        const std::vector<u32> background = Words(4096, 4);
        Put(SourceAddress, source);
        Put(DestinationAddress, background);
        DispatchSetup setup;
        const u32 destination_stride = c.destination_stride != 0 ? c.destination_stride : c.stride;
        for (const Sharp& sharp :
             {BufferSharp(ListAddress, 12, c.list_records),
              BufferSharp(SourceAddress, c.stride, c.source_records),
              BufferSharp(DestinationAddress, destination_stride, c.destination_records)}) {
            setup.user_data.insert(setup.user_data.end(), sharp.begin(), sharp.end());
        }
        setup.groups_x = c.groups_x;
        ASSERT_TRUE(rig.gpu.Run(DispatchStream(setup))) << "the batch did not finish";
        const std::vector<u32> out = rig.ReadBack(DestinationAddress, 4096);

        EXPECT_EQ(rig.Labelled(0xC0B1), c.road == Road::BuiltIn ? 1u : 0u);
        EXPECT_EQ(rig.Labelled(CopyHash ^ 0xD15A), c.road == Road::Ordinary ? 1u : 0u);
        if (c.road == Road::Ordinary) {
            EXPECT_EQ(out[0], c.list[0] + source[0]);
            continue;
        }
        std::vector<u8> source_bytes(source.size() * 4);
        std::memcpy(source_bytes.data(), source.data(), source_bytes.size());
        std::vector<u8> expected(background.size() * 4);
        std::memcpy(expected.data(), background.data(), expected.size());
        const u32 entries_read = std::min(c.groups_x, c.list_records);
        expected = CopyModel(c, entries_read, source_bytes, expected);
        std::vector<u8> got(out.size() * 4);
        std::memcpy(got.data(), out.data(), got.size());
        u32 mismatches = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i] != expected[i] && ++mismatches <= 4) {
                ADD_FAILURE() << "byte " << i << " is " << int{got[i]} << ", expected "
                              << int{expected[i]};
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

// ---- The fill shader ----

/// Registers an image of `info` in the rig's texture cache as creation would, without reconciling
/// it with the images it overlaps.
u32 InsertImage(GpuRig& gpu, const VideoCore::ImageInfo& info) {
    u32 id = 0;
    EXPECT_TRUE(gpu.liverpool->SendCommand<true>([&] {
        VideoCore::TextureCache& cache = gpu.rasterizer->GetTextureCache();
        std::scoped_lock lock{cache.LookupMutex()};
        const VideoCore::ImageId image =
            cache.Images().insert(gpu.instance, gpu.runtime, cache.ImageViews(), info);
        cache.RegisterImage(image);
        id = image.index;
    }));
    return id;
}

struct FillCase {
    const char* name;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    u32 groups_x = 2; ///< 128 elements: exactly the 16 x 8 image
    bool second_image = false;
    bool replaced = true;
};

TEST_F(DispatchExecution, FillShaderClearsExactlyOnePlainImage) {
    const std::vector<FillCase> cases{
        {"one RGBA8 image"},
        {"two images", vk::Format::eR8G8B8A8Unorm, 2, true, false},
        {"another format", vk::Format::eB8G8R8A8Unorm, 2, false, false},
        {"a depth image", vk::Format::eD32Sfloat, 2, false, false},
        {"three groups: 192 elements, larger than the image", vk::Format::eR8G8B8A8Unorm, 3, false,
         false},
    };
    const std::vector<u32> code = Shader::RecompilerTest::AssembleGcn(ThreeBufferShader);
    constexpr u32 FillValue = 0xFF0000FF;
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProfiledGpu rig;
        ASSERT_TRUE(TestSupport::PlaceGuestShader(CsAddress, code, FillHash));
        Put(ListAddress, {1000});        // the element count
        Put(SourceAddress, {FillValue}); // the fill value
        VideoCore::ImageInfo info = TextureCacheTest::Describe(DestinationAddress, 16, 8, c.format);
        info.props.depth_image = c.format == vk::Format::eD32Sfloat;
        const u32 id = InsertImage(rig.gpu, info);
        if (c.second_image) {
            InsertImage(rig.gpu, TextureCacheTest::Describe(DestinationAddress + 256, 8, 8));
        }
        DispatchSetup setup;
        // User data 6, the third bound on the count, is the value buffer's record count here.
        for (const Sharp& sharp :
             {BufferSharp(ListAddress, 4, 1), BufferSharp(SourceAddress, 4, 1000),
              BufferSharp(DestinationAddress, 4, 4096)}) {
            setup.user_data.insert(setup.user_data.end(), sharp.begin(), sharp.end());
        }
        setup.groups_x = c.groups_x;
        ASSERT_TRUE(rig.gpu.Run(DispatchStream(setup))) << "the batch did not finish";
        EXPECT_EQ(rig.Labelled(0xF111), c.replaced ? 1u : 0u);
        EXPECT_EQ(rig.Labelled(FillHash ^ 0xD15A), c.replaced ? 0u : 1u);
        if (!c.replaced) {
            continue;
        }
        EXPECT_EQ(rig.LabelText(0xF111), "fill shader HLE: image clear");
        rig.Finish();
        VideoCore::Image& image =
            rig.gpu.rasterizer->GetTextureCache().GetImage(VideoCore::ImageId{id});
        const std::vector<u8> bytes = TextureCacheTest::ReadImageLevel(
            rig.gpu.instance, rig.gpu.scheduler, rig.gpu.runtime, image, 0, 4, 0);
        ASSERT_EQ(bytes.size(), 16u * 8 * 4);
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            ASSERT_EQ((std::array<u8, 4>{bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]}),
                      (std::array<u8, 4>{255, 0, 0, 255}))
                << "texel " << i / 4;
        }
    }
}

// ---- Inputs the GPU wrote ----

// A dispatch writes the fill shader's count or value, or the copy shader's list, and nobody reads
// it back: guest memory still holds the old words. The replacement would read those; the game's
// shader runs instead and reads the GPU's copy.
TEST_F(DispatchExecution, InputsTheGpuWroteLeaveTheDispatchToTheGameShader) {
    struct Case {
        const char* name;
        u64 hash;
        u64 written; ///< what the first dispatch writes: the count, the value or the list
    };
    const std::vector<Case> cases{
        {"fill count", FillHash, ListAddress},
        {"fill value", FillHash, SourceAddress},
        {"copy list", CopyHash, ListAddress},
    };
    const std::vector<u32> writer = Shader::RecompilerTest::AssembleGcn(TripleShader);
    const std::vector<u32> replaced = Shader::RecompilerTest::AssembleGcn(ThreeBufferShader);
    constexpr u64 InputAddress = GuestBase + (3ull << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfiledGpu rig;
        ASSERT_TRUE(TestSupport::PlaceGuestShader(WriterCsAddress, writer, TripleHash));
        ASSERT_TRUE(TestSupport::PlaceGuestShader(CsAddress, replaced, c.hash));
        Put(InputAddress, Words(64, 5));
        std::array<Sharp, 3> sharps;
        if (c.hash == FillHash) {
            // As in the fill test below: with these words the fill becomes an image clear.
            Put(ListAddress, {1000});
            Put(SourceAddress, {0xFF0000FF});
            InsertImage(rig.gpu, TextureCacheTest::Describe(DestinationAddress, 16, 8));
            sharps = {BufferSharp(ListAddress, 4, 1), BufferSharp(SourceAddress, 4, 1000),
                      BufferSharp(DestinationAddress, 4, 4096)};
        } else {
            // As in the copy test above: eight aligned entries take the built-in shader.
            Put(ListAddress, SpreadList(8, 4));
            Put(SourceAddress, Words(4096, 3));
            sharps = {BufferSharp(ListAddress, 12, 8), BufferSharp(SourceAddress, 4, 1024),
                      BufferSharp(DestinationAddress, 4, 1024)};
        }
        DispatchSetup first;
        first.shader = WriterCsAddress;
        for (const Sharp& sharp :
             {BufferSharp(InputAddress, 4, 64), BufferSharp(c.written, 4, 64)}) {
            first.user_data.insert(first.user_data.end(), sharp.begin(), sharp.end());
        }
        first.group_id = true;
        DispatchSetup second;
        for (const Sharp& sharp : sharps) {
            second.user_data.insert(second.user_data.end(), sharp.begin(), sharp.end());
        }
        second.groups_x = c.hash == FillHash ? 2 : 8;
        std::vector<u32> stream = DispatchStream(first);
        const std::vector<u32> then = DispatchStream(second);
        stream.insert(stream.end(), then.begin(), then.end());
        ASSERT_TRUE(rig.gpu.Run(stream)) << "the batch did not finish";

        EXPECT_EQ(rig.Labelled(TripleHash ^ 0xD15A), 1u);
        EXPECT_EQ(rig.Labelled(0xF111), 0u) << "the fill became a clear";
        EXPECT_EQ(rig.Labelled(0xC0B1), 0u) << "the copy took the built-in shader";
        EXPECT_EQ(rig.Labelled(c.hash ^ 0xD15A), 1u) << "the game's shader did not run";
    }
}

// ---- A binding whose arena a later binding of the same dispatch migrates ----

// out[g * 64 + i] += in[g * 64 + i] * 3, with out's V# in s[0:3] (the first binding) and in's in
// s[4:7], the group id in s8.
constexpr const char* AccumulateShader = R"(s_mov_b32 vcc_hi, 0x1234
s_lshl_b32 s9, s8, 6
v_add_i32 v1, vcc, s9, v0
v_lshlrev_b32 v1, 2, v1
buffer_load_dword v4, v1, s[0:3], 0 offen
buffer_load_dword v2, v1, s[4:7], 0 offen
s_waitcnt vmcnt(0)
v_mul_lo_u32 v3, v2, 3
v_add_i32 v3, vcc, v4, v3
buffer_store_dword v3, v1, s[0:3], 0 offen
s_endpgm
)";
constexpr u64 AccumulateHash = 0x7E57'0000'0102;

/// The dispatch's written binding lies just below the line between two arena pages, where it
/// makes the lower page an arena of its own; its read binding (64 KiB, too large for the stream
/// buffer) reaches over the line, and the two pages are joined into a new arena. Where migrations
/// copy, the written binding's pair then points into the old arena: the shader's writes must
/// still reach guest memory, read back from the joined arena. Where they alias nothing moves.
bool MigratedBindingBody(const Vulkan::Instance& instance, bool allow_aliasing) {
    GpuRig gpu{instance, VideoCore::BufferCache::Options{.space_bits = TextureCacheTest::SpaceBits,
                                                         .allow_sparse_aliasing = allow_aliasing}};
    VideoCore::BufferCache& cache = gpu.rasterizer->GetBufferCache();
    const u64 line = GuestBase + cache.Geometry().ArenaSize();
    EXPECT_TRUE(GuestWindow::Map(line - (256ull << 10), 512ull << 10, &GuestWord));
    const u64 out_address = line - (128ull << 10);
    const u64 in_address = line - (32ull << 10);
    constexpr u32 OutWords = 256;
    constexpr u32 InWords = 16384;
    EXPECT_TRUE(TestSupport::PlaceGuestShader(
        CsAddress, Shader::RecompilerTest::AssembleGcn(AccumulateShader), AccumulateHash));
    const std::vector<u32> before = Words(OutWords, 7);
    const std::vector<u32> input = Words(InWords, 8);
    Put(out_address, before);
    Put(in_address, input);
    DispatchSetup setup;
    for (const Sharp& sharp :
         {BufferSharp(out_address, 4, OutWords), BufferSharp(in_address, 4, InWords)}) {
        setup.user_data.insert(setup.user_data.end(), sharp.begin(), sharp.end());
    }
    setup.groups_x = OutWords / 64;
    setup.group_id = true;
    EXPECT_TRUE(gpu.Run(DispatchStream(setup))) << "the batch did not finish";

    gpu.FinishAndExpectOneCopyMigration();
    cache.ReadMemory(out_address, u64{OutWords} * 4, false, false);
    std::vector<u32> out(OutWords);
    GuestMemory::Read(out_address, out.data(), out.size() * 4);
    u32 mismatches = 0;
    for (u32 i = 0; i < OutWords; ++i) {
        const u32 expected = before[i] + input[i] * 3;
        if (out[i] != expected && ++mismatches <= 4) {
            ADD_FAILURE() << "word " << i << " is " << std::hex << out[i] << ", expected "
                          << expected << (out[i] == before[i] ? " (the write was lost)" : "");
        }
    }
    EXPECT_EQ(mismatches, 0u);
    return !testing::Test::HasFailure();
}

TEST_F(DispatchExecution, WritesThroughABindingWhoseArenaALaterBindingMigratedLand) {
    VulkanTest::ExpectCleanValidatedRunOnBothMigrationRoads(MigratedBindingBody);
}

} // namespace DispatchExecutionTest
