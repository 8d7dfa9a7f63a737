// Clear values from colour-target registers: every (format, number type) cell with hand-computed
// expectations and its message, the component routing of COMP_SWAP, and the decoders against
// outside references (Python's binary16 conversion for all 65,536 inputs).

#include <bit>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/command_output.h"
#include "video_core/renderer_vulkan/rasterizer/color_clear_value.h"

namespace {

using Vulkan::ColorBufferClearValue;
using Vulkan::HalfToFloat;
using Vulkan::UnsignedFloat10ToFloat;
using Vulkan::UnsignedFloat11ToFloat;
using Vulkan::TargetRegs::ColorTargetBlock;

// Block writes these values unchanged into the info word and the cell test uses them to index its
// type names, so the numbering must match both. The enum is unscoped so that the table can pass
// its names as plain u32.
enum Type : u32 { U = 0, S = 1, US = 2, SS = 3, UI = 4, SI = 5, SR = 6, FL = 7 };

/// An expected component: a float (compared to 4 ulps, NaN to NaN) or exact integer bits.
struct Val {
    // Chooses the comparison in ExpectValue: exact bits when true, float rules when false.
    bool integer;
    // Floats are stored as their bit pattern too, so one field serves both kinds and can hold a
    // NaN.
    u32 bits;
};
Val Fl(f32 value) {
    return {false, std::bit_cast<u32>(value)};
}
Val In(u32 value) {
    return {true, value};
}

// The error a cell must log. None means that the cell test demands an empty log, not merely the
// absence of these two messages.
enum class Msg { None, Format, NumberType };

// One register setting with its expected clear value. The message and swap come last with
// defaults, so most rows can leave them out.
struct Cell {
    u32 format;
    u32 type;
    u32 w0;
    u32 w1;
    std::array<Val, 4> rgba;
    Msg msg = Msg::None;
    u32 swap = 0;
};

// Packs the format from bit 2, the number type from bit 8 and the swap from bit 11. Format 10,
// type 4 and swap 2 give 0x28 | 0x400 | 0x1000 = 0x1428. Nothing is masked, so a type above 7
// would spill into the swap.
ColorTargetBlock Block(u32 format, u32 type, u32 swap, u32 w0, u32 w1) {
    ColorTargetBlock block{};
    block.base = 1;
    block.info = (format << 2) | (type << 8) | (swap << 11);
    block.clear_word0 = w0;
    block.clear_word1 = w1;
    return block;
}

// Compares the four components as the expected value asks, whatever the format; `where` identifies
// the cell in a failure.
void ExpectValue(const Cell& cell, const vk::ClearValue& value, const std::string& where) {
    // The clear value is a union, so its integer view yields the raw bits of float results as
    // well.
    for (u32 i = 0; i < 4; ++i) {
        const u32 got = value.color.uint32[i];
        const Val& want = cell.rgba[i];
        if (want.integer) {
            // A NaN is unequal to itself and would fail the float comparison, so it is only
            // required to be some NaN.
            EXPECT_EQ(got, want.bits) << where << " component " << i;
        } else if (std::isnan(std::bit_cast<f32>(want.bits))) {
            EXPECT_TRUE(std::isnan(std::bit_cast<f32>(got))) << where << " component " << i;
        } else {
            EXPECT_FLOAT_EQ(std::bit_cast<f32>(got), std::bit_cast<f32>(want.bits))
                << where << " component " << i;
        }
    }
}

// Pairs format numbers 0 to 23 and 31 with all eight number types, under the standard swap.
// Expected values are written as fractions of the raw field, so each row shows which bits it
// reads.
std::vector<Cell> AllCells() {
    const Val z = Fl(0.0f);
    const Val one = Fl(1.0f);
    const std::array<Val, 4> zeros{z, z, z, z};
    // A rejected number type decodes to (0, 0, 0, 1) and is still routed by the swap. Four-channel
    // formats therefore show the 1 in alpha, while formats with fewer channels mostly lose it and
    // use `zeros`.
    const std::array<Val, 4> bad_alpha{z, z, z, one}; // message B under standard selectors
    std::vector<Cell> cells;
    const auto add = [&](u32 format, u32 type, u32 w0, u32 w1, std::array<Val, 4> rgba,
                         Msg msg = Msg::None) { cells.push_back({format, type, w0, w1, rgba, msg}); };

    // Format 1 (8): one channel, b0; the integer types keep all 32 bits.
    add(1, U, 0x12345680, 0, {Fl(128.0f / 255), z, z, z});
    // The sRGB type gives the same linear fraction as unorm: no transfer curve is applied to the
    // clear value.
    add(1, SR, 0x12345680, 0, {Fl(128.0f / 255), z, z, z});
    // The low byte 0x80 is -128 when signed, and -128 / 127 lies slightly below -1: the result is
    // not clamped.
    add(1, S, 0x12345680, 0, {Fl(-128.0f / 127), z, z, z});
    add(1, UI, 0x12345680, 0, {In(0x12345680), In(0), In(0), In(0)});
    add(1, SI, 0x12345680, 0, {In(0x12345680), In(0), In(0), In(0)});
    for (u32 t : {US, SS, FL}) {
        add(1, t, 0x80, 0, zeros, Msg::NumberType);
    }
    // Format 2 (16): lo(w0).
    add(2, U, 0xABCD3C00, 0, {Fl(15360.0f / 65535), z, z, z});
    // Only the low half 0x3C00 = 15360 is used; the 0xABCD above it must not affect the normalised
    // and float results.
    add(2, S, 0xABCD3C00, 0, {Fl(15360.0f / 32767), z, z, z});
    add(2, UI, 0xABCD3C00, 0, {In(0xABCD3C00), In(0), In(0), In(0)});
    add(2, SI, 0xABCD3C00, 0, {In(0xABCD3C00), In(0), In(0), In(0)});
    // As a half float 0x3C00 has exponent 15, which equals the bias, and an empty mantissa: 1.0.
    add(2, FL, 0xABCD3C00, 0, {one, z, z, z});
    for (u32 t : {US, SS, SR}) {
        add(2, t, 0x3C00, 0, zeros, Msg::NumberType);
    }
    // Format 3 (8_8).
    add(3, U, 0xFF80, 0, {Fl(128.0f / 255), one, z, z});
    add(3, SR, 0xFF80, 0, {Fl(128.0f / 255), one, z, z});
    add(3, S, 0xFF80, 0, {Fl(-128.0f / 127), Fl(-1.0f / 127), z, z});
    add(3, UI, 0xFF80, 0, {In(0x80), In(0xFF), In(0), In(0)});
    // Unlike the one-channel formats, each integer is cut to its own byte. Signed values are not
    // extended either: 0x80 stays 0x80.
    add(3, SI, 0xFF80, 0, {In(0x80), In(0xFF), In(0), In(0)});
    for (u32 t : {US, SS, FL}) {
        add(3, t, 0xFF80, 0, zeros, Msg::NumberType);
    }
    // Format 4 (32).
    add(4, UI, 0x3F800000, 0, {In(0x3F800000), In(0), In(0), In(0)});
    add(4, SI, 0x3F800000, 0, {In(0x3F800000), In(0), In(0), In(0)});
    // The same word that the integer types keep as bits is 1.0 when read as a float.
    add(4, FL, 0x3F800000, 0, {one, z, z, z});
    for (u32 t : {U, S, US, SS, SR}) {
        add(4, t, 0x3F800000, 0, zeros, Msg::NumberType);
    }
    // Format 5 (16_16).
    add(5, U, 0xBC003C00, 0, {Fl(15360.0f / 65535), Fl(48128.0f / 65535), z, z});
    // The upper half 0xBC00 is 48128 unsigned, or 48128 - 65536 = -17408 signed.
    add(5, S, 0xBC003C00, 0, {Fl(15360.0f / 32767), Fl(-17408.0f / 32767), z, z});
    add(5, UI, 0xBC003C00, 0, {In(0x3C00), In(0xBC00), In(0), In(0)});
    add(5, SI, 0xBC003C00, 0, {In(0x3C00), In(0xBC00), In(0), In(0)});
    add(5, FL, 0xBC003C00, 0, {one, Fl(-1.0f), z, z});
    for (u32 t : {US, SS, SR}) {
        add(5, t, 0xBC003C00, 0, zeros, Msg::NumberType);
    }
    // Formats 6 and 7: small floats for every number type. 1.0 = f11 0x3C0, 2.0 = f11 0x400,
    // 0.5 = f10 0x1C0. Format 7 exchanges red and blue.
    for (u32 t = 0; t < 8; ++t) {
        add(6, t, 0x3C0 | (0x400u << 11) | (0x1C0u << 22), 0, {one, Fl(2.0f), Fl(0.5f), z});
        // Here the ten-bit field is the lowest, and its 0.5 still ends in blue; the 2.0 from the
        // top field ends in red.
        add(7, t, 0x1C0 | (0x3C0u << 10) | (0x400u << 21), 0, {Fl(2.0f), one, Fl(0.5f), z});
    }
    // Format 8 (10_10_10_2): X = bits 0-1, Y = 2-11, Z = 12-21, W = 22-31; reversed selectors.
    // X = 3, Y = 1023, Z = 0, W = 512; snorm sign-extends each field to its own width.
    const u32 w8 = 3 | (1023u << 2) | (512u << 22);
    add(8, U, w8, 0, {Fl(512.0f / 1023), z, one, one});
    // In ten bits 512 is -512 and 1023 is -1. In two bits 3 is -1 with a divisor of 1, hence
    // exactly -1.0 in alpha.
    add(8, S, w8, 0, {Fl(-512.0f / 511), z, Fl(-1.0f / 511), Fl(-1.0f)});
    add(8, UI, w8, 0, {In(512), In(0), In(1023), In(3)});
    add(8, SI, w8, 0, {In(512), In(0), In(1023), In(3)});
    for (u32 t : {US, SS, FL, SR}) {
        add(8, t, w8, 0, {one, z, z, z}, Msg::NumberType); // W = 1.0 lands in red
    }
    // Format 9 (2_10_10_10): X = 511, Y = 512, Z = 1, W = 2.
    const u32 w9 = 511 | (512u << 10) | (1u << 20) | (2u << 30);
    add(9, U, w9, 0, {Fl(511.0f / 1023), Fl(512.0f / 1023), Fl(1.0f / 1023), Fl(2.0f / 3)});
    // The two-bit field holds 2, which is -2 when signed; divided by 1 it stays -2.0, again
    // without a clamp.
    add(9, S, w9, 0, {one, Fl(-512.0f / 511), Fl(1.0f / 511), Fl(-2.0f)});
    add(9, UI, w9, 0, {In(511), In(512), In(1), In(2)});
    add(9, SI, w9, 0, {In(511), In(512), In(1), In(2)});
    for (u32 t : {US, SS, FL, SR}) {
        add(9, t, w9, 0, bad_alpha, Msg::NumberType);
    }
    // Format 10 (8_8_8_8).
    add(10, U, 0x80FF7F01, 0, {Fl(1.0f / 255), Fl(127.0f / 255), one, Fl(128.0f / 255)});
    add(10, SR, 0x80FF7F01, 0, {Fl(1.0f / 255), Fl(127.0f / 255), one, Fl(128.0f / 255)});
    // The bytes from the lowest up are 0x01, 0x7F, 0xFF and 0x80, or 1, 127, -1 and -128 when
    // signed.
    add(10, S, 0x80FF7F01, 0, {Fl(1.0f / 127), one, Fl(-1.0f / 127), Fl(-128.0f / 127)});
    add(10, UI, 0x80FF7F01, 0, {In(1), In(127), In(255), In(128)});
    add(10, SI, 0x80FF7F01, 0, {In(1), In(127), In(255), In(128)});
    for (u32 t : {US, SS, FL}) {
        add(10, t, 0x80FF7F01, 0, bad_alpha, Msg::NumberType);
    }
    // Format 11 (32_32).
    add(11, UI, 0x3F800000, 0x40000000, {In(0x3F800000), In(0x40000000), In(0), In(0)});
    add(11, SI, 0x3F800000, 0x40000000, {In(0x3F800000), In(0x40000000), In(0), In(0)});
    add(11, FL, 0x3F800000, 0x40000000, {one, Fl(2.0f), z, z});
    for (u32 t : {U, S, US, SS, SR}) {
        add(11, t, 1, 2, zeros, Msg::NumberType);
    }
    // Format 12 (16_16_16_16): lo(w0), hi(w0), lo(w1), hi(w1).
    add(12, U, 0xBC003C00, 0x00017FFF,
        {Fl(15360.0f / 65535), Fl(48128.0f / 65535), Fl(32767.0f / 65535), Fl(1.0f / 65535)});
    add(12, S, 0xBC003C00, 0x00017FFF,
        {Fl(15360.0f / 32767), Fl(-17408.0f / 32767), one, Fl(1.0f / 32767)});
    add(12, UI, 0xBC003C00, 0x00017FFF, {In(0x3C00), In(0xBC00), In(0x7FFF), In(1)});
    add(12, SI, 0xBC003C00, 0x00017FFF, {In(0x3C00), In(0xBC00), In(0x7FFF), In(1)});
    // The low half of the second word, 0x7FFF, is a half-float NaN, and its high half, 1, is the
    // smallest denormal, 2 to the power -24.
    add(12, FL, 0xBC003C00, 0x00017FFF, {one, Fl(-1.0f), Fl(NAN), Fl(std::ldexp(1.0f, -24))});
    for (u32 t : {US, SS, SR}) {
        add(12, t, 1, 2, bad_alpha, Msg::NumberType);
    }
    // Format 14 (32_32_32_32): X = Y = Z = w0, W = w1.
    add(14, UI, 0x3F800000, 0x40000000,
        {In(0x3F800000), In(0x3F800000), In(0x3F800000), In(0x40000000)});
    add(14, SI, 0x3F800000, 0x40000000,
        {In(0x3F800000), In(0x3F800000), In(0x3F800000), In(0x40000000)});
    add(14, FL, 0x3F800000, 0x40000000, {one, one, one, Fl(2.0f)});
    for (u32 t : {U, S, US, SS, SR}) {
        add(14, t, 1, 2, bad_alpha, Msg::NumberType);
    }
    // Formats 16 to 19 decode alike for every number type. 5_6_5's blue and 4_4_4_4's alpha take
    // only their own bits (the words carry set bits above them).
    for (u32 t = 0; t < 8; ++t) {
        add(16, t, 0x0001F800, 0, {one, z, z, z});       // Z = 1.0 lands in red
        add(16, t, 0x001F, 0, {z, z, one, z});           // red and blue exchanged
        add(17, t, 0x801F, 0, {z, z, one, one});         // X = 1.0 lands in blue
        // Bits 11 to 15 and bit 0 are all set, giving the two 1.0 values; the field in bits 1 to 5
        // holds 1 and gives 1/31 in green.
        add(18, t, 0xF803, 0, {one, Fl(1.0f / 31), z, one});
        add(19, t, 0x0001F00F, 0, {z, z, one, one});     // rotated: (Y, Z, W, X)
    }
    // Formats without a decoding: message A, zeros (with the default alpha).
    for (u32 t = 0; t < 8; ++t) {
        // Both clear words are all ones, so a zero result shows that no bits of them leaked
        // through.
        for (u32 format : {0u, 13u, 15u, 20u, 21u, 22u, 23u, 31u}) {
            add(format, t, 0xFFFFFFFF, 0xFFFFFFFF, zeros, Msg::Format);
        }
    }
    return cells;
}

// Must spell each format as the log does. Entry 15 is a bare number, and numbers past the table's
// 23 entries, such as 23 and 31, are printed as digits.
std::string FormatName(u32 format) {
    static const char* names[] = {
        "FormatInvalid", "Format8",          "Format16",          "Format8_8",
        "Format32",      "Format16_16",      "Format10_11_11",    "Format11_11_10",
        "Format10_10_10_2", "Format2_10_10_10", "Format8_8_8_8",  "Format32_32",
        "Format16_16_16_16", "Format32_32_32", "Format32_32_32_32", "15",
        "Format5_6_5",   "Format1_5_5_5",    "Format5_5_5_1",     "Format4_4_4_4",
        "Format8_24",    "Format24_8",       "FormatX24_8_32",
    };
    return format < std::size(names) ? names[format] : std::to_string(format);
}

TEST(ColorClearValueTest, EveryFormatAndNumberTypeCell) {
    static const char* type_names[] = {"Unorm", "Snorm", "Uscaled", "Sscaled",
                                       "Uint",  "Sint",  "Srgb",    "Float"};
    for (const Cell& cell : AllCells()) {
        const std::string where = fmt::format("format {} type {} w0 {:#x}", cell.format,
                                              cell.type, cell.w0);
        // Captured anew for each cell, so a message can only belong to the cell that caused it.
        testing::internal::CaptureStderr();
        const vk::ClearValue value =
            ColorBufferClearValue(Block(cell.format, cell.type, cell.swap, cell.w0, cell.w1));
        const std::string log = testing::internal::GetCapturedStderr();
        ExpectValue(cell, value, where);
        switch (cell.msg) {
        case Msg::None:
            EXPECT_EQ(log, "") << where;
            break;
        case Msg::Format:
            // The newline belongs to the search text: without it, a shorter format name would also
            // match a longer one that begins with it.
            EXPECT_NE(log.find("Unsupported color buffer format: " + FormatName(cell.format) +
                               "\n"),
                      std::string::npos)
                << where << ": " << log;
            break;
        case Msg::NumberType:
            EXPECT_NE(log.find(fmt::format("Unsupported number type {} for format {}\n",
                                           type_names[cell.type], FormatName(cell.format))),
                      std::string::npos)
                << where << ": " << log;
            break;
        }
        if (cell.msg != Msg::None) {
            EXPECT_NE(log.find("[Render.Vulkan] <Error>"), std::string::npos) << log;
        }
    }
}

// Fixes the component order for the nonzero swaps, with different values in the fields where
// possible so that an exchange shows. For a one-channel format the first selected component
// decides red and the others stay zero.
TEST(ColorClearValueTest, ComponentSwapsRouteTheDecodedComponents) {
    const Val z = Fl(0.0f);
    const Val one = Fl(1.0f);
    const std::vector<Cell> cells{
        // 8_8_8_8 alternate: (Z, Y, X, W); byte 2 = 0xFF, byte 3 = 0x80.
        {10, U, 0x80FF0000, 0, {one, z, z, Fl(128.0f / 255)}, Msg::None, 1},
        // One channel: alternate picks Y (0), alternate reversed picks W, read as X.
        {1, U, 0x80, 0, {z, z, z, z}, Msg::None, 1},
        {1, U, 0x80, 0, {Fl(128.0f / 255), z, z, z}, Msg::None, 3},
        {1, U, 0x80, 0, {z, z, z, z}, Msg::None, 2},
        // Two channels: standard reversed (Y, X), alternate reversed (W, X).
        {3, UI, 0x0201, 0, {In(2), In(1), In(0), In(0)}, Msg::None, 2},
        {3, UI, 0x0201, 0, {In(1), In(1), In(0), In(0)}, Msg::None, 3},
        // Three channels alternate (X, Y, W): W is integer 1 for uint, 1.0 otherwise.
        {6, UI, 0x3C0, 0, {one, z, In(1), In(0)}, Msg::None, 1},
        {6, FL, 0x3C0, 0, {one, z, one, z}, Msg::None, 1},
        // Four channels: standard reversed (W, Z, Y, X) and alternate reversed (W, X, Y, Z).
        {10, UI, 0x04030201, 0, {In(4), In(3), In(2), In(1)}, Msg::None, 2},
        {10, UI, 0x04030201, 0, {In(4), In(1), In(2), In(3)}, Msg::None, 3},
        // 4_4_4_4 alternate: (Z, Y, X, W) rotated to (Y, X, W, Z).
        {19, U, 0x4321, 0, {Fl(2.0f / 15), Fl(1.0f / 15), Fl(4.0f / 15), Fl(3.0f / 15)},
         Msg::None, 1},
        // A bad number type keeps the swap: 8_8_8_8 uscaled standard reversed gives W first.
        {10, US, 0, 0, {one, z, z, z}, Msg::NumberType, 2},
    };
    for (const Cell& cell : cells) {
        testing::internal::CaptureStderr();
        const vk::ClearValue value =
            ColorBufferClearValue(Block(cell.format, cell.type, cell.swap, cell.w0, cell.w1));
        // The captured text is dropped, because this test compares values only; the last row is
        // the one expected to log.
        testing::internal::GetCapturedStderr();
        ExpectValue(cell, value,
                    fmt::format("format {} type {} swap {}", cell.format, cell.type, cell.swap));
    }
}

// Both decoders use a five-bit exponent with bias 15 and no sign. The rows cover zero, denormals,
// 1.0 and its next step, the largest finite value and infinity.
TEST(ColorClearValueTest, SmallFloatDecoders) {
    struct Case {
        u16 bits;
        f32 want;
    };
    const f32 inf = INFINITY;
    // Six mantissa bits make the denormal step 2^-14 / 64 = 2^-20. 0x040 is the smallest normal
    // number, and 0x7BF is the largest finite one: exponent 30, (1 + 63/64) * 32768 = 65024.
    for (const Case& c : std::vector<Case>{{0, 0.0f},
                                           {1, std::ldexp(1.0f, -20)},
                                           {0x3F, 63 * std::ldexp(1.0f, -20)},
                                           {0x3C0, 1.0f},
                                           {0x3C1, 1.0f + 1.0f / 64},
                                           {0x040, std::ldexp(1.0f, -14)},
                                           {0x7BF, (1.0f + 63.0f / 64) * 32768.0f},
                                           {0x7C0, inf}}) {
        EXPECT_EQ(UnsignedFloat11ToFloat(c.bits), c.want) << std::hex << c.bits;
    }
    EXPECT_TRUE(std::isnan(UnsignedFloat11ToFloat(0x7C1)));
    // The mantissa 5 arrives in the lowest bits of the result, not shifted up to the top of the
    // wider mantissa as it would be for a finite number.
    EXPECT_EQ(std::bit_cast<u32>(UnsignedFloat11ToFloat(0x7C5)), 0x7F800005u);
    // With five mantissa bits the denormal step doubles to 2^-14 / 32 = 2^-19, and the largest
    // finite value is (1 + 31/32) * 32768 = 64512.
    for (const Case& c : std::vector<Case>{{0, 0.0f},
                                           {1, std::ldexp(1.0f, -19)},
                                           {0x1F, 31 * std::ldexp(1.0f, -19)},
                                           {0x1E0, 1.0f},
                                           {0x1E1, 1.0f + 1.0f / 32},
                                           {0x3DF, (1.0f + 31.0f / 32) * 32768.0f},
                                           {0x3E0, inf}}) {
        EXPECT_EQ(UnsignedFloat10ToFloat(c.bits), c.want) << std::hex << c.bits;
    }
    EXPECT_TRUE(std::isnan(UnsignedFloat10ToFloat(0x3E1)));
}

TEST(ColorClearValueTest, HalfToFloatMatchesPythonForEveryInput) {
    // Prints one line of 65,536 words, each of eight hex digits. The script uses single quotes
    // only, since the shell command encloses it in double quotes.
    const std::string script =
        "import struct\n"
        "print(' '.join(struct.pack('<f', struct.unpack('<e', struct.pack('<H', h))[0]).hex()"
        " for h in range(65536)))\n";
    const auto output = TestSupport::CommandOutput("python3 -c \"" + script + "\"");
    ASSERT_TRUE(output.has_value());
    std::istringstream words{*output};
    std::string hex;
    u32 checked = 0;
    // Also ends when the output runs out, so a short listing does not fail here but in the count
    // after the loop.
    for (u32 h = 0; h < 65536 && (words >> hex); ++h, ++checked) {
        // struct.pack('<f') prints little-endian bytes.
        const u32 le = static_cast<u32>(std::stoul(hex, nullptr, 16));
        // 1.0 is 0x3F800000 and is printed as 0000803f; parsed as a number that is 0x0000803F, and
        // swapping its bytes restores 0x3F800000.
        const u32 want = __builtin_bswap32(le);
        const f32 got = HalfToFloat(static_cast<u16>(h));
        // Only the sign of a NaN is compared, because conversions may differ in the payload bits
        // they keep.
        if (std::isnan(std::bit_cast<f32>(want))) {
            ASSERT_TRUE(std::isnan(got)) << std::hex << h;
            ASSERT_EQ(std::signbit(got), std::signbit(std::bit_cast<f32>(want))) << std::hex << h;
        } else {
            // Comparing bits tells -0.0 from 0.0, which a float comparison would treat as equal.
            // The assertion stops at the first mismatch instead of reporting thousands.
            ASSERT_EQ(std::bit_cast<u32>(got), want) << std::hex << h;
        }
    }
    EXPECT_EQ(checked, 65536u);
}

} // namespace
