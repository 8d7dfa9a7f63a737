// Lane masks read back per lane become per-lane logic; masks of other origins stay.

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::InverseBallotEliminationPass;

/// A per-lane condition that no pass can fold.
Inst* Cond(ProgramFixture& f, Block* b, u32 offset) {
    // Each call emits a new load and compare, so the two conditions of the first test print as %0,
    // %1 and %2, %3.
    return f.Add(b, Opcode::IEqual32,
                 {V(f.Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(offset)})), Imm(0)});
}

TEST(InverseBallotEliminationPass, MaskLogicBecomesLaneLogic) {
    ProgramFixture f;
    Block* const b = f.NewBlock();
    Inst* const a = Cond(f, b, 0);
    Inst* const c = Cond(f, b, 4);
    // The mask is itself a ballot of a, so the read resolves to a: the first select in the
    // expected text tests %1 directly.
    Inst* const direct = f.Add(b, Opcode::InverseBallot, {V(f.Add(b, Opcode::Ballot, {V(a)}))});
    // Lane by lane this mask is a OR NOT c, which the pass has to rebuild from U1 operations: %6
    // is the NOT and %8 the OR.
    Inst* const mask =
        f.Add(b, Opcode::BitwiseOr64,
              {V(f.Add(b, Opcode::Ballot, {V(a)})),
               V(f.Add(b, Opcode::BitwiseNot64, {V(f.Add(b, Opcode::Ballot, {V(c)}))}))});
    Inst* const logic = f.Add(b, Opcode::InverseBallot, {V(mask)});
    // A second read of the same mask has to reuse the first result. Both selects name %8, and no
    // second LogicalOr is made.
    Inst* const again = f.Add(b, Opcode::InverseBallot, {V(mask)});
    // All zeros and all ones read the same on every lane, so they fold to false and true. The mask
    // 1 has just the bit of lane 0 set, so its read differs between lanes and cannot become a
    // constant.
    Inst* const zero = f.Add(b, Opcode::InverseBallot, {Value{u64{0}}});
    Inst* const ones = f.Add(b, Opcode::InverseBallot, {Value{~u64{0}}});
    Inst* const one = f.Add(b, Opcode::InverseBallot, {Value{u64{1}}});
    // An undefined mask gives an undefined bit: the read turns into UndefU1, while the UndefU64
    // stays behind without a user.
    Inst* const undef = f.Add(b, Opcode::InverseBallot, {V(f.Add(b, Opcode::UndefU64))});
    Inst* const other =
        f.Add(b, Opcode::InverseBallot, {V(f.Add(b, Opcode::LoadBufferU64, {Imm(0), Imm(8)}))});
    u32 slot = 0;
    // Every read feeds a select and a store, so its replacement shows in the text. The store
    // offsets 0, 4, up to 28 follow the order of this list.
    for (Inst* const read : {direct, logic, again, zero, ones, one, undef, other}) {
        f.Add(b, Opcode::StoreBufferU32,
              {Imm(1), Imm(4 * slot++), V(f.Add(b, Opcode::SelectU32, {V(read), Imm(1), Imm(0)}))});
    }
    // Void lines are instructions the pass has dropped, among them the repeated Ballot of a. The
    // 64-bit logic (%7, %9) loses its reader but is still listed, as this pass alone does not
    // clear it away.
    InverseBallotEliminationPass(f.program);
    // The InverseBallots made for the operands of the logic resolve to the ballots' conditions;
    // the immediate 1 and the loaded mask stay for the backend.
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferU32 0, 0
  %1 = IEqual32 %0, 0
  %2 = LoadBufferU32 0, 4
  %3 = IEqual32 %2, 0
  %4 = Ballot %1
  Void
  Void
  %5 = Ballot %3
  Void
  %6 = LogicalNot %3
  %7 = BitwiseNot64 %5
  Void
  Void
  %8 = LogicalOr %1, %6
  %9 = BitwiseOr64 %4, %7
  Void
  Void
  Void
  Void
  %10 = InverseBallot 1ull
  %11 = UndefU1
  %12 = UndefU64
  Void
  %13 = LoadBufferU64 0, 8
  %14 = InverseBallot %13
  %15 = SelectU32 %1, 1, 0
  StoreBufferU32 1, 0, %15
  %16 = SelectU32 %8, 1, 0
  StoreBufferU32 1, 4, %16
  %17 = SelectU32 %8, 1, 0
  StoreBufferU32 1, 8, %17
  %18 = SelectU32 false, 1, 0
  StoreBufferU32 1, 12, %18
  %19 = SelectU32 true, 1, 0
  StoreBufferU32 1, 16, %19
  %20 = SelectU32 %10, 1, 0
  StoreBufferU32 1, 20, %20
  %21 = SelectU32 %11, 1, 0
  StoreBufferU32 1, 24, %21
  %22 = SelectU32 %14, 1, 0
  StoreBufferU32 1, 28, %22
)");
}

