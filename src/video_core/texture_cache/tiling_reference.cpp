/*
 * Turns an element's linear position in a GCN image into its tiled byte address, and copies
 * elements one way or the other with it. MakeTilingParams condenses an image description into
 * plain numbers; ConvertTiling then asks TiledAddress for the address of each unit it copies.
 * TiledAddress finds the level, splits the index into x, y and slice, and picks the micro- or
 * macro-tiled formula, the latter folding a pipe and a bank number into the address. The formulas
 * run in wrapping 32-bit arithmetic, so range checks follow them rather than precede them.
 */
#include "video_core/texture_cache/tiling_reference.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/assert.h"
#include "video_core/amdgpu/tiling.h"

namespace VideoCore {
namespace {

using AmdGpu::ArrayMode;

constexpr u32 MicroTileModeDepth = static_cast<u32>(AmdGpu::MicroTileMode::Depth);
constexpr u32 MicroTileModeDisplay = static_cast<u32>(AmdGpu::MicroTileMode::Display);
constexpr u32 MicroTileModeThin = static_cast<u32>(AmdGpu::MicroTileMode::Thin);

u32 Bit(u32 value, u32 bit) {
    return (value >> bit) & 1;
}

/// ComputePixelIndexWithinMicroTile: the element's index among the 64 x thickness of its micro
/// tile, from bits 0 to 2 of each coordinate.
u32 PixelIndexWithinMicroTile(u32 micro_tile_mode, u32 x, u32 y, u32 z, u32 thickness) {
    const u32 x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
    const u32 y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    const u32 z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
    // The bit order differs per mode: x = 4, y = 1 gives 8 + 4 = 12 here, but 16 + 2 = 18 in the
    // thin and depth order below.
    if (micro_tile_mode == MicroTileModeDisplay) {
        return x0 | x1 << 1 | y0 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
    }
    if (micro_tile_mode == MicroTileModeThin || micro_tile_mode == MicroTileModeDepth) {
        return x0 | y0 << 1 | x1 << 2 | y1 << 3 | x2 << 4 | y2 << 5;
    }
    // Remaining modes weave slice bits in, so neighbouring slices share a micro tile: x = 1, y =
    // 0, z = 2 gives 1 + 32 = 33. Four slices fill indices 0 to 255; the eighth-slice bit z2
    // doubles that.
    const u32 index = x0 | y0 << 1 | x1 << 2 | z0 << 3 | y1 << 4 | z1 << 5 | x2 << 6 | y2 << 7;
    return thickness == 8 ? index | z2 << 8 : index;
}

/// ComputeSurfaceAddrFromCoordMicroTiled for sample 0, in bytes (bits per element are whole
/// bytes here, so the record's bit products divided by 8 are exact byte products).
u32 MicroTiledAddress(const TilingConstants& c, u32 bytes, u32 x, u32 y, u32 slice, u32 pitch,
                      u32 height, u32 thickness, u32 byte) {
    const u32 micro_tile_bytes = 64 * thickness * bytes * c.num_samples;
    // Covers `thickness` slices at once, which is why the slice number is divided by the thickness
    // before multiplying: with thickness 4, slices 0 to 3 share offset 0 and differ only in the
    // pixel index.
    const u32 slice_bytes = pitch * height * thickness * bytes * c.num_samples;
    const u32 slice_offset = (slice / thickness) * slice_bytes;
    const u32 micro_tile_offset = ((y / 8) * (pitch / 8) + x / 8) * micro_tile_bytes;
    const u32 index = PixelIndexWithinMicroTile(c.micro_tile_mode, x, y, slice, thickness);
    // Depth tiles step over all samples of an element, other modes over one: element 5 of a
    // 4-sample, 32-bit image starts at 5 * 4 * 4 = 80 in a depth tile and at 20 otherwise.
    const u32 pixel_bytes =
        c.micro_tile_mode == MicroTileModeDepth ? index * bytes * c.num_samples : index * bytes;
    return slice_offset + micro_tile_offset + pixel_bytes + byte;
}

// Modes whose pipe and bank are chosen from the position inside one macro tile, so that x and y
// contribute the same pattern in each macro tile.
bool IsPrtArrayMode(u32 array_mode) {
    return array_mode == 5 || array_mode == 6 || array_mode == 9 || array_mode == 10 ||
           array_mode == 11 || array_mode == 15;
}

// Modes that rotate the pipe, and more slowly the bank, from one group of slices to the next.
bool Is3dArrayMode(u32 array_mode) {
    return array_mode == 12 || array_mode == 13 || array_mode == 14;
}

/// ComputePipeFromCoord.
u32 PipeFromCoord(const TilingConstants& c, u32 x, u32 y, u32 slice, u32 pipes) {
    const u32 tx = x / 8;
    const u32 ty = y / 8;
    const u32 x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2);
    const u32 y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2);
    u32 pipe = 0;
    // Config 0 yields one bit (2 pipes), the others three (8 pipes); MacroTiledAddress relies on
    // the same split for its pipe count. At x = 8, y = 0, config 10 picks pipe 2 and the last
    // branch pipe 1.
    if (c.pipe_config == 0) {
        pipe = x3 ^ y3;
    } else if (c.pipe_config == 10) {
        pipe = (x4 ^ y3 ^ x5) | (x3 ^ y4) << 1 | (x5 ^ y5) << 2;
    } else {
        pipe = (x3 ^ y3 ^ x4) | (x4 ^ y4) << 1 | (x5 ^ y5) << 2;
    }
    if (Is3dArrayMode(c.array_mode)) {
        // With 8 pipes the step is 3, so slice groups 0, 1, 2, 3 flip the pipe by 0, 3, 6, 1. With
        // 2 pipes, pipes / 2 - 1 is 0 and the max keeps a step of 1.
        pipe ^= (std::max(1u, pipes / 2 - 1) * (slice / c.micro_tile_thickness)) & (pipes - 1);
    }
    return pipe;
}

