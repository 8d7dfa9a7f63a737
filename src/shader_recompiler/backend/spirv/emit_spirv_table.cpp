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
#define ZQ_EMITTER(name) set(IR::Opcode::name, &Emit##name);
#include "shader_recompiler/backend/spirv/emit_spirv_emitters.inc"
#undef ZQ_EMITTER
    return table;
}

constexpr std::array<Emitter, IR::NUM_OPCODES> EMITTERS = MakeTable();

} // namespace

Emitter EmitterOf(IR::Opcode opcode) {
    return EMITTERS[static_cast<u32>(opcode)];
}

} // namespace Shader::Backend::SPIRV
