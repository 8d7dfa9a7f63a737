// Lane and undefined-value emitters on the Vulkan device, with one invocation: lane 0 is the only
// active lane of its subgroup.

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
    const u32 out = t.AddBuffer(static_cast<u32>(IR::Type::U32 | IR::Type::U64));
    IR::Block* b = t.NewBlock();
    u32 slot = 0;
    const auto store = [&](IR::Inst* value) {
        if (IR::TypeOf(value->GetOpcode()) == IR::Type::U1) {
            value = t.Add(b, Opcode::SelectU32, {Value{value}, Value{1u}, Value{0u}});
        }
        t.Add(b, Opcode::StoreBufferU32, {Value{out}, Value{slot++}, Value{value}});
    };
    IR::Inst* x = t.Add(b, Opcode::IAdd32, {Value{40u}, Value{2u}});
    IR::Inst* ballot = t.Add(b, Opcode::Ballot, {Value{true}});
    t.Add(b, Opcode::StoreBufferU64, {Value{out}, Value{8u}, Value{ballot}}); // dwords 16, 17
    store(t.Add(b, Opcode::InverseBallot, {Value{u64{1}}}));
    store(t.Add(b, Opcode::InverseBallot, {Value{u64{2}}}));
    store(t.Add(b, Opcode::BallotFindLsb, {Value{u64{0b100}}}));
    store(t.Add(b, Opcode::ReadFirstLane, {Value{x}}));
    store(t.Add(b, Opcode::ReadLane, {Value{x}, Value{0u}}));
    store(t.Add(b, Opcode::Shuffle, {Value{x}, Value{0u}}));
    store(t.Add(b, Opcode::ShuffleXor, {Value{x}, Value{0u}}));
    store(t.Add(b, Opcode::GroupAny, {Value{true}}));
    store(t.Add(b, Opcode::WriteLane, {Value{x}, Value{7u}, Value{0u}}));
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
    EXPECT_EQ(o[8], 0u) << "a surviving lane write yields 0";
}

TEST(WarpEmittersDeathTest, RemovedOpcodesStop) {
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