/// ComputeBankFromCoord.
u32 BankFromCoord(const TilingConstants& c, const TilingInfo& info, u32 x, u32 y, u32 slice,
                  u32 tile_split_slice, u32 pipes) {
    const u32 banks = c.num_banks;
    // A bank spans bank_width * pipes micro tiles across and bank_height down. The bits taken
    // below are therefore of these scaled coordinates, not bits 3 to 6 of x and y as in
    // PipeFromCoord.
    const u32 tx = (x / 8) / (c.bank_width * pipes);
    const u32 ty = (y / 8) / c.bank_height;
    const u32 x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2), x6 = Bit(tx, 3);
    const u32 y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2), y6 = Bit(ty, 3);
    u32 bank = 0;
    if (banks == 16) {
        bank = (x3 ^ y6) | (x4 ^ y5 ^ y6) << 1 | (x5 ^ y4) << 2 | (x6 ^ y3) << 3;
    } else if (banks == 8) {
        bank = (x3 ^ y5) | (x4 ^ y4 ^ y5) << 1 | (x5 ^ y3) << 2;
    } else if (banks == 4) {
        bank = (x3 ^ y4) | (x4 ^ y3) << 1;
    } else if (banks == 2) {
        bank = x3 ^ y3;
    }
    const u32 slices = slice / c.micro_tile_thickness;
    u32 slice_rotation = 0;
    if (c.array_mode == 4 || c.array_mode == 7 || c.array_mode == 8) {
        slice_rotation = (banks / 2 - 1) * slices;
    } else if (Is3dArrayMode(c.array_mode)) {
        // Multiplying before dividing matters: with 8 pipes, 3 * slices / 8 is 0 for groups 0 to
        // 2, 1 for 3 to 5 and 2 for 6, whereas 3 / 8 alone would be 0.
        slice_rotation = std::max(1u, pipes / 2 - 1) * slices / pipes;
    }
    u32 tile_split_rotation = 0;
    if (c.array_mode == 4 || c.array_mode == 6 || c.array_mode == 11 || c.array_mode == 12) {
        tile_split_rotation = (banks / 2 + 1) * tile_split_slice;
    }
    // Swizzle and slice rotation are added first, then XORed in. With 16 banks, bank 5, swizzle 2,
    // rotation 7 and split rotation 9: 5 ^ 9 = 12, 12 ^ 9 = 5. The mask needs a power-of-two bank
    // count.
    return ((bank ^ (info.bank_swizzle + slice_rotation)) ^ tile_split_rotation) & (banks - 1);
}

