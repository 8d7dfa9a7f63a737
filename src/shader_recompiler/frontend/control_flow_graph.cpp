/*
 * Builds the block graph in three passes and then reshapes it. EmitLabels fills index_to_pc and
 * the sorted labels, EmitBlocks turns neighbouring labels into blocks, and LinkBlocks resolves the
 * branches again to connect them. SplitDivergenceScopes then cuts vector work out of blocks that
 * narrow EXEC, and RemoveUnreachableBlocks drops blocks without incoming edges. The later steps
 * rely on num_predecessors, so whatever adds or moves an edge must keep that count right.
 */
#include "shader_recompiler/frontend/control_flow_graph.h"

#include <algorithm>

#include "common/assert.h"
#include "shader_recompiler/frontend/control_flow_helpers.h"

namespace Shader::Gcn {

namespace {

/// Branch target of an SOPP branch at `pc`: the 16-bit signed word offset counts from the next
/// word.
u32 BranchTarget(u32 pc, const DecodedInstruction& inst) {
    // The cast through s16 sign-extends the offset. For 0xFFFF it gives -1, so the target is pc +
    // 4 - 4 = pc, a branch to itself.
    const s32 simm = static_cast<s16>(static_cast<u16>(inst.control & 0xFFFF));
    return pc + 4 + static_cast<u32>(simm * 4);
}

// Keeps labels free of duplicates. Two equal labels would give EmitBlocks a block of zero length
// whose end_index lies before its begin_index.
void AddLabel(boost::container::small_vector<u32, 16>& labels, u32 offset) {
    if (std::find(labels.begin(), labels.end(), offset) == labels.end()) {
        labels.push_back(offset);
    }
}

// Gives the condition under which a block ending in this instruction takes branch_true. The Execnz
// for a compare that writes EXEC is provisional: LinkBlocks sets such a block back to True because
// it has one successor.
BranchCondition ConditionOf(const DecodedInstruction& inst) {
    if (IsCompareToExec(inst.opcode)) {
        return BranchCondition::Execnz;
    }
    switch (inst.opcode) {
    case Opcode::S_CBRANCH_SCC0:
        return BranchCondition::Scc0;
    case Opcode::S_CBRANCH_SCC1:
        return BranchCondition::Scc1;
    case Opcode::S_CBRANCH_VCCZ:
        return BranchCondition::Vccz;
    case Opcode::S_CBRANCH_VCCNZ:
        return BranchCondition::Vccnz;
    case Opcode::S_CBRANCH_EXECZ:
        return BranchCondition::Execz;
    case Opcode::S_CBRANCH_EXECNZ:
        return BranchCondition::Execnz;
    default:
        return BranchCondition::True;
    }
}

// Called once while labels are collected and again while blocks are linked. Both calls must give
// the same offset, or BlockAt would find no block at the target.
std::optional<u32> SetPcTarget(const ControlFlowGraph& graph, u32 index) {
    const std::optional<u32> target = ResolveSetPcTarget(graph.inst_list, index, graph.index_to_pc);
    ASSERT_MSG(target.has_value(),
               "S_SETPC_B64 without a resolvable offset at PC {:#x} (Index {}): Involved "
               "instructions not recognized or invalid pattern",
               graph.index_to_pc[index], index);
    return target;
}

} // namespace

bool IsCompareToExec(Opcode opcode) {
    const u32 value = static_cast<u32>(opcode);
    // The compares take up 248 opcodes, so field runs from 0 to 247. Opcode 181, for example, has
    // field 16, the first one that writes EXEC.
    if (value < 165 || value > 412) {
        return false;
    }
    // VOPC opcode fields of the compares that also write EXEC.
    const u32 field = value - 165;
    return (field >= 16 && field <= 31) || (field >= 48 && field <= 63) ||
           (field >= 80 && field <= 95) || (field >= 112 && field <= 127) ||
           (field >= 144 && field <= 152) || (field >= 176 && field <= 184) ||
           (field >= 208 && field <= 215) || (field >= 240 && field <= 247);
}

ControlFlowGraph::ControlFlowGraph(CfgBlockPool& pool, std::span<const DecodedInstruction> insts)
    : block_pool{pool}, inst_list{insts} {
    labels.reserve(32);
    // The order matters: EmitBlocks needs the sorted labels and the full offset table, and
    // LinkBlocks needs all blocks in the set because a branch may go forward.
    EmitLabels();
    EmitBlocks();
    LinkBlocks();
}

ControlFlowGraph::~ControlFlowGraph() {
    // The set does not own its blocks. Clearing it unhooks the records while the pool still holds
    // them, so the pool must outlive the graph.
    blocks.clear();
}

// Needs the complete, ascending offset table, so it can be used only after EmitLabels has filled
// it. An offset past the end of the code gives index_to_pc.size(), which is not a valid index.
u32 ControlFlowGraph::GetIndex(u32 offset) const {
    if (offset == 0) {
        return 0;
    }
    const auto it = std::lower_bound(index_to_pc.begin(), index_to_pc.end(), offset);
    return static_cast<u32>(it - index_to_pc.begin());
}

void ControlFlowGraph::EmitLabels() {
    // The entry is a label even when nothing branches to it, so the first block starts at offset
    // 0.
    AddLabel(labels, 0);
    index_to_pc.resize(inst_list.size() + 1);
    u32 pc = 0;
    for (u32 i = 0; i < inst_list.size(); ++i) {
        index_to_pc[i] = pc;
        const DecodedInstruction& inst = inst_list[i];
        const u32 next = pc + inst.length;
        if (inst.opcode == Opcode::S_BRANCH) {
            AddLabel(labels, BranchTarget(pc, inst));
            // The instruction after a branch starts a new block, which makes the branch the last
            // instruction of its own block. LinkBlocks looks at end_inst alone and would miss a
            // branch in the middle.
            AddLabel(labels, next);
        } else if (inst.opcode == Opcode::S_SETPC_B64) {
            // The pattern reads only instructions before i, whose offsets are already stored.
            AddLabel(labels, *SetPcTarget(*this, i));
            AddLabel(labels, next);
        } else if (IsConditionalBranch(inst.opcode)) {
            const u32 target = BranchTarget(pc, inst);
            // A conditional branch to the next instruction goes to the same place either way, so
            // it does not cut the block. LinkBlocks still handles the case where another branch
            // put a label there.
            if (target != next) {
                AddLabel(labels, target);
                AddLabel(labels, next);
            }
        } else if (inst.opcode == Opcode::S_ENDPGM) {
            AddLabel(labels, next);
        }
        pc = next;
    }
    index_to_pc[inst_list.size()] = pc;
    // Labels were appended as they were found, with backward and forward targets mixed, but
    // EmitBlocks pairs neighbours and needs ascending order.
    std::sort(labels.begin(), labels.end());
}

void ControlFlowGraph::EmitBlocks() {
    const u32 code_end = index_to_pc.back();
    // Guest code can branch anywhere: a label must start an instruction or be the end of the code,
    // or the blocks would index outside the instruction list.
    for (const u32 label : labels) {
        // The size test must come first, since GetIndex returns an index outside the table for a
        // label past the end.
        ASSERT_MSG(label <= code_end && index_to_pc[GetIndex(label)] == label,
                   "branch target {:#x} is not an instruction of the shader (code size {:#x})",
                   label, code_end);
    }
    // The last label only closes a block: labels 0, 12 and 20 give the blocks [0, 12) and [12,
    // 20).
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
        const u32 start = labels[i];
        const u32 end = labels[i + 1];
        CfgBlock* block = block_pool.Create();
        block->begin = start;
        block->end = end;
        block->begin_index = GetIndex(start);
        // The end label is the offset of the next block's first instruction, so the index before
        // it is the inclusive last one. With instructions at 0, 4 and 12, a block [0, 12) gets
        // end_index 2 - 1 = 1.
        block->end_index = GetIndex(end) - 1;
        block->end_inst = inst_list[block->end_index];
        block->num_predecessors = 0;
        block->cond = ConditionOf(block->end_inst);
        blocks.insert(*block);
        ++num_blocks;
    }
    // An empty instruction list leaves the single label 0, which forms no pair, and stops here.
    ASSERT_MSG(num_blocks > 0, "shader code of {} instructions yields no block", inst_list.size());
}

