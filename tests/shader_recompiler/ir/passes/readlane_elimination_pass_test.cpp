// Lane reads of values parked with WriteLane become the written values.

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::ReadLaneEliminationPass;

// Inside this unnamed namespace this V hides the helper header's, so the calls below come here.
// Value holds a plain Inst pointer, hence the cast.
Value V(const Inst* inst) {
    return Value{const_cast<Inst*>(inst)};
}

TEST(ReadLaneEliminationPass, LaneChainsResolveOrStay) {
    ProgramFixture f;
    Block* const b = f.NewBlock();
    Inst* const x = f.Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(0)});
    Inst* const lane = f.Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(4)});
    Inst* const a = f.Add(b, Opcode::IAdd32, {Imm(1), Imm(2)});
    // w3 puts a in lane 3 of x, and w5 puts 77 in lane 5 on top of it. A read of w5 therefore
    // looks at lane 5's write first, then lane 3's, then reaches the load.
    Inst* const w3 = f.Add(b, Opcode::WriteLane, {V(x), V(a), Imm(3)});
    Inst* const w5 = f.Add(b, Opcode::WriteLane, {V(w3), Imm(77), Imm(5)});
    // The lane comes from a load. It could be 3, in which case a read of lane 3 gives 88 and not
    // a, so the pass cannot look past this write.
    Inst* const wl = f.Add(b, Opcode::WriteLane, {V(w5), Imm(88), V(lane)});
    // Lane 3 skips w5's write and finds a, and lane 5 finds 77 at once. Lane 7 matches neither
    // write and ends at the load, so its read stays. The store offset repeats the lane to tell the
    // stores apart in the text.
    for (const u32 read_lane : {3u, 5u, 7u}) {
        Inst* const read = f.Add(b, Opcode::ReadLane, {V(w5), Imm(read_lane)});
        f.Add(b, Opcode::StoreBufferU32, {Imm(1), Imm(read_lane), V(read)});
    }
    // A lane known at run time cannot be matched against 3 or 5, so this read stays although the
    // chain's writes have fixed lanes.
    Inst* const at_run_time = f.Add(b, Opcode::ReadLane, {V(w5), V(lane)});
    f.Add(b, Opcode::StoreBufferU32, {Imm(1), Imm(0), V(at_run_time)});
    // A write of a run-time lane on the chain hides every lane below it.
    Inst* const past_unknown = f.Add(b, Opcode::ReadLane, {V(wl), Imm(3)});
    f.Add(b, Opcode::StoreBufferU32, {Imm(1), Imm(1), V(past_unknown)});
    ReadLaneEliminationPass(f.program);
    // A resolved read turns into Void and its store takes the written value. The WriteLane chain
    // itself is not touched.
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferU32 0, 0
  %1 = LoadBufferU32 0, 4
  %2 = IAdd32 1, 2
  %3 = WriteLane %0, %2, 3
  %4 = WriteLane %3, 77, 5
  %5 = WriteLane %4, 88, %1
  Void
  StoreBufferU32 1, 3, %2
  Void
  StoreBufferU32 1, 5, 77
  %6 = ReadLane %4, 7
  StoreBufferU32 1, 7, %6
  %7 = ReadLane %4, %1
  StoreBufferU32 1, 0, %7
  %8 = ReadLane %5, 3
  StoreBufferU32 1, 1, %8
)");
}

TEST(ReadLaneEliminationPass, LoopHeaderCopyIsTrivialAndLeavesTheWrittenValue) {
    // b0 -> header b1 -> body b2 -> b1; b1 -> b3. Lane 2 is written before the loop, lane 5 in it.
    ProgramFixture f;
    const auto b = f.NewBlocks(4);
    b[0]->AddBranch(b[1]);
    b[1]->AddBranch(b[2]);
    b[2]->AddBranch(b[1]);
    b[1]->AddBranch(b[3]);
    Inst* const x = f.Add(b[0], Opcode::LoadBufferU32, {Imm(0), Imm(0)});
    Inst* const w = f.Add(b[0], Opcode::WriteLane, {V(x), Imm(42), Imm(2)});
    // The operand for the back edge is added below, because in_loop itself takes the header phi as
    // its input.
    Inst* const header = f.AddPhi(b[1], Type::U32, {{b[0], V(w)}});
    Inst* const in_loop = f.Add(b[2], Opcode::WriteLane, {V(header), Imm(9), Imm(5)});
    header->AddPhiOperand(b[2], V(in_loop));
    Inst* const read = f.Add(b[3], Opcode::ReadLane, {V(header), Imm(2)});
    f.Add(b[3], Opcode::StoreBufferU32, {Imm(1), Imm(0), V(read)});
    ReadLaneEliminationPass(f.program);
    // For lane 2 the leg from b0 gives 42. The leg from b2 passes the write of lane 5 and comes
    // back to the header, so a phi for the lane would join 42 with itself. It reduces to 42, and
    // b1 gains no phi.
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferU32 0, 0
  %1 = WriteLane %0, 42, 2
b1:
  %2 = Phi.U32 [b0 %1], [b2 %3]
b2:
  %3 = WriteLane %2, 9, 5
b3:
  Void
  StoreBufferU32 1, 0, 42
)");
}

