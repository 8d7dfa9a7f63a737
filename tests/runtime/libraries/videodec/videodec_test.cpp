// Both video-decoder libraries against libavcodec: H.264 at 1280 x 720 and 1920 x 1080 and HEVC,
// encoded here with libavcodec's x264 and x265 encoders, decode access unit by access unit into
// the padded NV12 layout, picture by picture equal to libavcodec's direct decode of the same
// stream; the records, sizes, queries and refusals around them.

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "runtime/libraries/videodec/nv12_layout.h"
#include "runtime/libraries/videodec/videodec.h"

// x265 leaves some of its encoder's buffers allocated after the encoder is closed. The encoder
// only makes the test streams; the leak checker of the sanitizer builds passes over it.
extern "C" const char* __lsan_default_suppressions() {
    // The leak checker's runtime finds this function by its exact name, hence the C linkage. The
    // pattern is matched against the module in a leak's stack.
    return "leak:libx265.so\n";
}

namespace {

using namespace Libraries::Videodec;

// Reads a field of a record kept as raw bytes. Copying with memcpy avoids the alignment and
// aliasing rules that a pointer cast would break. Nothing checks the range: offset plus sizeof(T)
// must lie inside the record.
template <typename T>
T Get(const u8* p, std::size_t offset) {
    T value;
    std::memcpy(&value, p + offset, sizeof(T));
    return value;
}

// The callers name T, because it fixes how many bytes are written: a plain literal such as 40
// would deduce int and fill only 4 bytes of an 8-byte field.
template <typename T>
void Set(u8* p, std::size_t offset, T value) {
    std::memcpy(p + offset, &value, sizeof(T));
}

// One encoded access unit with its own copy of the bytes. Packets stand in decoding order, so with
// B-frames the pts values do not rise steadily from one packet to the next.
struct Packet {
    std::vector<u8> data;
    s64 pts;
    s64 dts;
};

/// A moving pattern of `frames` frames, encoded with B-frames so that the decoder holds
/// pictures back.
std::vector<Packet> Encode(const char* encoder_name, int width, int height, int frames) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder_name);
    EXPECT_NE(codec, nullptr) << encoder_name;
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->width = width;
    encoder->height = height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = AVRational{1, 30};
    encoder->gop_size = 10;
    encoder->max_b_frames = 2;
    // The private options have to be set before avcodec_open2, which reads them. b-adapt=0 places
    // the B-frames at fixed positions instead of choosing them by content, so the reordering does
    // not hang on the test pattern.
    av_opt_set(encoder->priv_data, "preset", "ultrafast", 0);
    if (std::strcmp(encoder_name, "libx264") == 0) {
        av_opt_set(encoder->priv_data, "x264-params", "bframes=2:b-adapt=0", 0);
    } else {
        av_opt_set(encoder->priv_data, "x265-params", "log-level=error:bframes=2:b-adapt=0", 0);
    }
    EXPECT_EQ(avcodec_open2(encoder, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
    AVPacket* packet = av_packet_alloc();
    std::vector<Packet> packets;
    // One round more than there are frames: the last one sends a null frame, which tells the
    // encoder to give out the packets it still holds.
    for (int i = 0; i <= frames; ++i) {
        AVFrame* in = nullptr;
        if (i < frames) {
            // The encoder may still hold a reference to the buffer sent in the round before;
            // without this call, drawing the next frame could change a picture that is waiting to
            // be encoded.
            av_frame_make_writable(frame);
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    // The frame number shifts the values, so a picture delivered out of order does
                    // not match. The xor changes every 16 columns: x = 16, y = 0, i = 1 gives (48
                    // + 7) ^ 31 = 40.
                    frame->data[0][y * frame->linesize[0] + x] =
                        static_cast<u8>((x * 3 + y * 2 + i * 7) ^ (x / 16 * 31));
                }
            }
            for (int plane = 1; plane < 3; ++plane) {
                for (int y = 0; y < height / 2; ++y) {
                    for (int x = 0; x < width / 2; ++x) {
                        // Plane 1 holds x + 2y and plane 2 holds 2x + y, so swapped chroma planes
                        // are noticed.
                        frame->data[plane][y * frame->linesize[plane] + x] =
                            static_cast<u8>(x * plane + y * (3 - plane) + i * 5);
                    }
                }
            }
            // The pts is the frame's index in display order; the tests later use it to tell which
            // picture came out.
            frame->pts = i;
            in = frame;
        }
        avcodec_send_frame(encoder, in);
        // One frame sent can yield no packet or several, so the loop runs until the encoder has
        // nothing more. The bytes are copied before av_packet_unref gives them up.
        while (avcodec_receive_packet(encoder, packet) == 0) {
            packets.push_back(
                {{packet->data, packet->data + packet->size}, packet->pts, packet->dts});
            av_packet_unref(packet);
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&encoder);
    return packets;
}

