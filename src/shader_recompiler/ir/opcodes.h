/*
 * Expands one row list several times through redefinitions of the OPCODE macro: into enumerators,
 * into a row count and into a constexpr metadata table. Because the expansions share the same row
 * order, an opcode's numeric value is also its index into the table and into the argument counts
 * derived from it. The lookup functions at the end rely on that match, and the fmt formatter
 * prints an opcode through NameOf.
 */
#pragma once

// The IR opcodes and their table (name, result type, fixed argument types), fixed at build time.
// The rows live in opcodes.inc, the table's one source.

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

// Row order matters beyond the table index: dead-code elimination tests ranges of opcodes by
// numeric value, so a row put between a range's ends joins that range.
enum class Opcode : u32 {
#define OPCODE(name, ...) name,
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

// Each row expands to +1, so three rows would give 0 +1 +1 +1 = 3.
inline constexpr u32 NUM_OPCODES = 0
#define OPCODE(...) +1
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    ;
// Adding or removing a row stops the build until this number is changed too.
static_assert(NUM_OPCODES == 416);

inline constexpr std::size_t MAX_ARG_COUNT = 6;

struct OpcodeMeta {
    std::string_view name;
    Type type;
    // A row with more types than this array holds does not compile; slots a row omits are
    // value-initialised.
    std::array<Type, MAX_ARG_COUNT> arg_types;
};

namespace Detail {
// Short names for the table rows (the row macros name types without their enumeration).
namespace OpcodeTypes {
inline constexpr Type Void = Type::Void;
inline constexpr Type Opaque = Type::Opaque;
inline constexpr Type ScalarReg = Type::ScalarReg;
inline constexpr Type VectorReg = Type::VectorReg;
inline constexpr Type VirtualReg = Type::VirtualReg;
inline constexpr Type Attribute = Type::Attribute;
inline constexpr Type Patch = Type::Patch;
inline constexpr Type U1 = Type::U1;
inline constexpr Type U8 = Type::U8;
inline constexpr Type U16 = Type::U16;
inline constexpr Type U32 = Type::U32;
inline constexpr Type U64 = Type::U64;
inline constexpr Type F16 = Type::F16;
inline constexpr Type F32 = Type::F32;
inline constexpr Type F64 = Type::F64;
inline constexpr Type U32x2 = Type::U32x2;
inline constexpr Type U32x3 = Type::U32x3;
inline constexpr Type U32x4 = Type::U32x4;
inline constexpr Type F16x2 = Type::F16x2;
inline constexpr Type F16x3 = Type::F16x3;
inline constexpr Type F16x4 = Type::F16x4;
inline constexpr Type F32x2 = Type::F32x2;
inline constexpr Type F32x3 = Type::F32x3;
inline constexpr Type F32x4 = Type::F32x4;
inline constexpr Type F64x2 = Type::F64x2;
inline constexpr Type F64x3 = Type::F64x3;
inline constexpr Type F64x4 = Type::F64x4;
inline constexpr Type StringLiteral = Type::StringLiteral;
} // namespace OpcodeTypes

// The using directive stays inside the function so that the short names do not clash with value
// classes such as U32 in Shader::IR.
constexpr std::array<OpcodeMeta, NUM_OPCODES> MakeOpcodeMeta() {
    using namespace OpcodeTypes;
    return {{
#define OPCODE(name, result, ...) OpcodeMeta{#name, result, {__VA_ARGS__}},
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    }};
}

inline constexpr std::array<OpcodeMeta, NUM_OPCODES> OPCODE_META = MakeOpcodeMeta();

constexpr std::array<u8, NUM_OPCODES> MakeArgCounts() {
    std::array<u8, NUM_OPCODES> counts{};
    for (std::size_t op = 0; op < NUM_OPCODES; ++op) {
        u8 count = 0;
        // The bound is tested first, so a row with six types never reads slot 6. A row of U32, U32
        // stops at slot 2 and counts 2; types after a Void would not be counted.
        while (count < MAX_ARG_COUNT && OPCODE_META[op].arg_types[count] != Type::Void) {
            ++count;
        }
        counts[op] = count;
    }
    return counts;
}

inline constexpr std::array<u8, NUM_OPCODES> ARG_COUNTS = MakeArgCounts();
} // namespace Detail

// None of the four checks its opcode or index: callers pass opcodes of the enumeration and indices
// below NumArgsOf.
constexpr std::string_view NameOf(Opcode op) {
    return Detail::OPCODE_META[static_cast<u32>(op)].name;
}
constexpr Type TypeOf(Opcode op) {
    return Detail::OPCODE_META[static_cast<u32>(op)].type;
}
constexpr std::size_t NumArgsOf(Opcode op) {
    return Detail::ARG_COUNTS[static_cast<u32>(op)];
}
constexpr Type ArgTypeOf(Opcode op, std::size_t index) {
    return Detail::OPCODE_META[static_cast<u32>(op)].arg_types[index];
}

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Opcode> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Opcode op, FormatContext& ctx) const {
        // Width and alignment specifiers work on opcodes, as parsing is inherited from the
        // string_view formatter.
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(op), ctx);
    }
};