TEST(InverseBallotEliminationPass, LoopCarriedMaskBecomesAU1Phi) {
    // b0 -> b1 (header) -> b1 | b2. m = Phi(Ballot(a), BitwiseAnd64(m, Ballot(c))).
    ProgramFixture f;
    const auto b = f.NewBlocks(3);
    b[0]->AddBranch(b[1]);
    b[1]->AddBranch(b[1]);
    b[1]->AddBranch(b[2]);
    Inst* const a = Cond(f, b[0], 0);
    Inst* const entry_mask = f.Add(b[0], Opcode::Ballot, {V(a)});
    // The phi starts with its entry edge alone because its loop operand is computed from the phi
    // itself; the back edge is added once next exists.
    Inst* const m = f.AddPhi(b[1], Type::U64, {{b[0], V(entry_mask)}});
    Inst* const c = Cond(f, b[1], 4);
    Inst* const next =
        f.Add(b[1], Opcode::BitwiseAnd64, {V(m), V(f.Add(b[1], Opcode::Ballot, {V(c)}))});
    m->AddPhiOperand(b[1], V(next));
    // The read stands after the loop, yet the phi it resolves to has to be made in the header,
    // where m merges its values.
    Inst* const read = f.Add(b[2], Opcode::InverseBallot, {V(m)});
    f.Add(b[2], Opcode::StoreBufferU32,
          {Imm(1), Imm(0), V(f.Add(b[2], Opcode::SelectU32, {V(read), Imm(1), Imm(0)}))});
    InverseBallotEliminationPass(f.program);
    // The U1 phi merges a and LogicalAnd(U1 phi, c); the inner read of the phi resolves through
    // the memo, without a second phi.
    Inst* const phi = &b[1]->Instructions().front();
    // m was the first instruction of the header until now, so the U1 phi has to be placed ahead of
    // it.
    ASSERT_TRUE(phi->IsPhi());
    EXPECT_EQ(phi->Type(), Type::U1);
    EXPECT_EQ(phi->Arg(0), V(a));
    Inst* const and_inst = phi->Arg(1).Inst();
    ASSERT_EQ(and_inst->GetOpcode(), Opcode::LogicalAnd);
    // The AND takes the new phi as its operand, which closes the loop in U1 form just as next used
    // m in U64 form.
    EXPECT_EQ(and_inst->Arg(0), V(phi));
    EXPECT_EQ(and_inst->Arg(1), V(c));
    std::size_t phis = 0;
    for (Inst& inst : *b[1]) {
        phis += inst.IsPhi() ? 1 : 0;
    }
    // The two phis are the old U64 one, which next still uses, and the new U1 one. A third would
    // mean that the cycle was not recognised on the way round.
    EXPECT_EQ(phis, 2u);
}

TEST(InverseBallotEliminationPass, RebuiltMasksFoldInOneBlockAndPackOfOtherHalvesStays) {
    ProgramFixture f;
    Block* const b = f.NewBlock();
    Inst* const m = f.Add(b, Opcode::LoadBufferU64, {Imm(0), Imm(0)});
    // Each half comes from an unpack of its own, so the fold has to see that two separate
    // instructions split the same m.
    Inst* const lo = f.Add(b, Opcode::CompositeExtractU32x2,
                           {V(f.Add(b, Opcode::UnpackUint2x32, {V(m)})), Imm(0)});
    Inst* const hi = f.Add(b, Opcode::CompositeExtractU32x2,
                           {V(f.Add(b, Opcode::UnpackUint2x32, {V(m)})), Imm(1)});
    Inst* const pack = f.Add(b, Opcode::PackUint2x32,
                             {V(f.Add(b, Opcode::CompositeConstructU32x2, {V(lo), V(hi)}))});
    Inst* const read = f.Add(b, Opcode::InverseBallot, {V(pack)});
    // A loaded word and the constant 3 are not the halves of one 64-bit value, so there is no mask
    // to put in place of this pack.
    Inst* const unrelated =
        f.Add(b, Opcode::PackUint2x32,
              {V(f.Add(b, Opcode::CompositeConstructU32x2,
                       {V(f.Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(8)})), Imm(3)}))});
    Inst* const stays = f.Add(b, Opcode::InverseBallot, {V(unrelated)});
    InverseBallotEliminationPass(f.program);
    // The read itself remains, since m is a loaded mask with no lane condition behind it; just its
    // operand skips the pack and goes straight to m.
    EXPECT_EQ(read->Arg(0), V(m));
    EXPECT_EQ(stays->Arg(0), V(unrelated));
    EXPECT_EQ(stays->GetOpcode(), Opcode::InverseBallot);

    // Equal ballots merge within a block only.
    ProgramFixture g;
    const auto blocks = g.NewBlocks(2);
    blocks[0]->AddBranch(blocks[1]);
    Inst* const c = Cond(g, blocks[0], 0);
    Inst* const b1 = g.Add(blocks[0], Opcode::Ballot, {V(c)});
    Inst* const b2 = g.Add(blocks[0], Opcode::Ballot, {V(c)});
    Inst* const b3 = g.Add(blocks[1], Opcode::Ballot, {V(c)});
    // The stores use b2 and b3 but not b1, so b1 has no user before the pass runs.
    g.Add(blocks[1], Opcode::StoreBufferU64, {Imm(1), Imm(0), V(b2)});
    g.Add(blocks[1], Opcode::StoreBufferU64, {Imm(1), Imm(8), V(b3)});
    InverseBallotEliminationPass(g.program);
    EXPECT_EQ(b2->GetOpcode(), Opcode::Void);
    EXPECT_EQ(b3->GetOpcode(), Opcode::Ballot);
    // A use of b1 can come only from the store that named b2, so this shows that the merge
    // redirected its users.
    EXPECT_TRUE(b1->HasUses());
}

} // namespace
} // namespace Shader::IR::Testing
