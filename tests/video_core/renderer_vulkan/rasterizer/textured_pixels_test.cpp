// Textured pixels: a PM4 stream through the command processor with the real rasterizer, caches and
// scheduler on lavapipe. The vertex shader calls a fetch shader that loads the triangle's corners
// from a guest vertex buffer (its V# in a table the user data points at); the pixel shader samples
// an RGBA8 guest texture through a T# and an S# (nearest, clamp) in its user data and takes blue
// and alpha from a constant buffer. GCN code is assembled by llvm-mc. The target read back is
// compared with a CPU reference: the texel under each pixel inside the triangle, the clear colour
// outside. A frame capture armed before the draw starts at it with the texture it bound.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/path_util.h"
#include "common/temp_dir.h"
#include "core/memory/guest_access.h"
#include "core/platform.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "support/hang_guard.h"
#include "video_core/amdgpu/display_buffers.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_builder.h"
#include "video_core/renderer_vulkan/frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/draw_rig.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_rig.h"
#include "video_core/renderer_vulkan/rasterizer/guest_shader.h"
#include "video_core/renderer_vulkan/rasterizer/textured_scene.h"

namespace TexturedPixelsTest {

using namespace DrawRigTest;
using TestSupport::Pm4Builder;

using Gpu = GpuRig;

TEST(TexturedPixels, FetchedTriangleSamplesAGuestTextureAndAConstantBuffer) {
    SetUpUserDirectory();
    Gpu gpu{SchedulerTest::SharedInstance()};
    ASSERT_NO_FATAL_FAILURE(PlaceScene());
    ASSERT_TRUE(gpu.Run(Stream())) << "the batch did not finish";
    const std::vector<u32> texels = gpu.ReadTarget();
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
            bool close = true;
            for (u32 channel = 0; channel < 4; ++channel) {
                const s32 a = static_cast<s32>((got >> (8 * channel)) & 0xFF);
                const s32 e = static_cast<s32>((expected >> (8 * channel)) & 0xFF);
                close = close && std::abs(a - e) <= 1;
            }
            if (!close && ++mismatches <= 4) {
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << got
                              << ", expected " << expected;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// A capture armed before a draw into a display buffer starts at that draw's pass, which keeps the
// texture the draw bound while the capture was only armed; buffers are dumped only once the capture
// runs, so the constant buffer shows from the second draw on.
TEST(TexturedPixels, AnArmedCaptureStartsWithTheImagesOfItsFirstDraw) {
    SetUpUserDirectory();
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

} // namespace TexturedPixelsTest
