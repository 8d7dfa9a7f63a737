#pragma once

// IR types: one bit per type, so that a set of acceptable types is a plain mask. Values carry
// exactly one bit (or Void); the opcode table and the typed values use masks.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader::IR {

enum class Type : u32 {
    Void = 0,
    Opaque = 1 << 0,
    ScalarReg = 1 << 1,
    VectorReg = 1 << 2,
    VirtualReg = 1 << 3,
    Attribute = 1 << 4,
    Patch = 1 << 5,
    U1 = 1 << 6,
    U8 = 1 << 7,
    U16 = 1 << 8,
    U32 = 1 << 9,
    U64 = 1 << 10,
    F16 = 1 << 11,
    F32 = 1 << 12,
    F64 = 1 << 13,
    U32x2 = 1 << 14,
    U32x3 = 1 << 15,
    U32x4 = 1 << 16,
    F16x2 = 1 << 17,
    F16x3 = 1 << 18,
    F16x4 = 1 << 19,
    F32x2 = 1 << 20,
    F32x3 = 1 << 21,
    F32x4 = 1 << 22,
    F64x2 = 1 << 23,
    F64x3 = 1 << 24,
    F64x4 = 1 << 25,
    StringLiteral = 1 << 26,
};

/// Number of type bits (the size of the name table).
inline constexpr u32 NUM_TYPE_BITS = 27;

constexpr Type operator|(Type a, Type b) {
    return static_cast<Type>(static_cast<u32>(a) | static_cast<u32>(b));
}
constexpr Type operator&(Type a, Type b) {
    return static_cast<Type>(static_cast<u32>(a) & static_cast<u32>(b));
}
constexpr bool True(Type type) {
    return type != Type::Void;
}

/// Name of one type bit (0 to 26).
std::string_view TypeBitName(u32 bit);

/// The names of the set bits in ascending order joined by "|"; "Void" for no bit.
std::string NameOf(Type type);

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Type> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Type type, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(type), ctx);
    }
};
