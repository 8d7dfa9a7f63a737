// Textured pixels: the textured scene's PM4 stream (textured_scene.h) through the command processor
// with the real rasterizer, caches and scheduler on lavapipe. The target read back is compared
// with a CPU reference: the texel under each pixel inside the triangle, the clear colour outside.
// A frame capture armed before the draw starts at it with the texture it bound.

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/memory/guest_access.h"
#include "video_core/amdgpu/display_buffers.h"
#include "video_core/buffer_cache/guest_window.h"
#include "video_core/renderer_vulkan/frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_rig.h"
#include "video_core/renderer_vulkan/rasterizer/pixel_scene.h"
#include "video_core/renderer_vulkan/rasterizer/textured_scene.h"
#include "video_core/renderer_vulkan/rasterizer/vertex_input.h"
#include "video_core/renderer_vulkan/validated_run.h"

namespace TexturedPixelsTest {

using namespace DrawRigTest;
using namespace TexturedScene;
using Gpu = GpuRig;

/// The target holds the textured upper-left triangle over the clear colour (the long edge is not
/// judged).
void ExpectTexturedTriangle(const std::vector<u32>& texels) {
    ASSERT_EQ(texels.size(), Size * Size);
    const u32 blue = 51;   // 0.2 x 255
    const u32 alpha = 153; // 0.6 x 255
    u32 mismatches = 0;
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            const s32 d = static_cast<s32>(x + y) - (Size - 1);
            if (std::abs(d) <= 1) {
                continue; // the long edge is not judged
            }
            const u32 expected =
                d < 0 ? (Texel(x, y) & 0xFFFF) | blue << 16 | alpha << 24 : ClearWord;
            const u32 got = texels[y * Size + x];
            if (!NearTexel(got, expected) && ++mismatches <= 4) {
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << got
                              << ", expected " << expected;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(TexturedPixels, FetchedTriangleSamplesAGuestTextureAndAConstantBuffer) {
    SetUpPixelUserDirectory();
    Gpu gpu{SchedulerTest::SharedInstance()};
    ASSERT_NO_FATAL_FAILURE(PlaceScene());
    ASSERT_TRUE(gpu.Run(Stream())) << "the batch did not finish";
    ExpectTexturedTriangle(gpu.ReadTarget());
}

// More distinct samplers than the eviction thresholds, one new one per submission and every fourth
// submission the first one again: the count taken at a submission reaches the first threshold,
// the cache holds fewer than the third after every submission, a sampler that went is made again
// when a draw needs it, and every draw samples the texture as the reference says.
TEST(TexturedPixels, SamplersPastTheThresholdsAreEvictedAndStillSampleRight) {
    SetUpPixelUserDirectory();
    Gpu gpu{SchedulerTest::SharedInstance()};
    ASSERT_NO_FATAL_FAILURE(PlaceScene());
    VideoCore::TextureCache& cache = gpu.rasterizer->GetTextureCache();
    const VideoCore::SamplerThresholds thresholds{8, 12, 15};
    cache.SetSamplerThresholds(thresholds);
    u64 largest_count = 0;
    for (u32 run = 0; run < 48; ++run) {
        SceneOptions options;
        options.sampler_lod_bias = run % 4 == 3 ? 0 : run;
        ASSERT_TRUE(gpu.Run(Stream(options))) << "the batch of run " << run << " did not finish";
        largest_count = std::max(largest_count, cache.SamplerCount());
        EXPECT_LT(cache.Samplers().Size(), thresholds.critical) << "run " << run;
        ExpectTexturedTriangle(gpu.ReadTarget());
    }
    EXPECT_GE(largest_count, thresholds.start);
}

// A second run whose V# points at a copy of the corners elsewhere, with one more record, reuses the
// vertex-input descriptions of the first (the per-thread cache of the thread that records the
// draws, the command processor's or the draw pipe's, is keyed without addresses and record counts)
// and reads the moved data: the old place now holds the lower-right triangle's corners, which
// would texture the half that must keep the clear colour.
TEST(TexturedPixels, AMovedVertexBufferHitsTheVertexInputCache) {
    SetUpPixelUserDirectory();
    Gpu gpu{SchedulerTest::SharedInstance()};
    ASSERT_NO_FATAL_FAILURE(PlaceScene());
    const auto stats = [&] {
        Vulkan::VertexInputCacheStats read{};
        EXPECT_TRUE(gpu.OnRecordingThread([&] { read = Vulkan::ThreadVertexInputCacheStats(); }));
        return read;
    };
    ASSERT_TRUE(gpu.Run(Stream())) << "the batch did not finish";
    const Vulkan::VertexInputCacheStats first = stats();
    EXPECT_GE(first.misses, 1u);

    const std::array<f32, 8> corners{-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 0.0f, 0.0f};
    ASSERT_TRUE(GuestMemory::Write(MovedVertexData, corners.data(), sizeof(corners)));
    const std::array<f32, 6> other{1.0f, 1.0f, -1.0f, 1.0f, 1.0f, -1.0f};
    ASSERT_TRUE(GuestMemory::Write(VertexData, other.data(), sizeof(other)));
    const std::array<u32, 4> moved = VertexSharp(MovedVertexData, 4);
    ASSERT_TRUE(GuestMemory::Write(SharpTable, moved.data(), sizeof(moved)));
    ASSERT_TRUE(gpu.Run(Stream())) << "the batch did not finish";
    const Vulkan::VertexInputCacheStats second = stats();
    EXPECT_EQ(second.misses, first.misses);
    EXPECT_EQ(second.hits, first.hits + 1);
    ExpectTexturedTriangle(gpu.ReadTarget());
}

// A capture armed before a draw into a display buffer starts at that draw's pass, which keeps the
// texture the draw bound while the capture was only armed; buffers are dumped only once the capture
// runs, so the constant buffer shows from the second draw on.
TEST(TexturedPixels, AnArmedCaptureStartsWithTheImagesOfItsFirstDraw) {
    SetUpPixelUserDirectory();
    Gpu gpu{SchedulerTest::SharedInstance()};
    ASSERT_NO_FATAL_FAILURE(PlaceScene());
    VideoCore::AddDisplayBufferAddress(Target);
    FrameCapture::CaptureState& capture = FrameCapture::State();
    FrameCapture::SetMode(FrameCapture::Armed);
    ASSERT_TRUE(gpu.Run(Stream())) << "the batch did not finish";
    EXPECT_EQ(FrameCapture::Mode(), FrameCapture::Capturing);
    ASSERT_EQ(capture.passes.size(), 1u);
    const FrameCapture::PassRecord* pass = &capture.passes[0];
    EXPECT_EQ(pass->count, 1u);
    const FrameCapture::ResourceRecord texture{
        {Texture, static_cast<u32>(vk::Format::eR8G8B8A8Unorm), Size, Size}, 0};
    EXPECT_EQ(pass->resources, std::vector<FrameCapture::ResourceRecord>{texture});
    EXPECT_TRUE(pass->notes.empty()) << pass->notes.front();

    ASSERT_TRUE(gpu.Run(Stream())) << "the batch did not finish";
    FrameCapture::SetMode(FrameCapture::Off);
    ASSERT_EQ(capture.passes.size(), 1u);
    pass = &capture.passes[0];
    EXPECT_EQ(pass->count, 2u);
    EXPECT_EQ(pass->resources.size(), 1u);
    const std::string constants = fmt::format(" at {:#x} size 16:", Constants);
    EXPECT_TRUE(std::any_of(pass->notes.begin(), pass->notes.end(), [&](const std::string& note) {
        return note.find(constants) != std::string::npos;
    })) << "no dump of the constant buffer";
    capture.passes.clear();
    capture.pending_resources.clear();
    capture.pending_notes.clear();
    capture.pass_open = false;
}

// ---- A pixel shader's buffer whose arena the draw's vertex buffer migrates ----

// Stores StoredWord at the first word of the scene's constant buffer (V# in s[12:15]) and exports
// white.
constexpr const char* StoringPixelShader = R"(s_mov_b32 vcc_hi, 0x1234
v_mov_b32 v2, 0x600df00d
v_mov_b32 v3, 0
buffer_store_dword v2, v3, s[12:15], 0 offen
v_mov_b32 v4, 1.0
exp mrt0 v4, v4, v4, v4 done vm
s_endpgm
)";
constexpr u32 StoredWord = 0x600DF00D;

/// The scene with the storing pixel shader, whose buffer (bound first: the pixel stage binds
/// before the vertex stage) makes its arena page an arena of its own, and a vertex buffer of 32 KiB
/// of records (too large for the stream buffer) over the line to the next arena page, whose
/// residency joins the two pages into a new arena. Where migrations copy, the pixel shader's pair
/// then points into the old arena: its store must still reach guest memory, read back from the
/// joined arena.
bool MigratedPixelBufferBody(const Vulkan::Instance& instance, bool allow_aliasing) {
    SetUpPixelUserDirectory();
    Gpu gpu{instance, VideoCore::BufferCache::Options{.space_bits = TextureCacheTest::SpaceBits,
                                                      .allow_sparse_aliasing = allow_aliasing}};
    VideoCore::BufferCache& cache = gpu.rasterizer->GetBufferCache();
    const u64 line = GuestBase + cache.Geometry().ArenaSize();
    EXPECT_TRUE(GuestWindow::Map(line - (256ull << 10), 512ull << 10, &GuestWord));
    SceneOptions options;
    options.pixel_shader = StoringPixelShader;
    options.pixel_shader_hash = 0x7E57'0000'0103;
    options.vertex_skew = static_cast<u32>(line - (8ull << 10) - VertexData);
    options.vertex_records = 4096;
    PlaceScene(options);
    if (testing::Test::HasFailure()) {
        return false;
    }
    EXPECT_TRUE(gpu.Run(Stream(options))) << "the batch did not finish";

    gpu.FinishAndExpectOneCopyMigration();
    cache.ReadMemory(Constants, 4, false, false);
    u32 stored = 0;
    GuestMemory::Read(Constants, &stored, 4);
    EXPECT_EQ(stored, StoredWord) << (stored == std::bit_cast<u32>(0.2f) ? "the store was lost"
                                                                         : "");
    return !testing::Test::HasFailure();
}

TEST(TexturedPixels, APixelShadersStoreLandsWhenTheVertexBufferMigratedItsArena) {
    VulkanTest::ExpectCleanValidatedRunOnBothMigrationRoads(MigratedPixelBufferBody);
}

} // namespace TexturedPixelsTest
