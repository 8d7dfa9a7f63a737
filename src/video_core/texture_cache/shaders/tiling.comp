#version 450
// The tile manager's detiler and tiler: one invocation per element of the linear side, which holds
// an image's levels one after the other, each as slices of `height` rows of `pitch` elements. The
// element's tiled byte address follows the GCN surface addressing (micro-tiled, or macro-tiled
// with pipe and bank interleave); IS_TILER chooses the direction. Built in twelve variants:
// MACRO_TILED 0 or 1 x BPP 8, 16, 32, 64, 96 or 128. src/video_core/texture_cache/
// tiling_reference.cpp computes the same addresses on the CPU, step for step.
//
// Tile modes, sizes and levels come from guest descriptors: an element whose linear index, tiled
// address or level position falls outside the bound buffers or its level is skipped. 96-bit
// elements are three 32-bit words, each addressed on its own (an element can straddle a 256-byte
// pipe group or a tile split).
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_scalar_block_layout : require
#if BPP == 8
#extension GL_EXT_shader_8bit_storage : require
#define ELEMENT uint8_t
#elif BPP == 16
#extension GL_EXT_shader_16bit_storage : require
#define ELEMENT uint16_t
#elif BPP == 32
#define ELEMENT uint
#elif BPP == 64
#define ELEMENT uvec2
#elif BPP == 96
#define ELEMENT uvec3
#elif BPP == 128
#define ELEMENT uvec4
#else
#error BPP must be 8, 16, 32, 64, 96 or 128
#endif

#include "tiling_info.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#if BPP == 96
layout(scalar, set = 0, binding = 0) buffer InputBuf { uint tiled_data[]; };
#else
layout(scalar, set = 0, binding = 0) buffer InputBuf { ELEMENT tiled_data[]; };
#endif
layout(scalar, set = 0, binding = 1) buffer OutputBuf { ELEMENT linear_data[]; };

layout(constant_id = 0) const uint NUM_SAMPLES = 1;
layout(constant_id = 1) const uint MICRO_TILE_MODE = 1;
layout(constant_id = 2) const uint MICRO_TILE_THICKNESS = 1;
layout(constant_id = 3) const uint IS_TILER = 0;
#if MACRO_TILED
layout(constant_id = 4) const uint ARRAY_MODE = 4;
layout(constant_id = 5) const uint PIPE_CONFIG = 12;
layout(constant_id = 6) const uint BANK_WIDTH = 1;
layout(constant_id = 7) const uint BANK_HEIGHT = 1;
layout(constant_id = 8) const uint NUM_BANKS = 16;
layout(constant_id = 9) const uint NUM_BANK_BITS = 4;
layout(constant_id = 10) const uint TILE_SPLIT_BYTES = 512;
layout(constant_id = 11) const uint MACRO_TILE_ASPECT = 2;
#endif

const uint BYTES = BPP / 8;
const uint MICRO_TILE_MODE_DISPLAY = 0;
const uint MICRO_TILE_MODE_THIN = 1;
const uint MICRO_TILE_MODE_DEPTH = 2;

uint Bit(uint value, uint bit) {
    return (value >> bit) & 1u;
}

uint ComputePixelIndexWithinMicroTile(uint x, uint y, uint z, uint thickness) {
    uint x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
    uint y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    uint z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
    if (MICRO_TILE_MODE == MICRO_TILE_MODE_DISPLAY) {
        return x0 | x1 << 1 | y0 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
    }
    if (MICRO_TILE_MODE == MICRO_TILE_MODE_THIN || MICRO_TILE_MODE == MICRO_TILE_MODE_DEPTH) {
        return x0 | y0 << 1 | x1 << 2 | y1 << 3 | x2 << 4 | y2 << 5;
    }
    uint index = x0 | y0 << 1 | x1 << 2 | z0 << 3 | y1 << 4 | z1 << 5 | x2 << 6 | y2 << 7;
    return thickness == 8 ? index | z2 << 8 : index;
}

// Sample 0; bits per element are whole bytes, so the bit products divided by 8 are byte products.
uint ComputeSurfaceAddrFromCoordMicroTiled(uint x, uint y, uint slice, uint pitch, uint height,
                                           uint thickness, uint byte_in_element) {
    uint micro_tile_bytes = 64 * thickness * BYTES * NUM_SAMPLES;
    uint slice_bytes = pitch * height * thickness * BYTES * NUM_SAMPLES;
    uint slice_offset = (slice / thickness) * slice_bytes;
    uint micro_tile_offset = ((y / 8) * (pitch / 8) + x / 8) * micro_tile_bytes;
    uint index = ComputePixelIndexWithinMicroTile(x, y, slice, thickness);
    uint pixel_bytes = MICRO_TILE_MODE == MICRO_TILE_MODE_DEPTH ? index * BYTES * NUM_SAMPLES
                                                                : index * BYTES;
    return slice_offset + micro_tile_offset + pixel_bytes + byte_in_element;
}

