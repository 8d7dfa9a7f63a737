// MP3 jobs: a repeating job decodes a whole file made by FFmpeg's encoder and muxer, and its
// output in each sample format equals libavcodec's decode of the file through libavformat's
// demuxer (which applies the same gapless trim); the gapless word's rules on a decoding
// instance.

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ajm_test_util.h"
#include "runtime/libraries/ajm/mp3_decode.h"

namespace {

using namespace AjmTest;

// Copies the bytes instead of casting the pointer, because the byte buffers give no alignment
// promise for T. Nothing checks the bounds, so the caller must keep offset + sizeof(T) inside the
// buffer.
template <typename T>
T At(const u8* p, std::size_t offset) {
    T value;
    std::memcpy(&value, p + offset, sizeof(T));
    return value;
}

TEST(Mp3Conversion, ClampsAndTruncates) {
    // The expected values are the input clamped to ±1, scaled by the largest integer and cut
    // towards zero: 0.5 × 32767 = 16383.5 gives 16383, and -0.5 gives -16383. The range is
    // symmetric, so -1.0 and anything below it give -32767, not -32768.
    const struct {
        f32 value;
        s16 s16_value;
        s32 s32_value;
    } cases[] = {
        {0.0f, 0, 0},
        {0.5f, 16383, 1073741823},
        {-0.5f, -16383, -1073741823},
        {1.0f, 32767, 2147483647},
        {1.5f, 32767, 2147483647},
        {-1.0f, -32767, -2147483647},
        {-3.0f, -32767, -2147483647},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Mp3SampleToS16(c.value), c.s16_value) << c.value;
        EXPECT_EQ(Mp3SampleToS32(c.value), c.s32_value) << c.value;
    }
}

class Mp3Job : public AjmContextTest {};

TEST_F(Mp3Job, RepeatingJobDecodesTheFileLikeLibavcodec) {
    const std::vector<u8> file = EncodeMp3(40);
    const DemuxedMp3 reference = DemuxMp3(file);
    ASSERT_FALSE(reference.samples.empty());
    // The reference samples are interleaved stereo, so half their number is the length per
    // channel, which is the unit of the job's sample count.
    const u64 total = reference.samples.size() / 2;
    // Parsed with tags on, because the frame count in the file's Info tag gives the expected
    // number of decoded frames. That count leaves out the Info frame itself, hence the + 1 in the
    // checks below.
    Mp3FrameInfo first{};
    ASSERT_EQ(sceAjmDecMp3ParseFrame(file.data(), static_cast<u32>(file.size()), 1, &first), 0);

    for (const u32 format : {0u, 1u, 2u}) {
        SCOPED_TRACE(format);
        const AjmStatistics before = GetAjmStatistics();
        const u32 instance = Create(AjmCodec::Mp3, CreateFlags(format));
        const u32 bytes = format == 0 ? 2 : 4;
        // The 4096 spare bytes hold 0xEE, so a write beyond the trimmed length shows up in the
        // check after the comparison.
        std::vector<u8> output(total * 2 * bytes + 4096, 0xEE);
        std::array<u8, 72> sideband{};
        std::vector<u8> batch(256);
        // The flags decide what the sideband holds: the result comes first, progress starts at
        // byte 8, the format at 24 and the frame details at 48. Changing the flags would move the
        // offsets read below.
        u8* end = sceAjmBatchJobRunBufferRa(
            batch.data(), instance, kRepeat | kProgress | kFormat | (1ull << 11), file.data(),
            file.size(), output.data(), output.size(), sideband.data(), sideband.size(), nullptr);
        ASSERT_EQ(Run(batch.data(), end), 0);

        EXPECT_EQ(ResultOf(sideband.data()).result, 8);
        EXPECT_EQ(ResultOf(sideband.data()).internal, 0);
        EXPECT_EQ(At<u32>(sideband.data(), 8), file.size()); // input consumed
        EXPECT_EQ(At<u32>(sideband.data(), 12), total * 2 * bytes);
        EXPECT_EQ(At<u64>(sideband.data(), 16), total); // samples output
        EXPECT_EQ(At<u32>(sideband.data(), 24), 2u);    // channels
        EXPECT_EQ(At<u32>(sideband.data(), 28), 0x3u);  // channel mask
        EXPECT_EQ(At<u32>(sideband.data(), 32), 44100u);
        EXPECT_EQ(At<u32>(sideband.data(), 36), format);
        EXPECT_EQ(At<u64>(sideband.data(), 40), 128000u);
        EXPECT_EQ(At<u64>(sideband.data(), 48), first.frame_count + 1); // frames with Info
        // The shift keeps the sync, version, layer, protection bit and bitrate index. The lower 12
        // bits include the padding bit, which can differ from frame to frame at 44,100 Hz.
        EXPECT_EQ(At<u32>(sideband.data(), 56) >> 12, 0xFFFB9u);        // the last frame's header
        EXPECT_EQ(sideband[56 + 4], 0);                                 // no CRC

        // The loop ends at the first mismatch, so a bad decode reports one sample index and not
        // thousands.
        bool same = true;
        for (u64 i = 0; i < total * 2 && same; ++i) {
            const f32 value = reference.samples[i];
            switch (format) {
            case 0:
                same = At<s16>(output.data(), i * 2) == Mp3SampleToS16(value);
                break;
            case 1:
                same = At<s32>(output.data(), i * 4) == Mp3SampleToS32(value);
                break;
            default:
                // Floats are compared bit for bit, without clamping, so overshoot beyond 1.0 must
                // come through unchanged.
                same = std::memcmp(output.data() + i * 4, &value, 4) == 0;
                break;
            }
            EXPECT_TRUE(same) << "sample " << i;
        }
        EXPECT_EQ(output[total * 2 * bytes], 0xEE); // nothing past the trimmed end

        // Only differences are checked, so work counted in earlier passes or tests does not
        // matter.
        const AjmStatistics after = GetAjmStatistics();
        EXPECT_EQ(after.batches - before.batches, 1u);
        EXPECT_EQ(after.jobs - before.jobs, 1u);
        EXPECT_EQ(after.frames_decoded - before.frames_decoded, first.frame_count + 1);
        EXPECT_EQ(sceAjmInstanceDestroy(context, instance), 0);
    }
}