/// ComputeSurfaceAddrFromCoordMacroTiled for sample 0, in bytes.
u32 MacroTiledAddress(const TilingConstants& c, const TilingInfo& info, u32 bytes, u32 x, u32 y,
                      u32 slice, u32 pitch, u32 height, u32 byte) {
    const u32 thickness = c.micro_tile_thickness;
    const u32 pipes = c.pipe_config == 0 ? 2 : 8;
    const u32 pipe_bits = c.pipe_config == 0 ? 1 : 3;
    const u32 banks = c.num_banks;

    const u32 index = PixelIndexWithinMicroTile(c.micro_tile_mode, x, y, slice, thickness);
    // A 96-bit element can straddle a tile split or a 256-byte pipe group: each byte goes its
    // own way through the split and the interleave.
    u32 element_offset =
        (c.micro_tile_mode == MicroTileModeDepth ? index * bytes * c.num_samples : index * bytes) +
        byte;

    u32 micro_tile_bytes = 64 * thickness * bytes * c.num_samples;
    u32 slices_per_tile = 1;
    u32 tile_split_slice = 0;
    // A thin micro tile larger than the split size is cut into parts, each stored as if it were a
    // slice of its own. With 2048-byte tiles and a 1024-byte split, offset 1504 becomes part 1,
    // offset 480. Thick tiles stay whole.
    if (micro_tile_bytes > c.tile_split_bytes && thickness == 1) {
        slices_per_tile = micro_tile_bytes / c.tile_split_bytes;
        tile_split_slice = element_offset / c.tile_split_bytes;
        element_offset %= c.tile_split_bytes;
        micro_tile_bytes = c.tile_split_bytes;
    }

    // Example: 8 pipes, 16 banks, bank width and height 1 and aspect 1 give 64 x 128 elements;
    // aspect 2 gives 128 x 64.
    const u32 macro_tile_pitch = 8 * c.bank_width * pipes * c.macro_tile_aspect;
    const u32 macro_tile_height = 8 * c.bank_height * banks / c.macro_tile_aspect;
    // The share of a macro tile held by one bank of one pipe, hence the division: pipe and bank
    // are inserted into the address at the end. The 64 x 128 example has 128 micro tiles over 128
    // pipe-bank pairs, so one micro tile each.
    const u32 macro_tile_bytes =
        micro_tile_bytes * (macro_tile_pitch / 8) * (macro_tile_height / 8) / (pipes * banks);
    const u32 macro_tile_offset =
        ((y / macro_tile_height) * (pitch / macro_tile_pitch) + x / macro_tile_pitch) *
        macro_tile_bytes;
    const u32 slice_bytes =
        (pitch / macro_tile_pitch) * (height / macro_tile_height) * macro_tile_bytes;
    const u32 slice_offset =
        slice_bytes * (tile_split_slice + slices_per_tile * (slice / thickness));
    // Places the micro tile among the bank_width x bank_height tiles of its bank; x is divided by
    // the pipe count because neighbouring tiles go to different pipes.
    const u32 tile_offset =
        (((y / 8) % c.bank_height) * c.bank_width + ((x / 8) / pipes) % c.bank_width) *
        micro_tile_bytes;
    const u32 total = slice_offset + macro_tile_offset + element_offset + tile_offset;

    // Must come after `total`, which needs the full coordinates to find the macro tile.
    if (IsPrtArrayMode(c.array_mode)) {
        x %= macro_tile_pitch;
        y %= macro_tile_height;
    }
    const u32 pipe = PipeFromCoord(c, x, y, slice, pipes);
    const u32 bank = BankFromCoord(c, info, x, y, slice, tile_split_slice, pipes);
    // Opens a gap above the low 8 bits for pipe, then bank. With 3 pipe and 4 bank bits, total
    // 0x1234, pipe 5 and bank 9 give 0x34 + 0x500 + 0x4800 + 0x90000 = 0x94D34.
    return (total & 255) | (pipe << 8) | (bank << (8 + pipe_bits)) |
           ((total >> 8) << (8 + pipe_bits + c.num_bank_bits));
}

} // namespace

