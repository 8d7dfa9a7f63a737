#pragma once

// MP3 frame headers and the encoder tags in a stream's first frame (Xing/Info with LAME, VBRI,
// and a checked 10-byte tag) that carry the encoder delay and the total sample count for
// gapless playback. Pure functions over the caller's bytes; any thread.

#include "common/types.h"

namespace Libraries::Ajm {

/// The information record of `sceAjmDecMp3ParseFrame` (40 bytes in guest memory).
struct Mp3FrameInfo {
    u64 frame_size;
    u32 channels;
    u32 samples_per_frame;
    u32 bitrate; ///< bits per second
    u32 sample_rate;
    u32 encoder_delay;
    u32 frame_count;
    u32 total_samples;
    u32 tag_kind; ///< 0 none, 1 Xing/Info with LAME, 2 VBRI, 3 checked tag, 4 VBRI and checked tag
};
static_assert(sizeof(Mp3FrameInfo) == 40);

/// Parses the frame header at `data` (at least 4 bytes) and, with `parse_tags`, the tags of the
/// frame. `require_layer3` refuses headers of other layers. False for a header that is not a
/// usable frame header; `info` is then unspecified.
bool ParseMp3Frame(const u8* data, u64 size, bool require_layer3, bool parse_tags,
                   Mp3FrameInfo& info);

/// The check byte of the 10-byte tag over `size` bytes.
u8 Mp3TagCheck(const u8* data, u64 size);

} // namespace Libraries::Ajm
