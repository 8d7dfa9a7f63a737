#pragma once

// The tiling cases shared by the CPU reference and the GPU tiling tests: every tile mode (0 to 26,
// 31) x bits per element x shape, laid out by ImageInfo::UpdateSize. Tile mode 31 (linear general)
// has no layout of its own in UpdateSize (it stops), so it takes the linear-aligned layout.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "video_core/amdgpu/tiling.h"
#include "video_core/texture_cache/image_info.h"

namespace TilingTest {

inline constexpr u32 TileModes[]{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 31};
inline constexpr u32 BitsPerElement[]{8, 16, 32, 64, 96, 128};

struct Shape {
    const char* name;
    u32 width, height, depth, layers, levels;
    bool volume;
};
/// Odd extents, so alignment and padding matter; 9 levels reach micro-tiled small levels of
/// macro-tiled images; volumes of depth 4 and 8 exercise the thick modes' slices.
inline constexpr Shape Shapes[]{
    {"1 level", 72, 40, 1, 1, 1, false},
    {"3 levels", 130, 70, 1, 1, 3, false},
    {"9 levels", 300, 260, 1, 1, 9, false},
    {"6 layers", 40, 24, 1, 6, 1, false},
    {"6 layers 3 levels", 100, 36, 1, 6, 3, false},
    {"depth 4", 36, 20, 4, 1, 1, true},
    {"depth 8 3 levels", 48, 40, 8, 1, 3, true},
};

struct Case {
    VideoCore::ImageInfo info;
    std::string name;
};

inline VideoCore::ImageInfo MakeInfo(u32 tile_mode, u32 bpp, const Shape& shape, u32 samples) {
    VideoCore::ImageInfo info;
    const u32 layout_mode = tile_mode == AmdGpu::TileModeDisplayLinearGeneral
                                ? AmdGpu::TileModeDisplayLinearAligned
                                : tile_mode;
    info.tile_mode = layout_mode;
    info.array_mode = static_cast<u32>(AmdGpu::GetArrayMode(layout_mode));
    info.props.tiled = layout_mode != AmdGpu::TileModeDisplayLinearAligned;
    info.props.volume = shape.volume;
    info.type = shape.volume ? VideoCore::ImageType3D : VideoCore::ImageType2D;
    info.width = shape.width;
    info.pitch = shape.width;
    info.height = shape.height;
    info.depth = shape.depth;
    info.layers = shape.layers;
    info.levels = shape.levels;
    info.num_bits = bpp;
    info.num_samples = samples;
    info.guest_address = 0x10000000;
    info.UpdateSize();
    info.tile_mode = tile_mode;
    info.array_mode = static_cast<u32>(AmdGpu::GetArrayMode(tile_mode));
    return info;
}

/// Every tile mode x bits per element x shape with `samples` samples (more than one sample: the
/// one-level, one-layer shape only).
inline std::vector<Case> AllCases(u32 samples, u32 only_bpp = 0) {
    std::vector<Case> cases;
    for (const u32 tile_mode : TileModes) {
        for (const u32 bpp : BitsPerElement) {
            if (only_bpp != 0 && bpp != only_bpp) {
                continue;
            }
            for (const Shape& shape : Shapes) {
                if (samples > 1 && (shape.levels > 1 || shape.layers > 1 || shape.volume)) {
                    continue;
                }
                cases.push_back(
                    {MakeInfo(tile_mode, bpp, shape, samples),
                     fmt::format("tile mode {} ({}), {} bits, {}, {} samples", tile_mode,
                                 AmdGpu::TileModeName(tile_mode), bpp, shape.name, samples)});
            }
        }
    }
    return cases;
}

} // namespace TilingTest
