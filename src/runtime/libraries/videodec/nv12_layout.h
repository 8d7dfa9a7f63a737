#pragma once

// The console's padded NV12 picture layout: the pitch is the width rounded up to 64, the height
// is padded to a multiple of 16, the chroma plane (U and V interleaved, half height) follows the
// luma plane, and rows past the picture repeat its last row.

#include "common/types.h"

namespace Libraries::Videodec {

struct PaddedLayout {
    u64 width;
    u64 height;
    u64 pitch;         ///< width rounded up to 64
    u64 padded_height; ///< height rounded up to 16

    /// Bytes of the luma and chroma planes.
    u64 Size() const { return padded_height * pitch * 3 / 2; }
};

PaddedLayout LayoutOf(int width, int height);

/// Copies an NV12 picture (plane pointers and their pitches) into `buffer`, which holds
/// `layout.Size()` bytes. Chroma rows past the picture repeat chroma row ⌈H/2⌉ − 1.
void CopyPadded(const u8* const planes[2], const int pitches[2], const PaddedLayout& layout,
                u8* buffer);

} // namespace Libraries::Videodec
