// Lane and undefined-value emitters on the Vulkan device: with one invocation (lane 0 the only
// active lane of its subgroup), and with eight full subgroups of eight lanes.

#include <bit>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"

namespace {

using namespace ZqTest;
using Shader::IR::Opcode;
using Shader::IR::Value;

TEST(WarpEmittersOnDevice, SingleLaneResults) {
    TestProgram t;
    // Both aliases are requested because the ballot is stored as one 64-bit value and the other
    // results as dwords.
    const u32 out = t.AddBuffer(static_cast<u32>(IR::Type::U32 | IR::Type::U64));
    IR::Block* b = t.NewBlock();
    // Counts the stores in the order they are built, so the indices of the checks at the end
    // follow the order of the store calls. Adding a store in the middle shifts the later ones.
    u32 slot = 0;
    const auto store = [&](IR::Inst* value) {
        // A boolean cannot be stored to a buffer directly, so it is turned into 1 or 0 first.
        if (IR::TypeOf(value->GetOpcode()) == IR::Type::U1) {
            value = t.Add(b, Opcode::SelectU32, {Value{value}, Value{1u}, Value{0u}});
        }
        t.Add(b, Opcode::StoreBufferU32, {Value{out}, Value{slot++}, Value{value}});
    };
    IR::Inst* x = t.Add(b, Opcode::IAdd32, {Value{40u}, Value{2u}});
    IR::Inst* ballot = t.Add(b, Opcode::Ballot, {Value{true}});
    // Index 8 counts 64-bit elements, which places the ballot behind the nine dword slots, so the
    // two kinds of store do not overlap.
    t.Add(b, Opcode::StoreBufferU64, {Value{out}, Value{8u}, Value{ballot}}); // dwords 16, 17
    store(t.Add(b, Opcode::InverseBallot, {Value{u64{1}}}));
    // Mask 2 names lane 1 only, so lane 0 must read false, where mask 1 above gives true.
    store(t.Add(b, Opcode::InverseBallot, {Value{u64{2}}}));
    store(t.Add(b, Opcode::BallotFindLsb, {Value{u64{0b100}}}));
    store(t.Add(b, Opcode::ReadFirstLane, {Value{x}}));
    store(t.Add(b, Opcode::ReadLane, {Value{x}, Value{0u}}));
    store(t.Add(b, Opcode::Shuffle, {Value{x}, Value{0u}}));
    store(t.Add(b, Opcode::ShuffleXor, {Value{x}, Value{0u}}));
    store(t.Add(b, Opcode::GroupAny, {Value{true}}));
    store(t.Add(b, Opcode::WriteLane, {Value{x}, Value{7u}, Value{0u}}));
    // The undefined values are not stored since their contents may be anything; the test only
    // needs them to emit, validate and run.
    t.Add(b, Opcode::UndefU32);
    t.Add(b, Opcode::UndefU32x4);
    t.Add(b, Opcode::UndefF32);
    t.Add(b, Opcode::UndefU1);
    t.Syntax({BlockNode(b), ReturnNode()});
    t.CollectInfo();
    const auto words = t.Emit();
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    ASSERT_TRUE(val.Ok()) << val.output;

    ComputeJob job;
    job.buffers.push_back(std::vector<u32>(18, 0xDEADBEEF));
    job.push_constants.assign(120, 0);
    const std::string error = RequireDevice().Run(words, job);
    ASSERT_TRUE(error.empty()) << error;
    const auto& o = job.buffers[0];
    EXPECT_EQ(o[16], 1u) << "ballot of the one active lane";
    EXPECT_EQ(o[17], 0u);
    EXPECT_EQ(o[0], 1u);
    EXPECT_EQ(o[1], 0u);
    EXPECT_EQ(o[2], 2u);
    EXPECT_EQ(o[3], 42u);
    EXPECT_EQ(o[4], 42u);
    EXPECT_EQ(o[5], 42u);
    EXPECT_EQ(o[6], 42u);
    EXPECT_EQ(o[7], 1u);
    EXPECT_EQ(o[8], 7u) << "the one lane is the written lane 0";
}

// Every lane operation on a workgroup of 64 invocations, eight subgroups of eight lanes on
// lavapipe, against a model of eight-lane subgroups made of consecutive local indices.
TEST(WarpEmittersOnDevice, EightLaneSubgroupsMatchTheModel) {
    constexpr u32 Invocations = 64;
    constexpr u32 Subgroup = 8;
    constexpr u32 Outputs = 11;
    TestProgram t;
    // One workgroup holds all 64 invocations, so the local index used below is also the position
    // in the output buffer.
    t.runtime_info.compute.workgroup_size = {Invocations, 1, 1};
    const u32 out = t.AddBuffer();
    IR::Block* b = t.NewBlock();
    IR::Inst* i =
        t.Add(b, Opcode::GetAttributeU32, {Value{IR::Attribute::LocalInvocationIndex}, Value{0u}});
    IR::Inst* lane = t.Add(b, Opcode::LaneId);
    IR::Inst* v = t.Add(b, Opcode::IAdd32,
                        {Value{t.Add(b, Opcode::IMul32, {Value{i}, Value{7u}})}, Value{3u}});
    // c = (i * 5) mod 7 < 3: every subgroup has lanes on both sides.
    IR::Inst* cond =
        t.Add(b, Opcode::ULessThan32,
              {Value{t.Add(b, Opcode::UMod32,
                           {Value{t.Add(b, Opcode::IMul32, {Value{i}, Value{5u}})}, Value{7u}})},
               Value{3u}});
    // Invocation i owns the 11 dwords from i * 11. `slot` is fixed while the program is built and
    // is added to this base at run time, so Outputs must equal the number of store calls.
    IR::Inst* base = t.Add(b, Opcode::IMul32, {Value{i}, Value{Outputs}});
    u32 slot = 0;
    const auto store = [&](IR::Inst* value) {
        if (IR::TypeOf(value->GetOpcode()) == IR::Type::U1) {
            value = t.Add(b, Opcode::SelectU32, {Value{value}, Value{1u}, Value{0u}});
        }
        t.Add(b, Opcode::StoreBufferU32,
              {Value{out}, Value{t.Add(b, Opcode::IAdd32, {Value{base}, Value{slot++}})},
               Value{value}});
    };
    IR::Inst* ballot = t.Add(b, Opcode::Ballot, {Value{cond}});
    // The ballot is 64 bits wide; its two halves are stored separately, and the high one must be 0
    // because a subgroup has only lanes 0 to 7.
    IR::Inst* halves = t.Add(b, Opcode::UnpackUint2x32, {Value{ballot}});
    store(t.Add(b, Opcode::CompositeExtractU32x2, {Value{halves}, Value{0u}}));
    store(t.Add(b, Opcode::CompositeExtractU32x2, {Value{halves}, Value{1u}}));
    store(t.Add(b, Opcode::InverseBallot, {Value{ballot}}));
    store(t.Add(b, Opcode::InverseBallot, {Value{u64{0xA5}}}));
    store(t.Add(b, Opcode::BallotFindLsb, {Value{ballot}}));
    store(t.Add(b, Opcode::ReadLane, {Value{v}, Value{5u}}));
    store(t.Add(b, Opcode::ReadFirstLane, {Value{v}}));
    // (lane * 3 + 1) & 7 maps lanes 0 to 7 to 1, 4, 7, 2, 5, 0, 3, 6. Each source is used once, so
    // a wrong lane cannot give the right value by chance.
    IR::Inst* source =
        t.Add(b, Opcode::BitwiseAnd32,
              {Value{t.Add(b, Opcode::IAdd32,
                           {Value{t.Add(b, Opcode::IMul32, {Value{lane}, Value{3u}})}, Value{1u}})},
               Value{7u}});
    store(t.Add(b, Opcode::Shuffle, {Value{v}, Value{source}}));
    store(t.Add(b, Opcode::ShuffleXor, {Value{v}, Value{3u}}));
    store(t.Add(b, Opcode::QuadBroadcast, {Value{v}, Value{2u}}));
    store(t.Add(b, Opcode::WriteLane, {Value{v}, Value{999u}, Value{3u}}));
    t.Syntax({BlockNode(b), ReturnNode()});
    t.CollectInfo();
    const auto words = t.Emit();
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    ASSERT_TRUE(val.Ok()) << val.output << DisassembleSpirv(words).output;

    ComputeJob job;
    job.buffers.push_back(std::vector<u32>(Invocations * Outputs, 0xDEADBEEF));
    job.push_constants.assign(120, 0);
    const std::string error = RequireDevice().Run(words, job);
    ASSERT_TRUE(error.empty()) << error;
    // These two repeat on the host the formulas of `v` and `cond` above and must change with them.
    const auto value_of = [](u32 index) { return index * 7 + 3; };
    const auto cond_of = [](u32 index) { return (index * 5) % 7 < 3; };
    for (u32 index = 0; index < Invocations; ++index) {
        // Index 13 is lane 5 of the subgroup that starts at 8.
        const u32 first = index / Subgroup * Subgroup;
        const u32 l = index % Subgroup;
        // The expected ballot. For the first subgroup the condition holds in lanes 0, 3, 6 and 7,
        // which gives 0xC9.
        u32 mask = 0;
        for (u32 k = 0; k < Subgroup; ++k) {
            mask |= (cond_of(first + k) ? 1u : 0u) << k;
        }
        const u32* got = &job.buffers[0][index * Outputs];
        EXPECT_EQ(got[0], mask) << index;
        EXPECT_EQ(got[1], 0u) << index;
        EXPECT_EQ(got[2], cond_of(index) ? 1u : 0u) << index;
        EXPECT_EQ(got[3], (0xA5u >> l) & 1u) << index;
        // The mask is not 0 here: i * 5 mod 7 takes all seven residues within any seven
        // consecutive indices, so a subgroup of eight has a lane with the condition set.
        EXPECT_EQ(got[4], static_cast<u32>(std::countr_zero(mask))) << index;
        EXPECT_EQ(got[5], value_of(first + 5)) << index;
        EXPECT_EQ(got[6], value_of(first)) << index;
        EXPECT_EQ(got[7], value_of(first + ((l * 3 + 1) & 7))) << index;
        EXPECT_EQ(got[8], value_of(first + (l ^ 3))) << index;
        // Quads are four consecutive lanes: index 13 lies in the quad from 12, and its lane 2 is
        // index 14 with the value 101.
        EXPECT_EQ(got[9], value_of((index & ~3u) + 2)) << index;
        EXPECT_EQ(got[10], l == 3 ? 999u : value_of(index)) << index;
    }
}

TEST(WarpEmittersDeathTest, RemovedOpcodesStop) {
    // Building the program belongs to the statement that EXPECT_EXIT runs in its child process, so
    // the stop may come at any point up to the end of Emit.
    const auto program_with = [](Opcode op, std::initializer_list<Value> args) {
        TestProgram t;
        IR::Block* b = t.NewBlock();
        t.Add(b, op, args);
        t.Syntax({BlockNode(b), ReturnNode()});
        t.Emit();
    };
    EXPECT_EXIT(program_with(Opcode::UndefU64, {}), testing::ExitedWithCode(23),
                "Unreachable code!\nSPIR-V Instruction");
    EXPECT_EXIT(program_with(Opcode::WarpId, {}), testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(program_with(Opcode::FPCmpClass32, {Value{1.0f}, Value{3u}}),
                testing::ExitedWithCode(23), "Unreachable code!");
}

} // namespace
