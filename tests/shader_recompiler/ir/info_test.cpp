// The translation record's flat-buffer refresh and stage names.

#include <array>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"

namespace Shader {
namespace {

void WalkerCopiesFromTheTable(const u32* user_data, u32* flat_buffer) {
    flat_buffer[16] = user_data[0] * 2;
    flat_buffer[17] = 0xCAFE;
}

TEST(Info, RefreshFlatBufCopiesUserDataThenRunsTheWalker) {
    std::array<u32, 16> user_data{};
    for (u32 i = 0; i < 16; ++i) {
        user_data[i] = 100 + i;
    }
    Info info;
    EXPECT_EQ(info.flatbuf_size_dw, 16u);
    EXPECT_EQ(info.tess_constants_base, 104u);
    EXPECT_EQ(info.tess_constants_offset, -1);
    info.user_data = user_data;
    info.flatbuf_size_dw = 18;
    info.flatbuf = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    info.srt_walker = &WalkerCopiesFromTheTable;
    info.RefreshFlatBuf();
    ASSERT_EQ(info.flatbuf.size(), 18u);
    EXPECT_EQ(info.flatbuf[0], 100u);
    EXPECT_EQ(info.flatbuf[15], 115u);
    EXPECT_EQ(info.flatbuf[16], 200u);
    EXPECT_EQ(info.flatbuf[17], 0xCAFEu);
}

TEST(InfoDeathTest, MoreThanSixteenUserDataDwordsStop) {
    std::array<u32, 17> user_data{};
    Info info;
    info.user_data = user_data;
    EXPECT_EXIT(info.RefreshFlatBuf(), ::testing::ExitedWithCode(23),
                "RefreshFlatBuf: Assertion Failed!\n");
}

TEST(Info, StageShortNames) {
    EXPECT_EQ(fmt::format("{}", HwStage::Fragment), "fs");
    EXPECT_EQ(fmt::format("{}", HwStage::Local), "ls");
    EXPECT_EQ(fmt::format("{}", HwStage::Compute), "cs");
}

} // namespace
} // namespace Shader
