#pragma once

// The first-pixels scene: a PM4 stream that describes a 64x64 linear R8G8B8A8 target with a pending
// fast clear and draws one triangle with two GCN shaders, in variations, and the CPU reference of
// its pixels. Shared by the first-pixels tests and the draw pipe's road tests.

#include <array>
#include <bit>
#include <cstdlib>
#include <optional>
#include <ostream>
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

namespace FirstPixelsTest {

using namespace DrawRigTest;
using TestSupport::Pm4Builder;

constexpr u64 Target = GuestBase + (1ull << 20);
constexpr u64 Cmask = GuestBase + (12ull << 20);
constexpr u64 VsAddress = GuestBase + (20ull << 20);
constexpr u64 PsAddress = VsAddress + 0x1000;
constexpr u64 IndexAddress = VsAddress + 0x2000;
constexpr u32 Size = 64;
constexpr u32 ClearWord = 0x80FF4000; ///< the texel bytes 00 40 FF 80
constexpr u32 Green = 0xFF00FF00;

// The triangle (-1, -1), (1, -1), (-1, 1) from the vertex index, exporting green as parameter 0.
constexpr const char* VertexShader = R"(s_mov_b32 vcc_hi, 0x1234
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_add_f32 v1, v1, v1
v_add_f32 v2, v2, v2
v_add_f32 v1, -1.0, v1
v_add_f32 v2, -1.0, v2
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp pos0 v1, v2, v3, v4 done
v_mov_b32 v5, 0
v_mov_b32 v6, 1.0
exp param0 v5, v6, v5, v6
s_endpgm
)";

inline u32 Float(f32 value) {
    return std::bit_cast<u32>(value);
}

/// The stream's variations.
struct StreamCase {
    const char* name;
    bool eliminate = true;        ///< an eliminate-fast-clear pass first (else clear on load)
    u32 target_mask = 0xFF;       ///< CB_TARGET_MASK (targets 0 and 1 are described)
    u32 cull = 0;                 ///< PA_SU_SC_MODE_CNTL bits 0-1
    u32 scissor = Size;           ///< the screen scissor's right and bottom
    bool indexed = false;         ///< 16-bit indices 0, 1, 2 through DRAW_INDEX_2
    bool instance_packet = false; ///< NUM_INSTANCES 0 before the draw
};

/// A case by its name in test output.
inline void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

inline std::vector<u32> Stream(const StreamCase& c) {
    Pm4Builder b;
    const auto context = [&](u32 reg, std::initializer_list<u32> values) {
        b.SetContextReg(reg - 0xA000, values);
    };
    const auto sh = [&](u32 reg, std::initializer_list<u32> values) {
        b.SetShReg(reg - 0x2C00, values);
    };
    // The target: 64x64 linear, R8G8B8A8 unorm, CMASK with FAST_CLEAR, the clear word (twelve
    // registers: a setup of eleven, thirteen or fourteen carries a size hint after it).
    context(0xA318,
            {static_cast<u32>(Target >> 8), Size / 8 - 1, Size * Size / 64 - 1, 0,
             (10u << 2) | (1u << 13), 8, 0, static_cast<u32>(Cmask >> 8), 0, 0, 0, ClearWord});
    // Target 1 beside it; the pixel shader writes only target 0.
    context(0xA327, {static_cast<u32>((Target + 0x10000) >> 8), Size / 8 - 1, Size * Size / 64 - 1,
                     0, 10u << 2, 8});
    context(0xA08E, {c.target_mask, 0xFF}); // CB_TARGET_MASK, CB_SHADER_MASK
    if (c.eliminate) {
        context(0xA202, {2u << 4 | 0xCCu << 16}); // CB_COLOR_CONTROL: eliminate fast clear
        b.SetUconfigReg(0xC242 - 0xC000, {4});
        b.DrawIndexAuto(3);
    }
    context(0xA202, {1u << 4 | 0xCCu << 16}); // normal, copy
    // Viewport 0 over the target, z in [0, 1]; the scissors.
    context(0xA10F,
            {Float(32.0f), Float(32.0f), Float(32.0f), Float(32.0f), Float(0.5f), Float(0.5f)});
    context(0xA206, {0x3F});                           // PA_CL_VTE_CNTL
    context(0xA204, {1u << 19});                       // PA_CL_CLIP_CNTL: z from 0 to 1
    context(0xA205, {c.cull});                         // PA_SU_SC_MODE_CNTL
    context(0xA00C, {0, c.scissor | c.scissor << 16}); // screen scissor
    context(0xA081, {1u << 31, Size | Size << 16});    // window scissor, offset off
    context(0xA090, {0, Size | Size << 16});           // generic scissor
    // The pixel shader: 8 VGPRs, PERSP_CENTER, parameter 0.
    sh(0x2C08, {static_cast<u32>(PsAddress >> 8), static_cast<u32>(PsAddress >> 40), 1, 0});
    context(0xA191, {0});    // SPI_PS_INPUT_CNTL_0
    context(0xA1B3, {2, 2}); // SPI_PS_INPUT_ENA, SPI_PS_INPUT_ADDR
    context(0xA1B6, {1});    // SPI_PS_IN_CONTROL: one parameter
    context(0xA1C5, {9});    // SPI_SHADER_COL_FORMAT: 32_ABGR
    // The vertex shader: 8 VGPRs, one parameter.
    sh(0x2C48, {static_cast<u32>(VsAddress >> 8), static_cast<u32>(VsAddress >> 40), 1, 0});
    context(0xA1B1, {0});                  // SPI_VS_OUT_CONFIG: one parameter
    b.SetUconfigReg(0xC242 - 0xC000, {4}); // triangle list
    if (c.instance_packet) {
        b.Type3(Pm4Builder::Op::NumInstances, {0});
    }
    if (c.indexed) {
        b.Type3(Pm4Builder::Op::IndexType, {0});
        b.DrawIndex2(3, static_cast<u32>(IndexAddress), static_cast<u32>(IndexAddress >> 32), 3);
    } else {
        b.DrawIndexAuto(3);
    }
    return b.Dwords();
}

/// Pixel (x, y): green inside the triangle and the scissor, where the target is written; the
/// clear colour elsewhere. Pixels within one pixel of the long edge are not judged.
inline std::optional<u32> Expected(const StreamCase& c, u32 x, u32 y) {
    const s32 d = static_cast<s32>(x + y) - (Size - 1); // 0 on the long edge
    if (std::abs(d) <= 1) {
        return std::nullopt;
    }
    const bool drawn =
        (c.target_mask & 0xF) != 0 && (c.cull & 2) == 0 && x < c.scissor && y < c.scissor;
    return drawn && d < 0 ? Green : ClearWord;
}

/// The two shaders and the indices in guest memory.
inline bool PlaceScene() {
    const std::array<u16, 3> indices{0, 1, 2};
    return TestSupport::PlaceGuestShader(
               VsAddress, Shader::RecompilerTest::AssembleGcn(VertexShader), 0x7E57'0000'0001) &&
           TestSupport::PlaceGuestShader(
               PsAddress, Shader::RecompilerTest::AssembleGcn(ParameterPixelShader), 0x7E57'0000'0002) &&
           GuestMemory::Write(IndexAddress, indices.data(), sizeof(indices));
}

} // namespace FirstPixelsTest
