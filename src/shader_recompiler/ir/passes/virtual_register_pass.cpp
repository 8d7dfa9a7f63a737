// Virtual-register pass: after structurisation a value may be used in a block that its defining
// block no longer dominates. This pass computes immediate dominators (Cooper, Harvey and Kennedy,
// on post-order numbers) and, for each value with such uses, stores it into a fresh virtual
// register right after its definition and loads it back right before each such use. The second
// SSA rewrite then rebuilds SSA form with the phis the new graph needs.
//
// Assumes a current post order and null immediate dominators. Guarantees every use is dominated
// by its definition or reads a virtual register; dominated uses are left alone.

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Block;

Block* Intersect(Block* first, Block* second) {
    while (first != second) {
        while (first->PostOrderNumber() < second->PostOrderNumber()) {
            first = first->ImmediateDominator();
        }
        while (second->PostOrderNumber() < first->PostOrderNumber()) {
            second = second->ImmediateDominator();
        }
    }
    return first;
}

void ComputeImmediateDominators(const IR::BlockList& post_order) {
    Block* const entry = post_order.back();
    entry->SetImmediateDominator(entry);
    if (post_order.size() == 1) {
        return;
    }
    bool changed = true;
    while (changed) {
        changed = false;
        for (std::size_t i = post_order.size() - 1; i-- > 0;) {
            Block* const block = post_order[i];
            Block* candidate = nullptr;
            for (Block* const pred : block->ImmPredecessors()) {
                if (pred->ImmediateDominator() == nullptr) {
                    continue;
                }
                if (candidate == nullptr) {
                    candidate = pred;
                } else if (pred != candidate) {
                    candidate = Intersect(pred, candidate);
                }
            }
            if (candidate != block->ImmediateDominator()) {
                block->SetImmediateDominator(candidate);
                changed = true;
            }
        }
    }
}

/// True when `definition` lies on the dominator chain of `use_block`. A block without a dominator
/// (unreachable) is dominated by nothing but itself.
bool Dominates(const Block* definition, Block* use_block) {
    for (Block* block = use_block;;) {
        if (block == definition) {
            return true;
        }
        Block* const dominator = block->ImmediateDominator();
        if (dominator == nullptr || dominator == block) {
            return false;
        }
        block = dominator;
    }
}

template <typename Uses>
void Spill(IR::Program& program, IR::Inst& inst, const Uses& uses) {
    const u32 index = program.TakeVirtualRegIndex();
    const IR::VirtualReg reg{index, IR::Value{&inst}.Type()};
    Block* const block = inst.GetParent();
    block->PrependNewInst(std::next(IR::InstructionList::IteratorTo(inst)),
                          IR::Opcode::SetVirtualRegister, {IR::Value{reg}, IR::Value{&inst}});
    for (const IR::Use& use : uses) {
        Block* const user_block = use.user->GetParent();
        const auto load =
            user_block->PrependNewInst(IR::InstructionList::IteratorTo(*use.user),
                                       IR::Opcode::GetVirtualRegister, {IR::Value{reg}});
        use.user->SetArg(use.operand, IR::Value{&*load});
    }
}

} // namespace

void VirtualRegisterPass(IR::Program& program) {
    ComputeImmediateDominators(program.post_order_blocks);
    boost::container::small_vector<IR::Use, 2> undominated;
    for (Block* const block : program.post_order_blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            if (!inst.HasUses()) {
                continue;
            }
            for (const IR::Use& use : inst.Uses()) {
                if (!Dominates(block, use.user->GetParent())) {
                    undominated.push_back(use);
                }
            }
            if (!undominated.empty()) {
                Spill(program, inst, undominated);
                undominated.clear();
            }
        }
    }
}

} // namespace Shader::Optimization
