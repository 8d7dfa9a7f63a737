// Instructions: arguments and use records, phi operands, invalidation and replacement, and a
// random walk of the rewriting operations checked against a brute-force recount of the uses.

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace Shader::IR {
namespace {

using Testing::BlockFixture;
using ::testing::ExitedWithCode;
using Testing::StopPattern;

// Exercises the two-way links between instructions: an argument that refers to an instruction is
// matched by a use record on that producer, naming the user and the operand index. Setting
// arguments, adding phi operands, invalidating and replacing uses must each update both sides. The
// first tests follow single operations by hand, the death tests cover misuse, and the last one
// mixes the operations at random and rebuilds the records from the arguments to compare.
std::vector<Use> UsesOf(const Inst& inst) {
    return {inst.Uses().begin(), inst.Uses().end()};
}

TEST(Inst, SameProducerInTwoArgumentsHasTwoRecords) {
    BlockFixture f;
    IREmitter ir{*f.block};
    const U32 x = ir.GetScalarReg(ScalarReg{1});
    const U32U64 sum = ir.IAdd(x, x);
    Inst* const producer = x.Inst();
    Inst* const user = sum.Inst();
    EXPECT_EQ(producer->UseCount(), 2u);
    // Argument 0 is linked first and argument 1 is put in front of it, so the records come out in
    // reverse operand order.
    EXPECT_EQ(UsesOf(*producer), (std::vector<Use>{{user, 1}, {user, 0}}))
        << "new records go to the front";
    user->SetArg(0, Value{u32{5}});
    // Records are kept per operand, not per user: dropping argument 0 must leave the record for
    // argument 1 although both name the same user.
    EXPECT_EQ(UsesOf(*producer), (std::vector<Use>{{user, 1}}));
    user->SetArg(1, Value{producer});
    EXPECT_EQ(producer->UseCount(), 1u) << "setting the value already held keeps one record";
}

TEST(Inst, AllArgsImmediatesAndEmptyArguments) {
    BlockFixture f;
    IREmitter ir{*f.block};
    const U32U64 sum = ir.IAdd(U32{Value{u32{1}}}, U32{Value{u32{2}}});
    EXPECT_TRUE(sum.Inst()->AreAllArgsImmediates());
    sum.Inst()->ClearArgs();
    // Cleared arguments are empty values, and those count as immediates because they refer to no
    // instruction. The argument slots stay, so Arg(0) can still be read.
    EXPECT_TRUE(sum.Inst()->AreAllArgsImmediates());
    EXPECT_TRUE(sum.Inst()->Arg(0).IsEmpty());
}

TEST(Inst, ReplaceUsesWithImmediateAndWithInstruction) {
    BlockFixture f;
    IREmitter ir{*f.block};
    const U32 x = ir.GetScalarReg(ScalarReg{0});
    const U32 y = ir.GetScalarReg(ScalarReg{1});
    const U32U64 a = ir.IAdd(x, y);
    const U32U64 b = ir.IMul(a, a);
    const U32U64 c = ir.ISub(a, y);

    // The sum has three uses, two of them in the same multiplication. All are redirected, and the
    // sum is then invalidated, which in turn releases x and y.
    a.Inst()->ReplaceUsesWithValue(Value{u32{9}});
    EXPECT_EQ(a.Inst()->GetOpcode(), Opcode::Void);
    EXPECT_EQ(a.Inst()->UseCount(), 0u);
    EXPECT_EQ(b.Inst()->Arg(0), Value{u32{9}});
    EXPECT_EQ(b.Inst()->Arg(1), Value{u32{9}});
    EXPECT_EQ(c.Inst()->Arg(0), Value{u32{9}});
    EXPECT_EQ(x.Inst()->UseCount(), 0u) << "the invalidated sum let go of its arguments";
    EXPECT_EQ(f.block->Instructions().size(), 5u) << "still linked";

    const u64 before = x.Inst()->UseCount();
    // One use of y is left, in the subtraction; the one in the sum went away with it. The count
    // for x therefore goes from 0 to 1.
    const u64 moved = y.Inst()->UseCount();
    y.Inst()->ReplaceUsesWithValue(x);
    EXPECT_EQ(x.Inst()->UseCount(), before + moved);
    EXPECT_EQ(c.Inst()->Arg(1), Value{x.Inst()});
}

TEST(Inst, PhiOperandsMoveToHeapAtTheThirdAndInvalidateFreesThem) {
    BlockFixture f;
    Block* pred_a = f.pools.block_pool.Create(f.pools.inst_pool);
    Block* pred_b = f.pools.block_pool.Create(f.pools.inst_pool);
    IREmitter ir{*f.block};
    const U32 x = ir.GetScalarReg(ScalarReg{0});
    // A phi starts without operands, and its result type is passed in the flags because the opcode
    // alone does not give it.
    Inst& phi =
        *f.block->PrependNewInst(f.block->begin(), Opcode::Phi, {}, static_cast<u32>(Type::U32));
    phi.AddPhiOperand(pred_a, x);
    phi.AddPhiOperand(pred_b, Value{u32{1}});
    // Naming pred_b a second time adds a third operand and does not overwrite the earlier one.
    phi.AddPhiOperand(pred_b, x);
    EXPECT_EQ(phi.NumArgs(), 3u);
    EXPECT_EQ(phi.PhiBlock(0), pred_a);
    EXPECT_EQ(phi.PhiBlock(2), pred_b);
    // Operand 1 is an immediate and has no record. The other two must keep their index and user
    // after the operand list has grown.
    EXPECT_EQ(UsesOf(*x.Inst()), (std::vector<Use>{{&phi, 2}, {&phi, 0}}));
    phi.Invalidate();
    EXPECT_EQ(phi.GetOpcode(), Opcode::Void);
    EXPECT_EQ(x.Inst()->UseCount(), 0u);
}

TEST(Inst, ReplaceOpcodeKeepsArgumentsAndUses) {
    BlockFixture f;
    IREmitter ir{*f.block};
    // Widened to F64 so that the opcode set below is for another width. The arguments are neither
    // converted nor relinked, so a caller that changes the opcode has to see to their types
    // itself.
    const F64 x{ir.FPConvert(64, ir.GetAttribute(Attribute::Param0))};
    const F32F64 sum = ir.FPAdd(x, x);
    sum.Inst()->ReplaceOpcode(Opcode::FPAdd32);
    EXPECT_EQ(sum.Inst()->GetOpcode(), Opcode::FPAdd32);
    EXPECT_EQ(sum.Inst()->Arg(1), Value{x.Inst()});
    EXPECT_EQ(x.Inst()->UseCount(), 2u);
}

TEST(InstDeathTest, BoundsAndPhiChecks) {
    BlockFixture f;
    IREmitter ir{*f.block};
    const U32U64 sum = ir.IAdd(U32{Value{u32{1}}}, U32{Value{u32{2}}});
    // This phi has no operands, so even index 0 is out of bounds, both for its arguments and for
    // its blocks.
    Inst& phi = *f.block->PrependNewInst(f.block->end(), Opcode::Phi, {});
    // Each of these statements runs in a child process, so the instructions are unchanged here for
    // the checks that follow. An addition has two arguments, which makes 2 the first bad index.
    EXPECT_EXIT(sum.Inst()->SetArg(2, Value{}), ExitedWithCode(23),
                "SetArg: " + StopPattern("Unreachable code!\nOut of bounds argument index 2 in "
                                         "opcode IAdd32"));
    EXPECT_EXIT(phi.SetArg(0, Value{}), ExitedWithCode(23),
                StopPattern("Out of bounds argument index 0 in opcode Phi"));
    EXPECT_EXIT((void)sum.Inst()->PhiBlock(0), ExitedWithCode(23),
                "PhiBlock: " + StopPattern("Unreachable code!\nIAdd32 is not a Phi instruction"));
    EXPECT_EXIT((void)phi.PhiBlock(0), ExitedWithCode(23),
                StopPattern("Out of bounds argument index 0 in phi instruction"));
    EXPECT_EXIT((void)phi.AreAllArgsImmediates(), ExitedWithCode(23),
                StopPattern("Testing for all arguments are immediates on phi instruction"));
    EXPECT_EXIT(sum.Inst()->ReplaceOpcode(Opcode::Phi), ExitedWithCode(23),
                StopPattern("Unreachable code!\nCannot transition into Phi"));
    // Built directly and not through a block, so it has no parent to return.
    Inst orphan{Opcode::GetExec, 0};
    EXPECT_EXIT((void)orphan.GetParent(), ExitedWithCode(23), "GetParent: Assertion Failed!\n");
}

// Every use record of every instruction must name an argument that refers to it, once, and the
// counts must match a recount from the arguments.
void ExpectUsesConsistent(const std::vector<Inst*>& insts) {
    // The list must hold every instruction that uses one of its members; a user left out would
    // look like a stale record. Multisets are used so that a record entered twice is not hidden.
    std::map<const Inst*, std::multiset<std::pair<const Inst*, u32>>> expected;
    for (const Inst* user : insts) {
        for (u32 i = 0; i < user->NumArgs(); ++i) {
            const Value arg = user->Arg(i);
            if (!arg.IsImmediate()) {
                expected[arg.Inst()].emplace(user, i);
            }
        }
    }
    for (const Inst* producer : insts) {
        std::multiset<std::pair<const Inst*, u32>> recorded;
        for (const Use& use : producer->Uses()) {
            recorded.emplace(use.user, use.operand);
        }
        // Looking up a producer without uses creates an empty set, which is the right expectation
        // for it. The comparison below ignores the order of the records.
        ASSERT_EQ(producer->UseCount(), expected[producer].size());
        ASSERT_EQ(recorded, expected[producer]);
    }
}

TEST(Inst, RandomRewritesKeepEveryUseCountEqualToARecount) {
    BlockFixture f;
    Block* pred = f.pools.block_pool.Create(f.pools.inst_pool);
    // A fixed seed, so that a failing step can be reached again.
    std::mt19937 rng{20261213};
    std::vector<Inst*> insts;
    const std::vector<Opcode> kinds{Opcode::IAdd32, Opcode::SelectU32, Opcode::BitFieldInsert32,
                                    Opcode::CompositeShuffleU32x4, Opcode::Phi};
    for (int i = 0; i < 48; ++i) {
        const Opcode op = kinds[i % kinds.size()];
        // Placeholder immediates fill the fixed argument lists, so the walk starts with no links
        // at all. A phi has to start empty and grows through AddPhiOperand.
        const std::vector<Value> args(op == Opcode::Phi ? 0 : NumArgsOf(op), Value{u32{0}});
        insts.push_back(
            &*f.block->PrependNewInst(f.block->end(), op, args, static_cast<u32>(Type::U32)));
    }
    const auto pick = [&](std::size_t n) {
        // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap around to the largest value.
        return std::uniform_int_distribution<std::size_t>{0, n - 1}(rng);
    };
    // About one value in four is an immediate. `except` keeps an instruction from being chosen to
    // replace itself; passing nullptr allows any, so an instruction may become its own argument.
    const auto random_value = [&](const Inst* except) {
        if (pick(4) == 0) {
            return Value{static_cast<u32>(pick(100))};
        }
        Inst* inst = insts[pick(insts.size())];
        return inst == except ? Value{u32{1}} : Value{inst};
    };
    for (int step = 0; step < 10000; ++step) {
        Inst* inst = insts[pick(insts.size())];
        // Of eight equal draws, one invalidates, one replaces uses, two add a phi operand and four
        // set an argument.
        switch (pick(8)) {
        case 0:
            // The instruction may still have users. It turns Void and drops its own arguments, but
            // the records of those users must survive.
            inst->Invalidate();
            break;
        case 1:
            inst->ReplaceUsesWithValue(random_value(inst));
            break;
        case 2:
        case 3:
            if (inst->IsPhi()) {
                inst->AddPhiOperand(pred, random_value(nullptr));
            }
            break;
        default:
            if (inst->NumArgs() > 0) {
                inst->SetArg(pick(inst->NumArgs()), random_value(nullptr));
            }
            break;
        }
        // A recount visits the whole population, so it is done every 50 steps and once more after
        // the last one.
        if (step % 50 == 0 || step == 9999) {
            ExpectUsesConsistent(insts);
            // A failed ASSERT returns from the helper alone, so the walk has to stop itself.
            if (HasFatalFailure()) {
                FAIL() << "at step " << step;
            }
        }
        // Keep the population alive: invalidated instructions come back as fresh ones.
        if (inst->GetOpcode() == Opcode::Void && !inst->HasUses()) {
            const Opcode op = kinds[pick(kinds.size())];
            const std::vector<Value> args(op == Opcode::Phi ? 0 : NumArgsOf(op), Value{u32{0}});
            *std::find(insts.begin(), insts.end(), inst) =
                &*f.block->PrependNewInst(f.block->end(), op, args, static_cast<u32>(Type::U32));
        }
    }
}

} // namespace
} // namespace Shader::IR
