#pragma once

// Helpers of the audio job tests: a context with both codecs registered, batches run start to
// wait, and MP3 streams made with FFmpeg's encoder and muxer.

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/types.h"
#include "runtime/libraries/ajm/ajm.h"

namespace AjmTest {

using namespace Libraries::Ajm;

// Job flag bits.
constexpr u64 kRepeat = 1ull << 12;
constexpr u64 kReset = 1ull << 13;
constexpr u64 kConfigure = 1ull << 14;
constexpr u64 kGapless = 1ull << 45;
constexpr u64 kFormat = 1ull << 46;
constexpr u64 kProgress = 1ull << 47;

// Codec flags (creation flags bits 32-63) of ATRAC9 instances.
constexpr u64 kCodecFlagRiff = 1;
constexpr u64 kCodecFlagPlanar = 0x100;

/// Sample format bits of the creation flags (revision 1 always set).
constexpr u64 CreateFlags(u32 sample_format, u64 codec_flags = 0) {
    return 1 | u64{sample_format} << 7 | codec_flags << 32;
}

/// A context with MP3 and ATRAC9 registered, finalised at the end of the test.
class AjmContextTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    u32 Create(AjmCodec codec, u64 flags);

    /// Starts the batch and waits for it; returns the start's result.
    s32 Run(const std::vector<u8>& batch, AjmBatchError* error = nullptr);
    s32 Run(const u8* begin, const u8* end, AjmBatchError* error = nullptr);

    /// Sends an ATRAC9 configuration word through a control input (bit 14); the job's result.
    s32 Configure(u32 instance, std::array<u8, 4> word);

    /// What a decoding job reported: its result words, the stream part's input bytes consumed
    /// and output bytes written, and (with bit 12) the frames it decoded.
    struct Decoded {
        s32 result;
        s32 internal;
        u32 consumed;
        u32 written;
        u64 frames;
    };
    /// One `sceAjmBatchJobRunBufferRa` job over the whole input and output, with `flags` and the
    /// stream part (bit 47).
    Decoded Decode(u32 instance, const std::vector<u8>& input, std::vector<u8>& output,
                   u64 flags = kRepeat);

    u32 context = 0;
};

/// The job result words of a sideband.
struct SidebandResult {
    s32 result;
    s32 internal;
};
SidebandResult ResultOf(const u8* sideband);

/// An MP3 file as FFmpeg's MP3 muxer writes it: an Info frame with the encoder's LAME block
/// (its encoder string made "LAME", as LAME writes it), then `frames` × 1152 input samples of
/// two tones, stereo at 44,100 Hz and 128 kbit/s. No ID3 tags.
std::vector<u8> EncodeMp3(int frames, int channels = 2);

/// What libavformat's MP3 demuxer and libavcodec make of a file.
struct DemuxedMp3 {
    s64 start_padding = 0;         ///< samples skipped at the start
    s64 duration = 0;              ///< the stream's duration in samples
    std::vector<f32> samples;      ///< decoded and trimmed, interleaved
    std::vector<int> packet_sizes; ///< the audio frames' sizes in bytes
    int channels = 0;
};
DemuxedMp3 DemuxMp3(const std::vector<u8>& file);

} // namespace AjmTest