// Blocks compare by begin alone, so a key with just that field set finds the block. The end of the
// code passes the label check in EmitBlocks but starts no block, so a branch or fall-through to it
// stops here.
CfgBlock* ControlFlowGraph::BlockAt(u32 offset) {
    CfgBlock key;
    key.begin = offset;
    const auto it = blocks.find(key);
    ASSERT_MSG(it != blocks.end(), "");
    return &*it;
}

void ControlFlowGraph::LinkBlocks() {
    for (CfgBlock& block : blocks) {
        const DecodedInstruction& inst = block.end_inst;
        const u32 pc = index_to_pc[block.end_index];
        const Opcode op = inst.opcode;
        if (op == Opcode::S_BRANCH || op == Opcode::S_SETPC_B64) {
            const u32 target = op == Opcode::S_BRANCH ? BranchTarget(pc, inst)
                                                      : *SetPcTarget(*this, block.end_index);
            block.branch_true = BlockAt(target);
            ++block.branch_true->num_predecessors;
            block.end_class = EndKind::Branch;
        } else if (IsConditionalBranch(op)) {
            CfgBlock* fallthrough = BlockAt(block.end);
            block.end_class = EndKind::Branch;
            const u32 target = BranchTarget(pc, inst);
            // Both ways lead to the same block, so this becomes one unconditional edge, counted
            // once by the increment after the if.
            if (target == block.end) {
                block.branch_true = fallthrough;
                block.cond = BranchCondition::True;
            } else {
                block.branch_true = BlockAt(target);
                ++block.branch_true->num_predecessors;
                block.branch_false = fallthrough;
            }
            ++fallthrough->num_predecessors;
        } else if (op == Opcode::S_CBRANCH_I_FORK || op == Opcode::S_CBRANCH_G_FORK ||
                   op == Opcode::S_CBRANCH_JOIN) {
            UNREACHABLE();
        } else if (op == Opcode::S_ENDPGM) {
            block.end_class = EndKind::End;
        } else {
            block.branch_true = BlockAt(block.end);
            ++block.branch_true->num_predecessors;
            block.end_class = EndKind::Branch;
            // A block that ends in a compare-to-EXEC only because a label follows falls through:
            // with a single successor it must not carry a condition.
            block.cond = BranchCondition::True;
        }
    }
}