#if MACRO_TILED
const uint PIPES = PIPE_CONFIG == 0 ? 2 : 8;
const uint PIPE_BITS = PIPE_CONFIG == 0 ? 1 : 3;

bool IsPrt() {
    return ARRAY_MODE == 5 || ARRAY_MODE == 6 || ARRAY_MODE == 9 || ARRAY_MODE == 10 ||
           ARRAY_MODE == 11 || ARRAY_MODE == 15;
}

bool Is3d() {
    return ARRAY_MODE == 12 || ARRAY_MODE == 13 || ARRAY_MODE == 14;
}

uint ComputePipeFromCoord(uint x, uint y, uint slice) {
    uint tx = x / 8;
    uint ty = y / 8;
    uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2);
    uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2);
    uint pipe;
    if (PIPE_CONFIG == 0) {
        pipe = x3 ^ y3;
    } else if (PIPE_CONFIG == 10) {
        pipe = (x4 ^ y3 ^ x5) | (x3 ^ y4) << 1 | (x5 ^ y5) << 2;
    } else {
        pipe = (x3 ^ y3 ^ x4) | (x4 ^ y4) << 1 | (x5 ^ y5) << 2;
    }
    if (Is3d()) {
        pipe ^= (max(1u, PIPES / 2 - 1) * (slice / MICRO_TILE_THICKNESS)) & (PIPES - 1);
    }
    return pipe;
}

uint ComputeBankFromCoord(uint x, uint y, uint slice, uint tile_split_slice) {
    uint tx = (x / 8) / (BANK_WIDTH * PIPES);
    uint ty = (y / 8) / BANK_HEIGHT;
    uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2), x6 = Bit(tx, 3);
    uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2), y6 = Bit(ty, 3);
    uint bank = 0;
    if (NUM_BANKS == 16) {
        bank = (x3 ^ y6) | (x4 ^ y5 ^ y6) << 1 | (x5 ^ y4) << 2 | (x6 ^ y3) << 3;
    } else if (NUM_BANKS == 8) {
        bank = (x3 ^ y5) | (x4 ^ y4 ^ y5) << 1 | (x5 ^ y3) << 2;
    } else if (NUM_BANKS == 4) {
        bank = (x3 ^ y4) | (x4 ^ y3) << 1;
    } else if (NUM_BANKS == 2) {
        bank = x3 ^ y3;
    }
    uint slices = slice / MICRO_TILE_THICKNESS;
    uint slice_rotation = 0;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 7 || ARRAY_MODE == 8) {
        slice_rotation = (NUM_BANKS / 2 - 1) * slices;
    } else if (Is3d()) {
        slice_rotation = max(1u, PIPES / 2 - 1) * slices / PIPES;
    }
    uint tile_split_rotation = 0;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 6 || ARRAY_MODE == 11 || ARRAY_MODE == 12) {
        tile_split_rotation = (NUM_BANKS / 2 + 1) * tile_split_slice;
    }
    return ((bank ^ (info.bank_swizzle + slice_rotation)) ^ tile_split_rotation) &
           (NUM_BANKS - 1);
}

