// Register reads become the values that reach them; joins get phis only where values differ.

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::SsaRewritePass;

// The index is cast straight to the enum, so S(7) is the register the expected texts print as s7.
Value S(u32 reg) {
    return Value{static_cast<ScalarReg>(reg)};
}

// The type is part of the variable: r0:U64 and r0:F64 share an index, yet a write to one does not
// define the other.
Value R(u32 index, Type type) {
    return Value{VirtualReg{index, type}};
}

struct Diamond : DiamondFixture {
    void Run() {
        // The post order has to be computed once all edges exist and before the pass runs; the
        // tests that build their own graph keep the same order.
        ComputePostOrder();
        SsaRewritePass(program);
    }
};

// s7 is read on both arms and at the join but never written. Both arms yield the same entry value,
// so b3 needs no phi and both select operands become %1. Replaced reads stay in the text as Void.
TEST(SsaRewritePass, NeverWrittenRegisterSharesOneUndefinedValueAtTheEntry) {
    Diamond f;
    Inst* const r1 = f.Add(f.b[1], Opcode::GetScalarRegister, {S(7)});
    Inst* const r2 = f.Add(f.b[2], Opcode::GetScalarRegister, {S(7)});
    Inst* const r3 = f.Add(f.b[3], Opcode::GetScalarRegister, {S(7)});
    // SCC is a separate variable of type U1, so it gets its own undefined value instead of sharing
    // the U32 one.
    Inst* const scc = f.Add(f.b[3], Opcode::GetScc);
    f.Add(f.b[3], Opcode::SelectU32, {Value{scc}, Value{r1}, Value{r2}});
    f.Add(f.b[3], Opcode::IAdd32, {Value{r3}, Value{r3}});
    // Gives the entry an instruction of its own, which shows that undefined values are placed
    // ahead of existing code.
    f.Add(f.b[0], Opcode::IAdd32, {Imm(1), Imm(2)});
    f.Run();
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = UndefU1
  %1 = UndefU32
  %2 = IAdd32 1, 2
b1:
  Void
b2:
  Void
b3:
  Void
  Void
  %3 = SelectU32 %0, %1, %1
  %4 = IAdd32 %1, %1
)");
}

TEST(SsaRewritePass, JoinsWherePredecessorsAgreeAndLoopsThatKeepARegisterGetNoPhi) {
    // b0 -> b1 (outer header) -> b2 (inner header) -> b3 -> b2; b2 -> b4 -> b1; b1 -> b5
    ProgramFixture f;
    const auto b = f.NewBlocks(6);
    for (const auto& [from, to] :
         std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {2, 3}, {3, 2}, {2, 4}, {4, 1}, {1, 5}}) {
        b[from]->AddBranch(b[to]);
    }
    Inst* const value = f.Add(b[0], Opcode::IAdd32, {Imm(1), Imm(2)});
    f.Add(b[0], Opcode::SetScalarRegister, {S(2), Value{value}});
    Inst* const in_loop = f.Add(b[3], Opcode::GetScalarRegister, {S(2)});
    // Writes back the value just read, so the back edge into b2 brings only what b2 already had.
    // Leaving that self-reference aside, %0 is the single value left at both loop headers, and
    // neither keeps a phi.
    f.Add(b[3], Opcode::SetScalarRegister, {S(2), Value{in_loop}});
    Inst* const after = f.Add(b[5], Opcode::GetScalarRegister, {S(2)});
    // The store gives the read a user, so the text shows which value replaced it after both loops.
    f.Add(b[5], Opcode::StoreBufferU32, {Imm(0), Imm(0), Value{after}});
    f.ComputePostOrder();
    SsaRewritePass(f.program);
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = IAdd32 1, 2
  SetScalarRegister s2, %0
b1:
b2:
b3:
  Void
  SetScalarRegister s2, %0
b4:
b5:
  Void
  StoreBufferU32 0, 0, %0
)");
}

TEST(SsaRewritePass, DifferentValuesMeetInOneSharedPhi) {
    Diamond f;
    f.Add(f.b[1], Opcode::SetScalarRegister, {S(1), Imm(10)});
    // This read follows a write in its own block, so it resolves to 10 without looking at
    // predecessors.
    Inst* const written = f.Add(f.b[1], Opcode::GetScalarRegister, {S(1)});
    f.Add(f.b[1], Opcode::IAdd32, {Value{written}, Imm(1)});
    f.Add(f.b[2], Opcode::SetScalarRegister, {S(1), Imm(20)});
    Inst* const first = f.Add(f.b[3], Opcode::GetScalarRegister, {S(1)});
    // The second read of s1 in the block must reuse the first one's phi; a phi per read would
    // print two and give the add different operands.
    Inst* const second = f.Add(f.b[3], Opcode::GetScalarRegister, {S(1)});
    f.Add(f.b[3], Opcode::IAdd32, {Value{first}, Value{second}});
    f.Run();
    EXPECT_EQ(f.Text(), R"(b0:
b1:
  SetScalarRegister s1, 10
  Void
  %0 = IAdd32 10, 1
b2:
  SetScalarRegister s1, 20
b3:
  %1 = Phi.U32 [b1 10], [b2 20]
  Void
  Void
  %2 = IAdd32 %1, %1
)");
    const Inst& phi = f.b[3]->Instructions().front();
    // The tag ties the phi to the register it merges. Its type field is Void here even though the
    // phi itself is U32.
    EXPECT_EQ(phi.GetRegTag(), (RegTag{0, 1, Type::Void}));
}

