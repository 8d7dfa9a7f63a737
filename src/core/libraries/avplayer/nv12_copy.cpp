/*
 * Copies a decoded NV12 picture into the padded layout of a game buffer, luma plane first, then
 * chroma, and fills the rows below each with its last row.
 */
#include "core/libraries/avplayer/nv12_copy.h"

#include <cstring>

#include "common/alignment.h"

namespace Libraries::AvPlayer {

namespace {

/// Copies `rows` rows of `width` bytes, as one block when both sides are contiguous.
void CopyPlane(u8* destination, u64 pitch, const u8* source, int line_size, u64 width, u64 rows) {
    if (rows == 0) {
        return;
    }
    if (pitch == width && line_size >= 0 && static_cast<u64>(line_size) == width) {
        std::memcpy(destination, source, width * rows);
        return;
    }
    for (u64 row = 0; row < rows; ++row) {
        // The signed product lets a negative line size step backwards through the source.
        std::memcpy(destination + row * pitch, source + static_cast<s64>(row) * line_size, width);
    }
}

/// Rows [first, end) repeat row first - 1.
void RepeatLastRow(u8* plane, u64 pitch, u64 width, u64 first, u64 end) {
    // There is no row to repeat, as for the chroma of a picture one row high.
    if (first == 0) {
        return;
    }
    const u8* last = plane + (first - 1) * pitch;
    for (u64 row = first; row < end; ++row) {
        std::memcpy(plane + row * pitch, last, width);
    }
}

} // namespace

Nv12Layout Nv12LayoutOf(u32 width, u32 height) {
    // For 1920x1080 the pitch stays 1920 and the aligned height is 1088, so Size() is 3133440
    // bytes.
    return Nv12Layout{.pitch = RoundUp(width, 64), .aligned_height = RoundUp(height, 16)};
}

bool CopyNV12Data(u8* buffer, u64 buffer_size, const Nv12Picture& picture) {
    const Nv12Layout layout = Nv12LayoutOf(picture.width, picture.height);
    if (buffer_size < layout.Size()) {
        return false;
    }
    const u64 width = picture.width;
    const u64 height = picture.height;
    const u64 pitch = layout.pitch;
    u8* const chroma = buffer + layout.aligned_height * pitch;
    CopyPlane(buffer, pitch, picture.planes[0], picture.line_sizes[0], width, height);
    CopyPlane(chroma, pitch, picture.planes[1], picture.line_sizes[1], width, height / 2);
    // At height 1080, luma rows 1080 to 1087 repeat row 1079, and chroma rows 540 to 543 repeat
    // row 539.
    RepeatLastRow(buffer, pitch, width, height, layout.aligned_height);
    RepeatLastRow(chroma, pitch, width, height / 2, layout.aligned_height / 2);
    return true;
}

} // namespace Libraries::AvPlayer