TilingInfo MakeTilingInfo(const ImageInfo& info) {
    TilingInfo params;
    params.bank_swizzle = info.alt_bank;
    params.micro_tiled_mips = info.micro_tiled_mips;
    params.num_mips = info.levels;
    const u32 levels = std::min(info.levels, MaxMipLevels);
    for (u32 level = 0; level < levels; ++level) {
        MipInfo mip = info.mips[level];
        if (info.props.block_compressed) {
            // Only pitch and height change unit; offset and size are in bytes and stay. A pitch of
            // 10 becomes 3 blocks, and the max keeps a zero pitch from staying zero.
            mip.pitch = std::max(1u, (mip.pitch + 3) / 4);
            mip.height = std::max(1u, (mip.height + 3) / 4);
        }
        params.mips[level] = mip;
    }
    return params;
}

TilingConstants MakeTilingConstants(const ImageInfo& info, bool is_tiler) {
    const ArrayMode array_mode = info.GetArrayMode();
    TilingConstants c;
    c.num_samples = info.num_samples;
    c.micro_tile_mode = static_cast<u32>(AmdGpu::GetMicroTileMode(info.tile_mode));
    c.micro_tile_thickness = AmdGpu::GetMicroTileThickness(array_mode);
    c.is_tiler = is_tiler ? 1 : 0;
    // The macro-tile lookups below run only for macro-tiled modes; otherwise the later fields keep
    // their zero defaults.
    if (!AmdGpu::IsMacroTiled(array_mode)) {
        return c;
    }
    const u32 macro_tile_mode =
        AmdGpu::CalculateMacrotileMode(info.tile_mode, info.num_bits, info.num_samples);
    c.array_mode = info.array_mode;
    c.pipe_config = AmdGpu::GetPipeConfig(info.tile_mode);
    c.bank_width = AmdGpu::GetBankWidth(macro_tile_mode);
    c.bank_height = AmdGpu::GetBankHeight(macro_tile_mode);
    c.num_banks = AmdGpu::GetNumBanks(macro_tile_mode);
    // Base-2 logarithm of a power of two: bit_width(16) is 5, giving 4 bits.
    c.num_bank_bits = static_cast<u32>(std::bit_width(c.num_banks)) - 1;
    c.tile_split_bytes = AmdGpu::GetTileSplit(
        info.tile_mode, array_mode, AmdGpu::GetMicroTileMode(info.tile_mode), info.num_bits);
    c.macro_tile_aspect = AmdGpu::GetMacrotileAspect(macro_tile_mode);
    return c;
}

TilingParams MakeTilingParams(const ImageInfo& info, bool is_tiler) {
    return TilingParams{MakeTilingConstants(info, is_tiler), MakeTilingInfo(info), info.num_bits,
                        AmdGpu::IsMacroTiled(info.GetArrayMode())};
}

