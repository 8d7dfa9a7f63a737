// Constant reads on the Vulkan device: flat-buffer words by offset, and constant buffers.

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"

namespace {

using namespace ZqTest;
using Shader::IR::Opcode;
using Shader::IR::Value;

// With ZQ_DIRECT_MEMORY_ACCESS unset (as in the test environment) a read without a flat-buffer
// offset loads dword 0 of the flat buffer.
TEST(SpecialEmittersOnDevice, ConstantReads) {
    TestProgram t;
    const u32 flatbuf = t.AddBuffer(static_cast<u32>(IR::Type::U32), 1, false);
    const u32 constants = t.AddBuffer(static_cast<u32>(IR::Type::U32), 0, false);
    const u32 out = t.AddBuffer();
    (void)flatbuf;
    IR::Block* b = t.NewBlock();
    IR::Inst* base = t.Add(b, Opcode::CompositeConstructU32x2, {Value{0x1000u}, Value{2u}});
    IR::Inst* at16 = t.Add(b, Opcode::ReadConst, {Value{base}, Value{3u}}, 0x10);
    IR::Inst* direct = t.Add(b, Opcode::ReadConst, {Value{base}, Value{3u}}, 0);
    IR::Inst* cb = t.Add(b, Opcode::ReadConstBuffer, {Value{constants}, Value{2u}});
    t.Add(b, Opcode::StoreBufferU32, {Value{out}, Value{0u}, Value{at16}});
    t.Add(b, Opcode::StoreBufferU32, {Value{out}, Value{1u}, Value{direct}});
    t.Add(b, Opcode::StoreBufferU32, {Value{out}, Value{2u}, Value{cb}});
    t.Syntax({BlockNode(b), ReturnNode()});
    const auto words = t.Emit();
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    ASSERT_TRUE(val.Ok()) << val.output;

    std::vector<u32> flat(20);
    for (u32 i = 0; i < flat.size(); ++i) {
        flat[i] = 0x100 + i;
    }
    ComputeJob job;
    job.buffers = {flat, {7, 8, 9, 10}, std::vector<u32>(3, 0xDEADBEEF)};
    job.push_constants.assign(120, 0);
    const std::string error = RequireDevice().Run(words, job);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(job.buffers[2][0], 0x110u);
    EXPECT_EQ(job.buffers[2][1], 0x100u);
    EXPECT_EQ(job.buffers[2][2], 9u);
}

} // namespace
