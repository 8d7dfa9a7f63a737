// Constant reads on the Vulkan device: flat-buffer words by offset, and constant buffers.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/ir/reg.h"

namespace {

using namespace ZqTest;
using Shader::IR::Opcode;
using Shader::IR::Value;

// With ZQ_DIRECT_MEMORY_ACCESS unset (as in the test environment) a read without a flat-buffer
// offset has no source: it reads 0 (not flat-buffer dword 0, a user-data word) and warns once at
// compile time.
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
    ::testing::internal::CaptureStderr();
    const auto words = t.Emit();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<Warning>"), std::string::npos) << log;
    EXPECT_NE(log.find("Constant read without a flat-buffer slot in shader 0x1234abcd reads 0"),
              std::string::npos)
        << log;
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
    EXPECT_EQ(job.buffers[2][1], 0u);
    EXPECT_EQ(job.buffers[2][2], 9u);
}

// Registers 0, 2 and 5 are read (ud_mask 0b100101): register 5 is the third packed word. A stage
// whose user data start at word 4 reads it from word 4 + 2 of the push-constant user data.
TEST(SpecialEmittersOnDevice, UserDataComeFromThePushConstantBlock) {
    for (const u32 base : {0u, 4u}) {
        TestProgram t;
        t.bindings.user_data_count = base;
        const u32 out = t.AddBuffer();
        IR::Block* b = t.NewBlock();
        u32 slot = 0;
        for (const u32 reg : {5u, 0u, 2u}) {
            IR::Inst* value =
                t.Add(b, Opcode::GetUserData, {Value{static_cast<IR::ScalarReg>(reg)}});
            t.Add(b, Opcode::StoreBufferU32, {Value{out}, Value{slot++}, Value{value}});
        }
        t.Syntax({BlockNode(b), ReturnNode()});
        t.CollectInfo();
        ASSERT_EQ(t.info.ud_mask, 0b100101u);
        const auto words = t.Emit();
        EXPECT_EQ(t.bindings.user_data_count, base + 3);
        const ToolResult val = ValidateSpirv(words, "vulkan1.3");
        ASSERT_TRUE(val.Ok()) << val.output;
        EXPECT_NE(DisassembleSpirv(words).output.find("\"ud_5\""), std::string::npos);

        ComputeJob job;
        job.buffers.push_back(std::vector<u32>(3, 0xDEADBEEF));
        job.push_constants.assign(120, 0);
        for (u32 word = 0; word < 16; ++word) {
            const u32 value = 0x5000 + word;
            std::memcpy(&job.push_constants[16 + 4 * word], &value, 4);
        }
        const std::string error = RequireDevice().Run(words, job);
        ASSERT_TRUE(error.empty()) << error;
        EXPECT_EQ(job.buffers[0][0], 0x5000u + base + 2) << "register 5";
        EXPECT_EQ(job.buffers[0][1], 0x5000u + base + 0) << "register 0";
        EXPECT_EQ(job.buffers[0][2], 0x5000u + base + 1) << "register 2";
    }
}

// The direct-memory-access switch is read once per process: these run in a fresh process.
class ConstantReadsDmaDeathTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// With ZQ_DIRECT_MEMORY_ACCESS=1 a slotless constant read goes through the page table: page 5
// maps to a real device address (the start of a "guest memory" buffer), so the read returns
// the guest dword; page 9 is unmapped, reads 0 and leaves its fault bit. A read with slot 0x10
// loads flat-buffer dword 16 either way.
TEST_F(ConstantReadsDmaDeathTest, SlotlessReadsGoThroughThePageTable) {
    const auto run = [] {
        ::setenv("ZQ_DIRECT_MEMORY_ACCESS", "1", 1);
        TestProgram t;
        t.profile.dma_page_bits = 12;
        const u32 out = t.AddBuffer();
        t.AddBuffer(static_cast<u32>(IR::Type::U32), 0, false); // the guest memory's host copy
        IR::Block* b = t.NewBlock();
        IR::Inst* mapped = t.Add(b, Opcode::CompositeConstructU32x2, {Value{0x5010u}, Value{0u}});
        IR::Inst* unmapped = t.Add(b, Opcode::CompositeConstructU32x2, {Value{0x9000u}, Value{0u}});
        IR::Inst* direct = t.Add(b, Opcode::ReadConst, {Value{mapped}, Value{3u}}, 0);
        IR::Inst* slot = t.Add(b, Opcode::ReadConst, {Value{mapped}, Value{3u}}, 0x10);
        IR::Inst* missing = t.Add(b, Opcode::ReadConst, {Value{unmapped}, Value{0u}}, 0);
        t.Add(b, Opcode::StoreBufferU32, {Value{out}, Value{0u}, Value{direct}});
        t.Add(b, Opcode::StoreBufferU32, {Value{out}, Value{1u}, Value{slot}});
        t.Add(b, Opcode::StoreBufferU32, {Value{out}, Value{2u}, Value{missing}});
        t.Syntax({BlockNode(b), ReturnNode()});
        t.CollectInfo();
        const auto words = t.Emit();
        const ToolResult val = ValidateSpirv(words, "vulkan1.3");
        if (!val.Ok() || t.info.buffers.size() != 5) {
            std::fprintf(stderr, "invalid module or buffers: %s\n", val.output.c_str());
            std::exit(2);
        }
        // Buffers: out, guest memory, flat buffer, page table, fault bitmap.
        ComputeJob job;
        std::vector<u32> guest(64);
        std::vector<u32> flat(32);
        for (u32 i = 0; i < 64; ++i) {
            guest[i] = 0x6000 + i;
        }
        for (u32 i = 0; i < 32; ++i) {
            flat[i] = 0x100 + i;
        }
        job.buffers = {std::vector<u32>(3, 0xDEADBEEF), guest, flat, std::vector<u32>(2 * 16, 0),
                       std::vector<u32>(1, 0)};
        job.device_addresses = {{3, 2 * 5, 1, 0}};
        job.push_constants.assign(120, 0);
        const std::string error = RequireDevice().Run(words, job);
        if (!error.empty()) {
            std::fprintf(stderr, "run: %s\n", error.c_str());
            std::exit(3);
        }
        const auto& o = job.buffers[0];
        std::fprintf(stderr, "read %x %x %x faults %x\n", o[0], o[1], o[2], job.buffers[4][0]);
        // Byte 0x501C is dword 7 of page 5.
        const bool ok = o[0] == 0x6007 && o[1] == 0x110 && o[2] == 0 && job.buffers[4][0] == 1u << 9;
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "read 6007 110 0 faults 200");
}

} // namespace
