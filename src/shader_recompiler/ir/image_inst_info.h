#pragma once

// The flags word of every IR image instruction: which optional parts of a GCN image instruction's
// raw address block are present, and how the image is to be read. The resource passes take the
// address block apart guided by these bits, so their positions are fixed.

#include <bit>

#include "common/types.h"

namespace Shader::IR {

struct ImageInstInfo {
    u32 uses_depth_compare : 1; ///< bit 0: modifier C
    u32 uses_bias : 1;          ///< bit 1: modifier B
    u32 uses_lod_clamp : 1;     ///< bit 2: modifier CL
    u32 uses_lod_zero : 1;      ///< bit 3: modifier LZ
    u32 uses_lod : 1;           ///< bit 4: modifier L, or a load or store with a mip level
    u32 uses_offset : 1;        ///< bit 5: modifier O
    u32 gather_component : 2;   ///< bits 6-7: the component a gather reads (its DMASK bit)
    u32 uses_derivatives : 1;   ///< bit 8: modifier D or CD (samples only)
    u32 is_array : 1;           ///< bit 9: DA
    u32 is_unnormalized : 1;    ///< bit 10: UNORM (samples and gathers only)
    u32 is_gather : 1;          ///< bit 11
    u32 is_r128 : 1;            ///< bit 12: the image descriptor has four dwords, not eight
    u32 reserved : 3;           ///< always zero
    u32 code_offset : 16;       ///< samples and gathers: low 16 bits of the next instruction's pc

    [[nodiscard]] u32 Raw() const noexcept { return std::bit_cast<u32>(*this); }
    static ImageInstInfo FromRaw(u32 raw) noexcept { return std::bit_cast<ImageInstInfo>(raw); }
};
static_assert(sizeof(ImageInstInfo) == 4);

} // namespace Shader::IR
