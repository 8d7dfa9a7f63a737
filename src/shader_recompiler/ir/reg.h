#pragma once

// Register operands of the IR and their arithmetic. Register numbers are checked on every step so
// that a translator walking consecutive registers can never name one the hardware does not have.

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

/// Scalar register number, 0 to 103.
enum class ScalarReg : u32 {};
/// Vector register number, 0 to 255.
enum class VectorReg : u32 {};

inline constexpr u32 NUM_SCALAR_REGS = 104;
inline constexpr u32 NUM_VECTOR_REGS = 256;

/// A register variable made by the passes: its index comes from the program's counter; its type is
/// the type of the values it holds and is never Opaque.
struct VirtualReg {
    u32 index{};
    Type type{};

    VirtualReg() = default;
    VirtualReg(u32 index_, Type type_) : index{index_}, type{type_} {
        ASSERT(type_ != Type::Opaque);
    }

    bool operator==(const VirtualReg&) const = default;
};

// Both operators stop with "Overflow on register arithmetic" above the range and "Underflow on
// register arithmetic" below 0.
#define ZQ_IR_REG_ADD(reg, offset, count)                                                          \
    const s64 result = static_cast<s64>(static_cast<u32>(reg)) + (offset);                         \
    if (result >= static_cast<s64>(count)) {                                                       \
        UNREACHABLE_MSG("Overflow on register arithmetic");                                        \
    }                                                                                              \
    if (result < 0) {                                                                              \
        UNREACHABLE_MSG("Underflow on register arithmetic");                                       \
    }

/// The register `offset` places further on; the result must stay within 0 to 103.
inline ScalarReg operator+(ScalarReg reg, int offset) {
    ZQ_IR_REG_ADD(reg, offset, NUM_SCALAR_REGS)
    return static_cast<ScalarReg>(result);
}
/// The register `offset` places further on; the result must stay within 0 to 255.
inline VectorReg operator+(VectorReg reg, int offset) {
    ZQ_IR_REG_ADD(reg, offset, NUM_VECTOR_REGS)
    return static_cast<VectorReg>(result);
}

#undef ZQ_IR_REG_ADD

} // namespace Shader::IR
