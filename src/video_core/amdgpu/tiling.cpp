/*
 * Answers layout questions about tiled GPU surfaces from constant tables, holding no mutable
 * state. A tile-mode index selects a row that gives the array mode, the micro tile mode and the
 * split values. Those, together with the element size and sample count, yield a macro-tile mode,
 * which in turn indexes the bank parameter tables of the standard or alternate layout. Macro-tile
 * extents take a separate path: they are read straight from a table expanded at compile time,
 * without computing a macro-tile mode first. Indices outside a table are reported as unreachable,
 * except by the name and extent lookups, which return empty or zero results.
 */
#include "video_core/amdgpu/tiling.h"

#include <algorithm>
#include <array>
#include <bit>
#include <initializer_list>

#include "common/assert.h"

namespace AmdGpu {
namespace {

// One entry of the table indexed by tile mode. An entry left as {} gets an empty name, and the
// lookups use that to recognise a gap, so every real mode needs a non-empty name.
struct TileModeRow {
    std::string_view name; ///< empty: no such tile mode
    ArrayMode array_mode;
    MicroTileMode micro_tile_mode;
    // Multiplies the bytes of one micro tile to get the tile split of non-depth modes;
    // GetTileSplit does not use it for depth modes.
    u32 sample_split;
    // Tile split in bytes, which GetTileSplit returns unchanged for depth modes. For the other
    // modes it is visible only through GetTileSplitHw.
    u32 tile_split_hw;
};

using enum ArrayMode;
using enum MicroTileMode;

// The position in this list is the tile mode, so rows must not be reordered or dropped. Modes 27
// to 30 are gaps that keep the last row at index 31.
constexpr std::array<TileModeRow, 32> TileModes{{
    {"Depth2DThin64", Array2dTiledThin1, Depth, 1, 64},
    {"Depth2DThin128", Array2dTiledThin1, Depth, 1, 128},
    {"Depth2DThin256", Array2dTiledThin1, Depth, 1, 256},
    {"Depth2DThin512", Array2dTiledThin1, Depth, 1, 512},
    {"Depth2DThin1K", Array2dTiledThin1, Depth, 1, 1024},
    {"Depth1DThin", Array1dTiledThin1, Depth, 1, 64},
    {"Depth2DThinPrt256", ArrayPrt2dTiledThin1, Depth, 1, 256},
    {"Depth2DThinPrt1K", ArrayPrt2dTiledThin1, Depth, 1, 1024},
    {"DisplayLinearAligned", ArrayLinearAligned, Display, 1, 64},
    {"Display1DThin", Array1dTiledThin1, Display, 1, 64},
    {"Display2DThin", Array2dTiledThin1, Display, 2, 64},
    {"DisplayThinPrt", ArrayPrtTiledThin1, Display, 2, 64},
    {"Display2DThinPrt", ArrayPrt2dTiledThin1, Display, 2, 64},
    {"Thin1DThin", Array1dTiledThin1, Thin, 1, 64},
    {"Thin2DThin", Array2dTiledThin1, Thin, 2, 64},
    {"Thin3DThin", Array3dTiledThin1, Thin, 2, 64},
    {"ThinThinPrt", ArrayPrtTiledThin1, Thin, 2, 64},
    {"Thin2DThinPrt", ArrayPrt2dTiledThin1, Thin, 2, 64},
    {"Thin3DThinPrt", Array3dTiledThin1, Thin, 2, 64},
    {"Thick1DThick", Array1dTiledThick, Thick, 1, 64},
    {"Thick2DThick", Array2dTiledThick, Thick, 1, 64},
    {"Thick3DThick", Array3dTiledThick, Thick, 1, 64},
    {"ThickThickPrt", ArrayPrtTiledThick, Thick, 1, 64},
    {"Thick2DThickPrt", ArrayPrt2dTiledThick, Thick, 1, 64},
    {"Thick3DThickPrt", ArrayPrt3dTiledThick, Thick, 1, 64},
    {"Thick2DXThick", Array2dTiledXThick, Thick, 1, 64},
    {"Thick3DXThick", Array3dTiledXThick, Thick, 1, 64},
    {},
    {},
    {},
    {},
    {"DisplayLinearGeneral", ArrayLinearGeneral, Display, 1, 64},
}};

/// ArrayModeThickness of array modes 0 to 15.
constexpr std::array<u8, 16> ArrayModeThickness{1, 1, 1, 4, 1, 1, 1, 4, 8, 4, 4, 1, 1, 4, 8, 4};

// Bank counts of the alternate layout by macro-tile mode. They differ from the standard rows
// below: mode 0 has 8 banks here and 16 there.
constexpr std::array<u8, 16> AltNumBanks{8, 8, 8, 8, 8, 8, 4, 2, 16, 8, 8, 8, 4, 4, 2, 2};

/// The standard layout's bank parameters, by macro-tile mode 0 to 15.
struct MacroTileRow {
    u8 bank_width;
    u8 bank_height;
    u8 num_banks;
    u8 aspect;
};
// CalculateMacrotileMode adds 8 for PRT array modes, so row 10 is the PRT counterpart of row 2,
// and the two halves must stay aligned.
constexpr std::array<MacroTileRow, 16> MacroTileModes{{
    {1, 4, 16, 4},
    {1, 2, 16, 2},
    {1, 1, 16, 2},
    {1, 1, 16, 2},
    {1, 1, 8, 1},
    {1, 1, 4, 1},
    {1, 1, 2, 1},
    {1, 1, 2, 1},
    {1, 8, 16, 4},
    {1, 4, 16, 4},
    {1, 2, 16, 2},
    {1, 1, 16, 2},
    {1, 1, 8, 1},
    {1, 1, 4, 1},
    {1, 1, 2, 1},
    {1, 1, 2, 1},
}};

// Shared range check of the four standard bank getters. The reference points into a constant
// table, so it stays valid for the whole run.
const MacroTileRow& MacroTileRowOf(u32 macro_tile_mode) {
    if (macro_tile_mode >= MacroTileModes.size()) [[unlikely]] {
        UNREACHABLE_MSG("Unknown macro tile mode = {}", macro_tile_mode);
    }
    return MacroTileModes[macro_tile_mode];
}

// Accepts a mode only if it is below 32 and its row has a name, so 27 to 30 are refused just like
// 32. The getters that need a row go through here rather than indexing the table themselves.
const TileModeRow& TileModeRowOf(u32 tile_mode) {
    if (tile_mode >= TileModes.size() || TileModes[tile_mode].name.empty()) [[unlikely]] {
        UNREACHABLE_MSG("Unknown tile mode = {}", tile_mode);
    }
    return TileModes[tile_mode];
}

// Turns an array mode into an index that fits the 16-entry thickness table. The enum may hold a
// value cast from a raw field, so its type alone does not guarantee the range.
u32 CheckedArrayMode(ArrayMode array_mode) {
    const u32 value = static_cast<u32>(array_mode);
    if (value > 15) [[unlikely]] {
        UNREACHABLE_MSG("Unknown array mode = {}", value);
    }
    return value;
}

// Macro-tile extents. The rows below group tile modes and sample counts that share extents; the
// dense table is built from them at compile time, so each extent is written once.
struct MacroExtent {
    u16 width;
    u16 height;
};
using ExtentColumns = std::array<MacroExtent, 5>; // 8, 16, 32, 64, 128 bits per element

// Input to BuildExtents: the same five extents go to every combination of the listed tile modes
// and sample counts. The initializer lists do not own their elements, so a row is good only during
// the call it is written in, which is why the table copies the extents out.
struct ExtentRow {
    bool alt;
    std::initializer_list<u32> tile_modes;
    std::initializer_list<u32> samples;
    ExtentColumns extents;
};

// One more than the highest tile mode listed in the rows below (26). A row for a higher mode needs
// this raised, and GetMacroTileExtents uses it as its bound.
constexpr u32 ExtentTileModes = 27;
using ExtentTable = std::array<std::array<std::array<ExtentColumns, ExtentTileModes>, 4>, 2>;

// Maps 1, 2, 4 and 8 samples to 0, 1, 2 and 3. GetMacroTileExtents derives the same index with
// bit_width, and the two must agree for powers of two.
constexpr u32 SampleIndex(u32 samples) {
    return static_cast<u32>(std::countr_zero(samples));
}

// Cells that no row names keep the zero extent, which is how modes without macro tiles (5, 8, 9,
// 13 and 19) come to report {0, 0}. If two rows name the same cell, the later one silently wins.
constexpr ExtentTable BuildExtents(std::initializer_list<ExtentRow> rows) {
    ExtentTable table{};
    for (const ExtentRow& row : rows) {
        for (const u32 tile_mode : row.tile_modes) {
            for (const u32 samples : row.samples) {
                table[row.alt ? 1 : 0][SampleIndex(samples)][tile_mode] = row.extents;
            }
        }
    }
    return table;
}

constexpr MacroExtent Ext(u16 w, u16 h) {
    return {w, h};
}

// Indexed by layout, sample index, tile mode and element-size column, in that order. Each
// macro-tiled mode below 27 needs rows covering all four sample counts in both layouts, since a
// forgotten combination compiles and reads as zero.
constexpr ExtentTable MacroTileExtents = BuildExtents({
    // Standard layout.
    {false,
     {0},
     {1, 2, 4, 8},
     {Ext(256, 128), Ext(256, 128), Ext(256, 128), Ext(256, 128), Ext(256, 128)}},
    {false, {1}, {1}, {Ext(256, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128)}},
    {false,
     {1},
     {2, 4, 8},
     {Ext(128, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128)}},
    {false, {2, 3}, {1}, {Ext(256, 128), Ext(128, 128), Ext(128, 64), Ext(128, 64), Ext(128, 64)}},
    {false, {2, 3}, {2}, {Ext(128, 128), Ext(128, 64), Ext(128, 64), Ext(128, 64), Ext(128, 64)}},
    {false, {2, 3}, {4, 8}, {Ext(128, 64), Ext(128, 64), Ext(128, 64), Ext(128, 64), Ext(128, 64)}},
    {false, {4}, {1}, {Ext(256, 128), Ext(128, 128), Ext(128, 64), Ext(128, 64), Ext(64, 64)}},
    {false, {4}, {2}, {Ext(128, 128), Ext(128, 64), Ext(128, 64), Ext(64, 64), Ext(64, 64)}},
    {false, {4}, {4}, {Ext(128, 64), Ext(128, 64), Ext(64, 64), Ext(64, 64), Ext(64, 64)}},
    {false, {4}, {8}, {Ext(128, 64), Ext(64, 64), Ext(64, 64), Ext(64, 64), Ext(64, 64)}},
    {false, {6}, {1}, {Ext(256, 256), Ext(256, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128)}},
    {false, {6}, {2}, {Ext(256, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128)}},
    {false,
     {6},
     {4, 8},
     {Ext(128, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128)}},
    {false, {7}, {1}, {Ext(256, 256), Ext(256, 128), Ext(128, 128), Ext(128, 64), Ext(64, 64)}},
    {false, {7}, {2}, {Ext(256, 128), Ext(128, 128), Ext(128, 64), Ext(64, 64), Ext(64, 64)}},
    {false, {7}, {4}, {Ext(128, 128), Ext(128, 64), Ext(64, 64), Ext(64, 64), Ext(64, 64)}},
    {false, {7}, {8}, {Ext(128, 64), Ext(64, 64), Ext(64, 64), Ext(64, 64), Ext(64, 64)}},
    {false,
     {10, 14, 15},
     {1},
     {Ext(256, 128), Ext(128, 128), Ext(128, 64), Ext(128, 64), Ext(64, 64)}},
    {false,
     {10, 14, 15},
     {2},
     {Ext(128, 128), Ext(128, 64), Ext(128, 64), Ext(64, 64), Ext(64, 64)}},
    {false,
     {10, 14, 15},
     {4, 8},
     {Ext(128, 64), Ext(128, 64), Ext(128, 64), Ext(64, 64), Ext(64, 64)}},
    {false,
     {11, 12, 16, 17, 18},
     {1},
     {Ext(256, 256), Ext(256, 128), Ext(128, 128), Ext(128, 64), Ext(64, 64)}},
    {false,
     {11, 12, 16, 17, 18},
     {2},
     {Ext(256, 128), Ext(128, 128), Ext(128, 64), Ext(64, 64), Ext(64, 64)}},
    {false,
     {11, 12, 16, 17, 18},
     {4, 8},
     {Ext(128, 128), Ext(128, 128), Ext(128, 64), Ext(64, 64), Ext(64, 64)}},
    {false,
     {20, 21},
     {1, 2, 4, 8},
     {Ext(128, 64), Ext(128, 64), Ext(64, 64), Ext(64, 64), Ext(64, 64)}},
    {false,
     {22, 23, 24},
     {1, 2, 4, 8},
     {Ext(128, 128), Ext(128, 64), Ext(64, 64), Ext(64, 64), Ext(64, 64)}},
    {false,
     {25, 26},
     {1, 2, 4, 8},
     {Ext(128, 64), Ext(64, 64), Ext(64, 64), Ext(64, 64), Ext(64, 64)}},
    // Alternate layout.
    {true,
     {0},
     {1, 2, 4, 8},
     {Ext(256, 128), Ext(256, 128), Ext(256, 128), Ext(256, 128), Ext(256, 128)}},
    {true,
     {1},
     {1, 2, 4, 8},
     {Ext(256, 128), Ext(256, 128), Ext(256, 128), Ext(256, 128), Ext(256, 128)}},
    {true,
     {2, 3},
     {1},
     {Ext(256, 128), Ext(256, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128)}},
    {true,
     {2, 3},
     {2},
     {Ext(256, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128)}},
    {true,
     {2, 3},
     {4, 8},
     {Ext(128, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128)}},
    {true, {4}, {1}, {Ext(256, 128), Ext(256, 128), Ext(128, 128), Ext(128, 128), Ext(128, 64)}},
    {true, {4}, {2}, {Ext(256, 128), Ext(128, 128), Ext(128, 128), Ext(128, 64), Ext(128, 64)}},
    {true, {4}, {4}, {Ext(128, 128), Ext(128, 128), Ext(128, 64), Ext(128, 64), Ext(128, 64)}},
    {true, {4}, {8}, {Ext(128, 128), Ext(128, 64), Ext(128, 64), Ext(128, 64), Ext(128, 64)}},
    {true, {6}, {1}, {Ext(256, 256), Ext(256, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128)}},
    {true, {6}, {2}, {Ext(256, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128)}},
    {true,
     {6},
     {4, 8},
     {Ext(128, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128), Ext(128, 128)}},
    {true, {7}, {1}, {Ext(256, 256), Ext(256, 128), Ext(128, 128), Ext(128, 64), Ext(128, 32)}},
    {true, {7}, {2}, {Ext(256, 128), Ext(128, 128), Ext(128, 64), Ext(128, 32), Ext(128, 32)}},
    {true, {7}, {4}, {Ext(128, 128), Ext(128, 64), Ext(128, 32), Ext(128, 32), Ext(128, 32)}},
    {true, {7}, {8}, {Ext(128, 64), Ext(128, 32), Ext(128, 32), Ext(128, 32), Ext(128, 32)}},
    {true,
     {10, 14, 15},
     {1},
     {Ext(256, 128), Ext(256, 128), Ext(128, 128), Ext(128, 128), Ext(128, 64)}},
    {true,
     {10, 14, 15},
     {2},
     {Ext(256, 128), Ext(128, 128), Ext(128, 128), Ext(128, 64), Ext(128, 64)}},
    {true,
     {10, 14, 15},
     {4, 8},
     {Ext(128, 128), Ext(128, 128), Ext(128, 128), Ext(128, 64), Ext(128, 64)}},
    {true,
     {11, 12, 16, 17, 18},
     {1},
     {Ext(256, 256), Ext(256, 128), Ext(128, 128), Ext(128, 64), Ext(128, 32)}},
    {true,
     {11, 12, 16, 17, 18},
     {2},
     {Ext(256, 128), Ext(128, 128), Ext(128, 64), Ext(128, 32), Ext(128, 32)}},
    {true,
     {11, 12, 16, 17, 18},
     {4, 8},
     {Ext(128, 128), Ext(128, 128), Ext(128, 64), Ext(128, 32), Ext(128, 32)}},
    {true,
     {20, 21},
     {1, 2, 4, 8},
     {Ext(128, 128), Ext(128, 128), Ext(128, 64), Ext(128, 64), Ext(128, 64)}},
    {true,
     {22, 23, 24},
     {1, 2, 4, 8},
     {Ext(128, 128), Ext(128, 64), Ext(128, 32), Ext(128, 32), Ext(128, 32)}},
    {true,
     {25, 26},
     {1, 2, 4, 8},
     {Ext(128, 128), Ext(128, 64), Ext(128, 64), Ext(128, 64), Ext(128, 64)}},
});

} // namespace

std::string_view TileModeName(u32 tile_mode) {
    // Gaps yield an empty name through their empty row and larger indices through the fallback, so
    // this can be called with an unchecked mode.
    return tile_mode < TileModes.size() ? TileModes[tile_mode].name : std::string_view{};
}

ArrayMode GetArrayMode(u32 tile_mode) {
    return TileModeRowOf(tile_mode).array_mode;
}

MicroTileMode GetMicroTileMode(u32 tile_mode) {
    return TileModeRowOf(tile_mode).micro_tile_mode;
}

bool IsMacroTiled(ArrayMode array_mode) {
    // Depends on the numeric order of ArrayMode: values 0 to 3 count as linear or micro tiled, and
    // everything from 4 to 15 as macro tiled.
    return CheckedArrayMode(array_mode) >= 4;
}

bool IsPrt(ArrayMode array_mode) {
    // The range check runs before the switch, so a value above 15 is reported instead of falling
    // into the default and passing as a non-PRT mode.
    switch (static_cast<ArrayMode>(CheckedArrayMode(array_mode))) {
    case ArrayPrtTiledThin1:
    case ArrayPrt2dTiledThin1:
    case ArrayPrtTiledThick:
    case ArrayPrt2dTiledThick:
    case ArrayPrt3dTiledThin1:
    case ArrayPrt3dTiledThick:
        return true;
    default:
        return false;
    }
}

u32 GetMicroTileThickness(ArrayMode array_mode) {
    return ArrayModeThickness[CheckedArrayMode(array_mode)];
}

u32 GetSampleSplit(u32 tile_mode) {
    return TileModeRowOf(tile_mode).sample_split;
}

u32 GetTileSplitHw(u32 tile_mode) {
    return TileModeRowOf(tile_mode).tile_split_hw;
}

// Bytes after which a tile's data is split. The array and micro tile modes are taken from the
// caller rather than looked up again, so they should be the ones belonging to `tile_mode`.
u32 GetTileSplit(u32 tile_mode, ArrayMode array_mode, MicroTileMode micro_tile_mode, u32 bpp) {
    const u32 sample_split = GetSampleSplit(tile_mode);
    const u32 thickness = GetMicroTileThickness(array_mode);
    if (micro_tile_mode == MicroTileMode::Depth) {
        // Depth modes have a fixed split per tile mode, so the element size plays no part: mode 2
        // gives 256 at any bpp.
        return GetTileSplitHw(tile_mode);
    }
    // A micro tile is 8x8 elements, `thickness` slices deep, and bpp is in bits. At 32 bpp and
    // thickness 1 that is 256 bytes, and a sample split of 2 makes 512. At 8 bpp the product is
    // 128 and is raised to 256; at 128 bpp it is 2048 and is lowered to 1024.
    const u32 micro_tile_bytes = (thickness * bpp * 64) / 8;
    return std::clamp(micro_tile_bytes * sample_split, 256u, 1024u);
}

// Derives the index for the bank tables from the bytes a micro tile occupies across its samples,
// capped by the tile split. Only macro-tiled modes are accepted, and the sample count must be a
// power of two up to 16.
u32 CalculateMacrotileMode(u32 tile_mode, u32 bpp, u32 num_samples) {
    ASSERT_MSG(std::has_single_bit(num_samples) && num_samples <= 16, "Invalid sample count {}",
               num_samples);
    ASSERT_MSG(bpp >= 1 && bpp <= 128, "Invalid bpp {}", bpp);
    const ArrayMode array_mode = GetArrayMode(tile_mode);
    ASSERT_MSG(IsMacroTiled(array_mode), "Tile mode not macro tiled");
    const MicroTileMode micro_tile_mode = GetMicroTileMode(tile_mode);
    const u32 thickness = GetMicroTileThickness(array_mode);
    const u32 tile_split = GetTileSplit(tile_mode, array_mode, micro_tile_mode, bpp);
    // For tile mode 14 at 32 bpp, one sample gives min(256, 512) = 256 bytes, while four samples
    // give min(1024, 512) = 512, so extra samples stop mattering once the split is reached.
    const u32 bytes = std::min((thickness * bpp * 64 / 8) * num_samples, tile_split);
    // Rounded-down log2 of the size in units of 64 bytes: 256 gives 2 and 512 gives 3. The split
    // never exceeds 1024, so 4 is the highest result.
    const s32 log2 = bytes < 64 ? -1 : static_cast<s32>(std::bit_width(bytes / 64)) - 1;
    // PRT modes use the rows 8 higher, so 2 becomes 10. A size under 64 bytes gives 7 for PRT, but
    // otherwise -1 wraps to 0xFFFFFFFF, which the bank getters treat as an unknown mode.
    return static_cast<u32>(IsPrt(array_mode) ? log2 + 8 : log2);
}

u32 GetAltNumBanks(u32 macro_tile_mode) {
    if (macro_tile_mode >= AltNumBanks.size()) [[unlikely]] {
        UNREACHABLE_MSG("Unknown macro tile mode = {}", macro_tile_mode);
    }
    return AltNumBanks[macro_tile_mode];
}

u32 GetPipeConfig(u32 tile_mode) {
    // Called only for its check: without it, gaps and out-of-range modes would fall into the
    // default below and get 12.
    static_cast<void>(TileModeRowOf(tile_mode));
    switch (tile_mode) {
    case 11:
    case 15:
    case 16:
    case 21:
    case 22:
    case 24:
    case 26:
        return 10;
    case TileModeDisplayLinearGeneral:
        return 0;
    default:
        return 12;
    }
}

u32 GetBankWidth(u32 macro_tile_mode) {
    return MacroTileRowOf(macro_tile_mode).bank_width;
}

u32 GetBankHeight(u32 macro_tile_mode) {
    return MacroTileRowOf(macro_tile_mode).bank_height;
}

u32 GetNumBanks(u32 macro_tile_mode) {
    return MacroTileRowOf(macro_tile_mode).num_banks;
}

u32 GetMacrotileAspect(u32 macro_tile_mode) {
    return MacroTileRowOf(macro_tile_mode).aspect;
}

// Returns width and height, or {0, 0} when the table has nothing for the request. Unlike the
// getters above, it does not report an unknown tile mode, so callers must handle zero before
// dividing by an extent.
std::pair<u32, u32> GetMacroTileExtents(bool alt_tile, u32 num_samples, u32 tile_mode, u32 bpp) {
    ASSERT(num_samples <= 8);
    // Zero samples must leave here, because the sample index below would wrap around and read
    // outside the table.
    if (tile_mode >= ExtentTileModes || bpp < 8 || num_samples == 0) {
        return {0, 0};
    }
    // Picks the column by log2 of the element size: 8 bpp is column 0, 32 is 2 and 128 is 4. Sizes
    // in between round down, so 96 bpp uses the 64-bit column, and 256 or more is refused below.
    const u32 column = static_cast<u32>(std::bit_width(bpp)) - 1 - 3;
    if (column > 4) {
        return {0, 0};
    }
    // Sample counts are powers of two here; another count takes the row of the power below it.
    const u32 sample_index = static_cast<u32>(std::bit_width(num_samples)) - 1;
    // For the standard layout with one sample, tile mode 14 and 32 bpp, this reads [0][0][14][2],
    // which is 128 by 64.
    const MacroExtent extent = MacroTileExtents[alt_tile ? 1 : 0][sample_index][tile_mode][column];
    return {extent.width, extent.height};
}

} // namespace AmdGpu
