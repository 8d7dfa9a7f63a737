// The NV12 copy into game buffers: layout, padding rows, the block-copy rule and buffers that
// are too small.

#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/avplayer/nv12_copy.h"

namespace AvPlayerTest {
namespace {

using Libraries::AvPlayer::CopyNV12Data;
using Libraries::AvPlayer::Nv12LayoutOf;
using Libraries::AvPlayer::Nv12Picture;

struct Planes {
    std::vector<u8> luma;
    std::vector<u8> chroma;
    int line_size;
};

/// A picture whose every byte tells its plane, row and column; rows `line_size` apart.
Planes MakePlanes(u32 width, u32 height, int line_size) {
    Planes planes{std::vector<u8>(static_cast<std::size_t>(line_size) * height, 0xEE),
                  std::vector<u8>(static_cast<std::size_t>(line_size) * (height / 2), 0xEE),
                  line_size};
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            planes.luma[y * line_size + x] = static_cast<u8>(y * 7 + x);
            if (y < height / 2) {
                planes.chroma[y * line_size + x] = static_cast<u8>(200 - y * 3 + x);
            }
        }
    }
    return planes;
}

TEST(AvPlayerNv12Copy, LayoutPaddingAndRowRule) {
    const struct {
        u32 width;
        u32 height;
        int line_size;
    } cases[] = {
        {128, 40, 128}, // width = pitch = line size: each plane in one block
        {128, 40, 192}, // width = pitch, but the decoder's rows are longer: row by row
        {72, 30, 96},   // pitch 128 > width
        {64, 1, 64},    // a single row: no chroma row to copy or repeat
    };
    for (const auto& c : cases) {
        const Planes planes = MakePlanes(c.width, c.height, c.line_size);
        const auto layout = Nv12LayoutOf(c.width, c.height);
        std::vector<u8> buffer(layout.Size(), 0x11);
        const Nv12Picture picture{{planes.luma.data(), planes.chroma.data()},
                                  {c.line_size, c.line_size},
                                  c.width,
                                  c.height};
        ASSERT_TRUE(CopyNV12Data(buffer.data(), buffer.size(), picture));
        const u64 pitch = layout.pitch;
        const u8* chroma = buffer.data() + layout.aligned_height * pitch;
        for (u64 y = 0; y < layout.aligned_height; ++y) {
            const u64 source = std::min<u64>(y, c.height - 1);
            for (u64 x = 0; x < pitch; ++x) {
                const u8 expected = x < c.width ? planes.luma[source * c.line_size + x] : 0x11;
                ASSERT_EQ(buffer[y * pitch + x], expected)
                    << c.width << "x" << c.height << " luma " << y << "," << x;
            }
        }
        for (u64 y = 0; y < layout.aligned_height / 2 && c.height >= 2; ++y) {
            const u64 source = std::min<u64>(y, c.height / 2 - 1);
            for (u64 x = 0; x < pitch; ++x) {
                const u8 expected = x < c.width ? planes.chroma[source * c.line_size + x] : 0x11;
                ASSERT_EQ(chroma[y * pitch + x], expected)
                    << c.width << "x" << c.height << " chroma " << y << "," << x;
            }
        }
    }
}

TEST(AvPlayerNv12Copy, PictureLargerThanTheBufferWritesNothing) {
    const Planes planes = MakePlanes(640, 480, 640);
    const Nv12Picture picture{{planes.luma.data(), planes.chroma.data()}, {640, 640}, 640, 480};
    // The buffer of a 320 x 240 picture.
    std::vector<u8> buffer(Nv12LayoutOf(320, 240).Size(), 0x11);
    EXPECT_FALSE(CopyNV12Data(buffer.data(), buffer.size(), picture));
    for (const u8 byte : buffer) {
        ASSERT_EQ(byte, 0x11);
    }
    EXPECT_EQ(Nv12LayoutOf(1920, 1080).Size(), 3133440u);
    EXPECT_EQ(Nv12LayoutOf(720, 480).pitch, 768u);
}

} // namespace
} // namespace AvPlayerTest
