// Phi webs: a shared pure operation sinks below the phis, congruent webs merge, and operations
// whose value depends on where they stand stay where they are.

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::PhiSimplificationPass;

TEST(PhiSimplificationPass, ExtractWithOneIndexSinksBelowThePhi) {
    // With 1 both arms extract the same component, so the extracts count as one operation; with 0
    // the index alone differs, and that is enough to keep the U32 phi and its operands.
    for (const u32 other_index : {1u, 0u}) {
        DiamondFixture f;
        Inst* const v = f.Add(f.b[1], Opcode::LoadBufferU32x2, {Imm(0), Imm(0)});
        Inst* const e1 = f.Add(f.b[1], Opcode::CompositeExtractU32x2, {V(v), Imm(1)});
        Inst* const w = f.Add(f.b[2], Opcode::LoadBufferU32x2, {Imm(0), Imm(8)});
        Inst* const e2 = f.Add(f.b[2], Opcode::CompositeExtractU32x2, {V(w), Imm(other_index)});
        // The phi starts with a register tag. AddPhi's default tag equals RegTag{}, so without
        // this one the last check could not tell a cleared tag from one that was never set.
        Inst* const p = f.AddPhi(f.b[3], Type::U32, {{f.b[1], V(e1)}, {f.b[2], V(e2)}},
                                 RegTag{104, 3, Type::U32});
        f.Add(f.b[3], Opcode::StoreBufferU32, {Imm(1), Imm(0), V(p)});
        PhiSimplificationPass(f.program);
        if (other_index == 0) {
            EXPECT_EQ(p->Type(), Type::U32);
            EXPECT_EQ(p->Arg(0), V(e1)) << "indices 1 and 0 differ: nothing changes";
            continue;
        }
        // The phi now joins the two loads and takes their U32x2 type, and one new extract below it
        // feeds the store. The old extracts %1 and %3 stay in their blocks without users.
        EXPECT_EQ(f.Text(), R"(b0:
b1:
  %0 = LoadBufferU32x2 0, 0
  %1 = CompositeExtractU32x2 %0, 1
b2:
  %2 = LoadBufferU32x2 0, 8
  %3 = CompositeExtractU32x2 %2, 1
b3:
  %4 = Phi.U32x2 [b1 %0], [b2 %2]
  %5 = CompositeExtractU32x2 %4, 1
  StoreBufferU32 1, 0, %5
)");
        EXPECT_EQ(p->GetRegTag(), RegTag{}) << "the rewritten phi stands for no register";
    }
}

TEST(PhiSimplificationPass, OperationsThatDependOnTheirPlaceOrHaveMoreInputsStay) {
    // InverseBallot, two-argument IAdd32, shared-memory loads (a store may stand between the
    // load and the join) and ballots (their value depends on the lanes active where they run)
    // are never sunk; nor is anything when an operand is an immediate.
    using Make = Inst* (*)(ProgramFixture&, Block*);
    // Each maker puts its own operand in the arm's block before the operation that uses it, so
    // both arms hold the same opcode with equal immediates but different instructions.
    const std::pair<const char*, Make> cases[] = {
        {"InverseBallot",
         [](ProgramFixture& f, Block* b) {
             return f.Add(b, Opcode::InverseBallot,
                          {V(f.Add(b, Opcode::LoadBufferU64, {Imm(0), Imm(0)}))});
         }},
        {"IAdd32",
         [](ProgramFixture& f, Block* b) {
             // The immediate 1 is the same on both arms, as the extract's index is in the test
             // above, yet the add must stay: one shared constant argument does not make an
             // operation sinkable.
             return f.Add(b, Opcode::IAdd32,
                          {Imm(1), V(f.Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(0)}))});
         }},
        {"LoadSharedU32",
         [](ProgramFixture& f, Block* b) {
             return f.Add(b, Opcode::LoadSharedU32,
                          {V(f.Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(0)}))});
         }},
        {"Ballot",
         [](ProgramFixture& f, Block* b) {
             // Both arms compare the same immediates, so even ballots with matching conditions
             // must not be joined.
             return f.Add(b, Opcode::Ballot, {V(f.Add(b, Opcode::IEqual32, {Imm(1), Imm(1)}))});
         }},
    };
    for (const auto& [name, make] : cases) {
        DiamondFixture f;
        Inst* const x = make(f, f.b[1]);
        Inst* const y = make(f, f.b[2]);
        // The phi takes the type of the maker's result, which is not the same for all cases.
        f.AddPhi(f.b[3], x->Type(), {{f.b[1], V(x)}, {f.b[2], V(y)}});
        // Text numbers instructions afresh on each call, so equal text means equal structure,
        // whichever instruction objects stand behind it.
        const std::string before = f.Text();
        PhiSimplificationPass(f.program);
        EXPECT_EQ(f.Text(), before) << name;
    }

    DiamondFixture f;
    Inst* const cast = f.Add(f.b[1], Opcode::BitCastU32F32, {Value{1.0f}});
    // The leg from b2 has no cast whose input could enter an F32 phi, so the cast on the other leg
    // cannot move either.
    Inst* const p = f.AddPhi(f.b[3], Type::U32, {{f.b[1], V(cast)}, {f.b[2], Imm(7)}});
    PhiSimplificationPass(f.program);
    EXPECT_EQ(p->Arg(0), V(cast)) << "an immediate operand keeps the web as it is";
}

