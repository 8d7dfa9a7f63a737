// Buffer format lowering on the IR: the raw access a format becomes, and the formats it refuses.
// What the lowered accesses read and write is checked on the device (buffer_format_vulkan_test).

#include <gtest/gtest.h>

#include "shader_recompiler/ir/buffer_inst_info.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

/// A formatted load through binding 0, whose V# dword 3 is `word3` (constant), lowered.
struct FormatFixture : ProgramFixture {
    Info info;
    Block* b = NewBlock();
    Inst* load = nullptr;
    explicit FormatFixture(u32 word3, u32 inst_dfmt = 0, u32 inst_nfmt = 0) {
        program.info = &info;
        BufferResource buffer{};
        buffer.sharp.constants = {0, 0, 0, word3};
        info.buffers.push_back(buffer);
        BufferInstInfo flags{};
        flags.inst_data_format = inst_dfmt;
        flags.inst_number_format = inst_nfmt;
        load = Add(b, Opcode::LoadBufferFormatF32, {Imm(0), Imm(0)}, flags.Raw());
        Add(b, Opcode::StoreBufferF32x4, {Imm(1), Imm(0), Value{load}});
    }
    void Lower() { Optimization::LowerBufferFormatToRawPass(program); }
    /// The opcodes of the block in order, Void ones left out.
    std::vector<Opcode> Opcodes() const {
        std::vector<Opcode> ops;
        for (const Inst& inst : b->Instructions()) {
            if (inst.GetOpcode() != Opcode::Void) {
                ops.push_back(inst.GetOpcode());
            }
        }
        return ops;
    }
};

constexpr u32 Word3(u32 dfmt, u32 nfmt, u32 selectors = 4 | 5 << 3 | 6 << 6 | 7 << 9) {
    return selectors | (nfmt << 12) | (dfmt << 15);
}

TEST(LowerBufferFormatToRawPass, FormatsBecomeRawAccesses) {
    {
        // 8_8_8_8 Unorm: one dword, unpacked, no conversion, identity shuffle.
        FormatFixture f{Word3(10, 0)};
        f.Lower();
        const auto ops = f.Opcodes();
        EXPECT_EQ(ops[0], Opcode::LoadBufferU32);
        EXPECT_EQ(ops[1], Opcode::UnpackUnorm4x8);
        EXPECT_EQ(f.load->GetOpcode(), Opcode::Void);
    }
    {
        // The instruction's own 32_32 Float wins over a null descriptor.
        FormatFixture f{3u << 30, 11, 7};
        f.Lower();
        EXPECT_EQ(f.Opcodes()[0], Opcode::LoadBufferF32x2);
    }
    {
        // A null descriptor: the load becomes a constant zero vector.
        FormatFixture f{3u << 30};
        f.Lower();
        const auto ops = f.Opcodes();
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[0], Opcode::CompositeConstructF32x4);
        EXPECT_EQ(ops[1], Opcode::StoreBufferF32x4);
    }
}

TEST(LowerBufferFormatToRawPassDeathTest, RefusedFormats) {
    EXPECT_EXIT(FormatFixture(Word3(4, 1)).Lower(), ::testing::ExitedWithCode(23),
                "LoadBufferFormat: Assertion Failed!");
    EXPECT_EXIT(FormatFixture(Word3(15, 7)).Lower(), ::testing::ExitedWithCode(23),
                "Unsupported buffer data format: 15");
    EXPECT_EXIT(FormatFixture(Word3(6, 0)).Lower(), ::testing::ExitedWithCode(23),
                "Unsupported 10_11_11 number format: Unorm");
    EXPECT_EXIT(FormatFixture(Word3(9, 7)).Lower(), ::testing::ExitedWithCode(23),
                "Unsupported 2_10_10_10 number format: Float");
}

} // namespace
} // namespace Shader::IR::Testing
