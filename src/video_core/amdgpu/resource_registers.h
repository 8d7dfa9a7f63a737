#pragma once

// Register groups and resource descriptors of the console GPU from which the texture cache
// describes images and samplers: the colour and depth render-target groups (as the command
// processor keeps them in its register file) and the 8-dword image descriptor (T#) and 4-dword
// sampler descriptor (S#) that shaders bind, and the compute block's register indices that
// resource binding reads. Plain words with typed field accessors; every value is guest input, so
// readers validate before they index by it.

#include <array>

#include "common/types.h"

namespace AmdGpu {

/// Compute registers by index from 0x2E00 (COMPUTE_DISPATCH_INITIATOR): COMPUTE_DIM_X (Y and Z
/// follow), COMPUTE_NUM_THREAD_X and COMPUTE_PGM_RSRC2.
inline constexpr u32 ComputeDimX = 1;
inline constexpr u32 ComputeNumThreadX = 7;
inline constexpr u32 ComputePgmRsrc2 = 0x13;

constexpr u32 Bits(u32 word, u32 first, u32 count) {
    return (word >> first) & ((count >= 32 ? 0u : (1u << count)) - 1u);
}

/// One colour render target's register group.
struct ColorTargetRegisters {
    u32 base = 0;       ///< address / 256
    u32 pitch = 0;      ///< bits 0-10: pitch / 8 - 1
    u32 slice = 0;      ///< bits 0-21: texels per slice / 64 - 1
    u32 view = 0;       ///< bits 0-10 slice start, bits 13-23 slice max
    u32 info = 0;       ///< format, number type, linear general, fast clear, compression, alt tile
    u32 attrib = 0;     ///< bits 0-4 tile-mode index, bits 15-16 log2 of the fragment count
    u32 cmask_base = 0; ///< address / 256
    u32 fmask_base = 0; ///< address / 256

    constexpr u32 PitchTileMax() const { return Bits(pitch, 0, 11); }
    constexpr u32 SliceTileMax() const { return Bits(slice, 0, 22); }
    constexpr u32 SliceStart() const { return Bits(view, 0, 11); }
    constexpr u32 SliceMax() const { return Bits(view, 13, 11); }
    constexpr u32 DataFormat() const { return Bits(info, 2, 5); }
    constexpr bool LinearGeneral() const { return Bits(info, 7, 1) != 0; }
    constexpr u32 NumberType() const { return Bits(info, 8, 3); }
    constexpr bool FastClear() const { return Bits(info, 13, 1) != 0; }
    constexpr bool Compression() const { return Bits(info, 14, 1) != 0; }
    constexpr bool AltTileMode() const { return Bits(info, 31, 1) != 0; }
    constexpr u32 TileModeIndex() const { return Bits(attrib, 0, 5); }
    constexpr u32 NumFragmentsLog2() const { return Bits(attrib, 15, 2); }
};

/// The depth render target's register group.
struct DepthTargetRegisters {
    u32 depth_view = 0;         ///< bits 0-10 slice start, bits 13-23 slice max
    u32 htile_base = 0;         ///< address / 256
    u32 z_info = 0;             ///< format, samples, tile mode, HTILE enable
    u32 stencil_info = 0;       ///< bit 0 stencil format
    u32 z_read_base = 0;        ///< address / 256
    u32 stencil_read_base = 0;  ///< address / 256
    u32 z_write_base = 0;       ///< address / 256
    u32 stencil_write_base = 0; ///< address / 256
    u32 depth_size = 0;         ///< bits 0-10 pitch / 8 - 1, bits 11-21 height / 8 - 1
    u32 depth_slice = 0;        ///< bits 0-21 texels per slice / 64 - 1
    u32 depth_control = 0;      ///< bit 2 depth writes enabled

    constexpr u32 SliceStart() const { return Bits(depth_view, 0, 11); }
    constexpr u32 SliceMax() const { return Bits(depth_view, 13, 11); }
    constexpr u32 ZFormat() const { return Bits(z_info, 0, 2); }
    constexpr u32 NumSamplesLog2() const { return Bits(z_info, 2, 2); }
    constexpr u32 TileModeIndex() const { return Bits(z_info, 20, 3); }
    constexpr bool HtileEnabled() const { return Bits(z_info, 29, 1) != 0; }
    constexpr u32 StencilFormat() const { return Bits(stencil_info, 0, 1); }
    constexpr u32 PitchTileMax() const { return Bits(depth_size, 0, 11); }
    constexpr u32 HeightTileMax() const { return Bits(depth_size, 11, 11); }
    constexpr u32 SliceTileMax() const { return Bits(depth_slice, 0, 22); }
    constexpr bool DepthWriteEnabled() const { return Bits(depth_control, 2, 1) != 0; }
};

/// Image descriptor types (dword 3 bits 28-31).
enum class ImageType : u32 {
    Invalid = 0,
    Color1D = 8,
    Color2D = 9,
    Color3D = 10,
    Cube = 11,
    Color1DArray = 12,
    Color2DArray = 13,
    Color2DMsaa = 14,
    Color2DMsaaArray = 15,
};

/// The 8-dword GCN image resource descriptor (T#).
struct ImageDescriptor {
    std::array<u32, 8> dw{};