std::optional<u32> TiledAddress(const TilingParams& params, u32 index, u32 byte) {
    const TilingConstants& c = params.constants;
    const TilingInfo& info = params.info;
    const u32 bytes = params.bpp / 8;
    const u32 levels = std::min(info.num_mips, MaxMipLevels);
    u32 texel = index;
    u32 mip = 0;
    // A level's size spans all its slices. With 4-byte elements and levels of 1024 and 256 bytes,
    // index 260 passes the 256 elements of level 0 and becomes texel 4 of level 1. Zero-sized
    // levels are stepped over.
    while (mip < levels && texel >= info.mips[mip].size / bytes) {
        texel -= info.mips[mip].size / bytes;
        ++mip;
    }
    if (mip >= levels) {
        return std::nullopt;
    }
    const MipInfo& level = info.mips[mip];
    // Guards the divisions below.
    if (level.pitch == 0 || level.height == 0) {
        return std::nullopt;
    }
    // With pitch 8 and height 8, texel 75 is x = 3, y = 9 % 8 = 1, slice 1.
    const u32 x = texel % level.pitch;
    const u32 y = (texel / level.pitch) % level.height;
    const u32 slice = texel / (level.pitch * level.height);

    u32 address = 0;
    if (!params.macro_tiled) {
        address = MicroTiledAddress(c, bytes, x, y, slice, level.pitch, level.height,
                                    c.micro_tile_thickness, byte);
    } else if ((info.micro_tiled_mips >> mip) & 1) {
        // Bit `mip` marks a level laid out micro-tiled inside a macro-tiled image; there a
        // thickness of 8 drops to 4.
        address = MicroTiledAddress(c, bytes, x, y, slice, level.pitch, level.height,
                                    std::min(c.micro_tile_thickness, 4u), byte);
    } else {
        address = MacroTiledAddress(c, info, bytes, x, y, slice, level.pitch, level.height, byte);
    }
    // An element outside its level, or whose address would pass 2^32, is not the image's.
    const u32 unit = bytes == 12 ? 4 : bytes;
    // Subtracting instead of adding the unit avoids a 32-bit wrap, and the first test keeps the
    // subtraction from going below zero. In a 256-byte level, a 4-byte unit fits at 252 but not at
    // 253.
    if (address >= level.size || level.size - address < unit) {
        return std::nullopt;
    }
    const u32 tiled_address = level.offset + address;
    // An unsigned sum smaller than one of its operands has wrapped.
    if (tiled_address < level.offset) {
        return std::nullopt;
    }
    return tiled_address;
}

// The spans must not overlap, as memcpy requires. Skipped units leave the destination bytes as
// they were, so a caller wanting defined contents there fills them beforehand.
void ConvertTiling(const TilingParams& params, u32 element_count, std::span<u8> tiled,
                   std::span<u8> linear) {
    // Held in 64 bits so that the products with `index` below cannot wrap.
    const u64 bytes = params.bpp / 8;
    // 96-bit elements move as three 32-bit words, each at its own address.
    const u32 unit = bytes == 12 ? 4 : static_cast<u32>(bytes);
    for (u32 index = 0; index < element_count; ++index) {
        // Drops an element that fits only partly: 10 linear bytes hold 4-byte elements 0 and 1,
        // while element 2 would need 12.
        if ((index + 1) * bytes > linear.size()) {
            continue;
        }
        for (u32 byte = 0; byte < bytes; byte += unit) {
            const std::optional<u32> address = TiledAddress(params, index, byte);
            if (!address || *address + u64{unit} > tiled.size()) {
                continue;
            }
            u8* const tiled_part = tiled.data() + *address;
            u8* const linear_part = linear.data() + index * bytes + byte;
            if (params.constants.is_tiler != 0) {
                std::memcpy(tiled_part, linear_part, unit);
            } else {
                std::memcpy(linear_part, tiled_part, unit);
            }
        }
    }
}

} // namespace VideoCore
