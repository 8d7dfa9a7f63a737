#pragma once

// The console GPU's tiling parameters: the tile-mode table that turns a tile-mode index (0 to 31,
// from a render-target register or a texture descriptor) into an array mode, a micro-tile mode and
// split parameters, and the macro-tile extents by which tiled image sizes are aligned. The image
// description sizes images with them; the tile manager parameterises its tiling pipelines with
// them. Pure functions over plain integers, callable from any thread. An unknown input is a broken
// caller contract (the callers validate guest fields first) and takes the GPU assertion stop.

#include <string_view>
#include <utility>

#include "common/types.h"

namespace AmdGpu {

/// The hardware's array-mode encoding.
enum class ArrayMode : u32 {
    ArrayLinearGeneral = 0,
    ArrayLinearAligned = 1,
    Array1dTiledThin1 = 2,
    Array1dTiledThick = 3,
    Array2dTiledThin1 = 4,
    ArrayPrtTiledThin1 = 5,
    ArrayPrt2dTiledThin1 = 6,
    Array2dTiledThick = 7,
    Array2dTiledXThick = 8,
    ArrayPrtTiledThick = 9,
    ArrayPrt2dTiledThick = 10,
    ArrayPrt3dTiledThin1 = 11,
    Array3dTiledThin1 = 12,
    Array3dTiledThick = 13,
    Array3dTiledXThick = 14,
    ArrayPrt3dTiledThick = 15,
};

/// Micro-tile modes; 3 is not produced by any tile mode.
enum class MicroTileMode : u32 {
    Display = 0,
    Thin = 1,
    Depth = 2,
    Thick = 4,
};

/// Tile-mode indices with a name; 27 to 30 are unknown.
inline constexpr u32 TileModeDisplayLinearAligned = 8;
inline constexpr u32 TileModeDisplay2DThin = 10;
inline constexpr u32 TileModeDisplayLinearGeneral = 31;

/// The tile mode's name ("Display2DThin"); empty for an index without one.
std::string_view TileModeName(u32 tile_mode);

/// Array mode of a tile-mode index. Stops with "Unknown tile mode = {}" for 27 to 30 and above 31.
ArrayMode GetArrayMode(u32 tile_mode);
/// Micro-tile mode of a tile-mode index; unknown indices stop as in GetArrayMode.
MicroTileMode GetMicroTileMode(u32 tile_mode);
/// True for the macro-tiled array modes (4 to 15). Stops with "Unknown array mode = {}" above 15.
bool IsMacroTiled(ArrayMode array_mode);
/// True for the partially resident array modes (5, 6, 9, 10, 11, 15); stops above 15.
bool IsPrt(ArrayMode array_mode);
/// Micro-tile thickness in slices: 1, 4 or 8. Stops above 15.
u32 GetMicroTileThickness(ArrayMode array_mode);
/// Sample split (1 or 2) of a tile-mode index; unknown indices stop.
u32 GetSampleSplit(u32 tile_mode);
/// Hardware tile split in bytes of a tile-mode index (only meaningful for Depth micro tiles).
u32 GetTileSplitHw(u32 tile_mode);
/// Tile split in bytes: the hardware split for Depth micro tiles, else one micro tile's bytes times
/// the sample split, clamped to [256, 1024].
u32 GetTileSplit(u32 tile_mode, ArrayMode array_mode, MicroTileMode micro_tile_mode, u32 bpp);
/// Macro-tile mode index for a macro-tiled tile mode. Stops for a sample count that is not a power
/// of two up to 16, bits per element outside 1 to 128, or a tile mode that is not macro tiled. The
/// result of a non-PRT mode whose micro tile holds under 64 bytes is 0xFFFFFFFF; callers check it.
u32 CalculateMacrotileMode(u32 tile_mode, u32 bpp, u32 num_samples);
/// Alternate-layout bank count of a macro-tile mode; stops above 15.
u32 GetAltNumBanks(u32 macro_tile_mode);

/// Pipe configuration of a tile-mode index: 12 (eight pipes, P8_32x32_16x16), 10 (eight pipes,
/// P8_32x32_8x16) or 0 (two pipes, P2) for tile mode 31. Stops with "Unknown tile mode = {}" for
/// 27 to 30 and above 31.
u32 GetPipeConfig(u32 tile_mode);
/// Bank width, bank height, bank count and macro-tile aspect of a macro-tile mode (0 to 15, from
/// CalculateMacrotileMode). Stop with "Unknown macro tile mode = {}" above 15.
u32 GetBankWidth(u32 macro_tile_mode);
u32 GetBankHeight(u32 macro_tile_mode);
u32 GetNumBanks(u32 macro_tile_mode);
u32 GetMacrotileAspect(u32 macro_tile_mode);

/// Width and height in texels (blocks for block-compressed formats) of one macro tile, for the
/// standard or alternate layout, a sample count (1, 2, 4 or 8; above 8 stops), a tile mode and bits
/// per element (96 bits use the 64-bit column). {0, 0} for tile modes that are not macro tiled and
/// for tile modes or bit counts outside the table.
std::pair<u32, u32> GetMacroTileExtents(bool alt_tile, u32 num_samples, u32 tile_mode, u32 bpp);

} // namespace AmdGpu
