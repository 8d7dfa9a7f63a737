// The translation record's flat-buffer refresh and stage names.

#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"

namespace Shader {
namespace {

// Checks how the translation record gathers the constants a shader needs. RefreshFlatBuf puts the
// user data in the first 16 dwords of the flat buffer and then calls the walker, here a plain
// function, to fill the dwords behind them. The descriptor reads take their dwords from that
// buffer, or from a compiler snapshot entry that names the record, and the tests move between the
// two by changing the snapshot's count. Inputs that would lead to reads out of bounds must end the
// process with status 23.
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
    // A fresh record has room for the user data alone, and an offset of -1 means that no location
    // for the tessellation constants is known.
    EXPECT_EQ(info.flatbuf_size_dw, 16u);
    EXPECT_EQ(info.tess_constants_base, 104u);
    EXPECT_EQ(info.tess_constants_offset, -1);
    info.user_data = user_data;
    info.flatbuf_size_dw = 18;
    // Twenty stale values, two more than the size set above. The refresh must cut the buffer to 18
    // and leave no 7 behind.
    info.flatbuf = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    info.srt_walker = &WalkerCopiesFromTheTable;
    info.RefreshFlatBuf();
    ASSERT_EQ(info.flatbuf.size(), 18u);
    EXPECT_EQ(info.flatbuf[0], 100u);
    EXPECT_EQ(info.flatbuf[15], 115u);
    // Twice user_data[0], which shows that the walker was handed the user data and ran on the same
    // buffer.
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

// Reading the record itself is shown with guest memory (tessellation_preprocess_test.cpp).

TEST(InfoDeathTest, TessConstantsNeedALocation) {
    Info info;
    TessConstantsBuffer read{};
    EXPECT_EXIT(info.ReadTessConstantBuffer(read), ::testing::ExitedWithCode(23),
                "ReadTessConstantBuffer: Assertion Failed!\n");
}

TEST(InfoDeathTest, TessConstantsLocationMustLieInTheUserData) {
    // A V# whose second dword, or a table pointer whose high half, would be read past the 16
    // user-data dwords stops instead of reading beyond them.
    const std::array<u32, 16> user_data{};
    // The first pair places a V# at dword 15, so its second dword would be dword 16; the second
    // puts a two-dword table pointer at 15 with the same result; the third starts far past the
    // end.
    for (const auto& [base, offset] : {std::pair{104u, 15}, std::pair{15u, 0}, std::pair{40u, 0}}) {
        Info info;
        info.user_data = user_data;
        info.tess_constants_base = base;
        info.tess_constants_offset = offset;
        TessConstantsBuffer read{};
        EXPECT_EXIT(info.ReadTessConstantBuffer(read), ::testing::ExitedWithCode(23),
                    "ReadTessConstantBuffer: Assertion Failed!\nTessellation constants location")
            << base << " " << offset;
    }
}

TEST(Info, CompileTimeDescriptorReadsPreferTheSnapshot) {
    Info info;
    info.flatbuf = {10, 11, 12, 13, 14};
    info.pgm_base = 0x2000;
    SharpLocation<4> sharp{};
    // Bits set in location_mask take the dword from the flat buffer and clear bits take the
    // constant. Mask 0b1101 reads dwords 0, 2 and 3 from entries 1, 4 and 9, giving 11, 14 and 0,
    // and keeps 0x77 for dword 1.
    sharp.constants = {0, 0x77, 0, 0};
    sharp.locations = {1, 0, 4, 9}; // dword 3 lies past the buffer and reads 0
    sharp.location_mask = 0b1101;
    EXPECT_EQ(ReadSharpLocation(info, sharp), (std::array<u32, 4>{11, 0x77, 14, 0}));

    const std::array<u32, 6> other{20, 21, 22, 23, 24, 25};
    CompilerSnapshot& snapshot = CompilerSnapshot::Current();
    Info unlisted;
    // An entry for another record comes first, so the lookup has to match on the record's address
    // and not just take entry 0.
    snapshot.entries[0] = {&unlisted, nullptr, {}, 0};
    snapshot.entries[1] = {&info, other.data(), other, 0x10'0000'0000ull};
    snapshot.count = 2;
    // The same locations now read the snapshot's buffer: entries 1 and 4 hold 21 and 24, though
    // info.flatbuf is unchanged.
    EXPECT_EQ(ReadSharpLocation(info, sharp), (std::array<u32, 4>{21, 0x77, 24, 0}));
    EXPECT_EQ(CompileTimeCodeAddress(info), 0x10'0000'0000ull);
    EXPECT_EQ(CompileTimeCodeAddress(unlisted), 0u);

    // A PC-relative V# with code offset 0x110 at code address 0x10_0000_0000; bits 8-31 of
    // dword 1 stay.
    BufferResource pc{};
    pc.sharp.constants = {0x110, 0x00100000, 0, 0x27FAC};
    pc.pattern = SharpPattern::PcRelativeBase;
    // The sum 0x10_0000_0110 is split: the low word goes to dword 0 and the high part, 0x10, into
    // the low bits of dword 1 beside the kept 0x00100000.
    EXPECT_EQ(ReadBufferSharp(info, pc), (std::array<u32, 4>{0x110, 0x00100010, 0, 0x27FAC}));
    // With no entries the reads fall back to the record itself: pgm_base 0x2000 + 0x110 = 0x2110,
    // with nothing to add to dword 1.
    snapshot.count = 0;
    EXPECT_EQ(ReadBufferSharp(info, pc), (std::array<u32, 4>{0x2110, 0x00100000, 0, 0x27FAC}));

    BufferResource ored{};
    ored.sharp = sharp;
    ored.pattern = SharpPattern::Dword1OrImmediate;
    // The immediate is ORed into dword 1 after the dwords are gathered: 0x77 | 0x40000 = 0x40077.
    ored.pattern_immediate = 0x40000;
    EXPECT_EQ(ReadBufferSharp(info, ored), (std::array<u32, 4>{11, 0x40077, 14, 0}));

    // An unflattened dword, or a type field that is not a buffer's: the null buffer.
    BufferResource unlocated = ored;
    // Dword 2 has its mask bit set, so the marker is really consulted. One dword that cannot be
    // found discards the whole descriptor, since a partly filled one would describe some other
    // buffer.
    unlocated.sharp.locations[2] = UNFLATTENED_LOCATION;
    EXPECT_FALSE(ReadSharpLocation(info, unlocated.sharp).has_value());
    EXPECT_EQ(ReadBufferSharp(info, unlocated), (std::array<u32, 4>{1, 0, 0, 0}));
    BufferResource typed{};
    // The type sits in the top two bits of dword 3; 0x40000000 makes it nonzero, where the 0x27FAC
    // used above leaves it zero.
    typed.sharp.constants = {5, 6, 7, 0x40000000};
    EXPECT_EQ(ReadBufferSharp(info, typed), (std::array<u32, 4>{1, 0, 0, 0}));
}

TEST(Info, StageShortNames) {
    EXPECT_EQ(fmt::format("{}", HwStage::Fragment), "fs");
    EXPECT_EQ(fmt::format("{}", HwStage::Local), "ls");
    EXPECT_EQ(fmt::format("{}", HwStage::Compute), "cs");
}

} // namespace
} // namespace Shader
