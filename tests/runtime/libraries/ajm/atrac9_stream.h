#pragma once

// ATRAC9 streams for the audio job tests and benchmark, written bit by bit (there is no ATRAC9
// encoder here), and FFmpeg's own decode of them as the reference.
//
// Every frame holds the least the format allows: each block has the smallest band count, no band
// extension, a flat bit-allocation gradient, flat scale factors and raw spectral coefficients (the
// scale factors make every coefficient's precision too high for the Huffman codes). A channel is
// silent, or carries one spectral line of a given value; LFE channels are silent. Every channel
// configuration is written; the stereo and LFE blocks are laid out as FFmpeg's decoder reads them.

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"

namespace AjmTest {

struct Atrac9Layout {
    u32 sample_rate_index = 7; ///< 48,000 Hz, 256 samples per frame
    u32 channel_configuration = 1;
    u32 frame_bytes = 128;
    u32 superframe_index = 2; ///< four frames per superframe
};

/// The 4-byte configuration word with these fields; `check_bit` sets the bit that must be 0.
std::array<u8, 4> Atrac9Word(u32 sample_rate_index, u32 channel_configuration, u32 frame_bytes,
                             u32 superframe_index, bool check_bit = false);
std::array<u8, 4> Atrac9Word(const Atrac9Layout& layout);

u32 Atrac9SuperframeSize(const Atrac9Layout& layout);
u32 Atrac9Channels(const Atrac9Layout& layout);

/// One superframe, padded to its size (which must hold it). `lines[c]` is the value of channel c's
/// spectral line in every frame (each channel its own line); missing or 0 is silence.
std::vector<u8> Atrac9Superframe(const Atrac9Layout& layout, std::span<const s16> lines = {});

/// A RIFF file: "fmt " (the configuration word at byte 44 of its data), "fact" {total, skip}, an
/// unknown chunk, then "data" with the payload.
std::vector<u8> Atrac9RiffFile(const std::array<u8, 4>& word, u32 total, u32 skip,
                               const std::vector<u8>& payload);

/// The sample rate and channel count FFmpeg's decoder reports when opened with the word, or
/// nothing when it refuses the word.
struct FfmpegAtrac9Format {
    int sample_rate;
    int channels;
};
std::optional<FfmpegAtrac9Format> FfmpegAtrac9Open(const std::array<u8, 4>& word,
                                                   u32 superframe_size);

/// FFmpeg's decode of the superframes in order with one decoder: interleaved samples, empty when
/// FFmpeg refuses the configuration or a superframe.
std::vector<f32> FfmpegAtrac9Decode(const Atrac9Layout& layout,
                                    const std::vector<std::vector<u8>>& superframes);

/// The samples in signed 16-bit: times 32,768, clamped, rounded half away from zero.
std::vector<s16> ToS16(const std::vector<f32>& samples);

} // namespace AjmTest
