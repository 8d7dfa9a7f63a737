// Dead-code elimination: what roots keep, what the cascade and the sweep remove, and random
// programs that store the same words after constant propagation and dead-code elimination.

#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/common/random_program.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::ConstantPropagationPass;
using Optimization::DeadCodeEliminationPass;

/// No Void instruction in any listed block, and each block's count is its list length.
void ExpectCleanLists(const Program& program) {
    for (const Block* block : program.post_order_blocks) {
        std::size_t length = 0;
        // The walk counts the nodes itself and compares the result with size(), so a removal that
        // unlinks an instruction without updating the block's count fails here.
        for (const Inst& inst : block->Instructions()) {
            EXPECT_NE(inst.GetOpcode(), Opcode::Void);
            ++length;
        }
        EXPECT_EQ(block->Instructions().size(), length);
    }
}

TEST(DeadCodeEliminationPass, RootsKeepWhatTheyReachAndTheRestGoes) {
    ProgramFixture f;
    Block* const b = f.NewBlock();
    Inst* const kept = f.Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(0)});
    // A load has no effect of its own, so it lasts only while something kept reads it. Nothing
    // reads this one, while the load before it survives through the StoreBufferU32 below.
    Inst* const unused_load = f.Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(4)});
    (void)unused_load;
    Inst* const x = f.Add(b, Opcode::IAdd32, {V(kept), Imm(1)});
    f.Add(b, Opcode::IMul32, {V(x), Imm(3)}); // unused: goes, then x with it
    Inst* const folded = f.Add(b, Opcode::IAdd32, {Imm(1), Imm(2)});
    folded->ReplaceUsesWithValue(Imm(3)); // a Void leftover of a fold
    // This also reads the kept load but is no root, so it is missing from the expected text.
    f.Add(b, Opcode::SetVectorRegister, {Value{VectorReg{}}, V(kept)});
    // An append whose index nobody reads still moves the counter.
    f.Add(b, Opcode::DataAppend, {Imm(0), Value{false}});
    f.Add(b, Opcode::DataConsume, {Imm(4), Value{true}});
    f.Add(b, Opcode::StoreBufferU32, {Imm(1), Imm(0), V(kept)});
    f.Add(b, Opcode::Barrier);
    // The block list that ExpectCleanLists walks is filled here; without this call that check
    // would loop over nothing and pass.
    f.ComputePostOrder();
    DeadCodeEliminationPass(f.program);
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferU32 0, 0
  %1 = DataAppend 0, false
  %2 = DataConsume 4, true
  StoreBufferU32 1, 0, %0
  Barrier
)");
    ExpectCleanLists(f.program);
}

TEST(DeadCodeEliminationPass, ExactlyTheEffectfulOpcodesAreRoots) {
    // Every opcode once, unused: the roots stay, everything else goes.
    ProgramFixture f;
    Block* const b = f.NewBlock();
    for (u32 op = 0; op < NUM_OPCODES; ++op) {
        if (static_cast<Opcode>(op) == Opcode::Phi) {
            f.AddPhi(b, Type::U32, {});
        } else {
            // Default-constructed operands refer to no instruction, so nothing in the block is
            // kept through a use. Whatever survives is a root by itself.
            const std::vector<Value> empty(NumArgsOf(static_cast<Opcode>(op)));
            // Inserting before end() appends, so the block holds the opcodes in ascending numeric
            // order.
            b->PrependNewInst(b->end(), static_cast<Opcode>(op), empty);
        }
    }
    f.ComputePostOrder();
    DeadCodeEliminationPass(f.program);
    std::vector<u32> kept;
    for (const Inst& inst : b->Instructions()) {
        kept.push_back(static_cast<u32>(inst.GetOpcode()));
    }
    // Control, barriers, geometry output, shared-memory writes and atomics, stage outputs,
    // buffer stores and atomics, image writes and atomics, and the append/consume counters.
    std::vector<u32> roots;
    // Both ends are included, so a single opcode is given as first and last. The calls below must
    // stay in ascending enum order, because the final comparison with the block's contents is
    // order-sensitive.
    const auto range = [&roots](Opcode first, Opcode last) {
        for (u32 op = static_cast<u32>(first); op <= static_cast<u32>(last); ++op) {
            roots.push_back(op);
        }
    };
    range(Opcode::ConditionRef, Opcode::DebugPrint);
    range(Opcode::Barrier, Opcode::EmitPrimitive);
    range(Opcode::WriteSharedU16, Opcode::SharedAtomicCmpSwap64);
    range(Opcode::SetAttribute, Opcode::SetAttribute);
    range(Opcode::SetPatch, Opcode::SetPatch);
    range(Opcode::SetTcsGenericAttribute, Opcode::SetTcsGenericAttribute);
    range(Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32);
    range(Opcode::ImageWrite, Opcode::ImageAtomicCmpSwap32);
    range(Opcode::DataAppend, Opcode::DataConsume);
    range(Opcode::SharedAtomicWriteHalf32, Opcode::SharedAtomicWriteHalf32);
    EXPECT_EQ(kept, roots);
    // Both lists above are built from the enum, so a renumbering would shift them alike and go
    // unnoticed. These fixed numbers pin the ends of two ranges: 97 to 129 is 33 buffer opcodes,
    // 384 to 398 is 15 image opcodes.
    EXPECT_EQ(static_cast<u32>(Opcode::StoreBufferU8), 97u);
    EXPECT_EQ(static_cast<u32>(Opcode::BufferAtomicFCmpSwap32), 129u);
    EXPECT_EQ(static_cast<u32>(Opcode::ImageWrite), 384u);
    EXPECT_EQ(static_cast<u32>(Opcode::ImageAtomicCmpSwap32), 398u);
    ExpectCleanLists(f.program);
}