TEST_F(Mp3Job, FullOutputStopsBeforeDecoding) {
    const std::vector<u8> file = EncodeMp3(4);
    const u32 instance = Create(AjmCodec::Mp3, CreateFlags(0, 1)); // no tags: nothing skipped
    // One stereo s16 frame needs 1152 × 4 = 4608 bytes and this buffer has 4606. The job must
    // report 0x10 and consume no input, so that the same frame can be offered again.
    std::vector<u8> output(1152 * 4 - 2);
    std::array<u8, 24> sideband{};
    std::vector<u8> batch(256);
    u8* end = sceAjmBatchJobRunBufferRa(batch.data(), instance, kRepeat | kProgress, file.data(),
                                        file.size(), output.data(), output.size(), sideband.data(),
                                        sideband.size(), nullptr);
    ASSERT_EQ(Run(batch.data(), end), 0);
    EXPECT_EQ(ResultOf(sideband.data()).result, 0x10);
    EXPECT_EQ(At<u32>(sideband.data(), 8), 0u);
}

/// One control job with the gapless word; returns {result, remaining, remaining skip}.
struct GaplessState {
    s32 result;
    u32 remaining;
    u16 remaining_skip;
    bool operator==(const GaplessState&) const = default;
};

class Mp3Gapless : public AjmContextTest {
protected:
    // Packs the word as a 32-bit total at byte 0 and a 16-bit skip at byte 4, with the last two
    // bytes zero. A smaller `control_size` presents a truncated word, while the array behind it
    // stays complete.
    GaplessState Control(u64 flags, u32 total, u16 skip, u64 control_size = 8) {
        std::array<u8, 8> control{};
        std::memcpy(control.data(), &total, 4);
        std::memcpy(control.data() + 4, &skip, 2);
        std::array<u8, 16> sideband{};
        std::vector<u8> batch(128);
        u8* end =
            sceAjmBatchJobControlBufferRa(batch.data(), instance, flags | kGapless, control.data(),
                                          control_size, sideband.data(), sideband.size(), nullptr);
        EXPECT_EQ(Run(batch.data(), end), 0);
        return {ResultOf(sideband.data()).result, At<u32>(sideband.data(), 8),
                At<u16>(sideband.data(), 12)};
    }

    /// Decodes one frame of `file` from `offset`; returns the bytes consumed.
    u32 DecodeOne(const std::vector<u8>& file, u64 offset) {
        std::vector<u8> output(1152 * 4);
        std::array<u8, 24> sideband{};
        std::vector<u8> batch(128);
        // Without kRepeat the job stops after one frame, and the output has room for exactly one
        // stereo s16 frame. The consumed count tells the caller where the next frame starts.
        u8* end = sceAjmBatchJobRunBufferRa(batch.data(), instance, kProgress, file.data() + offset,
                                            file.size() - offset, output.data(), output.size(),
                                            sideband.data(), sideband.size(), nullptr);
        EXPECT_EQ(Run(batch.data(), end), 0);
        EXPECT_EQ(ResultOf(sideband.data()).result, 0);
        return At<u32>(sideband.data(), 8);
    }

    // The test must set this before calling Control or DecodeOne, since both send their jobs to
    // it.
    u32 instance = 0;
};

TEST_F(Mp3Gapless, WordRules) {
    instance = Create(AjmCodec::Mp3, CreateFlags(0, 1)); // tags not parsed
    EXPECT_EQ(Control(0, 5000, 0), (GaplessState{0, 5000, 0}));
    const std::vector<u8> file = EncodeMp3(4);
    const u32 consumed = DecodeOne(file, 0);
    DecodeOne(file, consumed); // 2,304 samples output, 2,696 to go

    // The steps build on each other, so their order matters. With 2304 samples output, a total of
    // 2000 is refused with 4 and 5000 - 2304 = 2696 stays; 3000 is accepted and leaves 696. A zero
    // total with a nonzero skip changes only the skip. Reset forgets the samples already output,
    // so 3000 remains in full, and a 4-byte word changes nothing.
    const struct {
        const char* what;
        u64 flags;
        u32 total;
        u16 skip;
        u64 control_size;
        GaplessState expected;
    } steps[] = {
        {"total below the output", 0, 2000, 0, 8, {4, 2696, 0}},
        {"zero word after output", 0, 0, 0, 8, {4, 2696, 0}},
        {"total lowered, still above the output", 0, 3000, 0, 8, {0, 696, 0}},
        {"skip set with the same total", 0, 3000, 10, 8, {0, 696, 10}},
        {"skip alone", 0, 0, 5, 8, {0, 696, 5}},
        {"reset first, then the word", kReset, 3000, 5, 8, {0, 3000, 5}},
        {"word cut short", 0, 1, 1, 4, {0, 3000, 5}},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(Control(step.flags, step.total, step.skip, step.control_size), step.expected)
            << step.what;
    }
}

} // namespace
