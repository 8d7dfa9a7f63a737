#pragma once

// Shader::PushData: the push-constant block every recompiled shader reads. Pipelines push it whole,
// at offset 0, on every bind; the emit context declares the same layout in SPIR-V and checks its
// member offsets against this struct.

#include <array>
#include <cstddef>

#include "common/types.h"

namespace Shader {

struct PushData {
    f32 xoffset;
    f32 yoffset;
    f32 xscale;
    f32 yscale;
    std::array<u32, 16> ud_regs;    ///< the stage's user-data dwords
    std::array<u8, 40> buf_offsets; ///< per guest buffer slot, the byte offset inside its binding
};
static_assert(sizeof(PushData) == 120);
static_assert(offsetof(PushData, ud_regs) == 16);
static_assert(offsetof(PushData, buf_offsets) == 80);

} // namespace Shader
