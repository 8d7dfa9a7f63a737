// ATRAC9 through the product kit, which is built on FFmpeg's ATRAC9 decoder. The streams are
// written bit by bit (atrac9_stream.h) and FFmpeg's own decode of them is the reference: the
// information record against what FFmpeg's decoder reports for every configuration word, words
// the format refuses, and jobs with a RIFF header, gapless counts, every output format, a
// superframe split over two jobs, a reset and 7.1 frames of exactly the 2,048-sample limit.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "ajm_test_util.h"
#include "atrac9_stream.h"
#include "runtime/libraries/ajm/atrac9.h"

namespace {

using namespace AjmTest;

constexpr u64 kCodecInfo = 1ull << 11;

/// The product kit's information record for a word, or nothing when it refuses the word.
std::optional<Atrac9Info> KitInformation(const std::array<u8, 4>& word) {
    Atrac9Kit& kit = ProductAtrac9Kit();
    void* handle = kit.NewHandle();
    std::optional<Atrac9Info> info;
    if (kit.Initialize(handle, word) == 0) {
        info = kit.Information(handle);
    }
    kit.ReleaseHandle(handle);
    return info;
}

TEST(Atrac9Kit, InformationRecordMatchesFfmpegForEveryIndex) {
    for (u32 rate = 0; rate < 16; ++rate) {
        for (u32 channels = 0; channels < 6; ++channels) {
            for (const u32 superframe : {0u, 2u}) {
                SCOPED_TRACE(testing::Message() << "rate index " << rate << " channel index "
                                                << channels << " superframe index " << superframe);
                const std::array<u8, 4> word = Atrac9Word(rate, channels, 100, superframe);
                const std::optional<FfmpegAtrac9Format> ffmpeg =
                    FfmpegAtrac9Open(word, 100u << superframe);
                const std::optional<Atrac9Info> info = KitInformation(word);
                ASSERT_TRUE(ffmpeg);
                ASSERT_TRUE(info);
                EXPECT_EQ(info->sample_rate, static_cast<u32>(ffmpeg->sample_rate));
                EXPECT_EQ(info->channels, static_cast<u32>(ffmpeg->channels));
                EXPECT_EQ(info->channel_configuration, channels);
                EXPECT_EQ(info->frames_per_superframe, 1u << superframe);
                EXPECT_EQ(info->superframe_size, 100u << superframe);
                EXPECT_EQ(info->frame_samples, rate % 8 < 2 ? 64u : rate % 8 < 5 ? 128u : 256u);
            }
        }
    }
}

TEST(Atrac9Kit, FfmpegDecodesTheLeastStreamsToSilenceOfTheRecordsLength) {
    for (u32 rate = 0; rate < 16; ++rate) {
        for (u32 channels = 0; channels < 6; ++channels) {
            SCOPED_TRACE(testing::Message()
                         << "rate index " << rate << " channel index " << channels);
            const Atrac9Layout layout{rate, channels, 512, 2};
            const std::vector<u8> superframe = Atrac9Superframe(layout);
            const std::vector<f32> pcm = FfmpegAtrac9Decode(layout, {superframe, superframe});
            const std::optional<Atrac9Info> info = KitInformation(Atrac9Word(layout));
            ASSERT_TRUE(info);
            // Two superframes of four frames.
            EXPECT_EQ(pcm.size(), u64{info->frame_samples} * 4 * 2 * info->channels);
            EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](f32 v) { return v == 0.0f; }));
        }
    }
}

