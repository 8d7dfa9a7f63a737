// Random lane-mask programs keep their stores through phi simplification and inverse-ballot
// elimination: ballots of per-lane conditions, 64-bit logic, selects, loop-carried and joined
// mask phis, bit-cast and unpacked-half phis, read back with InverseBallot and stored per lane.
// The evaluator runs each program on 64 lanes before and after each pass.

#include <random>

#include <gtest/gtest.h>

#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

// One program is built per seed, from 0 to 149.
constexpr u32 PROGRAMS = 150;
constexpr u32 ITERATIONS = 3;
constexpr u32 OUTPUTS = 8;
// One lane for each bit of a 64-bit mask. With 3 iterations of 8 outputs, a run stores 3 * 8 * 64
// = 1536 words.
constexpr u32 LANES = 64;

/// b0 -> b1 (loop header) -> b2 | b3 -> b4 (join, latch) -> b1 | b5.
struct LaneMaskProgram : ProgramFixture {
    // Every random choice is drawn from this generator, so a seed rebuilds the same program. The
    // test relies on that to compare a changed copy with an unchanged one.
    std::mt19937 rng;
    std::vector<Block*> b = NewBlocks(6);
    // Conditions that Cond may hand out again. Each must dominate the block being filled, so Build
    // resets the list when it moves to another branch.
    std::vector<Inst*> conds;
    // Null while the entry block is built, which keeps conditions there from using a loop value
    // that does not exist yet.
    Inst* counter = nullptr;

    explicit LaneMaskProgram(u32 seed) : rng{seed} {
        b[0]->AddBranch(b[1]);
        b[1]->AddBranch(b[2]);
        b[1]->AddBranch(b[3]);
        b[2]->AddBranch(b[4]);
        b[3]->AddBranch(b[4]);
        b[4]->AddBranch(b[1]);
        b[4]->AddBranch(b[5]);
        Build();
    }

    // The result lies in 0 to n - 1. n must not be 0, as n - 1 would wrap to the largest u32.
    u32 Rand(u32 n) { return std::uniform_int_distribution<u32>{0, n - 1}(rng); }

    /// A per-lane condition: (lane * odd + k) AND bits is nonzero.
    Inst* NewCond(Block* block, const Value& extra) {
        // The multiplier is odd and the tested bit is one of the low six, so over lanes 0 to 63
        // the condition holds on exactly 32. With multiplier 3, k = 5 and bit 4, lane 1 gives 8
        // (false) and lane 3 gives 14 (true).
        Inst* const lane = Add(block, Opcode::LaneId);
        Inst* const mixed =
            Add(block, Opcode::IAdd32,
                {V(Add(block, Opcode::IMul32, {V(lane), Imm(Rand(64) * 2 + 1)})), extra});
        return Add(block, Opcode::INotEqual32,
                   {V(Add(block, Opcode::BitwiseAnd32, {V(mixed), Imm(1u << Rand(6))})), Imm(0)});
    }

    Inst* Cond(Block* block) {
        if (conds.empty() || Rand(3) == 0) {
            // Inside the loop about half of the new conditions mix in the counter, so their
            // ballots can change from one iteration to the next.
            conds.push_back(NewCond(block, counter && Rand(2) ? V(counter) : Imm(Rand(64))));
        }
        return conds[Rand(static_cast<u32>(conds.size()))];
    }

    /// A random mask expression built in `block` over the masks in `pool`.
    Value Mask(Block* block, std::vector<Value>& pool, u32 depth) {
        // At depth 0 just the leaf kinds 0 to 2 are possible, which ends the recursion.
        const u32 kind = depth == 0 ? Rand(3) : Rand(8);
        Value result;
        switch (kind) {
        case 0:
        case 1:
            result = V(Add(block, Opcode::Ballot, {V(Cond(block))}));
            break;
        case 2:
            // A leaf is an earlier mask or a constant of all zeros or all ones. An empty pool
            // leaves the constant as the one choice and keeps Rand from being called with 0.
            result = pool.empty() || Rand(4) == 0 ? Value{Rand(2) ? u64{0} : ~u64{0}}
                                                  : pool[Rand(static_cast<u32>(pool.size()))];
            break;
        case 3:
            // Operands are built into the same pool, so later parts of the expression can share
            // earlier ones.
            result = V(Add(block, Opcode::BitwiseNot64, {Mask(block, pool, depth - 1)}));
            break;
        case 4:
            result = V(Add(block, Opcode::BitwiseAnd64,
                           {Mask(block, pool, depth - 1), Mask(block, pool, depth - 1)}));
            break;
        case 5:
            result = V(Add(block, Opcode::BitwiseOr64,
                           {Mask(block, pool, depth - 1), Mask(block, pool, depth - 1)}));
            break;
        case 6:
            result = V(Add(block, Opcode::BitwiseXor64,
                           {Mask(block, pool, depth - 1), Mask(block, pool, depth - 1)}));
            break;
        default:
            // The condition differs per lane, so the lanes may pick different masks, unlike with a
            // plain ballot.
            result = V(
                Add(block, Opcode::SelectU64,
                    {V(Cond(block)), Mask(block, pool, depth - 1), Mask(block, pool, depth - 1)}));
            break;
        }
        // Constants stay out of the pool, so what it hands back is a value made by an instruction.
        if (!result.IsImmediate()) {
            pool.push_back(result);
        }
        return result;
    }

