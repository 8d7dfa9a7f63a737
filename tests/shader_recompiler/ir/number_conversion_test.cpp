// Number conversions of formatted memory accesses, run through the reference evaluator: the read
// and write tables, the sRGB curve against its closed form, and the round trips.

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::IR {
namespace {

using AmdGpu::NumberConversion;
using Testing::BlockFixture;
using Testing::Evaluator;

/// Emits one conversion of an immediate and evaluates it; returns the result's bits.
u32 Convert(bool is_write, NumberConversion conversion, u32 input_bits) {
    // Bits go in and bits come out, whatever they stand for. Conversions from integers get the raw
    // integer carried in an F32 immediate, as a formatted read would hand it over, and the result
    // is read as U32 so that both directions share this path.
    BlockFixture f;
    IREmitter ir{*f.block};
    const F32 input{Value{std::bit_cast<f32>(input_bits)}};
    const F32 result = is_write ? ApplyWriteNumberConversion(ir, input, conversion)
                                : ApplyReadNumberConversion(ir, input, conversion);
    Evaluator eval;
    eval.Run(*f.block);
    return eval.Get(result).U32();
}

f32 Read(NumberConversion conversion, u32 raw) {
    return std::bit_cast<f32>(Convert(false, conversion, raw));
}
u32 Write(NumberConversion conversion, f32 value) {
    return Convert(true, conversion, std::bit_cast<u32>(value));
}

// `raw` is an integer for the scaled, SnormNz and Unorm32 rows and the bit pattern of a float for
// Ubnorm and None.
struct ReadCase {
    NumberConversion conversion;
    u32 raw;
    f32 expected;
};

TEST(NumberConversion, ReadTable) {
    // The SnormNz rows fit (2 * raw + 1) / 255 for 8 bits: -128 gives -1, 127 gives 1 and 0 gives
    // 1/255, so no code reads as exactly zero. Ubnorm is 2 * v - 1, taking 0.5 to 0. The largest
    // u32 has more digits than an f32 can hold and rounds up to 2^32.
    const ReadCase cases[]{
        {NumberConversion::Uscaled, 3, 3.0f},
        {NumberConversion::Uscaled, 0xFFFFFFFF, 4294967296.0f},
        {NumberConversion::Sscaled, 0xFFFFFFFF, -1.0f},
        {NumberConversion::Sscaled, 0x80000000, -2147483648.0f},
        {NumberConversion::SnormNz8, static_cast<u32>(-128), -1.0f},
        {NumberConversion::SnormNz8, 127, 1.0f},
        {NumberConversion::SnormNz8, 0, 1.0f / 255.0f},
        {NumberConversion::SnormNz16, static_cast<u32>(-32768), -1.0f},
        {NumberConversion::SnormNz16, 32767, 1.0f},
        {NumberConversion::Ubnorm, std::bit_cast<u32>(0.5f), 0.0f},
        {NumberConversion::Ubnorm, std::bit_cast<u32>(1.0f), 1.0f},
        {NumberConversion::Ubnorm, std::bit_cast<u32>(0.0f), -1.0f},
        {NumberConversion::Unorm32, 2147483648u, 0.5f},
        {NumberConversion::Unorm32, 0, 0.0f},
        {NumberConversion::None, std::bit_cast<u32>(0.25f), 0.25f},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "conversion " << static_cast<u32>(c.conversion) << " raw " << c.raw);
        // Allows a few units in the last place, because scales such as 1/255 have no exact binary
        // form.
        EXPECT_FLOAT_EQ(Read(c.conversion, c.raw), c.expected);
    }
}

// `expected` holds the stored bits: an integer, or the pattern of a float for Ubnorm and None.
struct WriteCase {
    NumberConversion conversion;
    f32 value;
    u32 expected;
};

TEST(NumberConversion, WriteTable) {
    // These rows run the read formulas backwards: SnormNz8 is (255 * v - 1) / 2, so 1 gives 127
    // and -1 gives -128, and Ubnorm is (v + 1) / 2. Inputs out of range are clamped first: 5.0
    // stores 127 and, for Unorm32, -3.0 stores 0.
    const WriteCase cases[]{
        {NumberConversion::Uscaled, 3.0f, 3},
        {NumberConversion::Sscaled, -1.0f, 0xFFFFFFFF},
        {NumberConversion::SnormNz8, 1.0f, 127},
        {NumberConversion::SnormNz8, -1.0f, static_cast<u32>(-128)},
        {NumberConversion::SnormNz8, 5.0f, 127},
        {NumberConversion::SnormNz16, 1.0f, 32767},
        {NumberConversion::SnormNz16, -1.0f, static_cast<u32>(-32768)},
        {NumberConversion::Ubnorm, 0.0f, std::bit_cast<u32>(0.5f)},
        {NumberConversion::Ubnorm, -1.0f, std::bit_cast<u32>(0.0f)},
        {NumberConversion::Unorm32, 0.5f, 2147483648u},
        {NumberConversion::Unorm32, 0.0f, 0},
        {NumberConversion::Unorm32, -3.0f, 0},
        // Full scale is the largest u32; 2^32, the written scale, would not fit.
        {NumberConversion::Unorm32, 1.0f, 0xFFFFFFFF},
        {NumberConversion::Unorm32, 7.0f, 0xFFFFFFFF},
        {NumberConversion::None, 0.25f, std::bit_cast<u32>(0.25f)},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "conversion " << static_cast<u32>(c.conversion) << " value " << c.value);
        EXPECT_EQ(Write(c.conversion, c.value), c.expected);
    }
}

