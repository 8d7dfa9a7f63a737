#pragma once

// MP3 frames made with FFmpeg's LAME encoder, for the audio job tests and benchmark.

#include <vector>

#include "common/types.h"

namespace AjmTest {

struct EncodedMp3 {
    std::vector<std::vector<u8>> frames; ///< one encoded frame per entry, in stream order
    std::vector<s64> pts;                ///< in samples
    /// Per frame, the encoder's skip-samples side data (empty when none): the last frames
    /// carry the end padding that a muxer writes into the stream's tag.
    std::vector<std::vector<u8>> skip_samples;
    int initial_padding = 0; ///< the encoder's delay in samples
    int channels = 0;
};

/// `frames` × 1152 input samples of one tone per channel, at 44,100 Hz and 128 kbit/s; the
/// tones come close to full scale so that decoded samples overshoot 1.0 now and then. Empty
/// when the encoder is missing.
EncodedMp3 EncodeMp3Frames(int frames, int channels);

} // namespace AjmTest
