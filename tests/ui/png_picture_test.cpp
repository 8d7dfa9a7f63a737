// Picture files for the choice screen, made by FFmpeg's PNG encoder in every pixel format the
// screen meets, then decoded and compared pixel by pixel.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "support/fuzz_cases.h"
#include "ui/png_picture.h"

namespace {

namespace fs = std::filesystem;

// Encodes one picture whose planes `fill` writes; the frame comes zeroed.
template <typename Fill>
std::vector<u8> EncodePng(int width, int height, AVPixelFormat format, Fill fill) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = width;
    context->height = height;
    context->pix_fmt = format;
    // FFmpeg refuses to open a video encoder without a valid time base. Its value has no effect on
    // a single picture.
    context->time_base = {1, 1};
    // The helper returns a value, and GoogleTest's ASSERT macros work only in functions returning
    // void, so failures are reported with EXPECT.
    EXPECT_EQ(avcodec_open2(context, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    frame->width = width;
    frame->height = height;
    frame->format = format;
    // Needs width, height and format set first. FFmpeg picks the alignment, so a row may be longer
    // than its pixels, and a fill that writes several rows has to step by linesize.
    EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
    fill(*frame);
    AVPacket* packet = av_packet_alloc();
    EXPECT_EQ(avcodec_send_frame(context, frame), 0);
    EXPECT_EQ(avcodec_receive_packet(context, packet), 0);
    // Copies the bytes out while the packet still owns them, before it is freed below.
    std::vector<u8> bytes(packet->data, packet->data + packet->size);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return bytes;
}

class PngPicture : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so no file is left behind. Removing a file that was never
    // written does no harm.
    void TearDown() override { std::remove(path_.c_str()); }

    // Replaces the whole file and, if padded_size is larger than the data, fills up to it with
    // zeros. The default of 0 adds nothing. The stream closes on return, so a decode that follows
    // sees the complete file.
    void Write(const std::vector<u8>& bytes, std::size_t padded_size = 0) {
        std::ofstream file(path_, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        if (padded_size > bytes.size()) {
            const std::vector<char> zeros(padded_size - bytes.size(), 0);
            file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
    }

    // The process id keeps test processes that run side by side from overwriting each other's
    // picture.
    const std::string path_ = "/tmp/zq_png_picture_" + std::to_string(getpid()) + ".png";
};

TEST_F(PngPicture, EveryFormatComesOutAsRgba) {
    // RGBA: a pixel's bytes from its position.
    Write(EncodePng(3, 2, AV_PIX_FMT_RGBA, [](AVFrame& f) {
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                u8* p = f.data[0] + y * f.linesize[0] + x * 4;
                p[0] = static_cast<u8>(10 * x);
                p[1] = static_cast<u8>(100 + y);
                p[2] = 200;
                // The middle pixel is fully transparent but must come out as 10, 100, 200, 0: its
                // colour is kept and not multiplied by alpha.
                p[3] = static_cast<u8>(x == 1 ? 0 : 255);
            }
        }
    }));
    // The same object takes all three decodes, so each one has to replace the earlier pixels and
    // not append to them.
    Ui::DecodedPicture picture;
    ASSERT_TRUE(Ui::DecodePngFile(path_.c_str(), picture));
    EXPECT_EQ(picture.width, 3u);
    EXPECT_EQ(picture.height, 2u);
    EXPECT_EQ(picture.pixels,
              (std::vector<u8>{0, 100, 200, 255, 10, 100, 200, 0, 20, 100, 200, 255,
                               0, 101, 200, 255, 10, 101, 200, 0, 20, 101, 200, 255}));

    // A palette: entries are 0xAARRGGBB words.
    Write(EncodePng(2, 1, AV_PIX_FMT_PAL8, [](AVFrame& f) {
        // FFmpeg keeps the palette in the second plane and the indices in the first. The first
        // pixel uses entry 1, 0x80FFEE00, which comes out as the bytes FF EE 00 80.
        const u32 palette[2] = {0xFF102030u, 0x80FFEE00u};
        std::memcpy(f.data[1], palette, sizeof(palette));
        f.data[0][0] = 1;
        f.data[0][1] = 0;
    }));
    ASSERT_TRUE(Ui::DecodePngFile(path_.c_str(), picture));
    EXPECT_EQ(picture.pixels, (std::vector<u8>{0xFF, 0xEE, 0x00, 0x80, 0x10, 0x20, 0x30, 0xFF}));

    // Grey.
    Write(EncodePng(2, 1, AV_PIX_FMT_GRAY8, [](AVFrame& f) {
        f.data[0][0] = 7;
        f.data[0][1] = 250;
    }));
    ASSERT_TRUE(Ui::DecodePngFile(path_.c_str(), picture));
    EXPECT_EQ(picture.pixels, (std::vector<u8>{7, 7, 7, 255, 250, 250, 250, 255}));
}

TEST_F(PngPicture, SidesUpTo4096AreAccepted) {
    struct Case {
        int width;
        int height;
        bool accepted;
    };
    // The limit applies to each side and not to the area: 4097 x 1 is refused although it has far
    // fewer pixels than 4096 x 4096.
    const Case cases[] = {{4096, 4096, true}, {4097, 1, false}, {1, 4097, false}};
    for (const Case& c : cases) {
        Write(EncodePng(c.width, c.height, AV_PIX_FMT_GRAY8, [](AVFrame&) {}));
        Ui::DecodedPicture picture;
        // A leftover value, so that a refusal has to reset the width to 0 and not merely leave the
        // picture alone.
        picture.width = 9;
        EXPECT_EQ(Ui::DecodePngFile(path_.c_str(), picture), c.accepted) << c.width;
        EXPECT_EQ(picture.width, c.accepted ? static_cast<u32>(c.width) : 0u);
        EXPECT_EQ(picture.pixels.size(),
                  c.accepted ? std::size_t{4} * static_cast<u32>(c.width * c.height) : 0u);
    }
}

TEST_F(PngPicture, AFileOf64MiBIsReadInFullAndOneByteMoreIsRefused) {
    const std::vector<u8> png =
        EncodePng(1, 1, AV_PIX_FMT_GRAY8, [](AVFrame& f) { f.data[0][0] = 99; });
    Ui::DecodedPicture picture;
    // The zeros come after the PNG's end chunk, so the picture still decodes while the file is
    // exactly as large as allowed.
    Write(png, Ui::MaxPictureFileBytes);
    ASSERT_EQ(fs::file_size(path_), Ui::MaxPictureFileBytes);
    ASSERT_TRUE(Ui::DecodePngFile(path_.c_str(), picture));
    EXPECT_EQ(picture.pixels, (std::vector<u8>{99, 99, 99, 255}));
    Write(png, Ui::MaxPictureFileBytes + 1);
    EXPECT_FALSE(Ui::DecodePngFile(path_.c_str(), picture));
    // The picture still held four bytes from the decode before, so this shows that a refusal
    // clears old pixels.
    EXPECT_TRUE(picture.pixels.empty());

    // An empty file, a missing one and a directory each have to end in a plain refusal. On Linux a
    // directory can be opened for reading, and only the read itself fails.
    Write({});
    EXPECT_FALSE(Ui::DecodePngFile(path_.c_str(), picture));
    EXPECT_FALSE(Ui::DecodePngFile("/nonexistent/picture.png", picture));
    EXPECT_FALSE(Ui::DecodePngFile("/tmp", picture));
}

// Damaged picture files are refused or decoded, never a crash (run under the sanitizers too).
TEST_F(PngPicture, DamagedFilesNeverCrash) {
    // Keeps FFmpeg from printing errors for hundreds of damaged files. The level is global to the
    // process, so it goes back to FFmpeg's default at the end.
    av_log_set_level(AV_LOG_QUIET);
    const std::vector<u8> base = EncodePng(16, 8, AV_PIX_FMT_PAL8, [](AVFrame& f) {
        for (int i = 0; i < 16 * 8; ++i) {
            f.data[0][i] = static_cast<u8>(i % 5);
        }
        for (u32 i = 0; i < 5; ++i) {
            // Five opaque colours: entry 1 is 0xFF332211 and entry 4 is 0xFFCC8844. No product
            // carries into the alpha byte.
            reinterpret_cast<u32*>(f.data[1])[i] = 0xFF000000u | (i * 0x00332211u);
        }
    });
    TestSupport::RunFuzzCases(0x9a7e, 400, [&](TestSupport::FuzzCase& fuzz) {
        std::vector<u8> bytes = base;
        // One to eight edits, each of which overwrites a byte, cuts the file short or inserts a
        // byte. The position is drawn anew each time because the size may have changed.
        const u32 edits = 1 + static_cast<u32>(fuzz.rng() % 8);
        for (u32 i = 0; i < edits; ++i) {
            const std::size_t at = fuzz.rng() % bytes.size();
            switch (fuzz.rng() % 3) {
            case 0:
                bytes[at] = static_cast<u8>(fuzz.rng());
                break;
            case 1:
                // At least one byte stays, because the next edit takes a remainder by the size,
                // which must not be 0.
                bytes.resize(std::max<std::size_t>(1, at));
                break;
            default:
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             static_cast<u8>(fuzz.rng()));
                break;
            }
        }
        fuzz.Keep(bytes);
        Write(bytes);
        Ui::DecodedPicture picture;
        // Damage may leave a file that still decodes, so both results are allowed. What must hold
        // is that the pixels fit the reported size, or are empty after a refusal.
        if (Ui::DecodePngFile(path_.c_str(), picture)) {
            EXPECT_EQ(picture.pixels.size(), std::size_t{4} * picture.width * picture.height);
        } else {
            EXPECT_TRUE(picture.pixels.empty());
        }
    });
    av_log_set_level(AV_LOG_INFO);
}

} // namespace
