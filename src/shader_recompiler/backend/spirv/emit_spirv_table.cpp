// The emitter of every IR opcode. Opcodes whose emitters are not written yet stop the process
// naming the opcode, so a shader either compiles completely or not at all.

#include <array>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

Id EmitMissing(EmitContext&, IR::Inst* inst) {
    UNREACHABLE_MSG("No SPIR-V emitter for opcode {}", inst->GetOpcode());
}

constexpr std::array<Emitter, IR::NUM_OPCODES> MakeTable() {
    std::array<Emitter, IR::NUM_OPCODES> table{};
    table.fill(&EmitMissing);
    const auto set = [&table](IR::Opcode op, Emitter emitter) {
        table[static_cast<u32>(op)] = emitter;
    };
    set(IR::Opcode::Phi, &EmitPhi);
    set(IR::Opcode::ConditionRef, &EmitConditionRef);
    set(IR::Opcode::Discard, &EmitDiscard);
    set(IR::Opcode::DiscardCond, &EmitDiscardCond);
    set(IR::Opcode::IAdd32, &EmitIAdd32);
    set(IR::Opcode::ISub32, &EmitISub32);
    set(IR::Opcode::IMul32, &EmitIMul32);
    set(IR::Opcode::SLessThan32, &EmitSLessThan32);
    set(IR::Opcode::ULessThan32, &EmitULessThan32);
    set(IR::Opcode::IEqual32, &EmitIEqual32);
    set(IR::Opcode::SelectU32, &EmitSelectU32);
    set(IR::Opcode::LoadBufferU32, &EmitLoadBufferU32);
    set(IR::Opcode::StoreBufferU32, &EmitStoreBufferU32);
    return table;
}

constexpr std::array<Emitter, IR::NUM_OPCODES> EMITTERS = MakeTable();

} // namespace

Emitter EmitterOf(IR::Opcode opcode) {
    return EMITTERS[static_cast<u32>(opcode)];
}

} // namespace Shader::Backend::SPIRV
