// Wave64 lowering on hand-built programs: when it acts, the slot area's place and size for each
// subgroup size, and which candidates stay (computed lanes, ballots not split, non-uniform
// control flow).

#include <gtest/gtest.h>

#include "shader_recompiler/ir/passes/compute_fixture.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::LowerWave64BallotPass;

/// One block with a constant-lane ReadLane, a split ballot and a lanes-below mask read.
struct Wave64Fixture : ComputeFixture {
    // Initialised after the ComputeFixture base and before the constructor body, which adds its
    // instructions to this block.
    Block* b = NewBlock();
    // Kept, like the ballot, so that a test can look at the original instruction after the pass:
    // Void means it was replaced.
    Inst* read_lane = nullptr;
    Inst* ballot = nullptr;

    // Builds one candidate of each kind. Lane 37 lies in the upper half of a 64-lane wave, so with
    // smaller subgroups its value usually has to come from another subgroup. The results are
    // stored so that the replacements have users.
    Wave64Fixture() {
        Inst* const x = Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(0)});
        read_lane = Add(b, Opcode::ReadLane, {V(x), Imm(37)});
        ballot = Add(b, Opcode::Ballot, {V(Add(b, Opcode::IEqual32, {V(x), Imm(0)}))});
        // Unpacking into two 32-bit halves is what makes this a split ballot; a ballot used whole
        // is not lowered.
        Inst* const halves = Add(b, Opcode::UnpackUint2x32, {V(ballot)});
        Add(b, Opcode::StoreBufferU32,
            {Imm(1), Imm(0), V(Add(b, Opcode::CompositeExtractU32x2, {V(halves), Imm(1)}))});
        Add(b, Opcode::StoreBufferU32, {Imm(1), Imm(4), V(read_lane)});
        Inst* const lt =
            Add(b, Opcode::GetAttributeU32, {Value{Attribute::SubgroupLtMask}, Imm(1)});
        Add(b, Opcode::StoreBufferU32, {Imm(1), Imm(8), V(lt)});
        // The pass judges uniform control flow from this list, so it has to be written out by
        // hand. Here it is straight-line code, and everything in it is uniform.
        program.syntax_list = {BlockNode(b), ReturnNode()};
    }

    // Reads the fixture's settings at the time of the call, so sizes, stage and subgroup size must
    // be set first.
    void Run() { LowerWave64BallotPass(program, runtime_info, profile); }
};

// Each row breaks one condition and keeps the other two: 8 * 4 * 1 = 32 invocations do not fill a
// wave, a 64-lane subgroup already is one, and a vertex shader is not compute.
TEST(LowerWave64BallotPass, GatesLeaveTheShaderAlone) {
    struct Gate {
        const char* name;
        std::array<u32, 3> size;
        u32 subgroup;
        HwStage stage;
    };
    const Gate gates[] = {
        {"32 invocations", {8, 4, 1}, 8, HwStage::Compute},
        {"subgroups of 64", {64, 1, 1}, 64, HwStage::Compute},
        {"vertex stage", {64, 1, 1}, 8, HwStage::Vertex},
    };
    for (const Gate& gate : gates) {
        Wave64Fixture f;
        f.runtime_info.compute.workgroup_size = gate.size;
        f.profile.subgroup_size = gate.subgroup;
        f.info.stage = gate.stage;
        // A non-zero marker, so that both a reset to 0 and an addition would be noticed.
        f.info.extra_shared_memory = 12345;
        const std::string before = f.Text();
        f.Run();
        EXPECT_EQ(f.Text(), before) << gate.name;
        EXPECT_EQ(f.info.extra_shared_memory, 12345u) << gate.name;
    }
}

// The slot area starts at the shader's own size rounded up to the bytes of one wave's slots, and
// holds one 4-byte slot per subgroup. With subgroups of 8 and 100 bytes in use, a wave takes 8 * 4
// = 32 bytes, so the base is 128 and the extra is 28 of padding plus 256 / 8 * 4 = 128.
TEST(LowerWave64BallotPass, SlotAreaFollowsTheShadersOwnMemory) {
    struct Case {
        u32 subgroup;
        // Rounded up to whole waves before slots are counted, so 96 invocations take the slots of
        // 128.
        u32 invocations;
        u32 own;
        u32 base;
        // Padding in front of the base plus the slots, in bytes; the shader's own memory is not
        // included.
        u32 extra;
    };
    const Case cases[] = {
        {32, 256, 100, 104, 36}, // base 104, 4 + 256 / 32 * 4
        {32, 96, 0, 0, 16},      // 128 / 32 slots
        {8, 256, 100, 128, 28 + 128}, {8, 64, 4096, 4096, 32}, {4, 64, 0, 0, 64},
    };
    for (const Case& c : cases) {
        Wave64Fixture f;
        f.profile.subgroup_size = c.subgroup;
        f.runtime_info.compute.workgroup_size = {c.invocations, 1, 1};
        f.runtime_info.compute.shared_memory_size = c.own;
        f.Run();
        EXPECT_EQ(f.info.extra_shared_memory, c.extra) << c.subgroup << " " << c.invocations;
        EXPECT_EQ(f.read_lane->GetOpcode(), Opcode::Void);
        EXPECT_EQ(f.ballot->GetOpcode(), Opcode::Void);
        EXPECT_EQ(f.Count(Opcode::GetAttributeU32), 3u) << "the lanes-below mask is rebuilt";
        // Every slot address starts from the area's base.
        u32 bases = 0;
        for (const Inst& inst : f.b->Instructions()) {
            // The addition is expected even when the base is 0, so leaving it out in that case
            // would break the count below.
            if (inst.GetOpcode() == Opcode::IAdd32 && inst.Arg(0) == Imm(c.base)) {
                ++bases;
            }
        }
        // Two operations of the fixture go through shared memory, the lane read and the ballot;
        // the lanes-below mask does not need it.
        EXPECT_EQ(bases, 2u) << c.subgroup << " " << c.invocations;
        // The ballot combines the wave's 64 / S slots with 32-bit loads only.
        EXPECT_EQ(f.Count(Opcode::LoadSharedU32), 1 + 64 / c.subgroup);
        EXPECT_EQ(f.Count(Opcode::LoadSharedU64), 0u);
        // Slots written by one subgroup can be read by another only after a barrier. The number is
        // the same for each subgroup size in the table.
        EXPECT_EQ(f.Count(Opcode::Barrier), 4u);
    }
}

