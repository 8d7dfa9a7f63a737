/*
 * Decides how data in a guest format are read through a host format and what is left for the
 * shader to do. EffectiveNumberFormat picks the number format of the access, and
 * MapNumberConversion names the step applied to the component; they are separate switches over the
 * same pair of formats, so a change to one usually needs a matching change in the other.
 * RemapSwizzle reorders the channel selects, and the name functions supply text. All of it is
 * stateless lookup.
 */
#include "shader_recompiler/number_format.h"

#include <array>

#include "common/assert.h"

namespace AmdGpu {

namespace {

/// The data formats of one to four 32-bit components.
bool HasOnly32BitComponents(DataFormat format) {
    // The component width counts, not the texel size: Format8_8_8_8 also fills 32 bits but returns
    // false.
    switch (format) {
    case DataFormat::Format32:
    case DataFormat::Format32_32:
    case DataFormat::Format32_32_32:
    case DataFormat::Format32_32_32_32:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string_view NameOf(NumberFormat format) {
    switch (format) {
    case NumberFormat::Unorm:
        return "Unorm";
    case NumberFormat::Snorm:
        return "Snorm";
    case NumberFormat::Uscaled:
        return "Uscaled";
    case NumberFormat::Sscaled:
        return "Sscaled";
    case NumberFormat::Uint:
        return "Uint";
    case NumberFormat::Sint:
        return "Sint";
    case NumberFormat::SnormNz:
        return "SnormNz";
    case NumberFormat::Float:
        return "Float";
    case NumberFormat::Srgb:
        return "Srgb";
    case NumberFormat::Ubnorm:
        return "Ubnorm";
    case NumberFormat::UbnormNz:
        return "UbnormNz";
    case NumberFormat::Ubint:
        return "Ubint";
    case NumberFormat::Unscaled:
        return "Unscaled";
    }
    // The enumeration has a fixed u32 base, so a cast can yield unnamed values such as 8; they end
    // up here.
    UNREACHABLE();
}

std::string_view NameOf(DataFormat format) {
    // The position is the format number, so the empty entries must stay to keep later names in
    // place: FormatBc1 sits at 35. Some named entries, such as 20, have no enumerator.
    static constexpr std::array<std::string_view, 42> names{
        "FormatInvalid",     "Format8",        "Format16",         "Format8_8",
        "Format32",          "Format16_16",    "Format10_11_11",   "Format11_11_10",
        "Format10_10_10_2",  "Format2_10_10_10", "Format8_8_8_8",  "Format32_32",
        "Format16_16_16_16", "Format32_32_32", "Format32_32_32_32", {},
        "Format5_6_5",       "Format1_5_5_5",  "Format5_5_5_1",    "Format4_4_4_4",
        "Format8_24",        "Format24_8",     "FormatX24_8_32",   {},
        {},                  {},               {},                 {},
        {},                  {},               {},                 {},
        "FormatGB_GR",       "FormatBG_RG",    "Format5_9_9_9",    "FormatBc1",
        "FormatBc2",         "FormatBc3",      "FormatBc4",        "FormatBc5",
        "FormatBc6",         "FormatBc7",
    };
    const u32 index = static_cast<u32>(format);
    // The size test comes first, so an index of 42 or more never reads the table.
    if (index >= names.size() || names[index].empty()) {
        UNREACHABLE();
    }
    return names[index];
}

std::string_view ImageTypeName(u32 type) {
    switch (type) {
    case 0:
        return "Invalid";
    case 8:
        return "Color1D";
    case 9:
        return "Color2D";
    case 10:
        return "Color3D";
    case 11:
        return "Cube";
    case 12:
        return "Color1DArray";
    case 13:
        return "Color2DArray";
    case 14:
        return "Color2DMsaa";
    case 15:
        return "Color2DMsaaArray";
    default:
        return "Unknown";
    }
}

NumberFormat EffectiveNumberFormat(NumberFormat num_fmt, DataFormat data_fmt) {
    switch (num_fmt) {
    case NumberFormat::Unorm:
        // Vulkan has no 32-bit normalised formats, so Format32 Unorm is read as Uint and
        // MapNumberConversion answers Unorm32 for the same pair.
        return HasOnly32BitComponents(data_fmt) ? NumberFormat::Uint : NumberFormat::Unorm;
    case NumberFormat::Uscaled:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        // Both source formats are signed, so the integer read has to be Sint to keep negative
        // values.
        return NumberFormat::Sint;
    case NumberFormat::Float:
        return data_fmt == DataFormat::Format8 ? NumberFormat::Uint : NumberFormat::Float;
    case NumberFormat::Srgb:
        switch (data_fmt) {
        case DataFormat::FormatBc4:
        case DataFormat::FormatBc5:
        case DataFormat::FormatBc6:
            return NumberFormat::Unorm;
        default:
            return NumberFormat::Srgb;
        }
    case NumberFormat::Ubnorm:
        return NumberFormat::Unorm;
    default:
        return num_fmt;
    }
}

u32 NumComponents(DataFormat format) {
    // Indexed by the 4-bit buffer data format.
    static constexpr std::array<u8, 16> components{0, 1, 1, 2, 1, 2, 3, 3, 4, 4, 4, 2, 4, 3, 4, 0};
    const u32 index = static_cast<u32>(format);
    // Formats from 16 up lie outside the table and give 0 too, even one with channels such as
    // Format5_6_5.
    return index < components.size() ? components[index] : 0;
}

u32 RemapSwizzle(DataFormat format, u32 swizzle) {
    const auto byte = [swizzle](u32 i) { return (swizzle >> (i * 8)) & 0xFF; };
    const auto pack = [](u32 x, u32 y, u32 z, u32 w) { return x | y << 8 | z << 16 | w << 24; };
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32: {
        u32 result = swizzle;
        for (u32 i = 0; i < 4; ++i) {
            // Select 7 (w) becomes 4 (x); other selects stay. For example, 0x07060504 becomes
            // 0x04060504.
            if (byte(i) == 7) {
                result = (result & ~(0xFFu << (i * 8))) | 4u << (i * 8);
            }
        }
        return result;
    }
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        // Unlike the one-channel case, this moves whole selects between positions and leaves their
        // values alone: 0x07060504 becomes 0x07040506.
        return pack(byte(2), byte(1), byte(0), byte(3));
    case DataFormat::Format10_10_10_2:
        // 0x07060504 becomes 0x04050607.
        return pack(byte(3), byte(2), byte(1), byte(0));
    case DataFormat::Format4_4_4_4:
        // Each select moves down one byte and the lowest wraps to the top: 0x07060504 becomes
        // 0x04070605.
        return pack(byte(1), byte(2), byte(3), byte(0));
    default:
        return swizzle;
    }
}

// Pass the descriptor's own number format, not the result of EffectiveNumberFormat: Uscaled maps
// to a conversion here, but the Uint it is read as maps to None.
NumberConversion MapNumberConversion(NumberFormat num_fmt, DataFormat data_fmt) {
    switch (num_fmt) {
    case NumberFormat::Unorm:
        return HasOnly32BitComponents(data_fmt) ? NumberConversion::Unorm32
                                                : NumberConversion::None;
    case NumberFormat::Uscaled:
        return NumberConversion::Uscaled;
    case NumberFormat::Sscaled:
        return NumberConversion::Sscaled;
    case NumberFormat::Ubnorm:
        return NumberConversion::Ubnorm;
    case NumberFormat::SnormNz:
        // The data are read as Sint, which no longer tells the component width, so the width is
        // chosen here from the data format.
        switch (data_fmt) {
        case DataFormat::Format8:
        case DataFormat::Format8_8:
        case DataFormat::Format8_8_8_8:
            return NumberConversion::SnormNz8;
        case DataFormat::Format16:
        case DataFormat::Format16_16:
        case DataFormat::Format16_16_16_16:
            return NumberConversion::SnormNz16;
        default:
            // The number is printed because formatting the enum goes through NameOf, which itself
            // stops on unnamed values. Control must not continue past this point, or it would fall
            // into the Srgb case.
            UNREACHABLE_MSG("data_fmt = {}", static_cast<u32>(data_fmt));
        }
    case NumberFormat::Srgb:
        return data_fmt == DataFormat::FormatBc6 ? NumberConversion::Srgb : NumberConversion::None;
    default:
        return NumberConversion::None;
    }
}

} // namespace AmdGpu
