// Inverse-ballot elimination: a 64-bit lane mask read back per lane (InverseBallot) needs no mask
// when the mask was itself a Ballot of a U1, or 64-bit logic, selects and phis of such masks.
// The pass rewrites InverseBallot of such masks as the matching U1 logic, lane by lane.
//
// Phase 1 merges equal bit casts, unpacks and ballots within each block and folds construct and
// pack round trips, so that masks rebuilt from their halves are seen as the original mask. Phase 2
// works through the InverseBallots from a stack; each U64 producer is expanded once (a memo maps
// it to its U1 value), so loop-carried masks end.
//
// Assumes SSA form. Guarantees each rewritten InverseBallot is Void with its users reading the U1
// value; the U64 logic stays for dead-code elimination. An InverseBallot of an immediate other
// than 0 or all ones, or of a mask of any other origin, is left for the backend, which emits it.

#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::Value;

/// The opcodes whose equal copies within a block are merged.
bool IsMergeable(Opcode op) {
    return op == Opcode::BitCastU32F32 || op == Opcode::BitCastF32U32 ||
           op == Opcode::UnpackUint2x32 || op == Opcode::Ballot;
}

struct InverseBallotContext {
    std::vector<Inst*> worklist;
    std::unordered_map<Inst*, Value> memo;
};

/// A new InverseBallot of `mask`, just before `pos` in `block`, pushed for later resolution.
Inst* NewInverseBallot(InverseBallotContext& ctx, Block& block, Block::iterator pos,
                       const Value& mask) {
    ASSERT_MSG(mask.Type() == IR::Type::U64, "Incompatible types {} and {}", IR::Type::U64,
               mask.Type());
    Inst* const inst = &*block.PrependNewInst(pos, Opcode::InverseBallot, {mask});
    ctx.worklist.push_back(inst);
    return inst;
}

/// Replaces every InverseBallot user of `producer` by `value` (over a copy of the use list).
void ReplaceInverseBallotUsers(Inst& producer, const Value& value) {
    std::vector<Inst*> users;
    for (const IR::Use& use : producer.Uses()) {
        if (use.user->GetOpcode() == Opcode::InverseBallot) {
            users.push_back(use.user);
        }
    }
    for (Inst* user : users) {
        if (user->GetOpcode() == Opcode::InverseBallot) {
            user->ReplaceUsesWithValue(value);
        }
    }
}

/// The U1 value of the lane's bit of `producer`'s mask, built once per producer.
void ExpandProducer(InverseBallotContext& ctx, Inst& producer) {
    if (const auto it = ctx.memo.find(&producer); it != ctx.memo.end()) {
        ReplaceInverseBallotUsers(producer, it->second);
        return;
    }
    ctx.memo.emplace(&producer, Value{});
    Block& block = *producer.GetParent();
    const Block::iterator pos = IR::InstructionList::IteratorTo(producer);
    const auto logic = [&](Opcode op, std::initializer_list<Value> args) {
        return Value{&*block.PrependNewInst(pos, op, args)};
    };
    Value result;
    switch (producer.GetOpcode()) {
    case Opcode::BitwiseNot64: {
        Inst* const x = NewInverseBallot(ctx, block, pos, producer.Arg(0));
        result = logic(Opcode::LogicalNot, {Value{x}});
        break;
    }
    case Opcode::BitwiseAnd64:
    case Opcode::BitwiseOr64:
    case Opcode::BitwiseXor64: {
        Inst* const x = NewInverseBallot(ctx, block, pos, producer.Arg(0));
        Inst* const y = NewInverseBallot(ctx, block, pos, producer.Arg(1));
        const Opcode op = producer.GetOpcode() == Opcode::BitwiseAnd64  ? Opcode::LogicalAnd
                          : producer.GetOpcode() == Opcode::BitwiseOr64 ? Opcode::LogicalOr
                                                                        : Opcode::LogicalXor;
        result = logic(op, {Value{x}, Value{y}});
        break;
    }
    case Opcode::SelectU64: {
        const Value cond = producer.Arg(0);
        ASSERT_MSG(cond.Type() == IR::Type::U1, "Incompatible types {} and {}", IR::Type::U1,
                   cond.Type());
        Inst* const x = NewInverseBallot(ctx, block, pos, producer.Arg(1));
        Inst* const y = NewInverseBallot(ctx, block, pos, producer.Arg(2));
        result = logic(Opcode::SelectU1, {cond, Value{x}, Value{y}});
        break;
    }
    case Opcode::Phi: {
        Inst* const phi =
            &*block.PrependNewInst(pos, Opcode::Phi, {}, static_cast<u32>(IR::Type::U1));
        for (std::size_t i = 0; i < producer.NumArgs(); ++i) {
            Block* const pred = producer.PhiBlock(i);
            Inst* const x = NewInverseBallot(ctx, *pred, pred->end(), producer.Arg(i));
            phi->AddPhiOperand(pred, Value{x});
        }
        result = Value{phi};
        break;
    }
    default:
        UNREACHABLE();
    }
    ctx.memo[&producer] = result;
    ReplaceInverseBallotUsers(producer, result);
}