// With two predecessors the entry needs a phi for each register read. For s3 both operands lead
// back to that same phi, so no real value remains and it turns into UndefU32. That value must
// follow the s4 phi, because phis have to stay at the head of a block.
TEST(SsaRewritePass, SelfOnlyPhiBecomesAnUndefinedValueAfterThePhis) {
    // The entry b0 is entered again from b1 and b2; s3 is never written, s4 differs per path.
    ProgramFixture f;
    const auto b = f.NewBlocks(3);
    b[0]->AddBranch(b[1]);
    b[0]->AddBranch(b[2]);
    b[1]->AddBranch(b[0]);
    b[2]->AddBranch(b[0]);
    Inst* const s4 = f.Add(b[0], Opcode::GetScalarRegister, {S(4)});
    Inst* const s3 = f.Add(b[0], Opcode::GetScalarRegister, {S(3)});
    f.Add(b[0], Opcode::IAdd32, {Value{s4}, Value{s3}});
    f.Add(b[1], Opcode::SetScalarRegister, {S(4), Imm(1)});
    f.Add(b[2], Opcode::SetScalarRegister, {S(4), Imm(2)});
    f.ComputePostOrder();
    SsaRewritePass(f.program);
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = Phi.U32 [b1 1], [b2 2]
  %1 = UndefU32
  Void
  Void
  %2 = IAdd32 %0, %1
b1:
  SetScalarRegister s4, 1
b2:
  SetScalarRegister s4, 2
)");
}

TEST(SsaRewritePass, VirtualRegistersUndefinedOnOnePathGetUndefinedValuesOfTheirType) {
    // U64 has an undefined-value opcode; F64 is built from one.
    Diamond f;
    Inst* const wide = f.Add(f.b[1], Opcode::PackUint2x32, {Value{}});
    f.Add(f.b[1], Opcode::SetVirtualRegister, {R(0, Type::U64), Value{wide}});
    // Only b1 writes the registers, so the path through b2 reaches the entry without a definition
    // and the undefined operands are created in b0.
    f.Add(f.b[1], Opcode::SetVirtualRegister, {R(0, Type::F64), Value{1.5}});
    Inst* const u64 = f.Add(f.b[3], Opcode::GetVirtualRegister, {R(0, Type::U64)});
    Inst* const f64 = f.Add(f.b[3], Opcode::GetVirtualRegister, {R(0, Type::F64)});
    f.Add(f.b[3], Opcode::StoreBufferU64, {Imm(0), Imm(0), Value{u64}});
    f.Add(f.b[3], Opcode::FPAdd64, {Value{f64}, Value{f64}});
    f.Run();
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = UndefU32x2
  %1 = PackDouble2x32 %0
  %2 = UndefU64
b1:
  %3 = PackUint2x32 <empty>
  SetVirtualRegister r0:U64, %3
  SetVirtualRegister r0:F64, 1.5
b2:
b3:
  %4 = Phi.F64 [b1 1.5], [b2 %1]
  %5 = Phi.U64 [b1 %3], [b2 %2]
  Void
  Void
  StoreBufferU64 0, 0, %5
  %6 = FPAdd64 %4, %4
)");
}

TEST(SsaRewritePass, EveryValueTypeHasAnUndefinedValue) {
    for (const Type type :
         {Type::U1, Type::U8, Type::U16, Type::U32, Type::U64, Type::F16, Type::F32, Type::F64,
          Type::U32x2, Type::U32x3, Type::U32x4, Type::F32x2, Type::F32x3, Type::F32x4}) {
        ProgramFixture f;
        Block* const b = f.NewBlock();
        Inst* const read = f.Add(b, Opcode::GetVirtualRegister, {R(3, type)});
        // The phi serves as a user that can hold an operand of any type; once the read is
        // replaced, its argument exposes the type of the undefined value.
        Inst* const user = f.AddPhi(b, type, {{b, Value{read}}});
        f.ComputePostOrder();
        SsaRewritePass(f.program);
        EXPECT_EQ(user->Arg(0).Type(), type) << NameOf(type);
    }
}

TEST(SsaRewritePass, ImpossibleVariablesStop) {
    const auto read_unwritten = [](Value reg) {
        ProgramFixture f;
        Block* const b = f.NewBlock();
        f.Add(b, Opcode::GetVirtualRegister, {reg});
        f.ComputePostOrder();
        SsaRewritePass(f.program);
    };
    // F16x2 is missing from the list of types in the previous test: an unwritten read of it stops
    // the pass. The exit is checked in a child process, so the test run itself survives.
    EXPECT_EXIT(read_unwritten(R(0, Type::F16x2)), ::testing::ExitedWithCode(23),
                StopPattern("Unreachable code!\nUnknown virtual reg type F16x2"));
}

TEST(SsaRewritePass, SinglePredecessorCycleStopsInsteadOfHanging) {
    // The entry's only predecessor is its own only successor.
    const auto run = [] {
        ProgramFixture f;
        const auto b = f.NewBlocks(2);
        // Each block has exactly one predecessor, so the search for s0 meets no join where a phi
        // could end it, unlike the entry with two predecessors above. It would circle b0, b1, b0
        // forever without the assertion.
        b[0]->AddBranch(b[1]);
        b[1]->AddBranch(b[0]);
        f.Add(b[0], Opcode::GetScalarRegister, {S(0)});
        f.ComputePostOrder();
        SsaRewritePass(f.program);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(23),
                "Assertion Failed!\nDefinition walk loops through single-predecessor blocks at "
                "block 0x[0-9a-f]+ \\(post-order number 1\\)(.|\n)*STOP");
}

} // namespace
} // namespace Shader::IR::Testing