uint ComputeSurfaceAddrFromCoordMacroTiled(uint x, uint y, uint slice, uint pitch, uint height,
                                           uint byte_in_element) {
    uint thickness = MICRO_TILE_THICKNESS;
    uint index = ComputePixelIndexWithinMicroTile(x, y, slice, thickness);
    uint element_offset = (MICRO_TILE_MODE == MICRO_TILE_MODE_DEPTH
                               ? index * BYTES * NUM_SAMPLES
                               : index * BYTES) +
                          byte_in_element;

    uint micro_tile_bytes = 64 * thickness * BYTES * NUM_SAMPLES;
    uint slices_per_tile = 1;
    uint tile_split_slice = 0;
    if (micro_tile_bytes > TILE_SPLIT_BYTES && thickness == 1) {
        slices_per_tile = micro_tile_bytes / TILE_SPLIT_BYTES;
        tile_split_slice = element_offset / TILE_SPLIT_BYTES;
        element_offset %= TILE_SPLIT_BYTES;
        micro_tile_bytes = TILE_SPLIT_BYTES;
    }

    uint macro_tile_pitch = 8 * BANK_WIDTH * PIPES * MACRO_TILE_ASPECT;
    uint macro_tile_height = 8 * BANK_HEIGHT * NUM_BANKS / MACRO_TILE_ASPECT;
    uint macro_tile_bytes = micro_tile_bytes * (macro_tile_pitch / 8) * (macro_tile_height / 8) /
                            (PIPES * NUM_BANKS);
    uint macro_tile_offset =
        ((y / macro_tile_height) * (pitch / macro_tile_pitch) + x / macro_tile_pitch) *
        macro_tile_bytes;
    uint slice_bytes = (pitch / macro_tile_pitch) * (height / macro_tile_height) * macro_tile_bytes;
    uint slice_offset = slice_bytes * (tile_split_slice + slices_per_tile * (slice / thickness));
    uint tile_offset = (((y / 8) % BANK_HEIGHT) * BANK_WIDTH + ((x / 8) / PIPES) % BANK_WIDTH) *
                       micro_tile_bytes;
    uint total = slice_offset + macro_tile_offset + element_offset + tile_offset;

    if (IsPrt()) {
        x %= macro_tile_pitch;
        y %= macro_tile_height;
    }
    uint pipe = ComputePipeFromCoord(x, y, slice);
    uint bank = ComputeBankFromCoord(x, y, slice, tile_split_slice);
    return (total & 255) | (pipe << 8) | (bank << (8 + PIPE_BITS)) |
           ((total >> 8) << (8 + PIPE_BITS + NUM_BANK_BITS));
}
#endif

// Where an element lies: its level and coordinates, or false when it lies beyond the levels.
bool LocateElement(uint index, out uint mip, out uint x, out uint y, out uint slice) {
    uint levels = min(info.num_mips, 16u);
    uint texel = index;
    mip = 0;
    while (mip < levels && texel >= info.mips[mip].size / BYTES) {
        texel -= info.mips[mip].size / BYTES;
        mip++;
    }
    if (mip >= levels) {
        return false;
    }
    uint pitch = info.mips[mip].pitch;
    uint height = info.mips[mip].height;
    if (pitch == 0 || height == 0) {
        return false;
    }
    x = texel % pitch;
    y = (texel / pitch) % height;
    slice = texel / (pitch * height);
    return true;
}

// The tiled byte address of byte `byte_in_element` of the element at (mip, x, y, slice), or false
// when it falls outside its level or past 2^32.
bool TiledAddress(uint mip, uint x, uint y, uint slice, uint byte_in_element, uint unit,
                  out uint address) {
    uint pitch = info.mips[mip].pitch;
    uint height = info.mips[mip].height;
    uint level_address;
#if MACRO_TILED
    if (((info.micro_tiled_mips >> mip) & 1u) != 0) {
        level_address = ComputeSurfaceAddrFromCoordMicroTiled(
            x, y, slice, pitch, height, min(MICRO_TILE_THICKNESS, 4u), byte_in_element);
    } else {
        level_address =
            ComputeSurfaceAddrFromCoordMacroTiled(x, y, slice, pitch, height, byte_in_element);
    }
#else
    level_address = ComputeSurfaceAddrFromCoordMicroTiled(x, y, slice, pitch, height,
                                                          MICRO_TILE_THICKNESS, byte_in_element);
#endif
    uint size = info.mips[mip].size;
    if (level_address >= size || size - level_address < unit) {
        return false;
    }
    address = info.mips[mip].offset + level_address;
    return address >= info.mips[mip].offset;
}

void main() {
    uint index = gl_GlobalInvocationID.x;
    if (index >= linear_data.length()) {
        return;
    }
    uint mip, x, y, slice;
    if (!LocateElement(index, mip, x, y, slice)) {
        return;
    }
#if BPP == 96
    for (uint word = 0; word < 3; ++word) {
        uint address;
        if (!TiledAddress(mip, x, y, slice, word * 4, 4, address) ||
            address / 4 >= uint(tiled_data.length())) {
            continue;
        }
        if (IS_TILER != 0) {
            tiled_data[address / 4] = linear_data[index][word];
        } else {
            linear_data[index][word] = tiled_data[address / 4];
        }
    }
#else
    uint address;
    if (!TiledAddress(mip, x, y, slice, 0, BYTES, address) ||
        address / BYTES >= uint(tiled_data.length())) {
        return;
    }
    if (IS_TILER != 0) {
        tiled_data[address / BYTES] = linear_data[index];
    } else {
        linear_data[index] = tiled_data[address / BYTES];
    }
#endif
}
