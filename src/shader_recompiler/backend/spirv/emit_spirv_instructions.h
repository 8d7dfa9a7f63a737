#pragma once

// The per-opcode emitters: each is called with the context and the IR instruction, turns its
// value arguments into ids with Def, appends its SPIR-V and returns the result id (0 when the
// opcode has no result). EmitInst records the id as the instruction's definition.

#include <initializer_list>
#include <span>

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Backend::SPIRV {

using Emitter = Id (*)(EmitContext& ctx, IR::Inst* inst);

/// The emitter of every IR opcode, indexed by opcode number.
Emitter EmitterOf(IR::Opcode opcode);

/// Emits one instruction and records its definition; stops on an opcode outside the table.
void EmitInst(EmitContext& ctx, IR::Inst* inst);
/// The SPIR-V type of a phi result; stops on a type a phi cannot have.
Id TypeId(const EmitContext& ctx, IR::Type type);

/// The id of argument `index` of the instruction.
inline Id A(EmitContext& ctx, IR::Inst* inst, std::size_t index) {
    return ctx.Def(inst->Arg(index));
}

/// One GLSL.std.450 instruction (the set is imported once per module).
inline Id Glsl(EmitContext& ctx, Id type, u32 instruction, std::initializer_list<Id> operands) {
    return ctx.OpExtInst(type, ctx.GetExtInstImport("GLSL.std.450"), instruction,
                         std::span<const Id>{operands.begin(), operands.size()});
}

#define ZQ_EMITTER(name) Id Emit##name(EmitContext& ctx, IR::Inst* inst);
#include "shader_recompiler/backend/spirv/emit_spirv_emitters.inc"
#undef ZQ_EMITTER

} // namespace Shader::Backend::SPIRV
