#pragma once

// The decoder instance record of the audio job library and the output list a job writes into.
// Both are used only under the library's mutex, by the job loop (ajm.cpp) and the codecs
// (atrac9.cpp, mp3_decode.cpp).

#include <array>

#include "common/types.h"
#include "runtime/libraries/ajm/ajm.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace Libraries::Ajm {

/// FFmpeg's MP3 decoder of one instance.
struct Mp3Decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

struct AjmInstance {
    u32 in_use;
    u32 codec;
    u32 sample_format; ///< of the output: 0 signed 16-bit, 1 signed 32-bit, 2 float
    u32 gapless_loop;  ///< creation flags bit 10
    u32 codec_flags;   ///< creation flags bits 32-63
    void* atrac9;      ///< the ATRAC9 kit's handle, or none
    std::array<u8, 4> configuration;
    u32 ready; ///< 1 when the decoder is usable
    // Stream information.
    u32 channels;
    u32 channel_configuration; ///< ATRAC9 only
    u32 sample_rate;
    u32 superframe_size;       ///< ATRAC9: bytes per superframe; MP3: bytes of the current frame
    u32 frames_per_superframe; ///< ATRAC9; MP3: 1
    u32 frame_samples;         ///< samples per channel per frame
    std::array<u8, 8> further_information;
    u32 bytes_left;  ///< ATRAC9: bytes left in the current superframe; MP3: current frame size
    u32 frame_index; ///< ATRAC9: frames decoded in the current superframe
    // Gapless counters.
    u32 total_samples; ///< samples to output in all (0 = no limit)
    u16 skip_samples;  ///< samples to drop at the start
    u32 remaining_samples;
    u16 remaining_skip;
    u16 dropped_samples; ///< decoded but not output since the last reset
    u64 samples_output;  ///< per channel, since the last reset
    Mp3Decoder* mp3;
    u32 mp3_header; ///< the current frame's header as a big-endian value
    u32 mp3_bitrate;
};

/// Bytes of one output sample in `sample_format`.
constexpr u32 SampleBytes(u32 sample_format) {
    return sample_format == 1 || sample_format == 2 ? 4 : 2;
}

/// A job's output buffers, filled in order from a current buffer and offset.
struct OutputList {
    struct Buffer {
        u8* data;
        u64 size;
    };
    std::array<Buffer, 16> buffers{};
    u32 count = 0;
    u32 index = 0;
    u64 offset = 0;
    u64 written = 0;

    /// Bytes that can still be written.
    u64 Space() const {
        u64 space = 0;
        for (u32 i = index; i < count; ++i) {
            space += buffers[i].size - (i == index ? offset : 0);
        }
        return space;
    }

    /// Copies `size` bytes, moving to the next buffer when one is full; the caller has checked
    /// the space.
    void Write(const u8* bytes, u64 size);
};

/// The process-wide counter of decoded frames (both codecs); raised under the library's mutex.
void CountDecodedFrame();

/// Takes one unit of the trace budget (400 lines when ZQ_AUDIO_TRACE begins with '1', else
/// none); false when the line must not be printed.
bool TakeTraceUnit();

} // namespace Libraries::Ajm