TEST(NumberConversion, WritesInvertReads) {
    for (const NumberConversion conversion :
         {NumberConversion::Uscaled, NumberConversion::Sscaled, NumberConversion::SnormNz8,
          NumberConversion::SnormNz16}) {
        // One past the largest positive value of the signed width. The step of limit / 64 gives 64
        // samples from zero up, so negative codes are left to the tables above.
        const u32 limit = conversion == NumberConversion::SnormNz8 ? 0x80 : 0x8000;
        for (u32 raw = 0; raw < limit; raw += limit / 64) {
            SCOPED_TRACE(::testing::Message() << static_cast<u32>(conversion) << " " << raw);
            // The match must be exact although the value in between is rounded. For SnormNz8, raw
            // 2 reads as 5/255, and the write has to come back to 2 and not fall to 1.
            EXPECT_EQ(Write(conversion, Read(conversion, raw)), raw);
        }
    }
    for (u32 raw = 0; raw < 64; ++raw) {
        // Multiples of 1/64 are exact in binary, as are 2 * v - 1 and its inverse, so the bits can
        // be compared without a tolerance.
        const u32 bits = std::bit_cast<u32>(static_cast<f32>(raw) / 64.0f);
        EXPECT_EQ(Write(NumberConversion::Ubnorm, Read(NumberConversion::Ubnorm, bits)), bits);
    }
}

TEST(NumberConversion, NoneEmitsNothing) {
    BlockFixture f;
    IREmitter ir{*f.block};
    const F32 input{Value{2.0f}};
    // The very same value must come back, with no copy or cast emitted, so callers can apply a
    // conversion without testing for None first.
    EXPECT_EQ(ApplyReadNumberConversion(ir, input, NumberConversion::None), input);
    EXPECT_EQ(ApplyWriteNumberConversion(ir, input, NumberConversion::None), input);
    EXPECT_TRUE(f.block->Instructions().empty());
}

TEST(NumberConversion, SrgbDecodeMatchesTheClosedFormForEveryByte) {
    for (u32 byte = 0; byte < 256; ++byte) {
        const f64 c = byte / 255.0;
        // The curve is linear up to 0.04045 and a power above it. Byte 10 (0.0392) is the last on
        // the linear part and byte 11 (0.0431) the first on the other, so the loop covers both
        // sides of the join.
        const f64 expected = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        const f32 decoded = Read(NumberConversion::Srgb, std::bit_cast<u32>(static_cast<f32>(c)));
        // The fixed part of the tolerance matters near black, where a relative bound alone would
        // shrink to nothing; the relative part follows the result up to 1.0.
        EXPECT_NEAR(decoded, expected, 2e-6 + expected * 2e-6) << "byte " << byte;
    }
}

// The curve is applied on reads only. A write that asks for it stops in ApplyWriteNumberConversion
// and does not store an unconverted value.
TEST(NumberConversionDeathTest, SrgbHasNoWriteConversion) {
    EXPECT_EXIT((void)Write(NumberConversion::Srgb, 0.5f), ::testing::ExitedWithCode(23),
                "ApplyWriteNumberConversion: Unreachable code!\n");
}

TEST(NumberFormat, MapNumberConversion) {
    using AmdGpu::DataFormat;
    using AmdGpu::MapNumberConversion;
    using AmdGpu::NumberFormat;
    // The mapping depends on the channel width as well as the number format: Unorm needs a
    // conversion with 32-bit channels and none with 8-bit ones.
    EXPECT_EQ(MapNumberConversion(NumberFormat::Unorm, DataFormat::Format32_32),
              NumberConversion::Unorm32);
    EXPECT_EQ(MapNumberConversion(NumberFormat::Unorm, DataFormat::Format8_8),
              NumberConversion::None);
    // Here the width selects the scale, 16 bits against 8, and the number of channels plays no
    // part.
    EXPECT_EQ(MapNumberConversion(NumberFormat::SnormNz, DataFormat::Format16_16_16_16),
              NumberConversion::SnormNz16);
    EXPECT_EQ(MapNumberConversion(NumberFormat::SnormNz, DataFormat::Format8),
              NumberConversion::SnormNz8);
    // Of these two sRGB formats, the block-compressed one needs the curve applied by the shader,
    // while the four-channel 8-bit one maps to None.
    EXPECT_EQ(MapNumberConversion(NumberFormat::Srgb, DataFormat::FormatBc6),
              NumberConversion::Srgb);
    EXPECT_EQ(MapNumberConversion(NumberFormat::Srgb, DataFormat::Format8_8_8_8),
              NumberConversion::None);
    EXPECT_EQ(MapNumberConversion(NumberFormat::Ubnorm, DataFormat::Format16),
              NumberConversion::Ubnorm);
    // SnormNz has no conversion for 32-bit channels, so the mapping stops and reports the data
    // format by its raw value, 4.
    EXPECT_EXIT((void)MapNumberConversion(NumberFormat::SnormNz, DataFormat::Format32),
                ::testing::ExitedWithCode(23), "Unreachable code!\ndata_fmt = 4\n");
}

} // namespace
} // namespace Shader::IR