namespace {

// Decides which instructions are worth a body block. The three lane opcodes do not count by
// themselves, but they end up in the body when they lie between two instructions that do.
bool IsExecDependent(const DecodedInstruction& inst) {
    switch (inst.category) {
    case InstructionCategory::ScalarALU:
    case InstructionCategory::ScalarMemory:
    case InstructionCategory::FlowControl:
        return false;
    default:
        break;
    }
    return inst.opcode != Opcode::V_READLANE_B32 && inst.opcode != Opcode::V_WRITELANE_B32 &&
           inst.opcode != Opcode::V_READFIRSTLANE_B32;
}

// Looks at the explicit destination only. S_AND_SAVEEXEC_B64 and the compares write EXEC
// implicitly, so IsOpener recognises them by opcode.
bool WritesExec(const DecodedInstruction& inst) {
    return inst.dst[0].kind == OperandKind::ExecLo;
}

bool IsOpener(const DecodedInstruction& inst) {
    return inst.opcode == Opcode::S_AND_SAVEEXEC_B64 || IsCompareToExec(inst.opcode);
}

/// Walks one block and splits off the first divergence scope with EXEC-dependent work. Returns
/// whether the block was split (its scan ends there; the new blocks follow it in the set).
bool SplitBlock(ControlFlowGraph& graph, CfgBlock& block) {
    const auto insts = graph.inst_list;
    bool open = false;
    // Index of the instruction that opened the current scope; it has a meaning only while open is
    // true.
    u32 s = 0;

    // Closes the scope opened at s over [first, last] at instruction i.
    const auto close = [&](u32 first, u32 last, u32 i, bool at_closer) -> bool {
        // The closer directly follows the opener, so there is nothing between them to split off.
        if (at_closer && i == s + 1) {
            open = false;
            return false;
        }
        u32 f = 0;
        u32 l = 0;
        bool found = false;
        // The body runs from the first to the last EXEC-dependent instruction, including scalar
        // ones in between. With the opener at 5, a closer at 12 and vector work at 7 and 9, the
        // body is 7 to 9, the head ends at 6 and the rest starts at 10.
        for (u32 k = first; k <= last && k < insts.size(); ++k) {
            if (IsExecDependent(insts[k])) {
                if (!found) {
                    f = k;
                }
                l = k;
                found = true;
            }
        }
        // Without vector work there is no split. If the instruction at i narrows EXEC itself, it
        // opens the next scope; otherwise the scope is closed.
        if (!found) {
            const DecodedInstruction& at = insts[i];
            open = at.opcode == Opcode::S_AND_SAVEEXEC_B64 ||
                   (at.opcode == Opcode::S_ANDN2_B64 && WritesExec(at)) || IsOpener(at);
            s = i;
            return false;
        }

        CfgBlock* body = graph.block_pool.Create();
        body->begin = graph.index_to_pc[f];
        body->end = graph.index_to_pc[l + 1];
        body->begin_index = f;
        body->end_index = l;
        body->end_inst = insts[l];
        body->num_predecessors = 1;
        body->cond = BranchCondition::True;
        body->end_class = EndKind::Branch;
        // The body reaches the end of the block, so no rest is needed. The old successor now has
        // two edges, from the body and from the head that skips it, hence the extra predecessor.
        if (l == block.end_index) {
            ASSERT(block.cond == BranchCondition::True && block.branch_true != nullptr);
            body->branch_true = block.branch_true;
            ++body->branch_true->num_predecessors;
            block.branch_false = block.branch_true;
        } else {
            // The rest takes over the block's ending and its outgoing edges, so the successors'
            // counts stay as they are. It must be filled before the block's own fields are
            // overwritten below. Its two predecessors are the head and the body.
            CfgBlock* rest = graph.block_pool.Create();
            rest->begin = graph.index_to_pc[l + 1];
            rest->begin_index = l + 1;
            rest->end = block.end;
            rest->end_index = block.end_index;
            rest->end_inst = block.end_inst;
            rest->cond = block.cond;
            rest->end_class = block.end_class;
            rest->branch_true = block.branch_true;
            rest->branch_false = block.branch_false;
            rest->num_predecessors = 2;
            body->branch_true = rest;
            block.branch_false = rest;
            graph.blocks.insert(*rest);
            ++graph.num_blocks;
        }
        // The block shrinks in place to become the head. It keeps at least the opener, since f is
        // greater than s, and its begin does not change, so its position in the set stays valid.
        block.end = graph.index_to_pc[f];
        block.end_index = f - 1;
        block.end_inst = insts[f - 1];
        block.cond = BranchCondition::Execnz;
        block.end_class = EndKind::Branch;
        block.branch_true = body;
        graph.blocks.insert(*body);
        ++graph.num_blocks;
        return true;
    };

    for (u32 i = block.begin_index; i <= block.end_index; ++i) {
        const DecodedInstruction& inst = insts[i];
        if (inst.opcode == Opcode::S_ANDN2_B64 && WritesExec(inst)) {
            if (!open) {
                // A write to EXEC by S_ANDN2_B64 can end one scope and start another, so it opens
                // when nothing is open and closes otherwise.
                open = true;
                s = i;
            } else if (close(s + 1, i - 1, i, true)) {
                return true;
            }
        } else if ((inst.opcode == Opcode::S_MOV_B64 && WritesExec(inst)) ||
                   inst.opcode == Opcode::S_CBRANCH_EXECZ || inst.opcode == Opcode::S_ENDPGM) {
            if (open && close(s + 1, i - 1, i, true)) {
                return true;
            }
        } else if (i == block.end_index && open) {
            // No closer came before the end of the block, so the last instruction belongs to the
            // searched range, unlike a closer, which is left out.
            return close(s + 1, i, i, false);
        } else if (IsOpener(inst)) {
            // A further opener before any closer moves s forward, so the search covers the
            // instructions after the latest opener.
            open = true;
            s = i;
        }
    }
    return false;
}

} // namespace

