// Block translation. One translator serves every block; its program counter is the offset of the
// instruction after the one being translated, which S_GETPC_B64 reads. The branch instructions
// themselves emit nothing: the graph's edges carry them, and each block that ends in a
// conditional branch gets its condition as a ConditionRef that the structuriser reads.

#include "shader_recompiler/block_translation.h"

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translator.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Gcn {

namespace {

/// The one-bit value that is true when the block takes its branch-true successor.
IR::U1 BranchConditionValue(IR::IREmitter& ir, BranchCondition cond) {
    const auto vcc_nonzero = [&] {
        const IR::Value pair = ir.CompositeConstruct(ir.MakeInst<IR::U32>(IR::Opcode::GetVccLo),
                                                     ir.MakeInst<IR::U32>(IR::Opcode::GetVccHi));
        return ir.InverseBallot(ir.MakeInst<IR::U64>(IR::Opcode::PackUint2x32, pair));
    };
    const auto negate = [&](const IR::U1& value) {
        return ir.MakeInst<IR::U1>(IR::Opcode::LogicalNot, value);
    };
    switch (cond) {
    case BranchCondition::Scc0:
        return negate(ir.MakeInst<IR::U1>(IR::Opcode::GetScc));
    case BranchCondition::Scc1:
        return ir.MakeInst<IR::U1>(IR::Opcode::GetScc);
    case BranchCondition::Vccz:
        return negate(vcc_nonzero());
    case BranchCondition::Vccnz:
        return vcc_nonzero();
    case BranchCondition::Execz:
        return negate(ir.GetExec());
    case BranchCondition::Execnz:
        return ir.GetExec();
    default:
        UNREACHABLE_MSG("Branch condition {}", static_cast<u32>(cond));
    }
}

bool IsFetchStage(HwStage stage) {
    return stage == HwStage::Vertex || stage == HwStage::Export || stage == HwStage::Local;
}

} // namespace

void EmitControlFlowGraph(IR::Program& program, Pools& pools, ControlFlowGraph& graph,
                          const RuntimeInfo& runtime_info, const Profile& profile) {
    ASSERT_MSG(!graph.blocks.empty(), "Shader {:#x} has no code block", program.info->program_hash);
    Info& info = *program.info;
    Translator translator{info, runtime_info, profile};
    const std::span<const DecodedInstruction> insts = graph.inst_list;

    program.blocks.clear();
    program.blocks.reserve(graph.num_blocks);
    for (CfgBlock& cfg_block : graph.blocks) {
        IR::Block* const block = pools.block_pool.Create(pools.inst_pool, &cfg_block);
        cfg_block.ir_block = block;
        translator.SetBlock(*block);
        translator.next_pc = cfg_block.begin;
        for (u32 i = cfg_block.begin_index; i <= cfg_block.end_index && i < insts.size(); ++i) {
            const DecodedInstruction& inst = insts[i];
            translator.next_pc += inst.length;
            if (inst.opcode == Opcode::S_SWAPPC_B64) {
                ASSERT_MSG(IsFetchStage(info.stage), "S_SWAPPC_B64 in a {} shader", info.stage);
                translator.EmitFetch(inst);
            } else {
                translator.TranslateInstruction(inst);
            }
        }
        if (cfg_block.cond != BranchCondition::True && cfg_block.branch_false == nullptr) {
            // A compare that writes EXEC just before a label: the block only falls through, so
            // it takes its one successor unconditionally.
            cfg_block.cond = BranchCondition::True;
        }
        if (cfg_block.cond != BranchCondition::True) {
            IR::IREmitter ir{*block};
            const IR::U1 cond = BranchConditionValue(ir, cfg_block.cond);
            block->SetCondition(ir.MakeInst<IR::U1>(IR::Opcode::ConditionRef, cond));
        }
        program.blocks.push_back(block);
    }

    translator.EmitPrologue(*program.blocks.front());
    ASSERT_MSG(info.has_untranslated_instruction == 0, "Shader translation has failed");

    for (CfgBlock& cfg_block : graph.blocks) {
        if (cfg_block.branch_true != nullptr) {
            cfg_block.ir_block->AddBranch(cfg_block.branch_true->ir_block);
        }
        if (cfg_block.branch_false != nullptr) {
            cfg_block.ir_block->AddBranch(cfg_block.branch_false->ir_block);
        }
    }
    program.post_order_blocks = IR::PostOrder(program.blocks.front());
}

} // namespace Shader::Gcn
