// Dead-code elimination: removes every instruction whose result no effectful instruction (a
// root) needs, and unlinks the Void instructions other passes leave in the block lists. It is the
// only pass that unlinks instructions.
//
// Three phases over the post-order blocks: a backward cascade that removes unused non-roots at
// once (their removal drops the uses they held, so producers met later may go too) and collects
// the roots; a mark of everything the roots reach through arguments and phi operands; a sweep of
// what was not marked (cycles of phis that only feed each other die here). Each run starts from
// scratch. Guarantees: no Void instruction is left in a listed block, and each block's count
// equals its list length.

#include <deque>
#include <unordered_set>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;

/// True for the instructions with an effect beyond their result.
bool IsDceRoot(Opcode op) {
    switch (op) {
    case Opcode::ConditionRef:
    case Opcode::Prologue:
    case Opcode::Epilogue:
    case Opcode::Discard:
    case Opcode::DiscardCond:
    case Opcode::DebugPrint:
    case Opcode::Barrier:
    case Opcode::WorkgroupMemoryBarrier:
    case Opcode::DeviceMemoryBarrier:
    case Opcode::EmitVertex:
    case Opcode::EmitPrimitive:
    case Opcode::WriteSharedU16:
    case Opcode::WriteSharedU32:
    case Opcode::WriteSharedU64:
    case Opcode::SharedAtomicWriteHalf32:
    case Opcode::SetAttribute:
    case Opcode::SetPatch:
    case Opcode::SetTcsGenericAttribute:
    // Append and consume move the global counter whether or not their index is read.
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        return true;
    default:
        break;
    }
    const auto in = [op](Opcode first, Opcode last) {
        return static_cast<u32>(op) >= static_cast<u32>(first) &&
               static_cast<u32>(op) <= static_cast<u32>(last);
    };
    return in(Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicCmpSwap64) ||
           in(Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32) ||
           in(Opcode::ImageWrite, Opcode::ImageAtomicCmpSwap32);
}

/// Gives up the instruction's arguments, makes it Void and unlinks it from its block.
void UnlinkDeadInst(IR::Block& block, Inst& inst) {
    inst.Invalidate();
    block.Instructions().erase(IR::InstructionList::IteratorTo(inst));
}

} // namespace

void DeadCodeEliminationPass(IR::Program& program) {
    std::unordered_set<Inst*> live;
    std::deque<Inst*> work;

    for (IR::Block* const block : program.post_order_blocks) {
        auto& list = block->Instructions();
        auto it = list.end();
        while (it != list.begin()) {
            --it;
            Inst& inst = *it;
            if (IsDceRoot(inst.GetOpcode())) {
                live.insert(&inst);
                work.push_back(&inst);
            } else if (!inst.HasUses()) {
                // The walk goes on with the instruction before this one.
                const auto next = list.erase(it);
                inst.Invalidate();
                it = next;
            }
        }
    }

    while (!work.empty()) {
        const Inst* const inst = work.front();
        work.pop_front();
        for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
            const IR::Value arg = inst->Arg(i);
            if (arg.IsImmediate() || arg.Inst() == nullptr) {
                continue;
            }
            if (live.insert(arg.Inst()).second) {
                work.push_back(arg.Inst());
            }
        }
    }

    for (IR::Block* const block : program.post_order_blocks) {
        auto& list = block->Instructions();
        for (auto it = list.begin(); it != list.end();) {
            Inst& inst = *it;
            ++it;
            if (!live.contains(&inst)) {
                UnlinkDeadInst(*block, inst);
            }
        }
    }
}

} // namespace Shader::Optimization
