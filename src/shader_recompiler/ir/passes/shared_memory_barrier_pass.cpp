// Shared-memory barriers for hosts that need them (Profile::needs_lds_barriers): the console runs
// a 64-invocation workgroup as one wave in lockstep, so its shaders order shared-memory accesses
// between invocations without barriers; a host that splits the workgroup into several subgroups
// needs a workgroup barrier wherever one invocation may read what another wrote.
//
// In uniform control flow a block gets a barrier before a shared read that follows a shared write,
// before a shared write or atomic that follows a read, and at its end when it touched shared
// memory. Invocation-dependent control flow (an If, a Break or a Repeat whose condition depends
// on the local id, local index or lane id, a loop left by a Break under such an If) is not
// scanned (nor the header block of such a loop), and a barrier is placed at the start of the
// block where it rejoins. Barriers are never
// placed where only some invocations arrive: neither inside such control flow nor after a Return
// that only some invocations took.
//
// Gate: compute shaders of exactly 64 invocations with shared memory. Runs on the structured
// program (syntax list) after the second SSA rewrite.

#include <unordered_set>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/invocation_dependence.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using NodeType = IR::AbstractSyntaxNode::Type;

enum class SharedKind { None, Load, Store };

SharedKind SharedKindOf(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::LoadSharedU16:
    case Opcode::LoadSharedU32:
    case Opcode::LoadSharedU64:
        return SharedKind::Load;
    case Opcode::WriteSharedU16:
    case Opcode::WriteSharedU32:
    case Opcode::WriteSharedU64:
    case Opcode::SharedAtomicWriteHalf32:
        return SharedKind::Store;
    default:
        break;
    }
    if (op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64) {
        // A global-data-share atomic (nonzero low flag byte) is not workgroup memory.
        return (inst.Flags() & 0xFF) != 0 ? SharedKind::None : SharedKind::Store;
    }
    return SharedKind::None;
}

void InsertBarrier(Block& block, Block::iterator pos) {
    block.PrependNewInst(pos, Opcode::Barrier, {});
}

void InsertBarrierAtStart(Block& block) {
    auto pos = block.begin();
    while (pos != block.end() && pos->IsPhi()) {
        ++pos;
    }
    InsertBarrier(block, pos);
}

void ScanBlock(Block& block) {
    SharedKind state = SharedKind::None;
    Inst* last_access = nullptr;
    for (Inst& inst : block) {
        const SharedKind kind = SharedKindOf(inst);
        if (kind == SharedKind::None) {
            continue;
        }
        if (state != SharedKind::None && state != kind) {
            InsertBarrier(block, IR::InstructionList::IteratorTo(inst));
        }
        state = kind;
        last_access = &inst;
    }
    if (state == SharedKind::None) {
        return;
    }
    // At the end: before the block's last instruction, or after it when that is itself the
    // access the barrier must follow.
    Inst& last = block.Instructions().back();
    InsertBarrier(block,
                  &last == last_access ? block.end() : IR::InstructionList::IteratorTo(last));
}

/// The merge blocks of loops that only some invocations stay in: a Repeat or Break whose
/// condition depends on the invocation, or a Break under an invocation-dependent If of the loop.
std::unordered_set<const Block*> DivergentLoops(const IR::AbstractSyntaxList& syntax_list) {
    struct Frame {
        bool is_loop;
        bool divergent;
        const Block* merge;
    };
    std::unordered_set<const Block*> loops;
    std::vector<Frame> frames;
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        switch (node.type) {
        case NodeType::If:
            frames.push_back(
                {false, DependsOnInvocation(node.data.if_node.cond), node.data.if_node.merge});
            break;
        case NodeType::EndIf:
            if (!frames.empty() && !frames.back().is_loop) {
                frames.pop_back();
            }
            break;
        case NodeType::Loop:
            frames.push_back({true, false, node.data.loop.merge});
            break;
        case NodeType::Repeat:
            if (DependsOnInvocation(node.data.repeat.cond)) {
                loops.insert(node.data.repeat.merge);
            }
            if (!frames.empty() && frames.back().is_loop) {
                frames.pop_back();
            }
            break;
        case NodeType::Break: {
            bool divergent = DependsOnInvocation(node.data.break_node.cond);
            for (auto it = frames.rbegin(); it != frames.rend() && !it->is_loop; ++it) {
                divergent = divergent || it->divergent;
            }
            if (divergent) {
                loops.insert(node.data.break_node.merge);
            }
            break;
        }
        default:
            break;
        }
    }
    return loops;
}

} // namespace

void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile) {
    const auto& size = runtime_info.compute.workgroup_size;
    if (program.info->stage != HwStage::Compute || size[0] * size[1] * size[2] != 64 ||
        runtime_info.compute.shared_memory_size == 0 || !profile.needs_lds_barriers) {
        return;
    }
    const std::unordered_set<const Block*> divergent_loops = DivergentLoops(program.syntax_list);
    // A loop's header block stands before its Loop node in the list but runs on every iteration,
    // where only the invocations still in the loop arrive.
    std::unordered_set<const Block*> divergent_headers;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        if (node.type == NodeType::Repeat && divergent_loops.contains(node.data.repeat.merge)) {
            divergent_headers.insert(node.data.repeat.loop_header);
        }
    }
    std::unordered_set<const Block*> divergent_ifs;
    u32 depth = 0;
    // Set once a Return inside divergent control flow has let some invocations leave: from there
    // on no block is reached by the whole workgroup.
    bool partial = false;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case NodeType::If:
            if (DependsOnInvocation(node.data.if_node.cond)) {
                if (depth == 0 && !partial) {
                    InsertBarrierAtStart(*node.data.if_node.merge);
                }
                divergent_ifs.insert(node.data.if_node.merge);
                ++depth;
            }
            break;
        case NodeType::EndIf:
            if (divergent_ifs.contains(node.data.end_if.merge)) {
                --depth;
            }
            break;
        case NodeType::Loop:
            if (divergent_loops.contains(node.data.loop.merge)) {
                ++depth;
            }
            break;
        case NodeType::Repeat:
            if (divergent_loops.contains(node.data.repeat.merge)) {
                ASSERT(depth > 0);
                --depth;
                if (depth == 0 && !partial) {
                    InsertBarrierAtStart(*node.data.repeat.merge);
                }
            }
            break;
        case NodeType::Return:
            partial = partial || depth > 0;
            break;
        case NodeType::Block:
            if (depth == 0 && !partial && !divergent_headers.contains(node.data.block)) {
                ScanBlock(*node.data.block);
            }
            break;
        default:
            break;
        }
    }
}

} // namespace Shader::Optimization
