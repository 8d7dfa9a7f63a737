// The scalar memory translators: loads assembled by llvm-mc (-mcpu=bonaire) are decoded,
// translated and run on the IR evaluator over a constant memory filled with known dwords; the
// registers they leave are compared with the dwords the instruction set says they read.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/translate/translator_test_support.h"

namespace Shader::Gcn::TranslatorTest {
namespace {

constexpr u64 ADDRESS = 0x1'2345'6780ull;
constexpr u32 BUFFER = 0x9000;

/// Dword i of the memories holds 0xC0DE0000 + i.
u32 Dword(u32 i) {
    return 0xC0DE0000u + i;
}

void Fill(std::vector<u8>& memory, u32 dwords) {
    memory.resize(dwords * 4);
    for (u32 i = 0; i < dwords; ++i) {
        const u32 word = Dword(i);
        std::memcpy(memory.data() + 4 * i, &word, 4);
    }
}

struct Load {
    std::string text; ///< as llvm-mc prints it
    std::vector<u32> words;
    u32 sdst;
    u32 count;
    u32 first_dword;
};

TEST(ScalarMemory, LoadsReadTheDwordsAtTheirOffsetIntoConsecutiveRegisters) {
    const std::vector<Load> loads{
        {"s_load_dwordx4 s[8:11], s[2:3], 0x3", {0xC0840303}, 8, 4, 3},
        // s5 holds the byte offset 16: dword 4.
        {"s_load_dwordx4 s[8:11], s[2:3], s5", {0xC0840205}, 8, 4, 4},
        {"s_load_dword s8, s[2:3], 0x12345", {0xC00402FF, 0x00012345}, 8, 1, 0x12345},
        {"s_load_dwordx16 s[0:15], s[2:3], 0x0", {0xC1000300}, 0, 16, 0},
        // s6 holds the byte offset 16 as well; the descriptor is s[4:7].
        {"s_buffer_load_dwordx2 s[20:21], s[4:7], s6", {0xC24A0406}, 20, 2, 4},
        {"s_buffer_load_dwordx16 s[88:103], s[4:7], 0x1", {0xC32C0501}, 88, 16, 1},
    };
    for (const Load& load : loads) {
        TranslatorFixture f;
        const DecodedInstruction inst = DecodeOne(load.words);
        ASSERT_EQ(inst.category, InstructionCategory::ScalarMemory) << load.text;
        f.translator.EmitScalarMemory(inst);
        IR::Testing::Evaluator eval;
        Fill(eval.ConstantMemory(ADDRESS), 0x12346);
        Fill(eval.Buffer(BUFFER), 64);
        eval.SetScalarReg(2, static_cast<u32>(ADDRESS));
        eval.SetScalarReg(3, static_cast<u32>(ADDRESS >> 32));
        eval.SetScalarReg(4, BUFFER);
        eval.SetScalarReg(5, 16);
        eval.SetScalarReg(6, 16);
        eval.SetScalarReg(7, 0xFFFFFFFF);
        eval.Run(*f.block);
        const bool is_buffer = load.text.starts_with("s_buffer");
        for (u32 k = 0; k < load.count; ++k) {
            EXPECT_EQ(eval.ScalarReg(load.sdst + k), Dword(load.first_dword + k))
                << load.text << " register " << load.sdst + k;
        }
        // One read per dword, of the kind the family uses, and nothing past the last register.
        u32 reads = 0;
        for (const IR::Inst& ir_inst : f.block->Instructions()) {
            if (ir_inst.GetOpcode() ==
                (is_buffer ? IR::Opcode::ReadConstBuffer : IR::Opcode::ReadConst)) {
                ++reads;
            }
        }
        EXPECT_EQ(reads, load.count) << load.text;
        if (load.sdst + load.count < 104) {
            EXPECT_EQ(eval.ScalarReg(load.sdst + load.count), 0u) << load.text;
        }
    }
}

TEST(ScalarMemory, DestinationsPastTheLastRegisterStop) {
    // s_buffer_load_dwordx16 s[88:103] with SDST rewritten to 96 (llvm-mc refuses s[96:111]).
    EXPECT_EXIT(
        {
            TranslatorFixture f;
            f.translator.EmitScalarMemory(DecodeOne({0xC3300501}));
        },
        testing::ExitedWithCode(23),
        StopPattern("Unreachable code!\nOverflow on register arithmetic"));
    // An offset register above s103 (s_load_dwordx8 s[8:15], s[2:3], m0) stops in the emitter.
    EXPECT_EXIT(
        {
            TranslatorFixture f;
            f.translator.EmitScalarMemory(DecodeOne({0xC0C4027C}));
        },
        testing::ExitedWithCode(23), StopPattern("Assertion Failed!"));
}

TEST(ScalarMemory, MemtimeWritesTheCounterPair) {
    TranslatorFixture f;
    f.translator.EmitScalarMemory(DecodeOne({0xC7820000})); // s_memtime s[4:5]
    std::vector<IR::Opcode> ops;
    for (const IR::Inst& inst : f.block->Instructions()) {
        ops.push_back(inst.GetOpcode());
    }
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.front(), IR::Opcode::Memtime);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), IR::Opcode::SetScalarRegister), 2);

}

// Valid instructions without an effect on the host (cache invalidations, exception-flag clears,
// the no-ops; llvm-mc's bonaire words) decode and translate to nothing, with nothing reported.
TEST(ScalarMemory, ValidInstructionsWithoutAnEffectTranslateToNothing) {
    const std::pair<std::vector<u32>, Opcode> cases[] = {
        {{0xC7C00000}, Opcode::S_DCACHE_INV},
        {{0xE1C40000, 0x00000000}, Opcode::BUFFER_WBINVL1},
        {{0xE1C00000, 0x00000000}, Opcode::BUFFER_WBINVL1_SC}, // buffer_wbinvl1_vol
        {{0xD8500000, 0x00000000}, Opcode::DS_NOP},
        {{0x7E008200}, Opcode::V_CLREXCP},
        {{0xD3820000, 0x00000000}, Opcode::V_CLREXCP},
        {{0xD3000000, 0x00000000}, Opcode::V_NOP},
    };
    for (const auto& [words, opcode] : cases) {
        SCOPED_TRACE(OpcodeName(opcode));
        TranslatorFixture f;
        const DecodedInstruction inst = DecodeOne(words);
        ASSERT_EQ(inst.opcode, opcode);
        testing::internal::CaptureStderr();
        f.translator.TranslateInstruction(inst);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(f.block->Instructions().empty());
        EXPECT_EQ(f.info.has_untranslated_instruction, 0u);
        EXPECT_EQ(log, "");
    }
}

} // namespace
} // namespace Shader::Gcn::TranslatorTest