    /// Base address / 256 (38 bits).
    constexpr u64 Base() const { return dw[0] | (u64{Bits(dw[1], 0, 6)} << 32); }
    constexpr u32 MinLod() const { return Bits(dw[1], 8, 12); }
    constexpr u32 DataFormat() const { return Bits(dw[1], 20, 6); }
    constexpr u32 NumberFormat() const { return Bits(dw[1], 26, 4); }
    constexpr u32 Width() const { return Bits(dw[2], 0, 14) + 1; }
    constexpr u32 Height() const { return Bits(dw[2], 14, 14) + 1; }
    /// Destination select of component 0 (x) to 3 (w).
    constexpr u32 DstSelect(u32 component) const { return Bits(dw[3], component * 3, 3); }
    constexpr u32 BaseLevel() const { return Bits(dw[3], 12, 4); }
    /// Last mip level, or log2 of the sample count for the multisampled types.
    constexpr u32 LastLevel() const { return Bits(dw[3], 16, 4); }
    constexpr u32 TileModeIndex() const { return Bits(dw[3], 20, 5); }
    constexpr bool Pow2Pad() const { return Bits(dw[3], 25, 1) != 0; }
    constexpr u32 Type() const { return Bits(dw[3], 28, 4); }
    /// Depth - 1 (layers - 1 for arrays).
    constexpr u32 DepthField() const { return Bits(dw[4], 0, 13); }
    constexpr u32 Pitch() const { return Bits(dw[4], 13, 14) + 1; }
    constexpr u32 BaseArray() const { return Bits(dw[5], 0, 13); }
    constexpr u32 LastArray() const { return Bits(dw[5], 13, 13); }
    constexpr bool AltTileMode() const { return Bits(dw[6], 24, 1) != 0; }
};

/// The 4-dword GCN sampler resource descriptor (S#); w0 = dwords 0 and 1, w1 = dwords 2 and 3.
struct SamplerDescriptor {
    std::array<u32, 4> dw{};

    constexpr u32 ClampX() const { return Bits(dw[0], 0, 3); }
    constexpr u32 ClampY() const { return Bits(dw[0], 3, 3); }
    constexpr u32 ClampZ() const { return Bits(dw[0], 6, 3); }
    constexpr u32 MaxAnisoRatio() const { return Bits(dw[0], 9, 3); }
    constexpr u32 DepthCompareFunc() const { return Bits(dw[0], 12, 3); }
    /// Unsigned 4.8 fixed point.
    constexpr u32 MinLod() const { return Bits(dw[1], 0, 12); }
    constexpr u32 MaxLod() const { return Bits(dw[1], 12, 12); }
    /// Signed 14-bit, 8 fraction bits.
    constexpr s32 LodBias() const { return static_cast<s32>(Bits(dw[2], 0, 14) << 18) >> 18; }
    constexpr u32 MagFilter() const { return Bits(dw[2], 20, 2); }
    constexpr u32 MinFilter() const { return Bits(dw[2], 22, 2); }
    constexpr u32 MipFilter() const { return Bits(dw[2], 26, 2); }
    constexpr u32 BorderColorPtr() const { return Bits(dw[3], 0, 12); }
    constexpr u32 BorderColorType() const { return Bits(dw[3], 30, 2); }

    constexpr bool operator==(const SamplerDescriptor&) const = default;
};

/// The 4-dword GCN buffer resource descriptor (V#).
struct BufferDescriptor {
    std::array<u32, 4> dw{};

    /// Byte address, 40 bits.
    constexpr u64 Base() const { return dw[0] | (u64{Bits(dw[1], 0, 8)} << 32); }
    constexpr u32 Stride() const { return Bits(dw[1], 16, 14); }
    constexpr u32 NumRecords() const { return dw[2]; }
    constexpr u32 NumberFormat() const { return Bits(dw[3], 12, 3); }
    constexpr u32 DataFormat() const { return Bits(dw[3], 15, 4); }
    /// Bytes the descriptor covers: records x stride, or records when the stride is 0. Computed
    /// in 64 bits (the product of two guest fields reaches past 32 bits).
    constexpr u64 Size() const {
        return Stride() != 0 ? u64{NumRecords()} * Stride() : u64{NumRecords()};
    }
};

} // namespace AmdGpu