void ResolveWorklist(InverseBallotContext& ctx) {
    while (!ctx.worklist.empty()) {
        Inst* const x = ctx.worklist.back();
        ctx.worklist.pop_back();
        if (x->GetOpcode() != Opcode::InverseBallot) {
            continue; // already replaced through its producer
        }
        const Value mask = x->Arg(0);
        if (mask.IsImmediate()) {
            // Only the two uniform masks have a per-lane value without the lane's number; any
            // other immediate stays for the backend's own inverse ballot.
            if (mask.U64() == 0) {
                x->ReplaceUsesWithValue(Value{false});
            } else if (mask.U64() == ~u64{0}) {
                x->ReplaceUsesWithValue(Value{true});
            }
            continue;
        }
        Inst* const producer = mask.Inst();
        switch (producer->GetOpcode()) {
        case Opcode::Ballot:
            x->ReplaceUsesWithValue(producer->Arg(0));
            break;
        case Opcode::UndefU64: {
            Block& block = *producer->GetParent();
            Inst* const undef = &*block.PrependNewInst(IR::InstructionList::IteratorTo(*producer),
                                                       Opcode::UndefU1, {});
            x->ReplaceUsesWithValue(Value{undef});
            break;
        }
        case Opcode::Phi:
        case Opcode::SelectU64:
        case Opcode::BitwiseAnd64:
        case Opcode::BitwiseOr64:
        case Opcode::BitwiseXor64:
        case Opcode::BitwiseNot64:
            ExpandProducer(ctx, *producer);
            break;
        default:
            break;
        }
    }
}

} // namespace

bool InstructionsEqual(const Inst& a, const Inst& b) {
    if (a.GetOpcode() != b.GetOpcode() || a.NumArgs() != b.NumArgs()) {
        return false;
    }
    for (std::size_t i = 0; i < a.NumArgs(); ++i) {
        if (a.Arg(i) != b.Arg(i)) {
            return false;
        }
    }
    return true;
}

void InverseBallotEliminationPass(IR::Program& program) {
    InverseBallotContext ctx;
    for (Block* const block : program.blocks) {
        boost::container::small_vector<Inst*, 8> seen;
        for (Inst& inst : *block) {
            if (inst.IsPhi() || !IsMergeable(inst.GetOpcode())) {
                continue;
            }
            bool merged = false;
            for (Inst* const earlier : seen) {
                if (InstructionsEqual(inst, *earlier)) {
                    inst.ReplaceUsesWithValue(Value{earlier});
                    merged = true;
                    break;
                }
            }
            if (!merged) {
                seen.push_back(&inst);
            }
        }
        for (Inst& inst : *block) {
            switch (inst.GetOpcode()) {
            case Opcode::CompositeConstructU32x2:
                FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x2);
                break;
            case Opcode::CompositeConstructU32x3:
                FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x3);
                break;
            case Opcode::CompositeConstructU32x4:
                FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x4);
                break;
            case Opcode::PackUint2x32:
                FoldInverseFunc(inst, Opcode::UnpackUint2x32);
                break;
            default:
                break;
            }
            if (inst.GetOpcode() == Opcode::InverseBallot) {
                ctx.worklist.push_back(&inst);
            }
        }
    }
    ResolveWorklist(ctx);
}

} // namespace Shader::Optimization
