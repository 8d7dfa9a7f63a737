#pragma once

// The console's NV12 picture layout in a game buffer: pitch P = width rounded up to 64, aligned
// height A = height rounded up to 16, A luma rows of P bytes, then A / 2 interleaved chroma rows
// of P bytes. Only the first W bytes of each row are written; rows past the picture repeat its
// last row.

#include "common/types.h"

namespace Libraries::AvPlayer {

struct Nv12Layout {
    u64 pitch;
    u64 aligned_height;
    /// Bytes of both planes.
    u64 Size() const { return aligned_height * pitch * 3 / 2; }
};

Nv12Layout Nv12LayoutOf(u32 width, u32 height);

/// A decoded NV12 picture: its two planes and their line sizes (bytes per row, as the decoder
/// lays them out).
struct Nv12Picture {
    const u8* planes[2];
    int line_sizes[2];
    u32 width;
    u32 height;
};

/// Writes the picture into `buffer` in the layout above. A plane is copied as one block only
/// when the rows are contiguous on both sides (line size and pitch equal to the width), else row
/// by row. False, with nothing written, when the buffer holds fewer than the layout's bytes.
bool CopyNV12Data(u8* buffer, u64 buffer_size, const Nv12Picture& picture);

} // namespace Libraries::AvPlayer
