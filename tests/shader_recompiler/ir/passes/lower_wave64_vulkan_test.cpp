// Wave64 lowering on the Vulkan device (lavapipe: subgroups of 8): constant-lane reads, split
// ballots and lanes-below masks of 64- and 256-invocation compute shaders give what a 64-lane
// model of the console's waves gives.

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace {

using namespace ZqTest;
using Shader::IR::Attribute;
using Shader::IR::Opcode;
using Shader::IR::Value;
using Shader::IR::Testing::V;

// Words stored per invocation: four lane reads, two ballot halves and two mask halves. It is also
// the stride of the output buffer.
constexpr u32 Outputs = 8;
// With subgroups of 8, lanes 0 and 5 are in the first subgroup, 37 is lane 5 of the fifth, and 63
// is the last lane of the last.
constexpr u32 ReadLanes[] = {0, 5, 37, 63};

// Must match the multiply and add built in the shader. Each index gives a different value, such as
// 262 for 37, so a read from the wrong lane or wave shows.
u32 ValueOf(u32 index) {
    return index * 7 + 3;
}

// The same hash as in the shader, with 32-bit wraparound in the multiply. It scatters the true
// lanes, so swapped or shifted ballot bits are noticed.
bool CondOf(u32 index) {
    return ((index * 2654435761u) >> 13) & 1u;
}

// Lowers, emits and runs the shader, then compares each invocation with a model computed on the
// host. 256 invocations make four waves, which must not mix their slots.
TEST(Wave64OnDevice, WholeWaveLaneOperationsOnEightLaneSubgroups) {
    for (const u32 invocations : {64u, 256u}) {
        TestProgram t;
        t.runtime_info.compute.workgroup_size = {invocations, 1, 1};
        // With no shared memory of its own the shader needs no padding, so the extra size is
        // exactly the slots: 32 bytes for 64 invocations and 128 for 256.
        t.runtime_info.compute.shared_memory_size = 0;
        t.profile.max_shared_memory_size = 32768;
        t.profile.subgroup_size = 8;
        const u32 out = t.AddBuffer();
        IR::Block* b = t.NewBlock();
        IR::Inst* i =
            t.Add(b, Opcode::GetAttributeU32, {Value{Attribute::LocalInvocationIndex}, Value{0u}});
        IR::Inst* v =
            t.Add(b, Opcode::IAdd32, {V(t.Add(b, Opcode::IMul32, {V(i), Value{7u}})), Value{3u}});
        IR::Inst* hashed =
            t.Add(b, Opcode::ShiftRightLogical32,
                  {V(t.Add(b, Opcode::IMul32, {V(i), Value{2654435761u}})), Value{13u}});
        IR::Inst* cond =
            t.Add(b, Opcode::INotEqual32,
                  {V(t.Add(b, Opcode::BitwiseAnd32, {V(hashed), Value{1u}})), Value{0u}});
        IR::Inst* base = t.Add(b, Opcode::IMul32, {V(i), Value{Outputs}});
        u32 slot = 0;
        // Each call takes the next word of the invocation's row, so the order of the calls below
        // must match the got indices checked at the end.
        const auto store = [&](IR::Inst* value) {
            t.Add(b, Opcode::StoreBufferU32,
                  {Value{out}, V(t.Add(b, Opcode::IAdd32, {V(base), Value{slot++}})), V(value)});
        };
        for (const u32 lane : ReadLanes) {
            store(t.Add(b, Opcode::ReadLane, {V(v), Value{lane}}));
        }
        IR::Inst* halves =
            t.Add(b, Opcode::UnpackUint2x32, {V(t.Add(b, Opcode::Ballot, {V(cond)}))});
        store(t.Add(b, Opcode::CompositeExtractU32x2, {V(halves), Value{0u}}));
        store(t.Add(b, Opcode::CompositeExtractU32x2, {V(halves), Value{1u}}));
        for (const u32 component : {0u, 1u}) {
            store(t.Add(b, Opcode::GetAttributeU32,
                        {Value{Attribute::SubgroupLtMask}, Value{component}}));
        }
        t.Syntax({BlockNode(b), ReturnNode()});

        Shader::Optimization::LowerWave64BallotPass(t.program, t.runtime_info, t.profile);
        EXPECT_EQ(t.info.extra_shared_memory, invocations / 8 * 4);
        // Set by hand before the two passes that follow; with a single block, reversing the block
        // list is enough.
        t.program.post_order_blocks.assign(t.program.blocks.rbegin(), t.program.blocks.rend());
        Shader::Optimization::ConstantPropagationPass(t.program);
        Shader::Optimization::DeadCodeEliminationPass(t.program);
        t.CollectInfo();
        const auto words = t.Emit();
        // Validated before it reaches the device, so that malformed output fails here with a
        // disassembly to read.
        const ToolResult val = ValidateSpirv(words, "vulkan1.3");
        ASSERT_TRUE(val.Ok()) << val.output << DisassembleSpirv(words).output;

        ComputeJob job;
        // A filler pattern, so that words the shader did not write stand out from real results.
        job.buffers.push_back(std::vector<u32>(invocations * Outputs, 0xDEADBEEF));
        job.push_constants.assign(120, 0);
        const std::string error = RequireDevice().Run(words, job);
        ASSERT_TRUE(error.empty()) << error;
        const auto& o = job.buffers[0];
        for (u32 index = 0; index < invocations; ++index) {
            // First invocation of the wave: index 200 gives 192, and its lane is 8.
            const u32 wave = index / 64 * 64;
            const u32 lane = index % 64;
            const u32* got = &o[index * Outputs];
            for (u32 k = 0; k < 4; ++k) {
                EXPECT_EQ(got[k], ValueOf(wave + ReadLanes[k]))
                    << index << " lane " << ReadLanes[k];
            }
            // Bit l is the condition of lane l in this wave alone, so all 64 invocations of a wave
            // expect the same two words.
            u64 ballot = 0;
            for (u32 l = 0; l < 64; ++l) {
                ballot |= u64{CondOf(wave + l)} << l;
            }
            EXPECT_EQ(got[4], static_cast<u32>(ballot)) << index;
            EXPECT_EQ(got[5], static_cast<u32>(ballot >> 32)) << index;
            // Lane 0 expects an empty mask and lane 63 expects bits 0 to 62; the shift stays below
            // 64.
            const u64 below = (u64{1} << lane) - 1;
            EXPECT_EQ(got[6], static_cast<u32>(below)) << index;
            EXPECT_EQ(got[7], static_cast<u32>(below >> 32)) << index;
        }
    }
}

} // namespace
