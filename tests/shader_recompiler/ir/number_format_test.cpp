// The effective number format: every row of its table, written out by hand, against every data
// format from 0 to 63 and the number formats 0 to 15 (so also the unnamed 8, 14 and 15); and the
// destination-select remap, row by row.

#include <gtest/gtest.h>

#include "shader_recompiler/number_format.h"

namespace {

using AmdGpu::DataFormat;
using AmdGpu::EffectiveNumberFormat;
using AmdGpu::NumberFormat;

/// The expected result written as the table reads, row by row, with raw values.
u32 Expected(u32 num, u32 data) {
    const bool is_32bit = data == 4 || data == 11 || data == 13 || data == 14;
    switch (num) {
    case 0: // Unorm
        return is_32bit ? 4 : 0;
    case 2: // Uscaled
        return 4;
    case 3: // Sscaled
    case 6: // SnormNz
        return 5;
    case 7: // Float
        return data == 1 ? 4 : 7;
    case 9: // Srgb
        return data == 38 || data == 39 || data == 40 ? 0 : 9;
    case 10: // Ubnorm
        return 0;
    default:
        return num;
    }
}

TEST(EffectiveNumberFormat, EveryPairFollowsTheTable) {
    for (u32 num = 0; num < 16; ++num) {
        for (u32 data = 0; data < 64; ++data) {
            EXPECT_EQ(static_cast<u32>(EffectiveNumberFormat(static_cast<NumberFormat>(num),
                                                             static_cast<DataFormat>(data))),
                      Expected(num, data))
                << "number format " << num << ", data format " << data;
        }
    }
}

TEST(EffectiveNumberFormat, NamedCases) {
    struct Case {
        NumberFormat num;
        DataFormat data;
        NumberFormat expected;
    };
    const Case cases[]{
        {NumberFormat::Unorm, DataFormat::Format32_32, NumberFormat::Uint},
        {NumberFormat::Unorm, DataFormat::Format16_16, NumberFormat::Unorm},
        {NumberFormat::Float, DataFormat::Format8, NumberFormat::Uint},
        {NumberFormat::Float, DataFormat::Format32, NumberFormat::Float},
        {NumberFormat::Srgb, DataFormat::FormatBc4, NumberFormat::Unorm},
        {NumberFormat::Srgb, DataFormat::FormatBc5, NumberFormat::Unorm},
        {NumberFormat::Srgb, static_cast<DataFormat>(41), NumberFormat::Srgb}, // FormatBc7
        {NumberFormat::Uscaled, DataFormat::FormatInvalid, NumberFormat::Uint},
        // Snorm is not mapped like SnormNz.
        {NumberFormat::Snorm, DataFormat::Format8, NumberFormat::Snorm},
        {NumberFormat::SnormNz, DataFormat::Format8, NumberFormat::Sint},
        {static_cast<NumberFormat>(8), DataFormat::Format32, static_cast<NumberFormat>(8)},
        {static_cast<NumberFormat>(200), DataFormat::Format32, static_cast<NumberFormat>(200)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EffectiveNumberFormat(c.num, c.data), c.expected)
            << static_cast<u32>(c.num) << ", " << static_cast<u32>(c.data);
    }
}

} // namespace

// The select remap: each format's row on the identity selects (x, y, z, w), written as the rows
// of the hardware's channel-order table read; byte values outside 4 to 7 travel with their slot.
TEST(RemapSwizzle, EachFormatRearrangesTheSelects) {
    const auto pack = [](u32 x, u32 y, u32 z, u32 w) { return x | y << 8 | z << 16 | w << 24; };
    const u32 identity = pack(4, 5, 6, 7);
    struct Row {
        u32 data_format;
        u32 expected;
    };
    const Row rows[] = {
        {1, pack(4, 5, 6, 4)},  {2, pack(4, 5, 6, 4)},  {4, pack(4, 5, 6, 4)},
        {7, pack(6, 5, 4, 7)},  {16, pack(6, 5, 4, 7)}, {17, pack(6, 5, 4, 7)},
        {8, pack(7, 6, 5, 4)},  {19, pack(5, 6, 7, 4)}, {10, identity},
        {3, identity},          {18, identity},         {35, identity},
        {63, identity},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(AmdGpu::RemapSwizzle(static_cast<DataFormat>(row.data_format), identity),
                  row.expected)
            << row.data_format;
    }
    // One-channel formats replace every w select, wherever it stands, and only those.
    EXPECT_EQ(AmdGpu::RemapSwizzle(DataFormat::Format8, pack(7, 7, 0, 1)), pack(4, 4, 0, 1));
    // Constant selects move with their slot.
    EXPECT_EQ(AmdGpu::RemapSwizzle(DataFormat::Format4_4_4_4, pack(0, 1, 4, 7)),
              pack(1, 4, 7, 0));
}