TEST(DeadCodeEliminationPass, LoopCarriedPhisThatFeedNothingDisappear) {
    // b0 -> b1 (header) -> b2 (body) -> b1; b1 -> b3.
    ProgramFixture f;
    const auto b = f.NewBlocks(4);
    b[0]->AddBranch(b[1]);
    b[1]->AddBranch(b[2]);
    b[1]->AddBranch(b[3]);
    b[2]->AddBranch(b[1]);
    Inst* const init = f.Add(b[0], Opcode::LoadBufferU32, {Imm(0), Imm(0)});
    Inst* const p = f.AddPhi(b[1], Type::U32, {{b[0], V(init)}});
    Inst* const q = f.AddPhi(b[1], Type::U32, {{b[0], Imm(0)}});
    Inst* const cond = f.Add(b[1], Opcode::ULessThan32, {V(init), Imm(9)});
    f.Add(b[1], Opcode::ConditionRef, {V(cond)});
    // q and step use each other around the loop, so neither ever reaches zero uses. They can go
    // only because no root reaches the cycle; the loop condition reads init instead.
    Inst* const step = f.Add(b[2], Opcode::IAdd32, {V(q), Imm(1)});
    p->AddPhiOperand(b[2], V(q));
    q->AddPhiOperand(b[2], V(step));
    f.Add(b[3], Opcode::StoreBufferU32, {Imm(1), Imm(0), V(init)});
    f.ComputePostOrder();
    DeadCodeEliminationPass(f.program);
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferU32 0, 0
b1:
  %1 = ULessThan32 %0, 9
  %2 = ConditionRef %1
b2:
b3:
  StoreBufferU32 1, 0, %0
)");
    ExpectCleanLists(f.program);
    // init starts with three uses: p, the comparison and the final store. Two left shows that
    // removing p also released its operand.
    EXPECT_EQ(init->UseCount(), 2u);
}

TEST(DeadCodeEliminationPass, EmptyProgramsAndBlocksPass) {
    ProgramFixture empty;
    DeadCodeEliminationPass(empty.program);
    ProgramFixture f;
    // The object expression is evaluated before the argument, so both blocks already exist when
    // blocks[1] is read.
    f.NewBlocks(2)[0]->AddBranch(f.program.blocks[1]);
    f.ComputePostOrder();
    DeadCodeEliminationPass(f.program);
    EXPECT_EQ(f.Text(), "b0:\nb1:\n");
}

constexpr u32 CP_DCE_PROGRAMS = 200;

// Runs the program in a fresh evaluator over a zeroed buffer 0 and returns that buffer's bytes, so
// two results differ only if the stores do. The flag picks the route: the structured syntax list,
// or the block graph from the first block.
std::vector<u8> StoresOf(RandomProgram& p, bool syntax_list) {
    Evaluator evaluator;
    evaluator.Buffer(0).assign(p.BufferBytes(), 0);
    if (syntax_list) {
        evaluator.RunSyntaxList(p.program.syntax_list);
    } else {
        evaluator.RunGraph(*p.program.blocks.front());
    }
    return evaluator.Buffer(0);
}

TEST(DeadCodeEliminationPass, RandomProgramsStoreTheSameAfterPropagationAndElimination) {
    u64 removed = 0;
    for (u32 seed = 0; seed < CP_DCE_PROGRAMS; ++seed) {
        // The trace prints the loop index; the generator's seed is 5000 higher, so a failure at
        // "seed 7" is reproduced with 5007.
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        RandomProgram p{{.seed = 5000 + seed}};
        // Taken before any pass touches the program; both later runs are held to these bytes.
        const std::vector<u8> reference = StoresOf(p, false);
        Optimization::SsaRewritePass(p.program);
        ConstantPropagationPass(p.program);
        ASSERT_EQ(StoresOf(p, false), reference);
        // From here on the program is run through its syntax list instead of the block graph, and
        // propagation is repeated on the result.
        p.RunTranslatorSequence();
        ConstantPropagationPass(p.program);
        std::size_t before = 0;
        for (const Block* block : p.program.post_order_blocks) {
            // Void leftovers of propagation that are still listed count here too, so the total
            // covers swept instructions as well as dead ones.
            before += block->Instructions().size();
        }
        DeadCodeEliminationPass(p.program);
        ExpectCleanLists(p.program);
        std::size_t after = 0;
        for (const Block* block : p.program.post_order_blocks) {
            after += block->Instructions().size();
        }
        removed += before - after;
        ASSERT_EQ(StoresOf(p, true), reference);
    }
    // Equal stores alone would also pass if elimination did nothing, so at least one instruction
    // must have gone across all the seeds.
    EXPECT_GT(removed, 0u);
}

} // namespace
} // namespace Shader::IR::Testing
