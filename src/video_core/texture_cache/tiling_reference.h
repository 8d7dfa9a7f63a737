#pragma once

// The GCN tiling addressing on the CPU, written to the letter of the tile manager's compute
// shaders (src/video_core/texture_cache/shaders/tiling.comp): the same parameter record, the same
// specialisation values and the same integer steps, in 32-bit arithmetic as the shaders compute.
// The tests hold the shaders to it byte for byte; diagnostics can detile with it. Pure functions,
// callable from any thread.
//
// The linear side holds an image's levels one after the other, each as slices of `height` rows of
// `pitch` elements; element i of it comes from (detile) or goes to (tile) the tiled byte address
// TiledAddress(i). Descriptions come from guest descriptors, so an element whose address or index
// falls outside the two buffers, or outside its level's bytes, is skipped, never read or written.
// 96-bit elements are three 32-bit words, each addressed on its own.

#include <array>
#include <optional>
#include <span>

#include "common/types.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore {

/// The 268-byte parameter record of one tiling dispatch, as the shaders read it (scalar layout:
/// 4-byte fields, no padding).
struct TilingInfo {
    u32 bank_swizzle = 0;     ///< the image's alt_bank
    u32 micro_tiled_mips = 0; ///< levels of a macro-tiled image laid out micro-tiled
    u32 num_mips = 0;         ///< the image's levels
    std::array<MipInfo, MaxMipLevels> mips{}; ///< entries beyond num_mips are zero
};
static_assert(sizeof(TilingInfo) == 268);
static_assert(offsetof(TilingInfo, mips) == 12);

/// The specialisation constants of a tiling pipeline, in constant-id order (id n at byte 4n). The
/// modules of images that are not macro-tiled use the first four.
struct TilingConstants {
    u32 num_samples = 1;
    u32 micro_tile_mode = 0;
    u32 micro_tile_thickness = 1;
    u32 is_tiler = 0;
    u32 array_mode = 0;
    u32 pipe_config = 0;
    u32 bank_width = 0;
    u32 bank_height = 0;
    u32 num_banks = 0;
    u32 num_bank_bits = 0;
    u32 tile_split_bytes = 0;
    u32 macro_tile_aspect = 0;
};
static_assert(sizeof(TilingConstants) == 48);
/// Specialisation constants the not-macro-tiled modules declare.
inline constexpr u32 MicroTiledConstantCount = 4;
inline constexpr u32 MacroTiledConstantCount = 12;

/// The parameter record of `info`: mips as laid out, with a block-compressed image's pitch and
/// height converted to blocks ((v + 3) / 4, at least 1).
TilingInfo MakeTilingInfo(const ImageInfo& info);
/// The specialisation values of `info`'s tiling pipeline. The macro-tiled values are filled (and
/// the tile mode's macro-tile mode computed) only for a macro-tiled array mode. Unknown tile or
/// macro-tile modes stop as the tiling tables do.
TilingConstants MakeTilingConstants(const ImageInfo& info, bool is_tiler);

/// One parameter set of the addressing: what a pipeline and its record hold, and the module's bits
/// per element (8, 16, 32, 64, 96 or 128).
struct TilingParams {
    TilingConstants constants;
    TilingInfo info;
    u32 bpp = 32;
    bool macro_tiled = false; ///< the module family: IsMacroTiled of the array mode
};
TilingParams MakeTilingParams(const ImageInfo& info, bool is_tiler);

/// The tiled byte address of byte `byte` of linear element `index` (for 96-bit elements 0, 4 or
/// 8: the three words of an element are addressed one by one, since 256 is no multiple of 12 and
/// an element can straddle a pipe group or a tile split; for the others 0, the element being
/// contiguous). Nothing when the element lies beyond the image's levels or the address outside
/// its level's bytes or past 2^32.
std::optional<u32> TiledAddress(const TilingParams& params, u32 index, u32 byte = 0);

/// Detiles `tiled` into `linear` (or tiles `linear` into `tiled` when params.constants.is_tiler
/// is set) for elements 0 .. element_count - 1, skipping those out of range as the shaders do.
void ConvertTiling(const TilingParams& params, u32 element_count, std::span<u8> tiled,
                   std::span<u8> linear);

} // namespace VideoCore
