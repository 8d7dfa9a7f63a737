// Constant-read, debug, barrier, clock and identity emitters, and the stops for opcodes that
// earlier passes remove.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/ir/reg.h"

namespace {

using namespace ZqTest;
using Shader::IR::Opcode;
using Shader::IR::Value;

/// Whether the disassembly declares a 32-bit constant of this value.
bool HasConstant(const std::string& dis, u32 value) {
    // The leading space and closing newline make the match cover the whole last word, so a search
    // for 4 accepts neither 14 nor 40. The number is in decimal, as the disassembler prints it.
    const std::string tail = " " + std::to_string(value) + "\n";
    // The space and percent sign after the opcode keep OpConstantComposite and OpConstantTrue
    // lines out of the search.
    for (std::size_t at = dis.find("OpConstant %"); at != std::string::npos;
         at = dis.find("OpConstant %", at + 1)) {
        const std::size_t end = dis.find('\n', at);
        // The last space before the line end starts the constant's value, and the comparison runs
        // from there through the newline.
        if (dis.compare(dis.rfind(' ', end - 1), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

// Blocks, buffers and info must be complete before this call, since it emits the module at once. A
// validation failure is recorded but does not return early, so the caller still gets the text for
// its own checks.
std::string EmitAndDisassemble(TestProgram& t, IR::Block* b) {
    t.Syntax({BlockNode(b), ReturnNode()});
    const auto words = t.Emit();
    const ToolResult val = ValidateSpirv(words, "vulkan1.3");
    EXPECT_TRUE(val.Ok()) << val.output;
    return DisassembleSpirv(words).output;
}

TEST(SpecialEmitters, DebugPrintPassesTheFormatAndTheCountedValues) {
    TestProgram t;
    IR::Block* b = t.NewBlock();
    IR::Inst* x = t.Add(b, Opcode::IAdd32, {Value{1u}, Value{2u}});
    IR::Inst* y = t.Add(b, Opcode::IAdd32, {Value{3u}, Value{4u}});
    // The flags value 2 is the number of values that count. The opcode takes four, so x and y are
    // repeated as filler, and passing them all would put eight ids on the line checked below
    // instead of six.
    t.Add(b, Opcode::DebugPrint, {Value{"x=%u y=%u"}, Value{x}, Value{y}, Value{x}, Value{y}}, 2);
    const std::string dis = EmitAndDisassemble(t, b);
    EXPECT_NE(dis.find("OpExtInstImport \"NonSemantic.DebugPrintf\""), std::string::npos);
    // The trailing space skips the OpExtInstImport line, which would otherwise be found first.
    const auto found = dis.find("= OpExtInst ");
    ASSERT_NE(found, std::string::npos) << dis;
    // The match lies in the middle of a line, so step back to the newline before it to include the
    // result id in the count.
    const auto at = dis.rfind('\n', found) + 1;
    const std::string line = dis.substr(at, dis.find('\n', at) - at);
    // Result, type, set, the format and two values; instruction 1 is a literal.
    EXPECT_EQ(std::count(line.begin(), line.end(), '%'), 6) << line;
    // The literal instruction number stands directly before the first operand id, that of the
    // format string.
    EXPECT_NE(line.find(" 1 %"), std::string::npos) << line;
}

TEST(SpecialEmitters, BarriersByStage) {
    TestProgram compute;
    IR::Block* b = compute.NewBlock();
    compute.Add(b, Opcode::Barrier);
    compute.Add(b, Opcode::WorkgroupMemoryBarrier);
    compute.Add(b, Opcode::DeviceMemoryBarrier);
    const std::string dis = EmitAndDisassemble(compute, b);
    EXPECT_NE(dis.find("OpControlBarrier"), std::string::npos);
    // HasConstant looks for decimal text, so 0x108 is found as 264 and 0xD48 on the next line as
    // 3400.
    EXPECT_TRUE(HasConstant(dis, 0x108)) << dis;
    EXPECT_TRUE(HasConstant(dis, 0xD48)) << dis;

    TestProgram hull;
    hull.info.stage = Shader::HwStage::Hull;
    hull.info.logical_stage = Shader::SwStage::TessellationControl;
    hull.runtime_info.logical_stage = 1;
    // This resets the whole hull block, so it has to come before the thread count is set.
    hull.runtime_info.hull = {};
    hull.runtime_info.hull.thread_count = 3;
    IR::Block* h = hull.NewBlock();
    hull.Add(h, Opcode::Barrier);
    const std::string hull_dis = EmitAndDisassemble(hull, h);
    // The constant that the compute barriers needed must be absent here, which shows that the
    // stage changes the emitted barrier and not just its scope.
    EXPECT_FALSE(HasConstant(hull_dis, 0x108)) << hull_dis;
    EXPECT_TRUE(HasConstant(hull_dis, 4)) << hull_dis; // Invocation scope
}

TEST(SpecialEmitters, ClockWithoutHostSupportReadsOne) {
    TestProgram t;
    // The buffer has to declare a U64 view, because a store through an undeclared view stops the
    // emitter.
    const u32 out = t.AddBuffer(static_cast<u32>(IR::Type::U64));
    IR::Block* b = t.NewBlock();
    IR::Inst* clock = t.Add(b, Opcode::Memtime);
    t.Add(b, Opcode::StoreBufferU64, {Value{out}, Value{0u}, Value{clock}});
    const std::string dis = EmitAndDisassemble(t, b);
    EXPECT_EQ(dis.find("OpReadClockKHR"), std::string::npos);

    // Reading the real clock takes both host support in the profile and the usage flag. No
    // collection pass runs in this test, so the flag is set by hand.
    TestProgram with;
    with.profile.supports_shader_clock = true;
    with.info.uses_shader_clock = true;
    const u32 out2 = with.AddBuffer(static_cast<u32>(IR::Type::U64));
    IR::Block* b2 = with.NewBlock();
    IR::Inst* clock2 = with.Add(b2, Opcode::Memtime);
    with.Add(b2, Opcode::StoreBufferU64, {Value{out2}, Value{0u}, Value{clock2}});
    EXPECT_NE(EmitAndDisassemble(with, b2).find("OpReadClockKHR"), std::string::npos);
}

TEST(SpecialEmittersDeathTest, RemovedOpcodesStop) {
    // The whole program is built inside the statement given to EXPECT_EXIT, so the stop ends the
    // child process and the test itself goes on.
    const auto program_with = [](Opcode op, std::initializer_list<Value> args) {
        TestProgram t;
        IR::Block* b = t.NewBlock();
        t.Add(b, op, args);
        t.Syntax({BlockNode(b), ReturnNode()});
        t.Emit();
    };
    EXPECT_EXIT(program_with(Opcode::GetScalarRegister, {Value{static_cast<IR::ScalarReg>(3)}}),
                testing::ExitedWithCode(23), "Unreachable code!\nUnreachable instruction");
    EXPECT_EXIT(program_with(Opcode::SetM0, {Value{1u}}), testing::ExitedWithCode(23),
                "Unreachable code!\nUnreachable instruction");
    // This opcode ends in a different message from the two register opcodes above, so the pattern
    // also tells which kind of stop was reached.
    EXPECT_EXIT(program_with(Opcode::LoadBufferFormatF32, {Value{0u}, Value{0u}}),
                testing::ExitedWithCode(23), "Unreachable code!\nSPIR-V instruction");
}

TEST(SpecialEmittersDeathTest, IdentityOfAValueDefinedLaterStops) {
    TestProgram t;
    IR::Block* b0 = t.NewBlock();
    IR::Block* b1 = t.NewBlock();
    // The value is created first so that b0 can point to it, but it lives in b1. The syntax list
    // emits b0 first, so the reference is reached before its operand has been defined.
    IR::Inst* later = t.Add(b1, Opcode::IEqual32, {Value{1u}, Value{2u}});
    t.Add(b0, Opcode::ConditionRef, {Value{later}});
    t.Syntax({BlockNode(b0), BlockNode(b1), ReturnNode()});
    EXPECT_EXIT(t.Emit(), testing::ExitedWithCode(23),
                "Assertion Failed!\nForward identity declaration");
}

} // namespace

namespace {

// A view or shared variable the declarations did not make (the passes and the collected usage
// disagree) stops with its name instead of giving an invalid module.
TEST(MemoryEmittersDeathTest, UndeclaredViewsStopNamingTheBufferAndWidth) {
    const auto program_with = [](Opcode op, std::initializer_list<Value> args, u32 used_types) {
        TestProgram t;
        t.AddBuffer(static_cast<u32>(IR::Type::U32));
        // The buffer under test is the second one. Buffer 0 has a u32 view in each case, so naming
        // buffer 1 shows that the emitter checked the index it was given.
        t.AddBuffer(used_types);
        IR::Block* b = t.NewBlock();
        t.Add(b, op, args);
        t.Syntax({BlockNode(b), ReturnNode()});
        t.Emit();
    };
    // The parentheses are escaped because the expected text is a regular expression, where bare
    // ones would form a group.
    EXPECT_EXIT(program_with(Opcode::LoadBufferU64, {Value{1u}, Value{0u}},
                             static_cast<u32>(IR::Type::U32)),
                testing::ExitedWithCode(23), "Buffer 1 has no u64 view \\(64 bits\\)");
    EXPECT_EXIT(program_with(Opcode::BufferAtomicIAdd32, {Value{1u}, Value{0u}, Value{1u}},
                             static_cast<u32>(IR::Type::U16)),
                testing::ExitedWithCode(23), "Buffer 1 has no u32 view \\(32 bits\\)");
    // Equal width is not enough: the buffer has a 32-bit u32 view, yet a float store needs an f32
    // view of its own.
    EXPECT_EXIT(program_with(Opcode::StoreBufferF32, {Value{1u}, Value{0u}, Value{1.0f}},
                             static_cast<u32>(IR::Type::U32)),
                testing::ExitedWithCode(23), "Buffer 1 has no f32 view");
    // Shared memory of one width read as another.
    EXPECT_EXIT(
        {
            TestProgram t;
            t.runtime_info.compute.shared_memory_size = 64;
            t.info.shared_types = static_cast<u32>(IR::Type::U32);
            IR::Block* b = t.NewBlock();
            t.Add(b, Opcode::LoadSharedU64, {Value{8u}});
            t.Syntax({BlockNode(b), ReturnNode()});
            t.Emit();
        },
        testing::ExitedWithCode(23), "Shared memory has no 64-bit view");
}

TEST(MemoryEmitters, FaultBitsAreSetAtomically) {
    TestProgram t;
    t.info.uses_dma = true;
    // Twelve bits make pages of 4096 bytes, so address 0x5010 would belong to page 5.
    t.profile.dma_page_bits = 12;
    // These records are laid out by hand as the collection pass would append them: flat buffer
    // (kind 1, read only), page table (kind 2, u64) and fault buffer (kind 3, u32).
    t.AddBuffer(static_cast<u32>(IR::Type::U32), 1, false);
    t.AddBuffer(static_cast<u32>(IR::Type::U64), 2, true);
    t.AddBuffer(static_cast<u32>(IR::Type::U32), 3, true);
    // The block stays empty, so the atomic OR can come only from code that the emitter adds by
    // itself when uses_dma is set.
    IR::Block* b = t.NewBlock();
    const std::string dis = EmitAndDisassemble(t, b);
    EXPECT_NE(dis.find("OpAtomicOr"), std::string::npos) << dis;
}

} // namespace