void SplitDivergenceScopes(ControlFlowGraph& graph) {
    // SplitBlock inserts blocks that sort after the current one, so this loop visits them too and
    // finds further scopes in the rest. A closing S_ANDN2_B64 left in the rest is scanned again
    // there and can open the next scope.
    for (auto it = graph.blocks.begin(); it != graph.blocks.end(); ++it) {
        CfgBlock& block = *it;
        if (block.begin_index > block.end_index) {
            continue;
        }
        SplitBlock(graph, block);
    }
}

void RemoveUnreachableBlocks(ControlFlowGraph& graph) {
    if (graph.blocks.empty()) {
        return;
    }
    // A removed block no longer branches anywhere, so its successors lose an edge each; sweeps
    // repeat until none removes a block, so a block that only removed blocks reached goes too.
    bool removed = true;
    while (removed) {
        removed = false;
        // The entry block is skipped because it must stay even with no predecessors.
        auto it = std::next(graph.blocks.begin());
        while (it != graph.blocks.end()) {
            // This counts edges and does not walk from the entry, so blocks that branch to each
            // other in a cycle keep one another.
            if (it->num_predecessors != 0) {
                ++it;
                continue;
            }
            LOG_WARNING(Render_Recompiler, "Removing unreachable block begin={:#x}", it->begin);
            for (CfgBlock* successor : {it->branch_true, it->branch_false}) {
                if (successor != nullptr && successor->num_predecessors > 0) {
                    // A successor later in the set that drops to zero is removed in this same
                    // sweep; an earlier one waits for the next sweep.
                    --successor->num_predecessors;
                }
            }
            // Erasing unlinks the block from the set, while its record stays in the pool.
            it = graph.blocks.erase(it);
            --graph.num_blocks;
            removed = true;
        }
    }
}

} // namespace Shader::Gcn
