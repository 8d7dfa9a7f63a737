#pragma once

// The colour-buffer (CB) and depth-buffer (DB) context registers from which the rasterizer builds a
// draw's render targets, its attachments and their clear values, by GCN dword register offset,
// with typed views of the words it reads. Register values are guest input: every field is
// extracted by width, nothing indexes by a value unchecked.

#include <cstring>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/resource_registers.h"

namespace Vulkan::TargetRegs {

using AmdGpu::Bits;

inline constexpr u32 DbRenderControl = 0xA000;
inline constexpr u32 DbDepthView = 0xA002;
inline constexpr u32 DbRenderOverride = 0xA003;
inline constexpr u32 DbHtileDataBase = 0xA005;
inline constexpr u32 DbStencilClear = 0xA00A;
inline constexpr u32 DbDepthClear = 0xA00B;
inline constexpr u32 DbZInfo = 0xA010;
inline constexpr u32 DbStencilInfo = 0xA011;
inline constexpr u32 DbZReadBase = 0xA012;
inline constexpr u32 DbStencilReadBase = 0xA013;
inline constexpr u32 DbZWriteBase = 0xA014;
inline constexpr u32 DbStencilWriteBase = 0xA015;
inline constexpr u32 DbDepthSize = 0xA016;
inline constexpr u32 DbDepthSlice = 0xA017;
inline constexpr u32 CbTargetMask = 0xA08E;
inline constexpr u32 DbStencilControl = 0xA10B;
inline constexpr u32 DbStencilRefMask = 0xA10C;
inline constexpr u32 DbStencilRefMaskBf = 0xA10D;
inline constexpr u32 DbDepthControl = 0xA200;
inline constexpr u32 CbColorControl = 0xA202;
inline constexpr u32 CbColor0Base = 0xA318;
inline constexpr u32 CbColorBlockSize = 15;

/// One colour target's 15-register block (CB_COLORi_BASE at 0xA318 + 15 i), in register order.
struct ColorTargetBlock {
    u32 base;
    u32 pitch;
    u32 slice;
    u32 view;
    u32 info; ///< bits 2-6 FORMAT, bits 8-10 NUMBER_TYPE, bits 11-12 COMP_SWAP
    u32 attrib;
    u32 dcc_control;
    u32 cmask;
    u32 cmask_slice;
    u32 fmask;
    u32 fmask_slice;
    u32 clear_word0;
    u32 clear_word1;
    u32 dcc_base;
    u32 last;

    constexpr u32 Format() const { return Bits(info, 2, 5); }
    constexpr u32 NumberType() const { return Bits(info, 8, 3); }
    constexpr u32 CompSwap() const { return Bits(info, 11, 2); }

    /// The block of target `index` (0 to 7) in a register file of 0xD000 registers.
    static ColorTargetBlock Of(std::span<const u32> regs, u32 index) {
        ColorTargetBlock block{};
        std::memcpy(&block, regs.data() + CbColor0Base + CbColorBlockSize * index, sizeof(block));
        return block;
    }

    /// The group the texture cache describes a colour target with.
    AmdGpu::ColorTargetRegisters Registers() const {
        return {base, pitch, slice, view, info, attrib, cmask, fmask};
    }
};
static_assert(sizeof(ColorTargetBlock) == 4 * CbColorBlockSize);

/// CB_COLOR_CONTROL.
struct ColorControl {
    u32 raw;
    constexpr bool DegammaEnable() const { return Bits(raw, 3, 1) != 0; }
    constexpr u32 Mode() const { return Bits(raw, 4, 3); }
};

/// DB_RENDER_CONTROL.
struct RenderControl {
    u32 raw;
    constexpr bool DepthClearEnable() const { return Bits(raw, 0, 1) != 0; }
    constexpr bool StencilClearEnable() const { return Bits(raw, 1, 1) != 0; }
    constexpr bool ResummarizeEnable() const { return Bits(raw, 4, 1) != 0; }
};

/// DB_RENDER_OVERRIDE.
struct RenderOverride {
    u32 raw;
    constexpr u32 ForceZLimitSumm() const { return Bits(raw, 19, 2); }
    constexpr bool ForceZDirty() const { return Bits(raw, 27, 1) != 0; }
    constexpr bool ForceStencilDirty() const { return Bits(raw, 28, 1) != 0; }
    constexpr bool ForceZValid() const { return Bits(raw, 29, 1) != 0; }
    constexpr bool ForceStencilValid() const { return Bits(raw, 30, 1) != 0; }
};

/// DB_DEPTH_CONTROL.
struct DepthControl {
    u32 raw;
    static constexpr u32 FuncNever = 0;
    static constexpr u32 FuncAlways = 7;
    constexpr bool StencilEnable() const { return Bits(raw, 0, 1) != 0; }
    constexpr bool ZEnable() const { return Bits(raw, 1, 1) != 0; }
    constexpr bool ZWriteEnable() const { return Bits(raw, 2, 1) != 0; }
    constexpr bool DepthBoundsEnable() const { return Bits(raw, 3, 1) != 0; }
    constexpr u32 ZFunc() const { return Bits(raw, 4, 3); }
    constexpr bool BackfaceEnable() const { return Bits(raw, 7, 1) != 0; }
    constexpr u32 StencilFunc() const { return Bits(raw, 8, 3); }
    constexpr u32 StencilFuncBf() const { return Bits(raw, 20, 3); }
    constexpr bool EnableColorWritesOnDepthFail() const { return Bits(raw, 30, 1) != 0; }
    constexpr bool DisableColorWritesOnDepthPass() const { return Bits(raw, 31, 1) != 0; }
};

} // namespace Vulkan::TargetRegs
