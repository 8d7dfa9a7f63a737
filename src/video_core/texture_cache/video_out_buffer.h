#pragma once

// The attributes of a display buffer as the video-out library registers them: the game's 40-byte
// buffer attribute record and the attribute group that holds one. The texture cache describes a
// display buffer's image from them; video out owns the groups.

#include "common/types.h"

namespace Libraries::VideoOut {

/// Pixel formats the video-out library names.
enum class PixelFormat : u32 {
    A8R8G8B8Srgb = 0x80000000,
    A8B8G8R8Srgb = 0x80002200,
    A2R10G10B10Srgb = 0x88000000,
    A2R10G10B10 = 0x88060000,
    A2R10G10B10Bt2020Pq = 0x88740000,
    A16R16G16B16Float = 0xC1060000,
};

/// Tiling modes of a display buffer.
enum class TilingMode : u32 {
    Tile = 0,
    Linear = 1,
};

/// The game's buffer attribute record (its layout is the game's).
struct BufferAttribute {
    u32 pixel_format = 0;
    u32 tiling_mode = 0; ///< 0 tiled, 1 linear
    u32 aspect_ratio = 0;
    u32 width = 0;
    u32 height = 0;
    u32 pitch_in_pixel = 0;
    u32 option = 0;
    u32 reserved0 = 0;
    u64 reserved1 = 0;
};
static_assert(sizeof(BufferAttribute) == 40);

struct BufferAttributeGroup {
    bool is_occupied = false;
    BufferAttribute attribute{};
};

} // namespace Libraries::VideoOut
