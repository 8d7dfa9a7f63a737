// Phis to registers: removes every phi before structurisation by turning it back into register
// traffic, so that the SSA rewrite after structurisation can rebuild SSA form for the new graph.
// A phi tagged with a register becomes a read of that register where it stood; a phi standing
// for no register gets a fresh virtual register, written with each operand at the end of the
// operand's predecessor and read where the phi stood.
//
// Assumes a current post order and phis at the top of their blocks (Void remains may stand among
// them). Guarantees no live phi is left; virtual-register numbers follow reverse post order and,
// within a block, phi order.

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using IR::Value;

Value LoadForRegType(IR::Inst& phi) {
    IR::IREmitter ir{phi};
    const IR::RegTag& tag = phi.GetRegTag();
    switch (tag.kind) {
    case 0:
        return ir.GetScalarReg(static_cast<IR::ScalarReg>(tag.index));
    case IR::VECTOR_REG_SLOT_BASE:
        return ir.GetVectorReg(static_cast<IR::VectorReg>(tag.index));
    case IR::SCC_SLOT:
        return IR::U1{ir.MakeInst(Opcode::GetScc)};
    case IR::EXEC_SLOT:
        return ir.GetExec();
    case IR::VCC_LO_SLOT:
        return ir.GetVccLo();
    case IR::VCC_HI_SLOT:
        return IR::U32{ir.MakeInst(Opcode::GetVccHi)};
    case IR::M0_SLOT:
        return IR::U32{ir.MakeInst(Opcode::GetM0)};
    case IR::VIRTUAL_REG_TAG:
        return ir.MakeInst(Opcode::GetVirtualRegister, Value{IR::VirtualReg{tag.index, tag.type}});
    default:
        UNREACHABLE_MSG("Unknown reg type {}", tag.kind);
    }
}

void LowerToVirtualRegister(IR::Program& program, IR::Inst& phi) {
    const u32 index = program.TakeVirtualRegIndex();
    const IR::VirtualReg reg{index, phi.Type()};
    for (std::size_t i = 0; i < phi.NumArgs(); ++i) {
        IR::Block* const pred = phi.PhiBlock(i);
        pred->PrependNewInst(pred->end(), Opcode::SetVirtualRegister, {Value{reg}, phi.Arg(i)});
    }
    IR::IREmitter ir{phi};
    phi.ReplaceUsesWithValue(ir.MakeInst(Opcode::GetVirtualRegister, Value{reg}));
}

} // namespace

void LowerPhisToRegsPass(IR::Program& program) {
    for (auto block = program.post_order_blocks.rbegin(); block != program.post_order_blocks.rend();
         ++block) {
        for (IR::Inst& inst : (*block)->Instructions()) {
            if (inst.GetOpcode() == Opcode::Void) {
                continue;
            }
            if (!inst.IsPhi()) {
                break;
            }
            if (inst.GetRegTag().kind == IR::NO_REG_TAG) {
                LowerToVirtualRegister(program, inst);
            } else {
                inst.ReplaceUsesWithValue(LoadForRegType(inst));
            }
        }
    }
}

} // namespace Shader::Optimization
