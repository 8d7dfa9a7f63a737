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
#include "video_core/renderer_vulkan/rasterizer/pixel_scene.h"
#include "video_core/renderer_vulkan/rasterizer/vertex_input.h"

namespace TexturedPixelsTest {

using namespace DrawRigTest;
using TestSupport::Pm4Builder;

constexpr u64 Target = GuestBase + (1ull << 20);
constexpr u64 Texture = GuestBase + (4ull << 20);
constexpr u64 VsAddress = GuestBase + (20ull << 20);
constexpr u64 PsAddress = VsAddress + 0x1000;
constexpr u64 FetchAddress = VsAddress + 0x2000;
constexpr u64 VertexData = VsAddress + 0x3000;
constexpr u64 SharpTable = VsAddress + 0x3100;
constexpr u64 Constants = VsAddress + 0x3200;
constexpr u64 MovedVertexData = VsAddress + 0x4000;
constexpr u32 Size = 64;
constexpr u32 ClearWord = 0x80FF4000;

// Loads the V# from the table at s[2:3] and the corner (x, y) of the vertex into v[4:5].
constexpr const char* FetchShader = R"(s_load_dwordx4 s[8:11], s[2:3], 0x0
s_waitcnt lgkmcnt(0)
buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
)";

// The fetched corner as the position; (x + 1) / 2 and (y + 1) / 2 as parameter 0.
constexpr const char* VertexShader = R"(s_mov_b32 vcc_hi, 0x1234
s_swappc_b64 s[0:1], s[4:5]
v_add_f32 v6, 1.0, v4
v_add_f32 v7, 1.0, v5
v_mul_f32 v6, 0.5, v6
v_mul_f32 v7, 0.5, v7
v_mov_b32 v8, 0
v_mov_b32 v9, 1.0
exp pos0 v4, v5, v8, v9 done
exp param0 v6, v7, v8, v9
s_endpgm
)";

// The texel at parameter 0 (T# in s[0:7], S# in s[8:11]) for red and green; blue and alpha are the
// constant buffer's first two floats (V# in s[12:15]).
constexpr const char* PixelShader = R"(s_mov_b32 vcc_hi, 0x1234
s_mov_b32 m0, s16
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf
s_buffer_load_dwordx2 s[20:21], s[12:15], 0x0
s_waitcnt vmcnt(0) lgkmcnt(0)
v_mov_b32 v6, s20
v_mov_b32 v7, s21
exp mrt0 v4, v5, v6, v7 done vm
s_endpgm
)";

/// The vertex stream's V#: `records` records of 8 bytes at `address`, 32_32 float.
std::array<u32, 4> VertexSharp(u64 address, u32 records) {
    return {static_cast<u32>(address), static_cast<u32>(address >> 32) | (8u << 16), records,
            (11u << 15) | (7u << 12) | 0xFAC};
}

u32 Texel(u32 x, u32 y) {
    return (x * 4) | ((y * 4) << 8) | 0x55u << 16 | 0x66u << 24;
}