TEST(PhiSimplificationPass, LoopWebSinksAndDoubleCastsSinkTwice) {
    // b0 -> b1 (header) -> b2 -> b3; b1 -> b3; b3 -> b1 (latch), b3 -> b4.
    // p = Phi(cast(x0), q) in b1, q = Phi(p, cast(x1)) in b3.
    ProgramFixture f;
    const auto b = f.NewBlocks(5);
    b[0]->AddBranch(b[1]);
    b[1]->AddBranch(b[2]);
    b[1]->AddBranch(b[3]);
    b[2]->AddBranch(b[3]);
    b[3]->AddBranch(b[1]);
    b[3]->AddBranch(b[4]);
    Inst* const x0 = f.Add(b[0], Opcode::LoadBufferF32, {Imm(0), Imm(0)});
    Inst* const c0 = f.Add(b[0], Opcode::BitCastU32F32, {V(x0)});
    Inst* const x1 = f.Add(b[2], Opcode::LoadBufferF32, {Imm(0), Imm(4)});
    Inst* const c1 = f.Add(b[2], Opcode::BitCastU32F32, {V(x1)});
    // p and q refer to each other. p is made with its entry operand alone, and the operand for the
    // latch b3 is added once q exists.
    Inst* const p = f.AddPhi(b[1], Type::U32, {{b[0], V(c0)}});
    Inst* const q = f.AddPhi(b[3], Type::U32, {{b[1], V(p)}, {b[2], V(c1)}});
    p->AddPhiOperand(b[3], V(q));
    f.Add(b[4], Opcode::StoreBufferU32, {Imm(1), Imm(0), V(p)});
    PhiSimplificationPass(f.program);
    // Both phis become F32 and take the casts' inputs x0 and x1. The numbers follow first mention:
    // p in b1 names q before b3 is printed, so q is %3 and the new cast behind p is %4. q is used
    // by p alone and gets no cast of its own.
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferF32 0, 0
  %1 = BitCastU32F32 %0
b1:
  %2 = Phi.F32 [b0 %0], [b3 %3]
  %4 = BitCastU32F32 %2
b2:
  %5 = LoadBufferF32 0, 4
  %6 = BitCastU32F32 %5
b3:
  %3 = Phi.F32 [b1 %2], [b2 %5]
b4:
  StoreBufferU32 1, 0, %4
)") << "only p has a user outside the web";

    DiamondFixture g;
    Inst* const a = g.Add(g.b[1], Opcode::LoadBufferU32, {Imm(0), Imm(0)});
    // Each arm casts a U32 load to F32 and back. Sinking the outer cast leaves a phi of the inner
    // casts, which again share one operation, so a second round can sink those and reach the
    // loads.
    Inst* const fa =
        g.Add(g.b[1], Opcode::BitCastU32F32, {V(g.Add(g.b[1], Opcode::BitCastF32U32, {V(a)}))});
    Inst* const bb = g.Add(g.b[2], Opcode::LoadBufferU32, {Imm(0), Imm(4)});
    Inst* const fb =
        g.Add(g.b[2], Opcode::BitCastU32F32, {V(g.Add(g.b[2], Opcode::BitCastF32U32, {V(bb)}))});
    Inst* const r = g.AddPhi(g.b[3], Type::U32, {{g.b[1], V(fa)}, {g.b[2], V(fb)}});
    g.Add(g.b[3], Opcode::StoreBufferU32, {Imm(1), Imm(0), V(r)});
    PhiSimplificationPass(g.program);
    // The type ends as it began, U32 to F32 to U32, so it cannot show by itself that anything
    // happened. The operands can: they are the loads, two casts above the values the phi was built
    // with.
    EXPECT_EQ(r->Arg(0), V(a));
    EXPECT_EQ(r->Arg(1), V(bb));
    EXPECT_EQ(r->Type(), Type::U32);
}

TEST(PhiSimplificationPass, WebOfOnlyItsOwnPhisIsLeftAlone) {
    // b0 -> b1 -> b1 (self loop) -> b2: p = Phi(q, q), q = Phi(p): no value enters from outside.
    ProgramFixture f;
    // b1 has two predecessors, b0 and itself, so each phi needs two operands.
    const auto b = f.NewBlocks(3);
    b[0]->AddBranch(b[1]);
    b[1]->AddBranch(b[1]);
    b[1]->AddBranch(b[2]);
    Inst* const p = f.AddPhi(b[1], Type::U32, {});
    Inst* const q = f.AddPhi(b[1], Type::U32, {});
    // Both phis must exist before either can name the other, so they start empty. Following
    // operands from p leads to q and back to p: the pass has to stop on this cycle, and finds no
    // operation to sink.
    p->AddPhiOperand(b[0], V(q));
    p->AddPhiOperand(b[1], V(q));
    q->AddPhiOperand(b[0], V(p));
    q->AddPhiOperand(b[1], V(p));
    const std::string before = f.Text();
    PhiSimplificationPass(f.program);
    EXPECT_EQ(f.Text(), before);
}

