// Phis become register reads, or virtual registers written by their predecessors.

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::LowerPhisToRegsPass;

// A phi that carries a register tag turns into a read of that register, and its operands are
// dropped: b0 and b1 come out empty, with no writes for the constants.
TEST(LowerPhisToRegsPass, TaggedPhisBecomeReadsOfTheirRegister) {
    ProgramFixture f;
    const auto b = f.NewBlocks(3);
    b[0]->AddBranch(b[2]);
    b[1]->AddBranch(b[2]);
    b[0]->AddBranch(b[1]);
    // The last braces are the tag, a register kind and an index. Kind 0 with index 5 prints as s5,
    // and the virtual register below keeps its own index 9 and type.
    Inst* const sgpr = f.AddPhi(b[2], Type::U32, {{b[0], Imm(1)}, {b[1], Imm(2)}}, {0, 5});
    Inst* const scc =
        f.AddPhi(b[2], Type::U1, {{b[0], Value{true}}, {b[1], Value{false}}}, {SCC_SLOT, 0});
    Inst* const vreg = f.AddPhi(b[2], Type::F32, {{b[0], Value{1.0f}}, {b[1], Value{2.0f}}},
                                {VIRTUAL_REG_TAG, 9, Type::F32});
    f.Add(b[2], Opcode::SelectU32, {Value{scc}, Value{sgpr}, Value{sgpr}});
    f.Add(b[2], Opcode::FPAdd32, {Value{vreg}, Value{vreg}});
    // The counter would hand out r4 next. The tagged phi uses r9 without touching it, so it must
    // still be 4 at the end.
    f.program.virtual_reg_count = 4;
    f.ComputePostOrder();
    LowerPhisToRegsPass(f.program);
    EXPECT_EQ(f.Text(), R"(b0:
b1:
b2:
  %0 = GetScalarRegister s5
  Void
  %1 = GetScc
  Void
  %2 = GetVirtualRegister r9:F32
  Void
  %3 = SelectU32 %1, %0, %0
  %4 = FPAdd32 %2, %2
)");
    EXPECT_EQ(f.program.virtual_reg_count, 4u);
}

// Phis without a tag take new registers from the counter, and each predecessor gets a write at its
// end. Starting at 4, the two phis of b3 get r4 and r5 and the phi of b6 gets r6.
TEST(LowerPhisToRegsPass, RegisterlessPhisAreNumberedInReversePostOrderAndPhiOrder) {
    // b0 -> b1, b2 -> b3 -> b4, b5 -> b6; reverse post order b0 b2 b1 b3 b5 b4 b6.
    ProgramFixture f;
    const auto b = f.NewBlocks(7);
    for (const auto& [from, to] : std::vector<std::pair<int, int>>{
             {0, 1}, {0, 2}, {1, 3}, {2, 3}, {3, 4}, {3, 5}, {4, 6}, {5, 6}}) {
        b[from]->AddBranch(b[to]);
    }
    f.program.virtual_reg_count = 4;
    // Created first but numbered last, which shows that block order decides the number and not the
    // order of creation.
    Inst* const late = f.AddPhi(b[6], Type::U32, {{b[4], Imm(5)}, {b[5], Imm(6)}});
    // A Void instruction before and between the phis is skipped, not taken as their end.
    f.Add(b[3], Opcode::IAdd32, {Imm(0), Imm(0)})->Invalidate();
    Inst* const first = f.AddPhi(b[3], Type::U32, {{b[1], Imm(1)}, {b[2], Imm(2)}});
    f.Add(b[3], Opcode::IAdd32, {Imm(0), Imm(0)})->Invalidate();
    // One operand is the other phi, so the write in b2 must name the read that replaced it,
    // printed as %0.
    Inst* const second = f.AddPhi(b[3], Type::U32, {{b[1], Imm(3)}, {b[2], Value{first}}});
    f.Add(b[3], Opcode::StoreBufferU32, {Imm(0), Imm(0), Value{second}});
    f.Add(b[6], Opcode::IAdd32, {Value{late}, Value{first}});
    f.ComputePostOrder();
    LowerPhisToRegsPass(f.program);
    EXPECT_EQ(f.Text(), R"(b0:
b1:
  SetVirtualRegister r4:U32, 1
  SetVirtualRegister r5:U32, 3
b2:
  SetVirtualRegister r4:U32, 2
  SetVirtualRegister r5:U32, %0
b3:
  Void
  %0 = GetVirtualRegister r4:U32
  Void
  Void
  %1 = GetVirtualRegister r5:U32
  Void
  StoreBufferU32 0, 0, %1
b4:
  SetVirtualRegister r6:U32, 5
b5:
  SetVirtualRegister r6:U32, 6
b6:
  %2 = GetVirtualRegister r6:U32
  Void
  %3 = IAdd32 %2, %0
)");
    // Three phis were numbered, so 4 + 3 = 7 and the next free register is r7.
    EXPECT_EQ(f.program.virtual_reg_count, 7u);
}

// Both operands are written at the end of b0, to the same register. The order matters because the
// later write wins: r0 holds 20 when b1 reads it.
TEST(LowerPhisToRegsPass, TwoOperandsFromOnePredecessorGiveTwoWritesInOperandOrder) {
    ProgramFixture f;
    const auto b = f.NewBlocks(2);
    b[0]->AddBranch(b[1]);
    Inst* const phi = f.AddPhi(b[1], Type::U32, {{b[0], Imm(10)}, {b[0], Imm(20)}});
    f.Add(b[1], Opcode::IAdd32, {Value{phi}, Imm(1)});
    f.ComputePostOrder();
    LowerPhisToRegsPass(f.program);
    EXPECT_EQ(f.Text(), R"(b0:
  SetVirtualRegister r0:U32, 10
  SetVirtualRegister r0:U32, 20
b1:
  %0 = GetVirtualRegister r0:U32
  Void
  %1 = IAdd32 %0, 1
)");
}

// The tag names a kind that has no register to read, so lowering must stop instead of allocating
// one. The program is built inside the lambda, so it exists in the child process that exits.
TEST(LowerPhisToRegsPass, GotoVariableTagStops) {
    const auto run = [] {
        ProgramFixture f;
        const auto b = f.NewBlocks(2);
        b[0]->AddBranch(b[1]);
        f.AddPhi(b[1], Type::U1, {{b[0], Value{true}}}, {GOTO_VARIABLE_TAG, 0});
        f.ComputePostOrder();
        LowerPhisToRegsPass(f.program);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(23),
                "LoadForRegType: " + StopPattern("Unreachable code!\nUnknown reg type 366"));
}

} // namespace
} // namespace Shader::IR::Testing