/// b0 -> b1, b2 -> b3, with lane 4 of b0's value written on b1 and on b2 (as the cases choose).
struct JoinCase : DiamondFixture {
    // The base class is built first, so the blocks and branches exist when this initializer adds
    // the load to b0.
    Inst* x = Add(b[0], Opcode::LoadBufferU32, {Imm(0), Imm(0)});
    /// The phi of b1's and b2's values, then a read of lane 4 of it, stored.
    void Join(Inst* left, Inst* right) {
        // Call this last and once: it adds the phi, the read and the store, and then runs the
        // pass, so both values must already stand in b1 and b2.
        Inst* const phi = AddPhi(b[3], Type::U32, {{b[1], V(left)}, {b[2], V(right)}});
        Inst* const read = Add(b[3], Opcode::ReadLane, {V(phi), Imm(4)});
        Add(b[3], Opcode::StoreBufferU32, {Imm(1), Imm(0), V(read)});
        ReadLaneEliminationPass(program);
    }
};

TEST(ReadLaneEliminationPass, JoinOfDifferentWritesGetsANewU32PhiBeforeThePhiItCopies) {
    JoinCase f;
    // C++ does not fix which argument is evaluated first. The two writes go to different blocks,
    // so the text is the same either way.
    f.Join(f.Add(f.b[1], Opcode::WriteLane, {V(f.x), Imm(10), Imm(4)}),
           f.Add(f.b[2], Opcode::WriteLane, {V(f.x), Imm(20), Imm(4)}));
    // The new phi %3 joins the written values 10 and 20 and feeds the store. The phi of whole
    // values, %4, stays with its WriteLane operands, though its read is gone.
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferU32 0, 0
b1:
  %1 = WriteLane %0, 10, 4
b2:
  %2 = WriteLane %0, 20, 4
b3:
  %3 = Phi.U32 [b1 10], [b2 20]
  %4 = Phi.U32 [b1 %1], [b2 %2]
  Void
  StoreBufferU32 1, 0, %3
)");
}

TEST(ReadLaneEliminationPass, UndefinedLegResolvesToTheUndefinedValue) {
    JoinCase f;
    Inst* const undef = f.Add(f.b[2], Opcode::UndefU32);
    // The leg from b2 has no write of lane 4, but an undefined value is undefined in whichever
    // lane is read, so it can enter the new phi as it is.
    f.Join(f.Add(f.b[1], Opcode::WriteLane, {V(f.x), Imm(10), Imm(4)}), undef);
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferU32 0, 0
b1:
  %1 = WriteLane %0, 10, 4
b2:
  %2 = UndefU32
b3:
  %3 = Phi.U32 [b1 10], [b2 %2]
  %4 = Phi.U32 [b1 %1], [b2 %2]
  Void
  StoreBufferU32 1, 0, %3
)");
}

TEST(ReadLaneEliminationPass, WebsReachingOtherValuesOrLaneReadsAreLeftAlone) {
    const auto unchanged = [](Opcode other_op) {
        JoinCase f;
        Inst* const other = other_op == Opcode::ReadLane
                                ? f.Add(f.b[2], Opcode::ReadLane, {V(f.x), Imm(0)})
                                : f.Add(f.b[2], Opcode::IAdd32, {V(f.x), Imm(1)});
        // The leg from b1 would give 10, but the other ends at an ordinary instruction with no
        // write of lane 4. One unresolved leg keeps the whole read, and no phi is added.
        f.Join(f.Add(f.b[1], Opcode::WriteLane, {V(f.x), Imm(10), Imm(4)}), other);
        return f.Text();
    };
    EXPECT_EQ(unchanged(Opcode::IAdd32), R"(b0:
  %0 = LoadBufferU32 0, 0
b1:
  %1 = WriteLane %0, 10, 4
b2:
  %2 = IAdd32 %0, 1
b3:
  %3 = Phi.U32 [b1 %1], [b2 %2]
  %4 = ReadLane %3, 4
  StoreBufferU32 1, 0, %4
)");
    // The lane read in b2 stays too: its source is a plain load, with no write to take a value
    // from.
    EXPECT_EQ(unchanged(Opcode::ReadLane), R"(b0:
  %0 = LoadBufferU32 0, 0
b1:
  %1 = WriteLane %0, 10, 4
b2:
  %2 = ReadLane %0, 0
b3:
  %3 = Phi.U32 [b1 %1], [b2 %2]
  %4 = ReadLane %3, 4
  StoreBufferU32 1, 0, %4
)");
}

} // namespace
} // namespace Shader::IR::Testing