std::vector<u32> Stream() {
    Pm4Builder b;
    const auto context = [&](u32 reg, std::initializer_list<u32> values) {
        b.SetContextReg(reg - 0xA000, values);
    };
    const auto sh = [&](u32 reg, std::initializer_list<u32> values) {
        b.SetShReg(reg - 0x2C00, values);
    };
    SetPixelTarget(b, Target, Size, ClearWord);
    // The texture's T# and S# and the constant buffer's V# in the pixel shader's user data.
    const u64 base = Texture >> 8;
    const std::array<u32, 8> tsharp{static_cast<u32>(base),
                                    static_cast<u32>(base >> 32) | (10u << 20),
                                    (Size - 1) | ((Size - 1) << 14),
                                    0xFACu | (8u << 20) | (9u << 28),
                                    (Size - 1) << 13,
                                    0,
                                    0,
                                    0};
    const std::array<u32, 4> ssharp{2 | 2 << 3 | 2 << 6, 0, 0, 0};
    const std::array<u32, 4> csharp{static_cast<u32>(Constants), static_cast<u32>(Constants >> 32),
                                    16, (4u << 15) | (7u << 12)};
    b.SetShReg(0x2C0C - 0x2C00, {tsharp[0], tsharp[1], tsharp[2], tsharp[3], tsharp[4], tsharp[5],
                                 tsharp[6], tsharp[7], ssharp[0], ssharp[1], ssharp[2], ssharp[3],
                                 csharp[0], csharp[1], csharp[2], csharp[3]});
    sh(0x2C08, {static_cast<u32>(PsAddress >> 8), static_cast<u32>(PsAddress >> 40), 2, 16u << 1});
    context(0xA191, {0});
    context(0xA1B3, {2, 2});
    context(0xA1B6, {1});
    context(0xA1C5, {9});
    // The vertex shader: the V# table at s[2:3], the fetch shader at s[4:5].
    b.SetShReg(0x2C4C - 0x2C00,
               {0, 0, static_cast<u32>(SharpTable), static_cast<u32>(SharpTable >> 32),
                static_cast<u32>(FetchAddress), static_cast<u32>(FetchAddress >> 32)});
    sh(0x2C48, {static_cast<u32>(VsAddress >> 8), static_cast<u32>(VsAddress >> 40), 2, 6u << 1});
    context(0xA1B1, {0});
    b.SetUconfigReg(0xC242 - 0xC000, {4});
    b.DrawIndexAuto(3);
    return b.Dwords();
}

using Gpu = GpuRig;

/// The shaders, the vertex data, the texture, the constants and the cleared target in guest memory.
void PlaceScene() {
    ASSERT_TRUE(TestSupport::PlaceGuestShader(
        VsAddress, Shader::RecompilerTest::AssembleGcn(VertexShader), 0x7E57'0000'0011));
    ASSERT_TRUE(TestSupport::PlaceGuestShader(
        PsAddress, Shader::RecompilerTest::AssembleGcn(PixelShader), 0x7E57'0000'0012));
    const std::vector<u32> fetch = Shader::RecompilerTest::AssembleGcn(FetchShader);
    ASSERT_TRUE(GuestMemory::Write(FetchAddress, fetch.data(), fetch.size() * 4));
    // Corners (-1, -1), (1, -1), (-1, 1): the upper-left half of the target.
    const std::array<f32, 6> corners{-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f};
    ASSERT_TRUE(GuestMemory::Write(VertexData, corners.data(), sizeof(corners)));
    const std::array<u32, 4> vsharp = VertexSharp(VertexData, 3);
    ASSERT_TRUE(GuestMemory::Write(SharpTable, vsharp.data(), sizeof(vsharp)));
    const std::array<f32, 4> constants{0.2f, 0.6f, 0.0f, 0.0f};
    ASSERT_TRUE(GuestMemory::Write(Constants, constants.data(), sizeof(constants)));
    std::vector<u32> texture(Size * Size);
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            texture[y * Size + x] = Texel(x, y);
        }
    }
    ASSERT_TRUE(GuestMemory::Write(Texture, texture.data(), texture.size() * 4));
    const std::vector<u32> background(Size * Size, ClearWord);
    ASSERT_TRUE(GuestMemory::Write(Target, background.data(), background.size() * 4));
}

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

// A second run whose V# points at a copy of the corners elsewhere, with one more record, reuses the
// vertex-input descriptions of the first (the per-thread cache of the command-processor thread,
// which records these draws, is keyed without addresses and record counts) and reads the moved
// data: the old place now holds the lower-right triangle's corners, which would texture the half
// that must keep the clear colour.
TEST(TexturedPixels, AMovedVertexBufferHitsTheVertexInputCache) {
    SetUpPixelUserDirectory();
    Gpu gpu{SchedulerTest::SharedInstance()};
    ASSERT_NO_FATAL_FAILURE(PlaceScene());
    const auto stats = [&] {
        Vulkan::VertexInputCacheStats read{};
        EXPECT_TRUE(gpu.liverpool->SendCommand<true>(
            [&] { read = Vulkan::ThreadVertexInputCacheStats(); }));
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

} // namespace TexturedPixelsTest
