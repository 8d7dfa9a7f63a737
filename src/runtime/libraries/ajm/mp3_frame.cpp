/*
 * Reads an MP3 frame header into sizes and rates and, on request, looks in the frame for an
 * encoder tag with delay and length. The tag has no fixed place: its position follows from the
 * data lengths in the side information, and the bytes found there decide between Xing/Info, VBRI
 * and the checked 10-byte tag. A frame without a tag still succeeds, with `tag_kind` 0. No state
 * is kept between calls.
 */
#include "runtime/libraries/ajm/mp3_frame.h"

#include <algorithm>
#include <cstring>

namespace Libraries::Ajm {

namespace {

// Indexed by the header's version and rate fields; a 0 makes `ParseFrame` refuse the header.
constexpr u32 kSampleRates[4][3] = {
    {11025, 12000, 8000}, // MPEG 2.5
    {0, 0, 0},            // reserved
    {22050, 24000, 16000},
    {44100, 48000, 32000},
};

// Layer III rates; index 0 (free format) and index 15 hold 0, so such headers are refused.
constexpr u16 kBitratesKbps[4][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 0, 0, 0, 0, 0, 0, 0}, // MPEG 2.5 stops at index 8
    {},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};

u32 ReadBe32(const u8* p) {
    return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3];
}

u16 ReadBe16(const u8* p) {
    return static_cast<u16>(p[0] << 8 | p[1]);
}

/// Reads `count` bits from bit `bit` of `data` (most significant first); bits at or beyond
/// `size` bytes read as 0.
u32 ReadBits(const u8* data, u64 size, u64 bit, u32 count) {
    u32 value = 0;
    for (u32 i = 0; i < count; ++i, ++bit) {
        const u64 byte = bit / 8;
        const u32 b = byte < size ? (data[byte] >> (7 - bit % 8)) & 1 : 0;
        value = value << 1 | b;
    }
    return value;
}

bool Is(const u8* p, const char (&text)[5]) {
    return std::memcmp(p, text, 4) == 0;
}