// With 32-lane subgroups a wave has two slots, so lane 37 is lane 37 AND 31 = 5 of the second one.
TEST(LowerWave64BallotPass, ThirtyTwoLaneSubgroupsGiveThePairLayout) {
    Wave64Fixture f;
    f.profile.subgroup_size = 32;
    f.runtime_info.compute.shared_memory_size = 100;
    f.Run();
    // ReadLane(v, 37): each subgroup stores ReadLane(v, 5); every lane reads the odd slot of its
    // pair at (slot AND NOT 7) + 4.
    bool found_read = false;
    bool found_pair = false;
    for (const Inst& inst : f.b->Instructions()) {
        if (inst.GetOpcode() == Opcode::ReadLane) {
            // The pass emits the AND without folding it, so the lane operand is an instruction and
            // not the constant 5.
            ASSERT_FALSE(inst.Arg(1).IsImmediate());
            const Inst& lane = *inst.Arg(1).Inst();
            EXPECT_EQ(lane.GetOpcode(), Opcode::BitwiseAnd32);
            EXPECT_EQ(lane.Arg(0), Imm(37));
            EXPECT_EQ(lane.Arg(1), Imm(31));
            found_read = true;
        }
        // Clearing the low three bits of a byte address gives the start of an 8-byte pair. The
        // result is accumulated because other ANDs in the block do not match.
        found_pair = found_pair ||
                     (inst.GetOpcode() == Opcode::BitwiseAnd32 && inst.Arg(1) == Imm(0xFFFFFFF8u));
    }
    EXPECT_TRUE(found_read);
    EXPECT_TRUE(found_pair);
    // Padding from 100 to 104, then two 4-byte slots.
    EXPECT_EQ(f.info.extra_shared_memory, 4u + 2 * 4);
}

// The lane index comes from a buffer and the ballot is used whole, so neither is a candidate.
// Nothing is reserved in shared memory, and there is no warning, because control flow is not the
// reason they stay.
TEST(LowerWave64BallotPass, ComputedLanesAndUnsplitBallotsStay) {
    ComputeFixture f;
    Block* const b = f.NewBlock();
    Inst* const x = f.Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(0)});
    Inst* const read = f.Add(b, Opcode::ReadLane, {V(x), V(x)});
    Inst* const ballot = f.Add(b, Opcode::Ballot, {V(f.Add(b, Opcode::IEqual32, {V(x), Imm(0)}))});
    f.Add(b, Opcode::StoreBufferU32, {Imm(1), Imm(0), V(read)});
    f.Add(b, Opcode::StoreBufferU32,
          {Imm(1), Imm(4), V(f.Add(b, Opcode::BallotFindLsb, {V(ballot)}))});
    f.program.syntax_list = {BlockNode(b), ReturnNode()};
    // The log is captured around the pass alone, so that the search below sees only its output.
    testing::internal::CaptureStderr();
    LowerWave64BallotPass(f.program, f.runtime_info, f.profile);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read->GetOpcode(), Opcode::ReadLane);
    EXPECT_EQ(ballot->GetOpcode(), Opcode::Ballot);
    EXPECT_EQ(log.find("non uniform"), std::string::npos) << log;
    EXPECT_EQ(f.info.extra_shared_memory, 0u);
}

