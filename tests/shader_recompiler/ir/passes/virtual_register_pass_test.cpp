// Values used where their definition no longer dominates go through virtual registers.

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

// b1 does not dominate b3, because b2 leads there too, so both uses in b3 must read the value back
// from a register. They share one register but get a read each, while the use inside b1 keeps %0.
TEST(VirtualRegisterPass, DiamondValueUsedInTheJoinIsSpilledOnce) {
    DiamondFixture f;
    const auto& b = f.b;
    Inst* const value = f.Add(b[1], Opcode::IAdd32, {Imm(1), Imm(2)});
    f.Add(b[1], Opcode::IMul32, {Value{value}, Imm(3)});
    f.Add(b[3], Opcode::ISub32, {Value{value}, Imm(4)});
    f.Add(b[3], Opcode::StoreBufferU32, {Imm(0), Imm(0), Value{value}});
    // Starting above zero shows that new registers are numbered after those already counted: the
    // spill takes r5 and leaves the count at 6.
    f.program.virtual_reg_count = 5;
    f.ComputePostOrder();
    Optimization::VirtualRegisterPass(f.program);
    EXPECT_EQ(f.Text(), R"(b0:
b1:
  %0 = IAdd32 1, 2
  SetVirtualRegister r5:U32, %0
  %1 = IMul32 %0, 3
b2:
b3:
  %2 = GetVirtualRegister r5:U32
  %3 = ISub32 %2, 4
  %4 = GetVirtualRegister r5:U32
  StoreBufferU32 0, 0, %4
)");
    EXPECT_EQ(f.program.virtual_reg_count, 6u);
}

TEST(VirtualRegisterPass, UseInAnUnreachableBlockIsNotDominated) {
    ProgramFixture f;
    const auto b = f.NewBlocks(3);
    b[0]->AddBranch(b[1]);
    // Nothing branches to b2, so this edge does not end the dominance of b0 over b1, and the use
    // in b1 still names %0 directly.
    b[2]->AddBranch(b[1]);
    Inst* const value = f.Add(b[0], Opcode::IAdd32, {Imm(1), Imm(2)});
    f.Add(b[1], Opcode::ISub32, {Value{value}, Imm(4)});
    f.Add(b[2], Opcode::ISub32, {Value{value}, Imm(5)});
    // Instructions of the unreachable block are never examined.
    Inst* const cut_off = f.Add(b[2], Opcode::IAdd32, {Imm(6), Imm(7)});
    // The value gets no register, and this use keeps it as a plain operand. It prints as %3
    // because numbers follow first appearance, here ahead of the definition.
    f.Add(b[1], Opcode::ISub32, {Value{cut_off}, Imm(8)});
    f.ComputePostOrder();
    Optimization::VirtualRegisterPass(f.program);
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = IAdd32 1, 2
  SetVirtualRegister r0:U32, %0
b1:
  %1 = ISub32 %0, 4
  %2 = ISub32 %3, 8
b2:
  %4 = GetVirtualRegister r0:U32
  %5 = ISub32 %4, 5
  %3 = IAdd32 6, 7
)");
}

TEST(VirtualRegisterPass, PhiTypedValuesKeepTheirTypeAndOpaqueStops) {
    DiamondFixture f;
    const auto& b = f.b;
    // The Phi opcode by itself is typed Opaque, so the register's F64 has to come from this phi's
    // own type.
    Inst* const phi = f.AddPhi(b[1], Type::F64, {{b[0], Value{1.0}}});
    f.Add(b[3], Opcode::FPAdd64, {Value{phi}, Value{2.0}});
    f.ComputePostOrder();
    Optimization::VirtualRegisterPass(f.program);
    EXPECT_NE(f.Text().find("SetVirtualRegister r0:F64, %0"), std::string::npos) << f.Text();

    DiamondFixture g;
    const auto& c = g.b;
    Inst* const opaque = g.AddPhi(c[1], Type::Opaque, {{c[0], Imm(1)}});
    g.Add(c[3], Opcode::IAdd32, {Value{opaque}, Imm(2)});
    g.ComputePostOrder();
    EXPECT_EXIT(Optimization::VirtualRegisterPass(g.program), ::testing::ExitedWithCode(23),
                "VirtualReg(.|\n)*Assertion Failed!(.|\n)*STOP: GPU library assertion failed");
}

} // namespace
} // namespace Shader::IR::Testing
