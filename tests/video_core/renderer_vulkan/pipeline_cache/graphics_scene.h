#pragma once

// The scene the graphics tests draw with the real recompiler: a triangle made from the vertex index
// alone and a pixel shader that writes the colour in its user data (red halved), assembled by
// llvm-mc and placed in guest memory with their binary-info blocks, the registers of one 8_8_8_8
// colour target, and a draw of a built pipeline on the test device. Test tree only.

#include <array>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/pipeline_cache/host_features.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"

namespace SceneTest {

inline constexpr u64 VsHash = 0x7E57'0000'0000'0003ull;
inline constexpr u64 PsHash = 0x7E57'0000'0000'0001ull;
/// Where SetUpScene places the pixel and the vertex shader, from the window's start.
inline constexpr u64 PsOffset = 0x1000;
inline constexpr u64 VsOffset = 0x2000;

// A triangle from the vertex index alone: vertex i at (-1 + 1.5 (i & 1), -1 + 1.5 (i >> 1)).
inline constexpr const char* CornerTriangle = R"(
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mul_f32 v1, 0x3fc00000, v1
v_mul_f32 v2, 0x3fc00000, v2
v_add_f32 v1, -1.0, v1
v_add_f32 v2, -1.0, v2
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";
inline constexpr const char* FirstInstruction = "s_mov_b32 vcc_hi, 0x1234\n";

// The colour in user data 0-3, halved in red.
inline constexpr const char* UserDataColour = R"(
v_mov_b32 v0, s0
v_mul_f32 v0, 0.5, v0
v_mov_b32 v1, s1
v_mov_b32 v2, s2
v_mov_b32 v3, s3
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";

inline constexpr std::array<f32, 4> Colour{0.8f, 0.25f, 1.0f, 0.5f};

/// Points hardware stage `hw_stage`'s program registers at `address`.
void SetProgram(AmdGpu::RegisterFile& regs, u32 hw_stage, u64 address);

/// Places the pixel shader (hash PsHash) and the vertex shader (VsHash) in guest memory from
/// `window` and fills `regs` with the draw: both stages, the colour in the pixel stage's user
/// data, one colour target, a triangle list.
void SetUpScene(AmdGpu::RegisterFile& regs, u64 window);

/// Draws three vertices with `pipeline` into a cleared 8x8 target and returns its texels: the
/// pixel stage's user data from `regs` in the push block, every storage buffer of the stages
/// bound to one zero-filled buffer.
std::vector<u8> DrawScene(const Vulkan::GraphicsPipeline& pipeline,
                          const AmdGpu::RegisterFile& regs, const Vulkan::HostFeatures& features);

} // namespace SceneTest