/// Xing/Info at `tag`, `left` bytes of the frame from there.
void ParseXing(const u8* tag, u64 left, Mp3FrameInfo& info) {
    const u8 flags = tag[7];
    u64 pos = 8;
    bool has_frames = false;
    u32 frames = 0;
    if ((flags & 1) != 0 && pos + 4 <= left) {
        frames = ReadBe32(tag + pos);
        has_frames = true;
        pos += 4;
    }
    // Each flag announces an optional field ahead of the LAME part; with all four set, that part
    // starts at 8 + 4 + 4 + 100 + 4 = 120.
    pos += (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
    if (has_frames) {
        info.frame_count = frames;
    }
    if (pos + 24 > left || !Is(tag + pos, "LAME")) {
        return;
    }
    const u8* lame = tag + pos;
    // Two 12-bit values share three bytes: 0x24 0x04 0x5C gives delay 0x240 = 576 and padding
    // 0x45C = 1116.
    const u32 delay = u32{lame[21]} << 4 | lame[22] >> 4;
    const u32 padding = (u32{lame[22]} & 0xF) << 8 | lame[23];
    if (has_frames) {
        // With those values, 100 frames of 1,152 samples leave 115,200 - 576 - 1,116 = 113,508.
        info.total_samples = frames * info.samples_per_frame - delay - padding;
    }
    info.tag_kind = 1;
    info.encoder_delay = delay + info.samples_per_frame + 529;
}

/// The 10-byte tag: the first 0xB4 with 9 more bytes in the frame whose last byte checks.
void ParseCheckedTag(const u8* data, u64 from, u64 frame_end, Mp3FrameInfo& info) {
    for (u64 i = from; i + 10 <= frame_end; ++i) {
        if (data[i] != 0xB4) {
            continue;
        }
        if (Mp3TagCheck(data + i, 9) == data[i + 9]) {
            info.tag_kind = 3;
            info.encoder_delay = ReadBe16(data + i + 1);
            info.total_samples = ReadBe32(data + i + 3);
        }
        // Only the first 0xB4 is tried: when its check byte does not match, the scan ends and no
        // tag is reported.
        return;
    }
}

bool ParseFrame(const u8* data, u64 size, bool require_layer3, bool parse_tags, bool follow_vbri,
                Mp3FrameInfo& info) {
    info = {};
    if (data == nullptr || size < 4) {
        return false;
    }
    const u32 header = ReadBe32(data);
    if ((header >> 21) != 0x7FF) {
        return false;
    }
    if (require_layer3 && ((header >> 17) & 3) != 1) {
        return false;
    }
    const u32 version = (header >> 19) & 3;
    const u32 rate_index = (header >> 10) & 3;
    const u32 bitrate_index = (header >> 12) & 0xF;
    const u32 padding = (header >> 9) & 1;
    const u32 mode = (header >> 6) & 3;
    const bool crc = ((header >> 16) & 1) == 0;
    // Rate index 3 has no column in the table, so it is caught before the lookup.
    const u32 sample_rate = rate_index == 3 ? 0 : kSampleRates[version][rate_index];
    const u32 bitrate = u32{kBitratesKbps[version][bitrate_index]} * 1000;
    if (sample_rate == 0 || bitrate == 0) {
        return false;
    }
    const bool mpeg1 = version == 3;
    info.channels = mode == 3 ? 1 : 2;
    info.samples_per_frame = mpeg1 ? 1152 : 576;
    info.bitrate = bitrate;
    info.sample_rate = sample_rate;
    // At 128 kbit/s and 44,100 Hz, 128,000 * 144 / 44,100 gives 417 rounded down, or 418 with the
    // padding byte.
    info.frame_size = u64{bitrate} * (mpeg1 ? 144 : 72) / sample_rate + padding;
    if (!parse_tags) {
        return true;
    }

    // Side information: one part2_3_length per channel and granule; the tag, if any, starts
    // after the main data those lengths describe.
    const u64 frame_end = std::min<u64>(size, info.frame_size);
    const u8* bits = data + 4;
    const u64 bits_size = frame_end > 4 ? frame_end - 4 : 0;
    const bool mono = info.channels == 1;
    const u64 crc_bits = crc ? 16 : 0;
    // Bit offset of the first length, counted from the end of the header; a CRC moves it by 16. In
    // MPEG-1 stereo, 9 + 3 + 8 = 20 bits stand before it.
    u64 field = (mpeg1 ? (mono ? 18 : 20) : (mono ? 9 : 10)) + crc_bits;
    const u64 side_end = (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17)) * 8 + crc_bits;
    const u32 granules = mpeg1 ? 2 : 1;
    u64 main_bits = 0;
    for (u32 i = 0; i < granules * info.channels; ++i) {
        main_bits += ReadBits(bits, bits_size, field, 12);
        field += mpeg1 ? 59 : 63;
    }
    // Rounded up to a whole byte: an MPEG-1 stereo frame without CRC and with all lengths 0 gives
    // 4 + (256 + 7) / 8 = 36.
    const u64 tag_pos = 4 + (side_end + main_bits + 7) / 8;
    if (tag_pos >= frame_end) {
        return true;
    }
    const u8* tag = data + tag_pos;
    const u64 left = frame_end - tag_pos;
    if (left >= 8 && (Is(tag, "Xing") || Is(tag, "Info"))) {
        ParseXing(tag, left, info);
    } else if (left >= 26 && Is(tag, "VBRI")) {
        info.tag_kind = 2;
        info.encoder_delay = ReadBe16(tag + 6);
        // The look-ahead follows one frame only: a VBRI frame after a VBRI frame is not
        // followed further (crafted streams could otherwise chain them without end).
        Mp3FrameInfo next;
        // The size test comes first, so that the next frame's address lies inside the buffer. On a
        // match the delays add up, while the total comes from the second frame alone.
        if (follow_vbri && info.frame_size < size &&
            ParseFrame(data + info.frame_size, size - info.frame_size, false, true, false, next) &&
            next.tag_kind == 3) {
            info.tag_kind = 4;
            info.encoder_delay += next.encoder_delay;
            info.total_samples = next.total_samples;
        }
    } else {
        ParseCheckedTag(data, tag_pos, frame_end, info);
    }
    return true;
}

} // namespace

// Works bit by bit, highest first, from 0xFF. 0x45 is mixed in when the bit shifted out equals the
// data bit, the reverse of a usual CRC, so an ordinary CRC-8 routine would not match. A first bit
// of 1 turns 0xFF into 0xFE ^ 0x45 = 0xBB.
u8 Mp3TagCheck(const u8* data, u64 size) {
    u8 reg = 0xFF;
    for (u64 i = 0; i < size; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const u32 data_bit = (data[i] >> bit) & 1;
            const u32 top = reg >> 7;
            reg = static_cast<u8>(reg << 1);
            if (top == data_bit) {
                reg ^= 0x45;
            }
        }
    }
    return reg;
}

bool ParseMp3Frame(const u8* data, u64 size, bool require_layer3, bool parse_tags,
                   Mp3FrameInfo& info) {
    return ParseFrame(data, size, require_layer3, parse_tags, true, info);
}

} // namespace Libraries::Ajm
