#pragma once

// The textured scene: a PM4 stream for the command processor with the real rasterizer. The vertex
// shader calls a fetch shader that loads the triangle's corners from a guest vertex buffer (its V#
// in a table the user data points at); the pixel shader samples an RGBA8 guest texture through a
// T# and an S# (nearest, clamp) in its user data and takes blue and alpha from a constant buffer.
// GCN code is assembled by llvm-mc. Shared by the textured-pixels, frame-capture and draw pipe
// road tests.

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "common/temp_dir.h"
#include "core/memory/guest_access.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "video_core/amdgpu/pm4_builder.h"
#include "video_core/renderer_vulkan/rasterizer/draw_rig.h"
#include "video_core/renderer_vulkan/rasterizer/guest_shader.h"
#include "video_core/renderer_vulkan/rasterizer/pixel_scene.h"

namespace TexturedScene {

using DrawRigTest::GuestBase;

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
inline std::array<u32, 4> VertexSharp(u64 address, u32 records) {
    return {static_cast<u32>(address), static_cast<u32>(address >> 32) | (8u << 16), records,
            (11u << 15) | (7u << 12) | 0xFAC};
}

inline u32 Texel(u32 x, u32 y) {
    return (x * 4) | ((y * 4) << 8) | 0x55u << 16 | 0x66u << 24;
}

/// Variations of the scene.
struct SceneOptions {
    u32 constant_bytes = 16; ///< the constant buffer's size (its V#'s record count, stride 0)
    u32 vertex_skew = 0;     ///< bytes the vertex data lies past VertexData
    /// After the draw, the stream rewrites the viewport and both stages' user data and fills the
    /// first 16 KiB of the constant buffer with other values.
    bool rewrite_after_draw = false;
    u64 target = Target;   ///< the 64x64 colour target's address
    u32 blend_control = 0; ///< CB_BLEND0_CONTROL
    /// The S#'s LOD bias field: a sampler of its own for every value, sampling the texture's one
    /// level the same.
    u32 sampler_lod_bias = 0;
    /// The vertex V#'s record count (the draw reads the first three).
    u32 vertex_records = 3;
    /// Another pixel shader (with its hash), given the same user data.
    const char* pixel_shader = PixelShader;
    u64 pixel_shader_hash = 0x7E57'0000'0012;
};

/// The draw of the scene as `options` varies it.
inline std::vector<u32> Stream(const SceneOptions& options = {}) {
    TestSupport::Pm4Builder b;
    const auto context = [&](u32 reg, std::initializer_list<u32> values) {
        b.SetContextReg(reg - 0xA000, values);
    };
    const auto sh = [&](u32 reg, std::initializer_list<u32> values) {
        b.SetShReg(reg - 0x2C00, values);
    };
    DrawRigTest::SetPixelTarget(b, options.target, Size, ClearWord);
    context(0xA1E0, {options.blend_control});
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
    const std::array<u32, 4> ssharp{2 | 2 << 3 | 2 << 6, 0, options.sampler_lod_bias & 0x3FFF, 0};
    const std::array<u32, 4> csharp{static_cast<u32>(Constants), static_cast<u32>(Constants >> 32),
                                    options.constant_bytes, (4u << 15) | (7u << 12)};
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
    if (options.rewrite_after_draw) {
        const auto float_bits = DrawRigTest::FloatBits;
        context(0xA10F, {float_bits(1.0f), float_bits(7.0f), float_bits(-3.0f), float_bits(2.0f),
                         float_bits(0.1f), float_bits(0.9f)});
        b.SetShReg(0x2C0C - 0x2C00,
                   {0xDEAD, 0xBEEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
        b.SetShReg(0x2C4C - 0x2C00, {0, 0, 0x1234, 0, 0x5678, 0});
        std::vector<u32> write{2u << 8, static_cast<u32>(Constants),
                               static_cast<u32>(Constants >> 32)};
        write.resize(write.size() + 0x4000 / 4, float_bits(0.9f));
        b.Type3(TestSupport::Pm4Builder::Op::WriteData, write);
    }
    return b.Dwords();
}

/// The shaders, the vertex data, the texture, the constants and the cleared target in guest memory.
inline void PlaceScene(const SceneOptions& options = {}) {
    ASSERT_TRUE(TestSupport::PlaceGuestShader(
        VsAddress, Shader::RecompilerTest::AssembleGcn(VertexShader), 0x7E57'0000'0011));
    ASSERT_TRUE(TestSupport::PlaceGuestShader(
        PsAddress, Shader::RecompilerTest::AssembleGcn(options.pixel_shader),
        options.pixel_shader_hash));
    const std::vector<u32> fetch = Shader::RecompilerTest::AssembleGcn(FetchShader);
    ASSERT_TRUE(GuestMemory::Write(FetchAddress, fetch.data(), fetch.size() * 4));
    // Corners (-1, -1), (1, -1), (-1, 1): the upper-left half of the target.
    const std::array<f32, 6> corners{-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f};
    const u64 vertex_data = VertexData + options.vertex_skew;
    ASSERT_TRUE(GuestMemory::Write(vertex_data, corners.data(), sizeof(corners)));
    const std::array<u32, 4> vsharp = VertexSharp(vertex_data, options.vertex_records);
    ASSERT_TRUE(GuestMemory::Write(SharpTable, vsharp.data(), sizeof(vsharp)));
    // Blue and alpha first, then words that differ from any other 64 bytes of the scene.
    std::vector<u32> constants(std::max<u32>(options.constant_bytes, 16) / 4, 0);
    constants[0] = std::bit_cast<u32>(0.2f);
    constants[1] = std::bit_cast<u32>(0.6f);
    for (u32 i = 4; i < constants.size(); ++i) {
        constants[i] = 0xC0DE0000u + i;
    }
    ASSERT_TRUE(GuestMemory::Write(Constants, constants.data(), constants.size() * 4));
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

} // namespace TexturedScene
