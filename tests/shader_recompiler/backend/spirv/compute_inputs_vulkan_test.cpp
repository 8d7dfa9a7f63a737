// A compute kernel of several workgroups from IR: the compute built-ins, the prologue's workgroup
// index and buffer offsets, and the lane id, on the Vulkan device.

#include <cstring>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/ir/attribute.h"

namespace {

using namespace ZqTest;
using Shader::IR::Attribute;
using Shader::IR::Opcode;
using Shader::IR::Value;

// out[base + g] = (workgroup index, local index, lane id < 128) for every global invocation g,
// where base is the buffer's byte offset from the push constants divided by 4.
TEST(ComputeInputsOnDevice, BuiltInsPrologueAndBufferOffsets) {
    // The same kernel runs without and with buffer offsets. Its own indices do not change, so the
    // shift of the results can only come from the push constants.
    for (const bool offsets : {false, true}) {
        TestProgram t;
        // 32 invocations per workgroup. The unequal x and y sizes make swapped local coordinates
        // visible in the flattened index.
        t.runtime_info.compute.workgroup_size = {16, 2, 1};
        t.profile.needs_buffer_offsets = offsets;
        const u32 out = t.AddBuffer();
        IR::Block* b = t.NewBlock();
        t.Add(b, Opcode::Prologue);
        // The workgroup index is only stored as a value, while the output position is computed
        // from the workgroup id. A wrong index therefore shows as a wrong value in the right
        // place.
        IR::Inst* wg =
            t.Add(b, Opcode::GetAttributeU32, {Value{Attribute::WorkgroupIndex}, Value{0u}});
        IR::Inst* wgx =
            t.Add(b, Opcode::GetAttributeU32, {Value{Attribute::WorkgroupId}, Value{0u}});
        IR::Inst* lx =
            t.Add(b, Opcode::GetAttributeU32, {Value{Attribute::LocalInvocationId}, Value{0u}});
        IR::Inst* ly =
            t.Add(b, Opcode::GetAttributeU32, {Value{Attribute::LocalInvocationId}, Value{1u}});
        IR::Inst* li =
            t.Add(b, Opcode::GetAttributeU32, {Value{Attribute::LocalInvocationIndex}, Value{0u}});
        IR::Inst* lane = t.Add(b, Opcode::LaneId);
        // g = (wg.x * 32 + local index) * 3
        IR::Inst* g = t.Add(b, Opcode::IAdd32,
                            {Value{t.Add(b, Opcode::IMul32, {Value{wgx}, Value{32u}})}, Value{li}});
        // Four dwords per invocation: workgroup 1 with local index 5 has g = 37 and writes dwords
        // 148 to 151.
        IR::Inst* at = t.Add(b, Opcode::IMul32, {Value{g}, Value{4u}});
        // The lane id depends on the device's subgroup size, so no exact value can be expected.
        // The kernel reduces it to 1 or 0 by a range check.
        IR::Inst* small = t.Add(b, Opcode::ULessThan32, {Value{lane}, Value{128u}});
        IR::Inst* ok = t.Add(b, Opcode::SelectU32, {Value{small}, Value{1u}, Value{0u}});
        // local index must equal ly * 16 + lx
        IR::Inst* flat =
            t.Add(b, Opcode::IAdd32,
                  {Value{t.Add(b, Opcode::IMul32, {Value{ly}, Value{16u}})}, Value{lx}});
        t.Add(b, Opcode::StoreBufferU32, {Value{out}, Value{at}, Value{wg}});
        // Local coordinates (5, 1) flatten to 1 * 16 + 5 = 21, which must equal the built-in local
        // index stored in the next dword.
        t.Add(b, Opcode::StoreBufferU32,
              {Value{out}, Value{t.Add(b, Opcode::IAdd32, {Value{at}, Value{1u}})}, Value{flat}});
        t.Add(b, Opcode::StoreBufferU32,
              {Value{out}, Value{t.Add(b, Opcode::IAdd32, {Value{at}, Value{2u}})}, Value{li}});
        t.Add(b, Opcode::StoreBufferU32,
              {Value{out}, Value{t.Add(b, Opcode::IAdd32, {Value{at}, Value{3u}})}, Value{ok}});
        t.Add(b, Opcode::Epilogue);
        t.Syntax({BlockNode(b), ReturnNode()});
        t.CollectInfo();
        const auto words = t.Emit();
        const ToolResult val = ValidateSpirv(words, "vulkan1.3");
        // This assertion ends the test, so a module that fails validation is not dispatched.
        ASSERT_TRUE(val.Ok()) << val.output << DisassembleSpirv(words).output;

        constexpr u32 Groups = 3;
        constexpr u32 Invocations = Groups * 32;
        const u32 base = offsets ? 8 : 0; // dwords
        ComputeJob job;
        // With offsets the buffer starts with 8 extra dwords, 392 in all instead of 384, so the
        // shifted writes of the last invocation still fit.
        job.buffers.push_back(std::vector<u32>(base + Invocations * 4, 0xDEADBEEF));
        job.push_constants.assign(120, 0);
        // The offset is written as a single byte, so base * 4 has to stay below 256; here it is 0
        // or 32.
        job.push_constants[80] = static_cast<u8>(base * 4); // slot 0's byte offset
        job.groups_x = Groups;
        const std::string error = RequireDevice().Run(words, job);
        ASSERT_TRUE(error.empty()) << error;
        const auto& o = job.buffers[0];
        for (u32 g = 0; g < Invocations; ++g) {
            // The host repeats the kernel's index and adds the base: invocation 37 is read at 148,
            // or at 156 with offsets, and must hold 1, 5, 5 and 1.
            const u32 at = base + 4 * g;
            EXPECT_EQ(o[at], g / 32) << "workgroup index of invocation " << g;
            EXPECT_EQ(o[at + 1], g % 32) << "local id of invocation " << g;
            EXPECT_EQ(o[at + 2], g % 32) << "local index of invocation " << g;
            EXPECT_EQ(o[at + 3], 1u) << "lane id of invocation " << g;
        }
    }
}

} // namespace
