// Unpacking a colour target's fast-clear colour. Two steps: decode the packed word pair into the
// format's components X, Y, Z, W (by data format and number type), then route them to red, green,
// blue and alpha through the selectors of the component count and COMP_SWAP, adjusted for the
// formats whose host counterpart holds its channels in another order (the same adjustments the
// image views make).

#include "video_core/renderer_vulkan/rasterizer/color_clear_value.h"

#include <array>
#include <bit>
#include <string>

#include "common/logging/log.h"
#include "shader_recompiler/number_format.h"

namespace Vulkan {
namespace {

// ---- binary16 tables (the table-driven half-float method) ----

constexpr u32 ConvertMantissa(u32 i) {
    u32 m = i << 13;
    u32 e = 0;
    while ((m & 0x00800000u) == 0) {
        e -= 0x00800000u;
        m <<= 1;
    }
    m &= ~0x00800000u;
    e += 0x38800000u;
    return m | e;
}

struct HalfTables {
    std::array<u32, 2048> mantissa{};
    std::array<u32, 64> exponent{};
    std::array<u16, 64> offset{};
};

constexpr HalfTables MakeHalfTables() {
    HalfTables t{};
    for (u32 i = 1; i < 1024; ++i) {
        t.mantissa[i] = ConvertMantissa(i);
    }
    for (u32 i = 1024; i < 2048; ++i) {
        t.mantissa[i] = 0x38000000u + ((i - 1024) << 13);
    }
    for (u32 i = 1; i < 31; ++i) {
        t.exponent[i] = i << 23;
        t.exponent[i + 32] = 0x80000000u + (i << 23);
    }
    t.exponent[31] = 0x47800000u;
    t.exponent[32] = 0x80000000u;
    t.exponent[63] = 0xC7800000u;
    for (u32 i = 0; i < 64; ++i) {
        t.offset[i] = (i == 0 || i == 32) ? 0 : 1024;
    }
    return t;
}

constexpr HalfTables Half = MakeHalfTables();

// ---- small unsigned floats ----

/// An unsigned float with a 5-bit exponent above a `mantissa_bits` mantissa.
f32 UnsignedSmallFloat(u32 value, u32 mantissa_bits) {
    const u32 m = value & ((1u << mantissa_bits) - 1);
    const u32 e = (value >> mantissa_bits) & 0x1F;
    if (e == 0) {
        // Denormal: m x 2^(-14 - mantissa_bits).
        return m == 0 ? 0.0f
                      : static_cast<f32>(m) / static_cast<f32>(1u << (14 + mantissa_bits));
    }
    if (e == 31) {
        return std::bit_cast<f32>(0x7F800000u | m);
    }
    const f32 scale = e >= 15 ? static_cast<f32>(1u << (e - 15))
                              : 1.0f / static_cast<f32>(1u << (15 - e));
    return (1.0f + static_cast<f32>(m) / static_cast<f32>(1u << mantissa_bits)) * scale;
}

// ---- formats ----

enum NumberType : u32 {
    Unorm = 0,
    Snorm = 1,
    Uscaled = 2,
    Sscaled = 3,
    Uint = 4,
    Sint = 5,
    Srgb = 6,
    Float = 7,
};

/// Components of each 5-bit data format (0: no selector row).
constexpr std::array<u8, 32> ComponentCount{0, 1, 1, 2, 1, 2, 3, 3, 4, 4, 4, 2, 4, 3, 4, 0,
                                            3, 4, 4, 4, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};

enum Select : u8 { X = 0, Y = 1, Z = 2, W = 3, None = 4 };
using Selectors = std::array<Select, 4>;

/// Selectors (red, green, blue, alpha) by component count - 1 and COMP_SWAP.
constexpr std::array<std::array<Selectors, 4>, 4> SelectorTable{{
    {{{X, None, None, None}, {Y, None, None, None}, {Z, None, None, None}, {W, None, None, None}}},
    {{{X, Y, None, None}, {X, W, None, None}, {Y, X, None, None}, {W, X, None, None}}},
    {{{X, Y, Z, None}, {X, Y, W, None}, {Z, Y, X, None}, {W, Y, X, None}}},
    {{{X, Y, Z, W}, {Z, Y, X, W}, {W, Z, Y, X}, {W, X, Y, Z}}},
}};

Selectors SelectorsOf(u32 format, u32 comp_swap) {
    const u32 count = ComponentCount[format];
    if (count == 0) {
        return {None, None, None, None};
    }
    Selectors s = SelectorTable[count - 1][comp_swap];
    switch (format) {
    case 1:
    case 2:
    case 4: // one-channel formats read W from X
        for (Select& sel : s) {
            sel = sel == W ? X : sel;
        }
        break;
    case 7:
    case 16:
    case 17: // 11_11_10, 5_6_5 and 1_5_5_5 hold red and blue the other way round
        std::swap(s[0], s[2]);
        break;
    case 8: // 10_10_10_2 is reversed
        s = {s[3], s[2], s[1], s[0]};
        break;
    case 19: // 4_4_4_4 is rotated
        s = {s[1], s[2], s[3], s[0]};
        break;
    default:
        break;
    }
    return s;
}

u32 F(f32 value) {
    return std::bit_cast<u32>(value);
}
/// Field [first, first + count) of a word.
u32 Field(u32 word, u32 first, u32 count) {
    return AmdGpu::Bits(word, first, count);
}
/// The field sign-extended from `count` bits.
s32 SignedField(u32 word, u32 first, u32 count) {
    const u32 value = Field(word, first, count);
    const u32 sign = 1u << (count - 1);
    return static_cast<s32>(value ^ sign) - static_cast<s32>(sign);
}
/// A field as unorm: to float, times the single-precision 1 / (2^count - 1).
u32 UnormField(u32 word, u32 first, u32 count) {
    const f32 scale = 1.0f / static_cast<f32>((1u << count) - 1);
    return F(static_cast<f32>(Field(word, first, count)) * scale);
}
/// A field as snorm, without clamping: sign-extended, times 1 / (2^(count - 1) - 1).
u32 SnormField(u32 word, u32 first, u32 count) {
    const f32 scale = 1.0f / static_cast<f32>((1u << (count - 1)) - 1);
    return F(static_cast<f32>(SignedField(word, first, count)) * scale);
}
u32 H(u32 word, u32 first) {
    return F(HalfToFloat(static_cast<u16>(Field(word, first, 16))));
}

enum class Outcome { Ok, BadFormat, BadNumberType };

struct Decoded {
    std::array<u32, 4> c{}; ///< X, Y, Z, W
    Outcome outcome = Outcome::Ok;
};

/// Four fields of one width at the given positions, decoded by unorm, snorm or as integers.
bool Fields(Decoded& d, u32 type, u32 w0, const std::array<u32, 4>& first,
            const std::array<u32, 4>& count, u32 fields) {
    for (u32 i = 0; i < fields; ++i) {
        switch (type) {
        case Unorm:
        case Srgb:
            d.c[i] = UnormField(w0, first[i], count[i]);
            break;
        case Snorm:
            d.c[i] = SnormField(w0, first[i], count[i]);
            break;
        case Uint:
        case Sint:
            d.c[i] = Field(w0, first[i], count[i]);
            break;
        default:
            return false;
        }
    }
    return true;
}

Decoded Decode(u32 format, u32 type, u32 w0, u32 w1) {
    const bool integer = type == Uint || type == Sint;
    Decoded d;
    d.c = {0, 0, 0, integer ? 1u : F(1.0f)};
    const auto bad_type = [&] {
        d.c = {0, 0, 0, F(1.0f)};
        d.outcome = Outcome::BadNumberType;
        return d;
    };
    switch (format) {
    case 1: // 8
        if (integer) {
            d.c[0] = w0;
        } else if (type == Float || !Fields(d, type, w0, {0}, {8}, 1)) {
            return bad_type();
        }
        return d;
    case 2: // 16
        if (integer) {
            d.c[0] = w0;
        } else if (type == Float) {
            d.c[0] = H(w0, 0);
        } else if (type == Srgb || !Fields(d, type, w0, {0}, {16}, 1)) {
            return bad_type();
        }
        return d;
    case 3: // 8_8
        if (type == Float || !Fields(d, type, w0, {0, 8}, {8, 8}, 2)) {
            return bad_type();
        }
        return d;
    case 4: // 32
        if (integer || type == Float) {
            d.c[0] = w0;
            return d;
        }
        return bad_type();
    case 5: // 16_16
        if (type == Float) {
            d.c[0] = H(w0, 0);
            d.c[1] = H(w0, 16);
        } else if (type == Srgb || !Fields(d, type, w0, {0, 16}, {16, 16}, 2)) {
            return bad_type();
        }
        return d;
    case 6: // 10_11_11: every number type decodes the small floats
        d.c[0] = F(UnsignedFloat11ToFloat(static_cast<u16>(Field(w0, 0, 11))));
        d.c[1] = F(UnsignedFloat11ToFloat(static_cast<u16>(Field(w0, 11, 11))));
        d.c[2] = F(UnsignedFloat10ToFloat(static_cast<u16>(Field(w0, 22, 10))));
        return d;
    case 7: // 11_11_10
        d.c[0] = F(UnsignedFloat10ToFloat(static_cast<u16>(Field(w0, 0, 10))));
        d.c[1] = F(UnsignedFloat11ToFloat(static_cast<u16>(Field(w0, 10, 11))));
        d.c[2] = F(UnsignedFloat11ToFloat(static_cast<u16>(Field(w0, 21, 11))));
        return d;
    case 8: // 10_10_10_2: a 2-bit field low, three 10-bit fields above
        if (type == Srgb || !Fields(d, type, w0, {0, 2, 12, 22}, {2, 10, 10, 10}, 4)) {
            return bad_type();
        }
        return d;
    case 9: // 2_10_10_10: three 10-bit fields low, a 2-bit field on top
        if (type == Srgb || !Fields(d, type, w0, {0, 10, 20, 30}, {10, 10, 10, 2}, 4)) {
            return bad_type();
        }
        return d;
    case 10: // 8_8_8_8
        if (type == Float || !Fields(d, type, w0, {0, 8, 16, 24}, {8, 8, 8, 8}, 4)) {
            return bad_type();
        }
        return d;
    case 11: // 32_32
        if (integer || type == Float) {
            d.c[0] = w0;
            d.c[1] = w1;
            return d;
        }
        return bad_type();
    case 12: // 16_16_16_16
        if (type == Float) {
            d.c = {H(w0, 0), H(w0, 16), H(w1, 0), H(w1, 16)};
            return d;
        }
        if (type == Srgb || !Fields(d, type, w0, {0, 16}, {16, 16}, 2)) {
            return bad_type();
        }
        {
            Decoded high;
            Fields(high, type, w1, {0, 16}, {16, 16}, 2);
            d.c[2] = high.c[0];
            d.c[3] = high.c[1];
        }
        return d;
    case 14: // 32_32_32_32: the clear words hold one colour value and alpha
        if (integer || type == Float) {
            d.c = {w0, w0, w0, w1};
            return d;
        }
        return bad_type();
    case 16: // 5_6_5
        d.c[0] = UnormField(w0, 0, 5);
        d.c[1] = UnormField(w0, 5, 6);
        d.c[2] = UnormField(w0, 11, 5);
        return d;
    case 17: // 1_5_5_5
        d.c = {UnormField(w0, 0, 5), UnormField(w0, 5, 5), UnormField(w0, 10, 5),
               F((w0 >> 15) != 0 ? 1.0f : 0.0f)};
        return d;
    case 18: // 5_5_5_1
        d.c = {F((w0 & 1) != 0 ? 1.0f : 0.0f), UnormField(w0, 1, 5), UnormField(w0, 6, 5), UnormField(w0, 11, 5)};
        return d;
    case 19: // 4_4_4_4
        d.c = {UnormField(w0, 0, 4), UnormField(w0, 4, 4), UnormField(w0, 8, 4), UnormField(w0, 12, 4)};
        return d;
    default: // 0, 13, 15, 20 to 31
        d.outcome = Outcome::BadFormat;
        return d;
    }
}

std::string FormatName(u32 format) {
    const u32 count = ComponentCount[format];
    if (count == 0 && format != 0) {
        return std::to_string(format); // 15 and 23 to 31 have no name
    }
    return std::string{AmdGpu::NameOf(static_cast<AmdGpu::DataFormat>(format))};
}

std::string_view NumberTypeName(u32 type) {
    static constexpr std::array<AmdGpu::NumberFormat, 8> formats{
        AmdGpu::NumberFormat::Unorm,   AmdGpu::NumberFormat::Snorm, AmdGpu::NumberFormat::Uscaled,
        AmdGpu::NumberFormat::Sscaled, AmdGpu::NumberFormat::Uint,  AmdGpu::NumberFormat::Sint,
        AmdGpu::NumberFormat::Srgb,    AmdGpu::NumberFormat::Float,
    };
    return AmdGpu::NameOf(formats[type]);
}

} // namespace

f32 UnsignedFloat11ToFloat(u16 value) {
    return UnsignedSmallFloat(value & 0x7FF, 6);
}

f32 UnsignedFloat10ToFloat(u16 value) {
    return UnsignedSmallFloat(value & 0x3FF, 5);
}

f32 HalfToFloat(u16 value) {
    const u32 e = value >> 10;
    return std::bit_cast<f32>(Half.mantissa[Half.offset[e] + (value & 0x3FFu)] + Half.exponent[e]);
}

vk::ClearValue ColorBufferClearValue(const TargetRegs::ColorTargetBlock& block) {
    const u32 format = block.Format();
    const u32 type = block.NumberType();
    const Decoded decoded = Decode(format, type, block.clear_word0, block.clear_word1);
    if (decoded.outcome == Outcome::BadFormat) {
        LOG_ERROR(Render_Vulkan, "Unsupported color buffer format: {}", FormatName(format));
    } else if (decoded.outcome == Outcome::BadNumberType) {
        LOG_ERROR(Render_Vulkan, "Unsupported number type {} for format {}", NumberTypeName(type),
                  FormatName(format));
    }
    const Selectors selectors = SelectorsOf(format, block.CompSwap());
    std::array<u32, 4> out{};
    for (u32 i = 0; i < 4; ++i) {
        out[i] = selectors[i] == None ? 0u : decoded.c[selectors[i]];
    }
    vk::ClearValue value{};
    value.color.uint32 = out;
    return value;
}

} // namespace Vulkan
