#pragma once

// The console GPU's data and number formats as far as the shader recompiler uses them, and the
// per-component conversion that a formatted memory access applies in the shader.

#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace AmdGpu {

enum class NumberFormat : u32 {
    Unorm = 0,
    Snorm = 1,
    Uscaled = 2,
    Sscaled = 3,
    Uint = 4,
    Sint = 5,
    SnormNz = 6,
    Float = 7,
    Srgb = 9,
    Ubnorm = 10,
    UbnormNz = 11,
    Ubint = 12,
    Unscaled = 13,
};

/// Buffer data formats (0 to 14) and the image formats the recompiler names.
enum class DataFormat : u32 {
    FormatInvalid = 0,
    Format8 = 1,
    Format16 = 2,
    Format8_8 = 3,
    Format32 = 4,
    Format16_16 = 5,
    Format10_11_11 = 6,
    Format11_11_10 = 7,
    Format10_10_10_2 = 8,
    Format2_10_10_10 = 9,
    Format8_8_8_8 = 10,
    Format32_32 = 11,
    Format16_16_16_16 = 12,
    Format32_32_32 = 13,
    Format32_32_32_32 = 14,
    Format5_6_5 = 16,
    Format1_5_5_5 = 17,
    Format4_4_4_4 = 19,
    FormatBc4 = 38,
    FormatBc5 = 39,
    FormatBc6 = 40,
};

/// The conversion of one component that the shader applies where the host format cannot behave
/// like the guest's.
enum class NumberConversion : u32 {
    None = 0,
    Uscaled = 1,
    Sscaled = 2,
    Ubnorm = 3,
    SnormNz8 = 4,
    SnormNz16 = 5,
    Unorm32 = 6,
    Srgb = 7,
};

/// The number format through which data of `data_fmt` are actually accessed when a descriptor
/// names `num_fmt`: 32-bit Unorm data read as integers, scaled and SnormNz formats read as integers,
/// 8-bit Float read as Uint, block-compressed sRGB formats without an sRGB host form as Unorm, and
/// Ubnorm as Unorm. Every other pair, including values the enumeration does not name, passes
/// through unchanged.
NumberFormat EffectiveNumberFormat(NumberFormat num_fmt, DataFormat data_fmt);

/// Components of a buffer data format (0 for FormatInvalid and for 15, which has no layout).
u32 NumComponents(DataFormat format);

/// The number format's name; 8 and values above 13 stop the process.
std::string_view NameOf(NumberFormat format);

/// The data format's name, for messages (any value of the descriptor's 6-bit field); values
/// without a name (15, 23 to 31, above 41) stop the process.
std::string_view NameOf(DataFormat format);

/// The image type's name, for messages (type field of an image descriptor); never stops:
/// values without a name are "Unknown".
std::string_view ImageTypeName(u32 type);

/// The four destination selects of a descriptor, packed one per byte (byte 0 for x ... byte 3 for
/// w; 0 zero, 1 one, 4 to 7 the components x to w), rearranged for the order in which the host
/// format of `format` holds the channels: one-channel formats read w from x, 11_11_10, 5_6_5 and
/// 1_5_5_5 swap x and z, 10_10_10_2 reverses and 4_4_4_4 rotates. Every other format, named or
/// not, passes the selects unchanged. Image views, storage-image accesses in the shader and the
/// pipeline keys all use this one mapping.
u32 RemapSwizzle(DataFormat format, u32 swizzle);

/// The conversion a buffer access of this format pair applies; SnormNz with a data format other
/// than the 8- and 16-bit ones stops the process.
NumberConversion MapNumberConversion(NumberFormat num_fmt, DataFormat data_fmt);

} // namespace AmdGpu

template <>
struct fmt::formatter<AmdGpu::NumberFormat> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::NumberFormat value, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};

template <>
struct fmt::formatter<AmdGpu::DataFormat> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::DataFormat value, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};