    /// The high half of a mask, through unpack and extract (a phi of two of them sinks).
    Inst* High(Block* block, const Value& mask) {
        return Add(block, Opcode::CompositeExtractU32x2,
                   {V(Add(block, Opcode::UnpackUint2x32, {mask})), Imm(1)});
    }

    /// Stores output `k` of this iteration: the lane's word.
    void Store(Block* block, u32 k, const Value& word) {
        // The word index is counter * 512 + k * 64 + lane, so no two stores of a run overlap.
        // Counter 2, output 7, lane 63 gives 1024 + 448 + 63 = 1535, the last word of the buffer.
        // The counter phi must exist before this is called.
        Inst* const lane = Add(block, Opcode::LaneId);
        Inst* const slot = Add(block, Opcode::IAdd32,
                               {V(Add(block, Opcode::IMul32, {V(counter), Imm(OUTPUTS * LANES)})),
                                V(Add(block, Opcode::IAdd32, {V(lane), Imm(k * LANES)}))});
        Add(block, Opcode::StoreBufferU32,
            {Imm(0), V(Add(block, Opcode::IMul32, {V(slot), Imm(4)})), word});
    }

    Value Bit(Block* block, const Value& mask) {
        return V(Add(block, Opcode::SelectU32,
                     {V(Add(block, Opcode::InverseBallot, {mask})), Imm(1), Imm(0)}));
    }

    void Build() {
        std::vector<Value> pool0;
        const Value entry_mask = Mask(b[0], pool0, 2);
        // The lane number serves as a bit pattern, giving the float phis a different value on each
        // lane.
        Inst* const entry_float = Add(b[0], Opcode::BitCastF32U32, {V(Add(b[0], Opcode::LaneId))});

        counter = AddPhi(b[1], Type::U32, {{b[0], Imm(0)}});
        Inst* const loop_mask = AddPhi(b[1], Type::U64, {{b[0], entry_mask}});
        Inst* const loop_float = AddPhi(b[1], Type::F32, {{b[0], V(entry_float)}});
        // The branch follows the parity of the counter, the same for all lanes. Over counters 0, 1
        // and 2 both sides run, whichever parity is drawn.
        b[1]->SetCondition(
            V(Add(b[1], Opcode::IEqual32,
                  {V(Add(b[1], Opcode::BitwiseAnd32, {V(counter), Imm(1)})), Imm(Rand(2))})));

        // Conditions made in b2 or b3 do not reach the other branch or the join.
        const std::vector<Inst*> dominating = conds;
        std::vector<Value> pool_then{V(loop_mask)};
        std::vector<Value> pool_else{V(loop_mask)};
        const Value then_mask = Mask(b[2], pool_then, 2);
        conds = dominating;
        const Value else_mask = Mask(b[3], pool_else, 2);
        // When the branch mask is a constant, the half is taken from the loop mask instead, so
        // there is an instruction to unpack. On that edge joined_high is then not the high half of
        // joined.
        Inst* const then_high = High(b[2], then_mask.IsImmediate() ? V(loop_mask) : then_mask);
        Inst* const else_high = High(b[3], else_mask.IsImmediate() ? V(loop_mask) : else_mask);
        Inst* const then_float = Add(b[2], Opcode::BitCastF32U32, {V(then_high)});
        // Casting to U32 and back leaves the bits alone, so this side passes the loop's float
        // through while the other brings a mask half.
        Inst* const else_float = Add(b[3], Opcode::BitCastF32U32,
                                     {V(Add(b[3], Opcode::BitCastU32F32, {V(loop_float)}))});

        Inst* const joined = AddPhi(b[4], Type::U64, {{b[2], then_mask}, {b[3], else_mask}});
        Inst* const joined_high =
            AddPhi(b[4], Type::U32, {{b[2], V(then_high)}, {b[3], V(else_high)}});
        // A twin of joined_high with the same operands, so simplification also meets duplicate
        // phis. Output 5 adds 1 to it, to give it a use of its own.
        Inst* const joined_high2 =
            AddPhi(b[4], Type::U32, {{b[2], V(then_high)}, {b[3], V(else_high)}});
        Inst* const joined_float =
            AddPhi(b[4], Type::F32, {{b[2], V(then_float)}, {b[3], V(else_float)}});
        conds = dominating;
        std::vector<Value> pool_join{V(joined), V(loop_mask)};
        const Value next_mask = Mask(b[4], pool_join, 2);
        // In about half of the programs the next mask is ANDed with the current one, so its bits
        // can only be cleared as the loop runs.
        const Value carried =
            Rand(2) ? next_mask : V(Add(b[4], Opcode::BitwiseAnd64, {V(loop_mask), next_mask}));
        Inst* const next_counter = Add(b[4], Opcode::IAdd32, {V(counter), Imm(1)});
        // The back edges close here because their values come from the join block, which did not
        // exist in full when the phis were made.
        loop_mask->AddPhiOperand(b[4], carried);
        loop_float->AddPhiOperand(b[4], V(joined_float));
        counter->AddPhiOperand(b[4], V(next_counter));

        Store(b[4], 0, Bit(b[4], V(joined)));
        Store(b[4], 1, Bit(b[4], V(loop_mask)));
        Store(b[4], 2, Bit(b[4], carried));
        Store(b[4], 3, V(joined_high));
        Store(b[4], 4, V(Add(b[4], Opcode::BitCastU32F32, {V(joined_float)})));
        Store(b[4], 5, V(Add(b[4], Opcode::IAdd32, {V(joined_high2), Imm(1)})));
        // The low half of joined is packed with joined_high. If both branch masks came from
        // instructions, this rebuilds joined; otherwise the high half can belong to another mask,
        // and a fold to joined would change the stored bit.
        Store(b[4], 6,
              Bit(b[4],
                  V(Add(b[4], Opcode::PackUint2x32,
                        {V(Add(b[4], Opcode::CompositeConstructU32x2,
                               {V(Add(b[4], Opcode::CompositeExtractU32x2,
                                      {V(Add(b[4], Opcode::UnpackUint2x32, {V(joined)})), Imm(0)})),
                                V(joined_high)}))}))));
        Store(b[4], 7, Bit(b[4], Mask(b[4], pool_join, 3)));
        b[4]->SetCondition(V(Add(b[4], Opcode::ULessThan32, {V(next_counter), Imm(ITERATIONS)})));
    }