// Lowering a ballot needs barriers, which all invocations must reach, so the ballot inside the
// branch stays. The one after the merge is lowered, since both paths meet again there. A
// lanes-below mask depends only on the lane itself and can be rewritten in either place.
TEST(LowerWave64BallotPass, NonUniformControlFlowKeepsBallotsWithOneWarning) {
    // b0; if (lane-dependent) { b1: split ballot } b2: split ballot, lanes-below mask in b1.
    for (const Attribute source : {Attribute::LocalInvocationIndex, Attribute::LocalInvocationId}) {
        ComputeFixture f;
        const auto b = f.NewBlocks(3);
        Inst* const lane = f.Add(b[0], Opcode::LaneId);
        Inst* const index = f.Add(b[0], Opcode::GetAttributeU32, {Value{source}, Imm(0)});
        Inst* const cond = f.Add(b[0], Opcode::ULessThan32,
                                 {V(f.Add(b[0], Opcode::IAdd32, {V(lane), V(index)})), Imm(3)});
        // Unpacks the ballot and packs it again; the unpack alone makes it a candidate, so
        // position is the only difference between the two ballots.
        const auto split_ballot = [&](Block* block) {
            Inst* const ballot = f.Add(block, Opcode::Ballot, {V(cond)});
            f.Add(block, Opcode::StoreBufferU64,
                  {Imm(1), Imm(0),
                   V(f.Add(block, Opcode::PackUint2x32,
                           {V(f.Add(block, Opcode::UnpackUint2x32, {V(ballot)}))}))});
            return ballot;
        };
        Inst* const inside = split_ballot(b[1]);
        Inst* const lt =
            f.Add(b[1], Opcode::GetAttributeU32, {Value{Attribute::SubgroupLtMask}, Imm(0)});
        f.Add(b[1], Opcode::StoreBufferU32, {Imm(1), Imm(8), V(lt)});
        Inst* const after = split_ballot(b[2]);
        f.program.syntax_list = {BlockNode(b[0]), IfNode(V(cond), b[1], b[2]),
                                 BlockNode(b[1]), EndIfNode(b[2]),
                                 BlockNode(b[2]), ReturnNode()};
        testing::internal::CaptureStderr();
        LowerWave64BallotPass(f.program, f.runtime_info, f.profile);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(inside->GetOpcode(), Opcode::Ballot);
        EXPECT_EQ(after->GetOpcode(), Opcode::Void) << "uniform again after the EndIf";
        EXPECT_EQ(lt->GetOpcode(), Opcode::Void) << "the mask is rewritten anywhere";
        const std::string warning = "Ballot instruction in non uniform control flow";
        ASSERT_NE(log.find(warning), std::string::npos) << log;
        // Searching again from one character past the first match proves that the warning appears
        // once.
        EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << log;
    }
}

// Puts the same lane read in four places; only the one in b3, after the loop, can be lowered. In
// b5 the merge does not restore uniformity, because the invocations that took b4 have returned and
// would never reach a barrier.
TEST(LowerWave64BallotPass, LoopsAndBlocksAfterAPartialReturnAreNotUniform) {
    // b0; loop { b1 header; b2 } repeat (uniform condition); b3; if (local id) { b4 return } b5.
    ComputeFixture f;
    const auto b = f.NewBlocks(6);
    // Loaded in b0, which runs before the other blocks, so one value can serve all four reads.
    Inst* const x = f.Add(b[0], Opcode::LoadBufferU32, {Imm(0), Imm(0)});
    std::vector<Inst*> reads;
    // This order fixes the indices used below: reads[0] is the header, reads[1] the loop body,
    // reads[2] after the loop and reads[3] after the return.
    for (Block* const block : {b[1], b[2], b[3], b[5]}) {
        Inst* const read = f.Add(block, Opcode::ReadLane, {V(x), Imm(9)});
        f.Add(block, Opcode::StoreBufferU32, {Imm(1), Imm(0), V(read)});
        reads.push_back(read);
    }
    Inst* const id =
        f.Add(b[3], Opcode::GetAttributeU32, {Value{Attribute::LocalInvocationId}, Imm(0)});
    Inst* const cond = f.Add(b[3], Opcode::IEqual32, {V(id), Imm(0)});
    // The repeat condition is a constant, so the reads in the loop stay because of the loop itself
    // and not because of a lane-dependent exit.
    f.program.syntax_list = {BlockNode(b[0]),
                             BlockNode(b[1]),
                             LoopNode(b[2], b[2], b[3]),
                             BlockNode(b[2]),
                             RepeatNode(Value{false}, b[1], b[3]),
                             BlockNode(b[3]),
                             IfNode(V(cond), b[4], b[5]),
                             BlockNode(b[4]),
                             ReturnNode(),
                             EndIfNode(b[5]),
                             BlockNode(b[5]),
                             ReturnNode()};
    testing::internal::CaptureStderr();
    LowerWave64BallotPass(f.program, f.runtime_info, f.profile);
    // Ends the capture and drops the text, since only the opcodes are checked here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(reads[0]->GetOpcode(), Opcode::ReadLane) << "the loop header runs every iteration";
    EXPECT_EQ(reads[1]->GetOpcode(), Opcode::ReadLane) << "inside the loop";
    EXPECT_EQ(reads[2]->GetOpcode(), Opcode::Void) << "after the loop";
    EXPECT_EQ(reads[3]->GetOpcode(), Opcode::ReadLane) << "after some invocations returned";
}

} // namespace
} // namespace Shader::IR::Testing
