/*
 * Turns a type mask into text by walking its bits from the lowest up and looking each one up in a
 * table indexed by bit number.
 */
#include <array>

#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

namespace {
// Entry n names the enumerator 1 << n, so the order must follow Type: entry 9 is "U32".
constexpr std::array<std::string_view, NUM_TYPE_BITS> TYPE_NAMES{
    "Opaque", "ScalarReg", "VectorReg", "VirtualReg", "Attribute", "Patch",         "U1",
    "U8",     "U16",       "U32",       "U64",        "F16",       "F32",           "F64",
    "U32x2",  "U32x3",     "U32x4",     "F16x2",      "F16x3",     "F16x4",         "F32x2",
    "F32x3",  "F32x4",     "F64x2",     "F64x3",      "F64x4",     "StringLiteral",
};
} // namespace

std::string_view TypeBitName(u32 bit) {
    return bit < NUM_TYPE_BITS ? TYPE_NAMES[bit] : std::string_view{"<unknown type bit>"};
}

std::string NameOf(Type type) {
    const u32 bits = static_cast<u32>(type);
    if (bits == 0) {
        return "Void";
    }
    std::string result;
    // Covers all 32 bits, not just the named ones, so a stray high bit shows up as the unknown
    // marker. Bits 9 and 12 give "U32|F32".
    for (u32 bit = 0; bit < 32; ++bit) {
        if ((bits >> bit) & 1) {
            if (!result.empty()) {
                result += '|';
            }
            result += TypeBitName(bit);
        }
    }
    return result;
}

} // namespace Shader::IR