    std::vector<u8> Run() {
        Evaluator eval{LANES};
        // The fill is neither 0 nor 1 in any word, so a mask bit that is no longer stored shows up
        // as a difference from the reference.
        eval.Buffer(0).assign(ITERATIONS * OUTPUTS * LANES * 4, 0xEE);
        eval.RunGraph(*b[0]);
        return eval.Buffer(0);
    }
};

TEST(LaneMaskRandomPrograms, PassesKeepEveryLanesStores) {
    u32 eliminated = 0;
    u32 sunk = 0;
    for (u32 seed = 0; seed < PROGRAMS; ++seed) {
        std::vector<u8> reference;
        {
            // The passes change a program in place, so each step builds its own copy from the
            // seed.
            LaneMaskProgram p{seed};
            reference = p.Run();
        }
        {
            LaneMaskProgram p{seed};
            Optimization::PhiSimplificationPass(p.program);
            for (const Block* block : p.program.blocks) {
                for (const Inst& inst : block->Instructions()) {
                    // joined is a U64 phi of this block too, but it adds at most one per seed. A
                    // total above 150 therefore needs mask phis that the pass made.
                    sunk += inst.IsPhi() && inst.Type() == Type::U64 && block == p.b[4] ? 1 : 0;
                }
            }
            ASSERT_EQ(p.Run(), reference) << "phi simplification, seed " << seed;
        }
        {
            LaneMaskProgram p{seed};
            const u32 before = p.Count(Opcode::InverseBallot);
            Optimization::InverseBallotEliminationPass(p.program);
            // The min keeps the unsigned difference from wrapping if the pass leaves more reads
            // than it found: 5 before and 7 after counts as 0.
            eliminated += before - std::min(before, p.Count(Opcode::InverseBallot));
            ASSERT_EQ(p.Run(), reference) << "inverse-ballot elimination, seed " << seed;
        }
        {
            LaneMaskProgram p{seed};
            // In this order the elimination also works on the mask phis that simplification has
            // just produced.
            Optimization::PhiSimplificationPass(p.program);
            Optimization::InverseBallotEliminationPass(p.program);
            ASSERT_EQ(p.Run(), reference) << "both passes, seed " << seed;
        }
    }
    EXPECT_GT(eliminated, PROGRAMS) << "the programs exercise the elimination";
    EXPECT_GT(sunk, PROGRAMS) << "the high-half phis sink to mask phis";
}

} // namespace
} // namespace Shader::IR::Testing
