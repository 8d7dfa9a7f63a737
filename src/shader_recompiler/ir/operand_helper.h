#pragma once

// Operand readers shared by the passes that take translated buffer instructions apart.

#include "common/assert.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

/// Component `index` (0 index, 1 per-lane offset, 2 scalar offset) of a translated buffer
/// instruction's address: its argument 1 must be a CompositeConstructU32x3 of U32 values.
[[nodiscard]] inline U32 GetBufferAddressComponent(const Inst& inst, u32 index) {
    const Value address = inst.Arg(1);
    ASSERT(!address.IsImmediate() &&
           address.Inst()->GetOpcode() == Opcode::CompositeConstructU32x3 && index < 3);
    return U32{address.Inst()->Arg(index)};
}

} // namespace Shader::IR
