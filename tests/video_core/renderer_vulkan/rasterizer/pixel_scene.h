#pragma once

// What the PM4 pixel tests share: a fresh user directory for the pipeline cache, the pixel shader
// that writes its interpolated parameter 0, the registers of a linear RGBA8 colour target 0 with a
// viewport and scissors over it, and the comparison of a read-back texel with its reference.

#include <bit>
#include <cstdlib>
#include <initializer_list>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "common/temp_dir.h"
#include "common/types.h"
#include "video_core/amdgpu/pm4_builder.h"

namespace DrawRigTest {

/// Compilation looks up patch modules in the user directory: a fresh one for the process.
inline void SetUpPixelUserDirectory() {
    static const TestSupport::TempDir user_dir;
    ASSERT_FALSE(user_dir.Path().empty());
    setenv("ZQ_GPU_USER_DIR", user_dir.Path().c_str(), 1);
    ASSERT_TRUE(Common::InitUserPaths());
}

inline u32 FloatBits(f32 value) {
    return std::bit_cast<u32>(value);
}

// Parameter 0 interpolated at the pixel centre (i and j in v0 and v1) to MRT0; no user data, so
// the primitive mask is in s0.
inline constexpr const char* ParameterPixelShader = R"(s_mov_b32 vcc_hi, 0x1234
s_mov_b32 m0, s0
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
v_interp_p1_f32 v4, v0, attr0.z
v_interp_p2_f32 v4, v1, attr0.z
v_interp_p1_f32 v5, v0, attr0.w
v_interp_p2_f32 v5, v1, attr0.w
exp mrt0 v2, v3, v4, v5 done vm
s_endpgm
)";

/// Colour target 0: a `size` x `size` linear R8G8B8A8 unorm surface at `target` with `clear_word`,
/// written in full by a plain copy; viewport 0 and every scissor over it, z from 0 to 1, no cull.
inline void SetPixelTarget(TestSupport::Pm4Builder& b, u64 target, u32 size, u32 clear_word) {
    const auto context = [&](u32 reg, std::initializer_list<u32> values) {
        b.SetContextReg(reg - 0xA000, values);
    };
    const f32 half = static_cast<f32>(size) / 2.0f;
    context(0xA318, {static_cast<u32>(target >> 8), size / 8 - 1, size * size / 64 - 1, 0, 10u << 2,
                     8, 0, 0, 0, 0, 0, clear_word});
    context(0xA08E, {0xF, 0xF});              // CB_TARGET_MASK, CB_SHADER_MASK
    context(0xA202, {1u << 4 | 0xCCu << 16}); // normal, copy
    context(0xA10F, {FloatBits(half), FloatBits(half), FloatBits(half), FloatBits(half),
                     FloatBits(0.5f), FloatBits(0.5f)});
    context(0xA206, {0x3F});     // PA_CL_VTE_CNTL
    context(0xA204, {1u << 19}); // PA_CL_CLIP_CNTL: z from 0 to 1
    context(0xA205, {0});        // PA_SU_SC_MODE_CNTL
    context(0xA00C, {0, size | size << 16});
    context(0xA081, {1u << 31, size | size << 16});
    context(0xA090, {0, size | size << 16});
}

/// Whether every channel of `got` is within 1 of `expected`'s (interpolated colours).
inline bool NearTexel(u32 got, u32 expected) {
    for (u32 channel = 0; channel < 4; ++channel) {
        const s32 a = static_cast<s32>((got >> (8 * channel)) & 0xFF);
        const s32 e = static_cast<s32>((expected >> (8 * channel)) & 0xFF);
        if (std::abs(a - e) > 1) {
            return false;
        }
    }
    return true;
}

} // namespace DrawRigTest