/// A picture in plain NV12: luma rows, then interleaved chroma rows, W bytes each.
struct Nv12 {
    // The rows have no gaps between them, so luma holds width × height bytes and chroma half as
    // many. DecodeDirectly fills the struct by position, so the order of the fields matters.
    int width = 0;
    int height = 0;
    s64 pts = 0;
    std::vector<u8> luma;
    std::vector<u8> chroma;
};

/// libavcodec's own decode of the packets, every picture.
std::vector<Nv12> DecodeDirectly(AVCodecID id, const std::vector<Packet>& packets) {
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    EXPECT_EQ(avcodec_open2(decoder, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<Nv12> pictures;
    // Takes out all pictures that are ready, which may be none after an early packet. They arrive
    // in display order, the order in which the tests expect them from the libraries.
    const auto drain = [&] {
        while (avcodec_receive_frame(decoder, frame) == 0) {
            EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
            Nv12 p{frame->width, frame->height, frame->pts, {}, {}};
            for (int y = 0; y < p.height; ++y) {
                // The decoder's rows may be longer than the picture, so each one is found by
                // linesize and only its visible bytes are copied.
                const u8* row = frame->data[0] + y * frame->linesize[0];
                p.luma.insert(p.luma.end(), row, row + p.width);
            }
            for (int y = 0; y < p.height / 2; ++y) {
                for (int x = 0; x < p.width / 2; ++x) {
                    // The decoder gives chroma as two planes; NV12 wants one byte from each in
                    // turn.
                    p.chroma.push_back(frame->data[1][y * frame->linesize[1] + x]);
                    p.chroma.push_back(frame->data[2][y * frame->linesize[2] + x]);
                }
            }
            pictures.push_back(std::move(p));
            av_frame_unref(frame);
        }
    };
    for (const Packet& p : packets) {
        // The packet only points into the vector's bytes and does not own them.
        packet->data = const_cast<u8*>(p.data.data());
        packet->size = static_cast<int>(p.data.size());
        packet->pts = p.pts;
        packet->dts = p.dts;
        EXPECT_EQ(avcodec_send_packet(decoder, packet), 0);
        drain();
    }
    // A null packet marks the end of the stream and releases the pictures held back for
    // reordering; without it the last ones would be missing.
    avcodec_send_packet(decoder, nullptr);
    drain();
    // The bytes belong to the caller's vector, so the pointer is dropped before the packet is
    // freed.
    packet->data = nullptr;
    packet->size = 0;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    return pictures;
}

/// Checks a padded picture in `buffer` against `expected`; rows past the picture repeat its
/// last row.
void ExpectPadded(const u8* buffer, const Nv12& expected, u64 pitch, u64 padded_height) {
    const int w = expected.width;
    const int h = expected.height;
    for (u64 row = 0; row < padded_height; ++row) {
        // For 1080 rows padded to 1088, rows 1080 to 1087 are compared with row 1079. Only the
        // picture's width is compared; the bytes between it and the pitch are not looked at.
        const u64 source = std::min<u64>(row, h - 1);
        ASSERT_EQ(std::memcmp(buffer + row * pitch, expected.luma.data() + source * w, w), 0)
            << "luma row " << row;
    }
    // Chroma begins after the padded luma rows, not after the picture's own: at 1080p that is 1088
    // × pitch bytes in.
    const u8* chroma = buffer + padded_height * pitch;
    for (u64 row = 0; row < padded_height / 2; ++row) {
        // Chroma has half the rows, so for 1080 the rows 540 to 543 repeat row 539.
        const u64 source = std::min<u64>(row, h / 2 - 1);
        ASSERT_EQ(std::memcmp(chroma + row * pitch, expected.chroma.data() + source * w, w), 0)
            << "chroma row " << row;
    }
}

// A value the decoder must hand back with the picture made from this packet. The low half is the
// pts, so a value that is not reordered along with its picture is noticed; the fixed high half
// shows a loss of the upper 32 bits.
constexpr u64 Attached(s64 pts) {
    return 0xA77AC4ED00000000ull + static_cast<u64>(pts);
}

/// An access-unit record for `packet`.
std::array<u8, 48> AccessUnit(const Packet& packet) {
    // The record begins with its own size, then carries the address and length of the data, pts,
    // dts and the attached value. It stores only the address, so the packet must outlive it.
    std::array<u8, 48> au{};
    Set<u64>(au.data(), 0, 48);
    Set<u64>(au.data(), 8, reinterpret_cast<u64>(packet.data.data()));
    Set<u64>(au.data(), 16, packet.data.size());
    Set<s64>(au.data(), 24, packet.pts);
    Set<s64>(au.data(), 32, packet.dts);
    Set<u64>(au.data(), 40, Attached(packet.pts));
    return au;
}

TEST(VideodecFirst, H264At720pMatchesLibavcodec) {
    const std::vector<Packet> packets = Encode("libx264", 1280, 720, 8);
    const std::vector<Nv12> expected = DecodeDirectly(AV_CODEC_ID_H264, packets);
    ASSERT_EQ(expected.size(), 8u);

    std::array<u8, 40> config{};
    // The size of each record goes into its first 8 bytes and is checked by the library. Here the
    // level follows at 16, the width at 20 and the height at 24.
    Set<u64>(config.data(), 0, 40);
    Set<u32>(config.data(), 16, 150);
    Set<s32>(config.data(), 20, 1280);
    Set<s32>(config.data(), 24, 720);
    std::array<u8, 56> resources{};
    Set<u64>(resources.data(), 0, 56);
    std::array<u8, 24> control{};
    Set<u64>(control.data(), 0, 24);
    ASSERT_EQ(sceVideodecCreateDecoder(config.data(), resources.data(), control.data()), 0);
    EXPECT_EQ(Get<u64>(control.data(), 16), 1u);

    // 1280 is a multiple of 64 and 720 of 16, so no padding is added and the buffer fits exactly;
    // the last check relies on this by taking one byte away.
    const u64 picture_size = 1'382'400; // 1280 × 720 × 3 / 2
    std::vector<u8> buffer(picture_size);
    std::array<u8, 24> frame_buffer{};
    Set<u64>(frame_buffer.data(), 0, 24);
    Set<u64>(frame_buffer.data(), 8, reinterpret_cast<u64>(buffer.data()));
    Set<u64>(frame_buffer.data(), 16, buffer.size());
    std::array<u8, 112> picture{};
    Set<u64>(picture.data(), 0, 112);

    std::size_t next = 0;
    int early = 0;
    // Checks one call's result. A zero at offset 8 means success without a picture; such calls are
    // counted in early only until the first picture is out. An ASSERT here leaves just the lambda,
    // not the test.
    const auto take = [&](s32 result) {
        ASSERT_EQ(result, 0);
        if (Get<u64>(picture.data(), 8) == 0) {
            early += next == 0 ? 1 : 0;
            return;
        }
        ASSERT_LT(next, expected.size());
        EXPECT_EQ(Get<u32>(picture.data(), 16), 1280u);
        EXPECT_EQ(Get<u32>(picture.data(), 20), 1280u); // pitch
        EXPECT_EQ(Get<u32>(picture.data(), 24), 720u);  // padded height
        EXPECT_EQ(Get<s64>(picture.data(), 32), expected[next].pts);
        EXPECT_EQ(Get<u64>(picture.data(), 40), Attached(expected[next].pts));
        EXPECT_EQ(Get<u32>(picture.data(), 72), 0u);
        EXPECT_EQ(Get<u32>(picture.data(), 80), 0u);
        ExpectPadded(buffer.data(), expected[next], 1280, 720);
        ++next;
    };
    for (const Packet& packet : packets) {
        const std::array<u8, 48> au = AccessUnit(packet);
        take(sceVideodecDecode(control.data(), au.data(), frame_buffer.data(), picture.data()));
    }
    // Each flush gives at most one picture, so it is repeated; the limit of 8 ends the loop if the
    // decoder stops delivering.
    for (int i = 0; i < 8 && next < expected.size(); ++i) {
        take(sceVideodecFlush(control.data(), frame_buffer.data(), picture.data()));
    }
    EXPECT_EQ(next, expected.size()); // every held picture came out at the flush
    EXPECT_GT(early, 0);              // the first access units gave no picture

    // Refusals, each before the decoder is used.
    const std::array<u8, 48> first_au = AccessUnit(packets[0]);
    std::array<u8, 48> au = first_au;
    Set<u64>(au.data(), 16, 0);
    EXPECT_EQ(sceVideodecDecode(control.data(), au.data(), frame_buffer.data(), picture.data()),
              kErrorAccessUnitSize);
    // One more than the largest signed 32-bit value, 2,147,483,647.
    Set<u64>(au.data(), 16, 0x80000000);
    EXPECT_EQ(sceVideodecDecode(control.data(), au.data(), frame_buffer.data(), picture.data()),
              kErrorAccessUnitSize);
    // The length is still out of range here, so this answer also shows that the address is checked
    // before the length.
    Set<u64>(au.data(), 8, 0);
    EXPECT_EQ(sceVideodecDecode(control.data(), au.data(), frame_buffer.data(), picture.data()),
              kErrorAccessUnitData);
    EXPECT_EQ(sceVideodecDecode(control.data(), nullptr, frame_buffer.data(), picture.data()),
              kErrorNullArgument);
    // One byte short of the 112 the record needs; the right size is put back afterwards for the
    // calls that follow.
    Set<u64>(picture.data(), 0, 111);
    EXPECT_EQ(
        sceVideodecDecode(control.data(), first_au.data(), frame_buffer.data(), picture.data()),
        kErrorRecordSize);
    Set<u64>(picture.data(), 0, 112);

    // After a reset the stream decodes again from its start; a buffer too small is refused.
    ASSERT_EQ(sceVideodecReset(control.data()), 0);
    Set<u64>(frame_buffer.data(), 16, picture_size - 1);
    s32 result = 0;
    // The first units give no picture and so succeed even with the short buffer. The refusal comes
    // only when a picture is ready to be written, hence the loop up to the first error.
    for (std::size_t i = 0; i < packets.size() && result == 0; ++i) {
        const std::array<u8, 48> unit = AccessUnit(packets[i]);
        result =
            sceVideodecDecode(control.data(), unit.data(), frame_buffer.data(), picture.data());
    }
    EXPECT_EQ(result, kErrorFrameBufferSize);
    EXPECT_EQ(Get<u64>(picture.data(), 8), 0u);

    // Deleting clears the decoder field in the control record, and that is how a second delete, a
    // reset or a decode is recognised as having no decoder.
    ASSERT_EQ(sceVideodecDeleteDecoder(control.data()), 0);
    EXPECT_EQ(Get<u64>(control.data(), 8), 0u);
    EXPECT_EQ(sceVideodecDeleteDecoder(control.data()), kErrorNoDecoder);
    EXPECT_EQ(sceVideodecReset(control.data()), kErrorNoDecoder);
    EXPECT_EQ(
        sceVideodecDecode(control.data(), first_au.data(), frame_buffer.data(), picture.data()),
        kErrorNoDecoder);
}

/// Decodes `packets` with the second library; checks every picture against the direct decode.
void DecodeSecond(u32 codec_type, AVCodecID id, int width, int height, u64 output_size) {
    const std::vector<Packet> packets =
        Encode(codec_type == kCodecTypeHevc ? "libx265" : "libx264", width, height, 6);
    const std::vector<Nv12> expected = DecodeDirectly(id, packets);
    ASSERT_EQ(expected.size(), 6u);

    std::array<u8, 72> config{};
    Set<u64>(config.data(), 0, 72);
    Set<u32>(config.data(), 12, codec_type);
    std::array<u8, 72> memory{};
    Set<u64>(memory.data(), 0, 72);
    void* decoder = nullptr;
    ASSERT_EQ(sceVideodec2CreateDecoder(config.data(), memory.data(), &decoder), 0);

    const bool hevc = codec_type == kCodecTypeHevc;
    // The block of picture information that follows the picture has a different size for each
    // codec.
    const u64 info_size = hevc ? 184 : 120;
    // Rounds the width up to 64 and the height up to 16. 1920 × 1080 becomes 1920 × 1088, or
    // 3,133,440 bytes; 416 × 240 becomes 448 × 240, or 161,280 bytes.
    const u64 pitch = (width + 63) / 64 * 64;
    const u64 padded = (height + 15) / 16 * 16;
    const u64 picture_size = pitch * padded * 3 / 2;
    std::vector<u8> buffer(picture_size + info_size);
    std::array<u8, 32> frame_buffer{};
    Set<u64>(frame_buffer.data(), 0, 32);
    Set<u64>(frame_buffer.data(), 8, reinterpret_cast<u64>(buffer.data()));
    Set<u64>(frame_buffer.data(), 16, buffer.size());
    std::array<u8, 56> output{};
    // The output record comes in two accepted sizes, 48 and 56. The array has room for both, and
    // the size stored here selects the one under test.
    Set<u64>(output.data(), 0, output_size);

    std::size_t next = 0;
    const auto take = [&](s32 result) {
        ASSERT_EQ(result, 0);
        // Byte 10 tells whether a picture came out, and byte 24 of the frame buffer record must
        // agree with it in both cases.
        if (output[10] == 0) {
            EXPECT_EQ(frame_buffer[24], 0);
            return;
        }
        ASSERT_LT(next, expected.size());
        const Nv12& picture = expected[next];
        EXPECT_EQ(frame_buffer[24], 1);
        EXPECT_EQ(output[8], 1);
        EXPECT_EQ(Get<u32>(output.data(), 12), codec_type);
        // This width is rounded to 16 while the pitch is rounded to 64: a width of 416 stays 416
        // but has a pitch of 448.
        EXPECT_EQ(Get<u32>(output.data(), 16), (width + 15) / 16 * 16);
        EXPECT_EQ(Get<u32>(output.data(), 20), pitch);
        EXPECT_EQ(Get<u32>(output.data(), 24), padded);
        EXPECT_EQ(Get<u64>(output.data(), 32), reinterpret_cast<u64>(buffer.data()));
        EXPECT_EQ(Get<u64>(output.data(), 40), picture_size);
        // The field at 52 lies beyond the 48-byte record, so it is checked only in the longer one.
        if (output_size == 56) {
            EXPECT_EQ(Get<u32>(output.data(), 52), pitch);
        }
        ExpectPadded(buffer.data(), picture, pitch, padded);

        // The information block after the picture, read back through the query.
        std::vector<u8> info(info_size + 16, 0xEE);
        Set<u64>(info.data(), 0, info_size + 16);
        ASSERT_EQ(sceVideodec2GetPictureInfo(output.data(), info.data()), 0);
        EXPECT_EQ(Get<u64>(buffer.data() + picture_size, 0), info_size);
        EXPECT_EQ(info[8], 1);
        EXPECT_EQ(Get<s64>(info.data(), 16), picture.pts);
        EXPECT_EQ(Get<u64>(info.data(), 32), Attached(picture.pts));
        if (!hevc) {
            // The padding to cut off at the right and at the bottom: 0 and 8 for 1920 × 1080.
            EXPECT_EQ(Get<u32>(info.data(), 60), pitch - width);
            EXPECT_EQ(Get<u32>(info.data(), 68), padded - height);
        }
        EXPECT_EQ(info[info_size], 0xEE); // only the stored block's bytes are copied
        ++next;
    };
    for (const Packet& packet : packets) {
        const std::array<u8, 48> au = AccessUnit(packet);
        take(sceVideodec2Decode(decoder, au.data(), frame_buffer.data(), output.data()));
    }
    for (int i = 0; i < 8 && next < expected.size(); ++i) {
        take(sceVideodec2Flush(decoder, frame_buffer.data(), output.data()));
    }
    EXPECT_EQ(next, expected.size());

    // A zero-sized access unit is refused before the decoder sees it.
    std::array<u8, 48> au = AccessUnit(packets[0]);
    Set<u64>(au.data(), 16, 0);
    EXPECT_EQ(sceVideodec2Decode(decoder, au.data(), frame_buffer.data(), output.data()),
              kError2AccessUnitSize);
    // The last picture left a 1 here, so the refused call must have cleared it.
    EXPECT_EQ(output[10], 0);
    // The length is still 0, so the address is checked before it; the wrong record size set next
    // wins over both.
    Set<u64>(au.data(), 8, 0);
    EXPECT_EQ(sceVideodec2Decode(decoder, au.data(), frame_buffer.data(), output.data()),
              kError2AccessUnitData);
    Set<u64>(au.data(), 0, 40);
    EXPECT_EQ(sceVideodec2Decode(decoder, au.data(), frame_buffer.data(), output.data()),
              kError2RecordSize);

    // A frame buffer smaller than the information block alone is too small.
    ASSERT_EQ(sceVideodec2Reset(decoder), 0);
    // For H.264 this is 119 against a block of 120. Taking the block's size from the buffer's in
    // unsigned arithmetic would wrap to a huge number, so this length shows that the comparison
    // holds.
    Set<u64>(frame_buffer.data(), 16, info_size - 1);
    s32 result = 0;
    for (std::size_t i = 0; i < packets.size() && result == 0; ++i) {
        const std::array<u8, 48> unit = AccessUnit(packets[i]);
        result = sceVideodec2Decode(decoder, unit.data(), frame_buffer.data(), output.data());
    }
    EXPECT_EQ(result, kError2FrameBufferSize);
    EXPECT_EQ(sceVideodec2DeleteDecoder(decoder), 0);
}

TEST(VideodecSecond, H264At1080pRepeatsTheLastRows) {
    // 1080 is not a multiple of 16, so 8 luma and 4 chroma rows of padding are checked, here with
    // the 56-byte output record.
    DecodeSecond(kCodecTypeH264, AV_CODEC_ID_H264, 1920, 1080, 56);
}

TEST(VideodecSecond, HevcMatchesLibavcodec) {
    // The width needs padding, from 416 to 448, while 240 rows need none; the 48-byte output
    // record is used.
    DecodeSecond(kCodecTypeHevc, AV_CODEC_ID_HEVC, 416, 240, 48);
}

TEST(VideodecSecond, RecordChecks) {
    std::array<u8, 72> config{};
    Set<u64>(config.data(), 0, 72);
    // Codec type 2 is not supported. It stays in place for the next two calls, which shows that
    // the null pointer and the record size are both checked before the codec.
    Set<u32>(config.data(), 12, 2);
    std::array<u8, 72> memory{};
    Set<u64>(memory.data(), 0, 72);
    void* decoder = nullptr;
    EXPECT_EQ(sceVideodec2CreateDecoder(config.data(), memory.data(), &decoder), kError2CodecType);
    EXPECT_EQ(sceVideodec2CreateDecoder(config.data(), memory.data(), nullptr),
              kError2NullArgument);
    Set<u64>(config.data(), 0, 71);
    EXPECT_EQ(sceVideodec2CreateDecoder(config.data(), memory.data(), &decoder), kError2RecordSize);

    std::array<u8, 32> frame_buffer{};
    Set<u64>(frame_buffer.data(), 0, 32);
    std::array<u8, 56> output{};
    Set<u64>(output.data(), 0, 48);
    // The access unit is null as well, so the answer shows that the decoder is checked first.
    EXPECT_EQ(sceVideodec2Decode(nullptr, nullptr, frame_buffer.data(), output.data()),
              kError2NullDecoder);
    EXPECT_EQ(sceVideodec2Flush(nullptr, frame_buffer.data(), output.data()), kError2NullDecoder);
    EXPECT_EQ(sceVideodec2Reset(nullptr), kError2NullDecoder);
    EXPECT_EQ(sceVideodec2DeleteDecoder(nullptr), kError2NullDecoder);
    // 50 lies between the two accepted sizes, 48 and 56, and must not pass as either.
    Set<u64>(output.data(), 0, 50);
    EXPECT_EQ(sceVideodec2GetPictureInfo(output.data(), nullptr), kError2RecordSize);
    Set<u64>(output.data(), 0, 48);
    // With a valid record that holds no picture, a null destination is accepted; only a null
    // output record is an error.
    EXPECT_EQ(sceVideodec2GetPictureInfo(output.data(), nullptr), 0);
    EXPECT_EQ(sceVideodec2GetPictureInfo(nullptr, nullptr), kError2NullArgument);

    // Compute memory and queues.
    std::array<u8, 24> compute{};
    Set<u64>(compute.data(), 0, 24);
    ASSERT_EQ(sceVideodec2QueryComputeMemoryInfo(compute.data()), 0);
    EXPECT_EQ(Get<u64>(compute.data(), 8), 16'777'216u);
    std::array<u8, 16> queue{};
    Set<u64>(queue.data(), 0, 16);
    u64 handle = 0;
    // The query gave the size needed but no address. As long as the field at 16 is zero no queue
    // can be made; once it is set, the handle returned is that same address.
    EXPECT_EQ(sceVideodec2AllocateComputeQueue(queue.data(), compute.data(), &handle),
              kError2NoComputeMemory);
    Set<u64>(compute.data(), 16, 0x1234000);
    ASSERT_EQ(sceVideodec2AllocateComputeQueue(queue.data(), compute.data(), &handle), 0);
    EXPECT_EQ(handle, 0x1234000u);
    const struct {
        std::size_t offset;
        u32 value;
        s32 result;
    } ranges[] = {
        {12, 256, kError2QueuePipes}, {8, 5, kError2QueueFirst}, {10, 8, kError2QueueSecond}};
    for (const auto& r : ranges) {
        // Each row starts from the valid queue record, so exactly one field is out of range.
        std::array<u8, 16> bad = queue;
        if (r.offset == 12) {
            Set<u32>(bad.data(), 12, r.value);
        } else {
            // The fields at 8 and 10 are 16 bits wide and adjacent; a 32-bit write at 8 would
            // overwrite the one at 10 too.
            Set<u16>(bad.data(), r.offset, static_cast<u16>(r.value));
        }
        EXPECT_EQ(sceVideodec2AllocateComputeQueue(bad.data(), compute.data(), &handle), r.result);
    }
}

TEST(VideodecQueries, FrameSizes) {
    const struct {
        s32 width;
        s32 height;
        u32 level;
        s32 references;
        u64 frame;
        u64 cpu_gpu;
    } first[] = {
        {0, 1080, 150, 4, 12'457'984, 12'457'984ull * 6 + 8'388'608},
        {1920, 0, 149, 0, 3'358'720, 3'358'720ull * 10 + 8'388'608},
        {1280, 720, 150, -1, 1280ull * 720 * 3 / 2 + 16'384, 0},
        {1000, 1000, 150, 1, 1024ull * 1008 * 3 / 2 + 16'384, 0},
        // Sizes from the game multiply in 64 bits.
        {65536, 65536, 150, 2, 65536ull * 65536 * 3 / 2 + 16'384, 0},
    };
    for (const auto& c : first) {
        std::array<u8, 40> config{};
        Set<u64>(config.data(), 0, 40);
        Set<u32>(config.data(), 16, c.level);
        Set<s32>(config.data(), 20, c.width);
        Set<s32>(config.data(), 24, c.height);
        Set<s32>(config.data(), 28, c.references);
        std::array<u8, 56> info{};
        Set<u64>(info.data(), 0, 56);
        ASSERT_EQ(sceVideodecQueryResourceInfo(config.data(), info.data()), 0);
        EXPECT_EQ(Get<u64>(info.data(), 40), c.frame) << c.width << "x" << c.height;
        EXPECT_EQ(Get<u64>(info.data(), 8), 16'777'216u);
        EXPECT_EQ(Get<u32>(info.data(), 48), 256u);
        if (c.cpu_gpu != 0) {
            EXPECT_EQ(Get<u64>(info.data(), 24), c.cpu_gpu);
        }
        Set<u64>(info.data(), 0, 55);
        EXPECT_EQ(sceVideodecQueryResourceInfo(config.data(), info.data()), kErrorRecordSize);
    }
    EXPECT_EQ(sceVideodecQueryResourceInfo(nullptr, nullptr), kErrorNullArgument);

    // The second library has its own size for level 149 when no dimensions are given, 3,149,824
    // instead of 3,358,720. Its fields also sit 4 bytes further on, with the level at 20.
    const struct {
        s32 width;
        s32 height;
        u32 level;
        u64 frame;
    } second[] = {
        {0, 0, 149, 3'149'824},
        {0, 0, 150, 12'457'984},
        {1000, 1000, 150, 1024ull * 1008 * 3 / 2 + 16'384},
        {1920, 1080, 150, 1920ull * 1088 * 3 / 2 + 16'384},
    };
    for (const auto& c : second) {
        std::array<u8, 72> config{};
        Set<u64>(config.data(), 0, 72);
        Set<u32>(config.data(), 20, c.level);
        Set<s32>(config.data(), 24, c.width);
        Set<s32>(config.data(), 28, c.height);
        std::array<u8, 72> info{};
        Set<u64>(info.data(), 0, 72);
        ASSERT_EQ(sceVideodec2QueryDecoderMemoryInfo(config.data(), info.data()), 0);
        EXPECT_EQ(Get<u64>(info.data(), 56), c.frame);
        EXPECT_EQ(Get<u64>(info.data(), 40), 16'777'216u);
        EXPECT_EQ(Get<u32>(info.data(), 64), 256u);
    }
}

TEST(VideodecLayout, OddHeightsRepeatTheirLastChromaRow) {
    // 1 and 3 rows are padded to 16 and 17 rows to 32, so the step to the next multiple of 16 is
    // covered too.
    for (const int height : {1, 3, 17}) {
        SCOPED_TRACE(height);
        const int width = 4;
        // Rounds up, because an odd last luma row still has a chroma row: 17 rows have 9. Rounding
        // down would lose the last one.
        const int chroma_rows = (height + 1) / 2;
        std::vector<u8> luma(width * height), chroma(width * chroma_rows);
        for (std::size_t i = 0; i < luma.size(); ++i) {
            // The values run from 1 to at most 68 for luma and from 200 to at most 235 for chroma.
            // No byte is 0 or appears twice, so a wrong row, a swapped plane or a row left
            // unwritten in the zeroed buffer cannot match.
            luma[i] = static_cast<u8>(i + 1);
        }
        for (std::size_t i = 0; i < chroma.size(); ++i) {
            chroma[i] = static_cast<u8>(200 + i);
        }
        const PaddedLayout layout = LayoutOf(width, height);
        EXPECT_EQ(layout.pitch, 64u);
        EXPECT_EQ(layout.padded_height, height <= 16 ? 16u : 32u);
        std::vector<u8> buffer(layout.Size(), 0);
        const u8* const planes[2] = {luma.data(), chroma.data()};
        const int pitches[2] = {width, width};
        CopyPadded(planes, pitches, layout, buffer.data());
        const u8* out_chroma = buffer.data() + layout.padded_height * layout.pitch;
        for (u64 row = 0; row < layout.padded_height / 2; ++row) {
            // With 17 rows, chroma rows 9 to 15 must repeat row 8.
            const u64 source = std::min<u64>(row, chroma_rows - 1);
            EXPECT_EQ(std::memcmp(out_chroma + row * 64, chroma.data() + source * width, width), 0)
                << "chroma row " << row;
        }
        for (u64 row = 0; row < layout.padded_height; ++row) {
            const u64 source = std::min<u64>(row, height - 1);
            EXPECT_EQ(std::memcmp(buffer.data() + row * 64, luma.data() + source * width, width), 0)
                << "luma row " << row;
        }
    }
}

} // namespace
