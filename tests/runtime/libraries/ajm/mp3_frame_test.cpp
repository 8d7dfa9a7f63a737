// MP3 frame headers and encoder tags, against hand-made frames and against what libavformat's
// MP3 demuxer makes of a file written by FFmpeg's encoder and muxer.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ajm_test_util.h"
#include "runtime/libraries/ajm/mp3_frame.h"

namespace {

using namespace AjmTest;

/// A silent frame of `size` bytes with `header`, its side information all zero, so a tag
/// belongs at byte 36 (MPEG-1 stereo without CRC).
std::vector<u8> Frame(u32 header, std::size_t size) {
    std::vector<u8> frame(size, 0);
    frame[0] = static_cast<u8>(header >> 24);
    frame[1] = static_cast<u8>(header >> 16);
    frame[2] = static_cast<u8>(header >> 8);
    frame[3] = static_cast<u8>(header);
    return frame;
}

constexpr u32 kMpeg1At128 = 0xFFFB9000; // 128 kbit/s, 44,100 Hz, stereo, no CRC: 417 bytes
constexpr u32 kMpeg1At32 = 0xFFFB1400;  // 32 kbit/s, 48,000 Hz: 96 bytes
constexpr std::size_t kTagAt = 36;

struct HeaderCase {
    u32 header;
    s32 result;
    u64 frame_size = 0;
    u32 channels = 0;
    u32 samples = 0;
    u32 bitrate = 0;
    u32 sample_rate = 0;
};

TEST(Mp3Frame, HeaderTable) {
    const HeaderCase cases[] = {
        {kMpeg1At128, 0, 417, 2, 1152, 128000, 44100},
        {kMpeg1At128 | 0x200, 0, 418, 2, 1152, 128000, 44100}, // padding
        {kMpeg1At128 | 0xC0, 0, 417, 1, 1152, 128000, 44100},  // mono
        {0xFFF39000, 0, 261, 2, 576, 80000, 22050},            // MPEG-2, index 9
        {0xFFE38000, 0, 417, 2, 576, 64000, 11025},            // MPEG-2.5, index 8
        {0xFFE39000, kErrorInvalidParameter},                  // MPEG-2.5 stops at index 8
        {0xFFFB0000, kErrorInvalidParameter},                  // free format
        {0xFFFBF000, kErrorInvalidParameter},                  // bitrate index 15
        {0xFFFB9C00, kErrorInvalidParameter},                  // sample-rate index 3
        {0xFFEB9000, kErrorInvalidParameter},                  // reserved version
        {0xFFFD9000, kErrorInvalidParameter},                  // Layer II
        {0xFFDB9000, kErrorInvalidParameter},                  // sync bits incomplete
    };
    for (const HeaderCase& c : cases) {
        const std::vector<u8> frame = Frame(c.header, 4);
        Mp3FrameInfo info{};
        ASSERT_EQ(sceAjmDecMp3ParseFrame(frame.data(), 4, 0, &info), c.result)
            << std::hex << c.header;
        if (c.result == 0) {
            EXPECT_EQ(info.frame_size, c.frame_size) << std::hex << c.header;
            EXPECT_EQ(info.channels, c.channels);
            EXPECT_EQ(info.samples_per_frame, c.samples);
            EXPECT_EQ(info.bitrate, c.bitrate);
            EXPECT_EQ(info.sample_rate, c.sample_rate);
            EXPECT_EQ(info.tag_kind, 0u);
        }
    }
    Mp3FrameInfo info{};
    const std::vector<u8> frame = Frame(kMpeg1At128, 4);
    EXPECT_EQ(sceAjmDecMp3ParseFrame(frame.data(), 3, 0, &info), kErrorInvalidParameter);
    EXPECT_EQ(sceAjmDecMp3ParseFrame(nullptr, 4, 0, &info), kErrorInvalidParameter);
    EXPECT_EQ(sceAjmDecMp3ParseFrame(frame.data(), 4, 0, nullptr), kErrorInvalidParameter);
}

TEST(Mp3Frame, XingWithLameGivesDelayAndTotal) {
    std::vector<u8> frame = Frame(kMpeg1At128, 417);
    u8* tag = frame.data() + kTagAt;
    std::memcpy(tag, "Xing", 4);
    tag[7] = 0x01; // frame count present
    tag[11] = 100; // 100 frames
    u8* lame = tag + 12;
    std::memcpy(lame, "LAME", 4);
    lame[21] = 0x24; // delay 576 = 0x240, padding 1000 = 0x3E8
    lame[22] = 0x03;
    lame[23] = 0xE8;
    Mp3FrameInfo info{};
    ASSERT_EQ(sceAjmDecMp3ParseFrame(frame.data(), 417, 1, &info), 0);
    EXPECT_EQ(info.total_samples, 113'624u);
    EXPECT_EQ(info.encoder_delay, 2'257u);
    EXPECT_EQ(info.tag_kind, 1u);
    EXPECT_EQ(info.frame_count, 100u);

    // Without tag parsing the same frame is a plain header.
    ASSERT_EQ(sceAjmDecMp3ParseFrame(frame.data(), 417, 0, &info), 0);
    EXPECT_EQ(info.tag_kind, 0u);
    EXPECT_EQ(info.total_samples, 0u);

    // "Info" without a LAME block keeps only the frame count.
    std::memcpy(tag, "Info", 4);
    std::memset(lame, 0, 4);
    ASSERT_EQ(sceAjmDecMp3ParseFrame(frame.data(), 417, 1, &info), 0);
    EXPECT_EQ(info.tag_kind, 0u);
    EXPECT_EQ(info.frame_count, 100u);
    EXPECT_EQ(info.encoder_delay, 0u);
}

TEST(Mp3Frame, CheckedTagNeedsItsCheckByte) {
    // Delay 2257, total 113,624; the check byte 0x1A was worked out apart from the parser.
    const u8 tag[10] = {0xB4, 0x08, 0xD1, 0x00, 0x01, 0xBB, 0xD8, 0x12, 0x34, 0x1A};
    EXPECT_EQ(Mp3TagCheck(tag, 9), 0x1A);
    for (const bool correct : {true, false}) {
        std::vector<u8> frame = Frame(kMpeg1At128, 417);
        std::memcpy(frame.data() + 50, tag, 10);
        frame[59] = correct ? 0x1A : 0x1B;
        Mp3FrameInfo info{};
        ASSERT_EQ(sceAjmDecMp3ParseFrame(frame.data(), 417, 1, &info), 0);
        EXPECT_EQ(info.tag_kind, correct ? 3u : 0u);
        EXPECT_EQ(info.encoder_delay, correct ? 2'257u : 0u);
        EXPECT_EQ(info.total_samples, correct ? 113'624u : 0u);
    }
    // A tag cut off by the end of the frame is not found.
    std::vector<u8> frame = Frame(kMpeg1At128, 417);
    std::memcpy(frame.data() + 410, tag, 7);
    Mp3FrameInfo info{};
    ASSERT_EQ(sceAjmDecMp3ParseFrame(frame.data(), 417, 1, &info), 0);
    EXPECT_EQ(info.tag_kind, 0u);
}

std::vector<u8> VbriFrame(u16 delay) {
    std::vector<u8> frame = Frame(kMpeg1At32, 96);
    std::memcpy(frame.data() + kTagAt, "VBRI", 4);
    frame[kTagAt + 6] = static_cast<u8>(delay >> 8);
    frame[kTagAt + 7] = static_cast<u8>(delay);
    return frame;
}

TEST(Mp3Frame, VbriFollowsOneFrameOnly) {
    // A checked tag in the next frame adds its delay and gives the total.
    std::vector<u8> stream = VbriFrame(100);
    std::vector<u8> next = Frame(kMpeg1At32, 96);
    const u8 tag[10] = {0xB4, 0x08, 0xD1, 0x00, 0x01, 0xBB, 0xD8, 0x12, 0x34, 0x1A};
    std::memcpy(next.data() + kTagAt, tag, 10);
    stream.insert(stream.end(), next.begin(), next.end());
    Mp3FrameInfo info{};
    ASSERT_EQ(sceAjmDecMp3ParseFrame(stream.data(), static_cast<u32>(stream.size()), 1, &info), 0);
    EXPECT_EQ(info.tag_kind, 4u);
    EXPECT_EQ(info.encoder_delay, 100u + 2'257u);
    EXPECT_EQ(info.total_samples, 113'624u);

    // 100,000 VBRI frames in a row: the look-ahead stops after one, so the stack holds.
    std::vector<u8> chain;
    chain.reserve(96 * 100'000);
    for (int i = 0; i < 100'000; ++i) {
        const std::vector<u8> frame = VbriFrame(static_cast<u16>(i + 1));
        chain.insert(chain.end(), frame.begin(), frame.end());
    }
    ASSERT_EQ(sceAjmDecMp3ParseFrame(chain.data(), static_cast<u32>(chain.size()), 1, &info), 0);
    EXPECT_EQ(info.tag_kind, 2u);
    EXPECT_EQ(info.encoder_delay, 1u);
    EXPECT_EQ(info.total_samples, 0u);
}

TEST(Mp3Frame, MatchesTheDemuxerOnAnEncodedFile) {
    for (const int channels : {1, 2}) {
        const std::vector<u8> file = EncodeMp3(40, channels);
        const DemuxedMp3 demuxed = DemuxMp3(file);
        ASSERT_EQ(demuxed.channels, channels);

        Mp3FrameInfo first{};
        ASSERT_EQ(sceAjmDecMp3ParseFrame(file.data(), static_cast<u32>(file.size()), 1, &first), 0);
        EXPECT_EQ(first.tag_kind, 1u);
        EXPECT_EQ(first.channels, static_cast<u32>(channels));
        // Our delay also counts the Info frame itself, which the demuxer drops.
        EXPECT_EQ(first.encoder_delay, demuxed.start_padding + 1152);
        EXPECT_EQ(first.frame_count * 1152, demuxed.duration);
        EXPECT_EQ(first.total_samples, demuxed.samples.size() / channels);

        // Frame by frame after the Info frame, the sizes are the demuxer's packets.
        std::vector<int> sizes;
        for (u64 pos = first.frame_size; pos + 4 <= file.size();) {
            Mp3FrameInfo info{};
            ASSERT_EQ(sceAjmDecMp3ParseFrame(file.data() + pos, static_cast<u32>(file.size() - pos),
                                             0, &info),
                      0);
            sizes.push_back(static_cast<int>(info.frame_size));
            pos += info.frame_size;
        }
        EXPECT_EQ(sizes, demuxed.packet_sizes);
    }
}

} // namespace
