#pragma once

// Helpers shared by the front-end tests: decoding whole programs, giving graph blocks the IR blocks
// the block translator would, and small programs assembled with llvm-mc (-mcpu=bonaire; branch
// offsets written as word counts, so target = offset + 4 + 4 * simm16).

#include <vector>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/opcodes.h"

namespace Shader::Gcn::FrontendTest {

/// Every instruction of `words`, in order.
inline std::vector<DecodedInstruction> DecodeAll(const std::vector<u32>& words) {
    std::vector<DecodedInstruction> insts;
    CodeSlice slice{words.data(), words.data() + words.size()};
    InstructionDecoder decoder;
    while (slice.current < slice.end) {
        insts.push_back(decoder.decodeInstruction(slice));
    }
    return insts;
}

/// What the block translator leaves for the structuriser: one IR block per graph block, and for a
/// conditional end a ConditionRef (of a GetScc) recorded as the block's condition.
inline void AttachIrBlocks(ControlFlowGraph& graph, IR::InstPool& inst_pool,
                           IR::BlockPool& block_pool) {
    for (CfgBlock& block : graph.blocks) {
        block.ir_block = block_pool.Create(inst_pool, &block);
        if (block.cond != BranchCondition::True) {
            IR::Block& ir = *block.ir_block;
            const IR::Value scc{&*ir.PrependNewInst(ir.end(), IR::Opcode::GetScc)};
            ir.SetCondition(
                IR::Value{&*ir.PrependNewInst(ir.end(), IR::Opcode::ConditionRef, {scc})});
        }
    }
}

/// if (s0 == 0) v0 = 2.0 else v0 = 1.0, then the end: blocks at 0x0, 0x8, 0x10 and 0x14.
inline const std::vector<u32> kIfElseProgram{
    0xBF068000, // s_cmp_eq_u32 s0, 0
    0xBF850002, // s_cbranch_scc1 2 (to 0x10)
    0x7E0002F2, // v_mov_b32_e32 v0, 1.0
    0xBF820001, // s_branch 1 (to 0x14)
    0x7E0002F4, // v_mov_b32_e32 v0, 2.0
    0xBF810000, // s_endpgm
};

} // namespace Shader::Gcn::FrontendTest