TEST(Atrac9Kit, RefusesWordsTheFormatRefuses) {
    struct Case {
        const char* what;
        std::array<u8, 4> word;
    };
    std::array<u8, 4> no_sync = Atrac9Word(7, 1, 128, 2);
    no_sync[0] = 0xFD;
    const Case cases[] = {
        {"sync byte", no_sync},
        {"check bit", Atrac9Word(7, 1, 128, 2, true)},
        {"channel configuration 6", Atrac9Word(7, 6, 128, 2)},
        {"channel configuration 7", Atrac9Word(7, 7, 128, 2)},
        {"superframe index 1", Atrac9Word(7, 1, 128, 1)},
        {"superframe index 3", Atrac9Word(7, 1, 128, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(FfmpegAtrac9Open(c.word, 512)); // FFmpeg's decoder agrees
        EXPECT_FALSE(KitInformation(c.word));
    }
}

TEST(Atrac9Kit, EveryFrameUsesBytesOrFails) {
    const Atrac9Layout layout;
    Atrac9Kit& kit = ProductAtrac9Kit();
    void* handle = kit.NewHandle();
    ASSERT_EQ(kit.Initialize(handle, Atrac9Word(layout)), 0);
    std::vector<u8> superframe = Atrac9Superframe(layout);
    std::vector<s16> pcm(2048, 0x1111);
    u32 used = 99;
    EXPECT_EQ(kit.DecodeFrame(handle, superframe.data(), 0, pcm.data(), &used),
              kAtrac9NotEnoughData);
    EXPECT_EQ(used, 0u);
    // The first frame needs its whole superframe.
    EXPECT_EQ(kit.DecodeFrame(handle, superframe.data(), 511, pcm.data(), &used),
              kAtrac9NotEnoughData);
    for (u32 frame = 0; frame < 4; ++frame) {
        const u64 offset = u64{frame} * 128;
        // A later frame given nothing fails too, and decoding goes on from the same frame.
        if (frame != 0) {
            EXPECT_EQ(kit.DecodeFrame(handle, superframe.data() + offset, 0, pcm.data(), &used),
                      kAtrac9NotEnoughData);
        }
        ASSERT_EQ(
            kit.DecodeFrame(handle, superframe.data() + offset, 512 - offset, pcm.data(), &used),
            0);
        EXPECT_EQ(used, 128u);
        EXPECT_EQ(pcm[0], 0);
        EXPECT_EQ(pcm[511], 0);
    }
    // A superframe FFmpeg refuses.
    std::fill(superframe.begin(), superframe.end(), 0xFF);
    EXPECT_EQ(kit.DecodeFrame(handle, superframe.data(), 512, pcm.data(), &used),
              kAtrac9DecodeFailed);
    EXPECT_EQ(used, 0u);
    kit.ReleaseHandle(handle);
}

/// Jobs on the product kit with dual-mono superframes at 48 kHz: four frames of 256 samples in
/// 512 bytes, each channel carrying a spectral line of its own.
class Atrac9Decode : public AjmContextTest {
protected:
    static constexpr std::array<s16, 2> kLines = {3000, -1700};

    Atrac9Layout layout;
    std::vector<u8> tone = Atrac9Superframe(layout, kLines);

    /// FFmpeg's samples of the superframes in 16-bit, interleaved.
    std::vector<s16> Reference(const std::vector<std::vector<u8>>& superframes) const {
        return ToS16(FfmpegAtrac9Decode(layout, superframes));
    }

    static std::vector<s16> Samples16(const std::vector<u8>& bytes, u32 count) {
        std::vector<s16> out(count);
        std::memcpy(out.data(), bytes.data(), count * 2);
        return out;
    }
};

/// At most one step of 16-bit rounding apart, sample by sample.
void ExpectClose(const std::vector<s16>& got, const std::vector<s16>& want) {
    ASSERT_EQ(got.size(), want.size());
    u32 far = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        far += std::abs(got[i] - want[i]) > 1 ? 1 : 0;
    }
    EXPECT_EQ(far, 0u);
}

TEST_F(Atrac9Decode, TheToneIsAudibleAndDiffersBetweenChannels) {
    const std::vector<s16> reference = Reference({tone});
    ASSERT_EQ(reference.size(), 1024u * 2);
    s32 peak[2] = {};
    for (std::size_t i = 0; i < reference.size(); ++i) {
        peak[i % 2] = std::max(peak[i % 2], std::abs(static_cast<s32>(reference[i])));
    }
    EXPECT_GT(peak[0], 2000);
    EXPECT_GT(peak[1], 1000);
    EXPECT_LT(peak[0], 32767); // not clipped
}

TEST_F(Atrac9Decode, RiffHeaderConfiguresAndSetsTheGaplessCounts) {
    const u32 instance = Create(AjmCodec::Atrac9, CreateFlags(0, kCodecFlagRiff));
    std::vector<u8> payload = tone;
    payload.insert(payload.end(), tone.begin(), tone.end());
    // 1,500 samples after skipping 100: the stream ends in frame 6 (the third of the second
    // superframe); frame 7 is decoded and dropped.
    const std::vector<u8> file = Atrac9RiffFile(Atrac9Word(layout), 1500, 100, payload);
    std::vector<u8> output(4096 * 4);
    const Decoded d = Decode(instance, file, output);
    EXPECT_EQ(d.result, 8); // then out of input
    EXPECT_EQ(d.consumed, file.size());
    EXPECT_EQ(d.written, 1500u * 2 * 2);
    EXPECT_EQ(d.frames, 7u); // the dropped frame is not counted by the loop

    std::vector<s16> reference = Reference({tone, tone});
    reference = std::vector<s16>(reference.begin() + 100 * 2, reference.begin() + 1600 * 2);
    ExpectClose(Samples16(output, 3000), reference);
}

TEST_F(Atrac9Decode, EveryFormatPlanarAndInterleaved) {
    const std::vector<s16> reference = Reference({tone});
    for (const bool planar : {false, true}) {
        for (const u32 format : {0u, 1u, 2u}) {
            SCOPED_TRACE(testing::Message() << "planar " << planar << " format " << format);
            const u32 instance =
                Create(AjmCodec::Atrac9, CreateFlags(format, planar ? kCodecFlagPlanar : 0));
            ASSERT_EQ(Configure(instance, Atrac9Word(layout)), 0);
            const u32 bytes = format == 0 ? 2 : 4;
            // Room for one frame more: the job stops for want of input, not of output space.
            std::vector<u8> output((1024 + 256) * 2 * bytes, 0xEE);
            const Decoded d = Decode(instance, tone, output);
            EXPECT_EQ(d.result, 8);
            EXPECT_EQ(d.consumed, 512u);
            EXPECT_EQ(d.written, 1024u * 2 * bytes);
            // Back to interleaved 16-bit values. Planar output is planar frame by frame: each
            // frame's channel 0, then its channel 1.
            std::vector<s16> interleaved(1024 * 2);
            for (u32 k = 0; k < interleaved.size(); ++k) {
                s32 value = 0;
                if (format == 0) {
                    s16 v;
                    std::memcpy(&v, output.data() + k * 2, 2);
                    value = v;
                } else if (format == 1) {
                    std::memcpy(&value, output.data() + k * 4, 4);
                    EXPECT_EQ(value & 0xFFFF, 0) << k;
                    value >>= 16;
                } else {
                    f32 real;
                    std::memcpy(&real, output.data() + k * 4, 4);
                    value = static_cast<s32>(std::lrint(real * 32768.0f));
                    EXPECT_EQ(real * 32768.0f, static_cast<f32>(value)) << k;
                }
                const u32 frame = k / 512;
                const u32 within = k % 512;
                const u32 sample = planar ? within % 256 : within / 2;
                const u32 channel = planar ? within / 256 : within % 2;
                interleaved[(frame * 256 + sample) * 2 + channel] = static_cast<s16>(value);
            }
            ExpectClose(interleaved, reference);
            EXPECT_EQ(output[1024 * 2 * bytes], 0xEE);
        }
    }
}

TEST_F(Atrac9Decode, ASuperframeSplitOverTwoJobs) {
    const u32 instance = Create(AjmCodec::Atrac9, CreateFlags(0));
    ASSERT_EQ(Configure(instance, Atrac9Word(layout)), 0);
    std::vector<u8> input = tone;
    input.insert(input.end(), tone.begin(), tone.end());

    // One frame (no bit 12): a quarter of the superframe's bytes.
    std::vector<u8> first(256 * 2 * 2);
    std::array<u8, 40> sideband{};
    std::vector<u8> batch(256);
    u8* end = sceAjmBatchJobRunBufferRa(batch.data(), instance, kProgress | kCodecInfo,
                                        input.data(), input.size(), first.data(), first.size(),
                                        sideband.data(), sideband.size(), nullptr);
    ASSERT_EQ(Run(batch.data(), end), 0);
    EXPECT_EQ(ResultOf(sideband.data()).result, 0);
    u32 stream[2];
    std::memcpy(stream, sideband.data() + 8, 8);
    EXPECT_EQ(stream[0], 128u);  // consumed
    EXPECT_EQ(stream[1], 1024u); // written
    u32 codec_info[4];
    std::memcpy(codec_info, sideband.data() + 24, 16);
    EXPECT_EQ(codec_info[0], 512u); // superframe size
    EXPECT_EQ(codec_info[1], 4u);   // frames per superframe
    EXPECT_EQ(codec_info[2], 384u); // bytes left in the superframe
    EXPECT_EQ(codec_info[3], 256u); // frame samples

    // The rest from where the first job stopped.
    const std::vector<u8> rest(input.begin() + stream[0], input.end());
    std::vector<u8> second(8 * 256 * 2 * 2);
    const Decoded d = Decode(instance, rest, second);
    EXPECT_EQ(d.result, 8);
    EXPECT_EQ(d.consumed, rest.size());
    EXPECT_EQ(d.frames, 7u);

    std::vector<s16> got = Samples16(first, 512);
    const std::vector<s16> more = Samples16(second, 7 * 512);
    got.insert(got.end(), more.begin(), more.end());
    ExpectClose(got, Reference({tone, tone}));
}

TEST_F(Atrac9Decode, ResetStartsTheDecoderAfresh) {
    const u32 instance = Create(AjmCodec::Atrac9, CreateFlags(0));
    ASSERT_EQ(Configure(instance, Atrac9Word(layout)), 0);
    const std::vector<s16> fresh = Reference({tone});
    std::vector<s16> continued = Reference({tone, tone});
    continued.erase(continued.begin(), continued.begin() + 2048);
    ASSERT_NE(fresh, continued); // the previous superframe's tail overlaps the next one

    std::vector<u8> output((1024 + 256) * 2 * 2);
    ASSERT_EQ(Decode(instance, tone, output).result, 8);
    ExpectClose(Samples16(output, 2048), fresh);
    {
        SCOPED_TRACE("without a reset");
        ASSERT_EQ(Decode(instance, tone, output).result, 8);
        ExpectClose(Samples16(output, 2048), continued);
    }
    // A reset comes in a control job (run jobs keep only flag bits 0-12 and 45-47).
    SCOPED_TRACE("after a reset");
    std::array<u8, 8> sideband{};
    std::vector<u8> batch(128);
    u8* end = sceAjmBatchJobControlBufferRa(batch.data(), instance, kReset, nullptr, 0,
                                            sideband.data(), sideband.size(), nullptr);
    ASSERT_EQ(Run(batch.data(), end), 0);
    ASSERT_EQ(ResultOf(sideband.data()).result, 0);
    ASSERT_EQ(Decode(instance, tone, output).result, 8);
    ExpectClose(Samples16(output, 2048), fresh);
}

TEST_F(Atrac9Decode, SevenPointOneAt48kHzFillsTheFrameLimitExactly) {
    // 256 samples × 8 channels: the 2,048 samples a frame may have, decoded.
    const Atrac9Layout surround{7, 4, 512, 2};
    const std::array<s16, 8> lines = {3000, -1700, 1200, 0, 2500, -900, 700, -2200};
    const std::vector<u8> superframe = Atrac9Superframe(surround, lines);
    const u32 instance = Create(AjmCodec::Atrac9, CreateFlags(0));
    ASSERT_EQ(Configure(instance, Atrac9Word(surround)), 0);
    std::vector<u8> output(5 * 2048 * 2);
    const Decoded d = Decode(instance, superframe, output);
    EXPECT_EQ(d.result, 8);
    EXPECT_EQ(d.consumed, 2048u);
    EXPECT_EQ(d.written, 4u * 2048 * 2);
    const std::vector<s16> reference = ToS16(FfmpegAtrac9Decode(surround, {superframe}));
    ASSERT_NE(reference, std::vector<s16>(reference.size(), 0));
    ExpectClose(Samples16(output, 4 * 2048), reference);
}

TEST_F(Atrac9Decode, RefusedWordLeavesTheInstanceNotReady) {
    const u32 instance = Create(AjmCodec::Atrac9, CreateFlags(0));
    std::vector<u8> output((1024 + 256) * 2 * 2);
    EXPECT_EQ(Decode(instance, tone, output).result, 1); // no word yet
    ASSERT_EQ(Configure(instance, Atrac9Word(layout)), 0);
    EXPECT_EQ(Decode(instance, tone, output).result, 8);
    ASSERT_EQ(Configure(instance, Atrac9Word(7, 1, 128, 3)), 0);
    const Decoded d = Decode(instance, tone, output);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.consumed, 0u);
}

TEST_F(Atrac9Decode, ASuperframeFfmpegRefusesEndsTheJobAsACodecFailure) {
    const u32 instance = Create(AjmCodec::Atrac9, CreateFlags(0));
    ASSERT_EQ(Configure(instance, Atrac9Word(layout)), 0);
    const std::vector<u8> bad(1024, 0xFF);
    std::vector<u8> output(4096 * 4);
    const Decoded d = Decode(instance, bad, output);
    EXPECT_EQ(static_cast<u32>(d.result), 0xC0000000u);
    EXPECT_EQ(d.internal, kAtrac9DecodeFailed);
    EXPECT_EQ(d.consumed, 0u);
    EXPECT_EQ(d.written, 0u);
}

} // namespace