TEST(PhiSimplificationPass, CongruentWebsMergeAndTheirUsersFold) {
    DiamondFixture f;
    Inst* const a = f.Add(f.b[1], Opcode::LoadBufferU32, {Imm(0), Imm(0)});
    Inst* const b = f.Add(f.b[2], Opcode::LoadBufferU32, {Imm(0), Imm(4)});
    // p1 and p2 agree in block and in both operands, so they can merge. p3 shares the leg from b1
    // but has 9 on the other, which keeps it apart.
    Inst* const p1 = f.AddPhi(f.b[3], Type::U32, {{f.b[1], V(a)}, {f.b[2], V(b)}});
    Inst* const p2 = f.AddPhi(f.b[3], Type::U32, {{f.b[1], V(a)}, {f.b[2], V(b)}});
    Inst* const p3 = f.AddPhi(f.b[3], Type::U32, {{f.b[1], V(a)}, {f.b[2], Imm(9)}});
    // The casts differ in their argument alone. Once p2's users read p1, both cast the same value,
    // and the second can fold into the first.
    Inst* const c1 = f.Add(f.b[3], Opcode::BitCastF32U32, {V(p1)});
    Inst* const c2 = f.Add(f.b[3], Opcode::BitCastF32U32, {V(p2)});
    f.Add(f.b[3], Opcode::StoreBufferF32, {Imm(1), Imm(0), V(c1)});
    f.Add(f.b[3], Opcode::StoreBufferF32, {Imm(1), Imm(4), V(c2)});
    f.Add(f.b[3], Opcode::StoreBufferU32, {Imm(1), Imm(8), V(p3)});
    PhiSimplificationPass(f.program);
    // c2 has become the Void line, and both F32 stores read %5, the cast of p1. The phi %3 is p2,
    // still in its block but with no user, while p3 is still stored as %4.
    EXPECT_EQ(f.Text(), R"(b0:
b1:
  %0 = LoadBufferU32 0, 0
b2:
  %1 = LoadBufferU32 0, 4
b3:
  %2 = Phi.U32 [b1 %0], [b2 %1]
  %3 = Phi.U32 [b1 %0], [b2 %1]
  %4 = Phi.U32 [b1 %0], [b2 9]
  %5 = BitCastF32U32 %2
  Void
  StoreBufferF32 1, 0, %5
  StoreBufferF32 1, 4, %5
  StoreBufferU32 1, 8, %4
)");
    EXPECT_FALSE(p2->HasUses()) << "the later web's phi is left for dead-code elimination";
    static_cast<void>(c2);

    // The same pair in two different blocks stays apart.
    ProgramFixture g;
    // b2 joins b0 and b1, and b3 follows b2 alone, so the two phis below stand in blocks with
    // different predecessors.
    const auto blocks = g.NewBlocks(4);
    blocks[0]->AddBranch(blocks[1]);
    blocks[0]->AddBranch(blocks[2]);
    blocks[1]->AddBranch(blocks[2]);
    blocks[2]->AddBranch(blocks[3]);
    Inst* const x = g.Add(blocks[0], Opcode::LoadBufferU32, {Imm(0), Imm(0)});
    Inst* const q1 = g.AddPhi(blocks[2], Type::U32, {{blocks[0], V(x)}, {blocks[1], Imm(1)}});
    // This phi has a single operand, x, which is also q1's value from b0. Its store must still
    // read the phi afterwards: it is merged neither with q1 nor into x.
    Inst* const q2 = g.AddPhi(blocks[3], Type::U32, {{blocks[2], V(x)}});
    g.Add(blocks[3], Opcode::StoreBufferU32, {Imm(1), Imm(0), V(q1)});
    g.Add(blocks[3], Opcode::StoreBufferU32, {Imm(1), Imm(4), V(q2)});
    PhiSimplificationPass(g.program);
    EXPECT_TRUE(q1->HasUses());
    EXPECT_TRUE(q2->HasUses());
}

TEST(PhiSimplificationPass, ProgramWithoutPhisIsUnchanged) {
    ProgramFixture f;
    Block* const b = f.NewBlock();
    Inst* const x = f.Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(0)});
    // The cast is of a kind that sinks in the tests above, but with no phi to read it there is
    // nothing to move it below.
    f.Add(b, Opcode::StoreBufferU32, {Imm(1), Imm(0), V(f.Add(b, Opcode::BitCastF32U32, {V(x)}))});
    const std::string before = f.Text();
    PhiSimplificationPass(f.program);
    EXPECT_EQ(f.Text(), before);
}

} // namespace
} // namespace Shader::IR::Testing
