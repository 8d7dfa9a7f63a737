// Instruction dispatch: every decoded instruction is routed by its category to the translator
// family that handles it. The scalar flow-control instructions are translated here: the branches
// themselves became edges of the control-flow graph before translation, so what remains is the
// program counter read, the barrier and the geometry-stage messages.

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/control_flow_helpers.h"
#include "shader_recompiler/frontend/translate/translator.h"

namespace Shader::Gcn {

namespace {

/// S_SENDMSG fields of the SOPP immediate: the message (bits 3-0) and, for the geometry message,
/// the operation (bits 5-4).
constexpr u32 SENDMSG_GS = 2;
constexpr u32 SENDMSG_GS_DONE = 3;
constexpr u32 GS_OP_NOP = 0;
constexpr u32 GS_OP_CUT = 1;
constexpr u32 GS_OP_EMIT = 2;

void S_SENDMSG(IR::IREmitter& ir, const DecodedInstruction& inst) {
    const u32 message = static_cast<u32>(inst.control & 0xF);
    const u32 gs_op = static_cast<u32>((inst.control >> 4) & 3);
    if (message == SENDMSG_GS_DONE) {
        return;
    }
    if (message != SENDMSG_GS) {
        UNREACHABLE_MSG("S_SENDMSG message {}", message);
    }
    switch (gs_op) {
    case GS_OP_NOP:
        return;
    case GS_OP_CUT:
        ir.MakeInst(IR::Opcode::EmitPrimitive);
        return;
    case GS_OP_EMIT:
        ir.MakeInst(IR::Opcode::EmitVertex);
        return;
    default:
        // Emit-and-cut: the host's geometry stage has no single operation for it.
        UNREACHABLE_MSG("S_SENDMSG geometry operation {}", gs_op);
    }
}

} // namespace

void Translator::TranslateInstruction(const DecodedInstruction& inst) {
    switch (inst.category) {
    case InstructionCategory::ScalarALU:
        return EmitScalarAlu(inst);
    case InstructionCategory::ScalarMemory:
        return EmitScalarMemory(inst);
    case InstructionCategory::VectorALU:
        return EmitVectorAlu(inst);
    case InstructionCategory::VectorMemory:
        return EmitVectorMemory(inst);
    case InstructionCategory::FlowControl:
        return EmitFlowControl(inst);
    case InstructionCategory::DataShare:
        return EmitDataShare(inst);
    case InstructionCategory::VectorInterpolation:
        return EmitVectorInterpolation(inst);
    case InstructionCategory::Export:
        return EmitExport(inst);
    case InstructionCategory::DebugProfile:
        return;
    case InstructionCategory::Undefined:
    default:
        UNREACHABLE_MSG("Opcode {} has no category", inst.opcode);
    }
}

void Translator::EmitFlowControl(const DecodedInstruction& inst) {
    // The branches are edges of the graph by now.
    if (IsConditionalBranch(inst.opcode)) {
        return;
    }
    switch (inst.opcode) {
    case Opcode::S_SETPC_B64:
    case Opcode::S_NOP:
    case Opcode::S_ENDPGM:
    case Opcode::S_BRANCH:
    case Opcode::S_WAITCNT:
        return;
    case Opcode::S_GETPC_B64: {
        IR::IREmitter& ir = Ir();
        const IR::U32 pc_lo = ir.MakeInst<IR::U32>(IR::Opcode::GetPcLo, IR::Value{next_pc});
        const IR::ScalarReg dst{static_cast<IR::ScalarReg>(inst.dst[0].code)};
        ir.SetScalarReg(dst, pc_lo);
        ir.SetScalarReg(dst + 1, Imm32(0));
        return;
    }
    case Opcode::S_BARRIER:
        Ir().MakeInst(IR::Opcode::Barrier);
        return;
    case Opcode::S_SETPRIO:
        LOG_WARNING(Render_Vulkan, "S_SETPRIO instruction!");
        return;
    case Opcode::S_TRAP:
        LOG_WARNING(Render_Vulkan, "S_TRAP instruction!");
        return;
    case Opcode::S_TTRACEDATA:
        LOG_WARNING(Render_Vulkan, "S_TTRACEDATA instruction!");
        return;
    case Opcode::S_SENDMSG:
        return S_SENDMSG(Ir(), inst);
    default:
        UNREACHABLE_MSG("Unhandled flow-control opcode {}", inst.opcode);
    }
}

} // namespace Shader::Gcn
