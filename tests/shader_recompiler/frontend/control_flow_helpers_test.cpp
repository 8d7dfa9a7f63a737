/*
 * Checks the small helpers behind control-flow decoding: resolving the target of an S_SETPC_B64,
 * mapping operand codes to kinds, indexing the format tables and recognising conditional branches.
 * The S_SETPC_B64 tests decode raw words into records plus byte offsets, then ask for the target
 * of the instruction at a given index.
 */
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/log.h"
#include "shader_recompiler/frontend/control_flow_helpers.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

// Decodes a whole program and returns the records and the byte offset of each.
struct Program {
    std::vector<DecodedInstruction> insts;
    // Has one entry more than `insts`: the last is the offset just past the final instruction.
    std::vector<u32> pcs;
};

// The loop relies on the decoder advancing `slice`; `pc` is kept separately in bytes and starts at
// `base_offset`, so a program can be placed at any address.
Program Decode(const std::vector<u32>& words, u32 base_offset = 0) {
    Program p;
    CodeSlice slice{words.data(), words.data() + words.size()};
    InstructionDecoder decoder;
    u32 pc = base_offset;
    while (slice.current < slice.end) {
        p.pcs.push_back(pc);
        p.insts.push_back(decoder.decodeInstruction(slice));
        pc += p.insts.back().length;
    }
    p.pcs.push_back(pc);
    return p;
}

// s_getpc_b64 s[4:5]; s_add_u32 s4, s4, LIT; s_addc_u32 s5, s5, 0; s_setpc_b64 s[4:5]
std::vector<u32> SetPcPattern(u32 add_word, u32 literal) {
    // Five words but four instructions, since the literal belongs to the add. The S_SETPC_B64 is
    // therefore at index 3.
    return {0xBE841F00, add_word, literal, 0x82058005, 0xBE802004};
}

TEST(ResolveSetPcTarget, AddAndSubtractOfALiteral) {
    Program p = Decode(SetPcPattern(0x8004FF04, 0x40), 0x100);
    ASSERT_EQ(p.insts.size(), 4u);
    // S_GETPC_B64 at 0x100 yields the address after itself, 0x104, and 0x104 + 0x40 = 0x144. The
    // subtraction below gives 0x104 - 0x10 = 0xF4.
    EXPECT_EQ(ResolveSetPcTarget(p.insts, 3, p.pcs), 0x144u);
    p = Decode(SetPcPattern(0x8084FF04, 0x10), 0x100); // s_sub_u32
    EXPECT_EQ(ResolveSetPcTarget(p.insts, 3, p.pcs), 0xF4u);
    testing::internal::CaptureStderr();
    // The last argument 0 leaves a level that is already set in the environment alone, so the
    // message is checked only if debug output is really on.
    setenv("ZQ_GPU_LOG", "debug", 0);
    p = Decode(SetPcPattern(0x8004FF04, 0x42), 0x100);
    // 0x104 + 0x42 is 0x146, yet the target is 0x144: the result is rounded down to a whole word,
    // while the log shows the unrounded sum 326.
    EXPECT_EQ(ResolveSetPcTarget(p.insts, 3, p.pcs), 0x144u);
    const std::string log = testing::internal::GetCapturedStderr();
    if (Common::Log::GetGpuLogLevel() <= Common::Log::Debug) {
        EXPECT_NE(log.find("SetPC target: 260 + 66 = 326"), std::string::npos) << log;
    }
}

TEST(ResolveSetPcTarget, OtherPatternsGiveNothing) {
    // Inline constant instead of a literal.
    Program p = Decode({0xBE841F00, 0x8004C404, 0x82058005, 0xBE802004});
    EXPECT_FALSE(ResolveSetPcTarget(p.insts, 3, p.pcs));
    // S_SETPC_B64 on another register pair.
    p = Decode({0xBE841F00, 0x8004FF04, 0x40, 0x82058005, 0xBE802006});
    EXPECT_FALSE(ResolveSetPcTarget(p.insts, 3, p.pcs));
    // Among the first three instructions.
    p = Decode({0x82058005, 0xBE802004});
    EXPECT_FALSE(ResolveSetPcTarget(p.insts, 1, p.pcs));
}

TEST(ControlFlowHelpers, OperandFieldFromCode) {
    // Pairs of operand code and expected kind. A range maps to its first code, so the cases probe
    // the edges: 193 and 208 both give 193, while 209 starts the next kind.
    const std::pair<u32, u32> cases[] = {{0, 0},     {103, 0},   {104, 104}, {128, 128}, {129, 129},
                                         {192, 129}, {193, 193}, {208, 193}, {209, 209}, {255, 255},
                                         {256, 256}, {300, 256}, {511, 256}, {512, 512}};
    for (const auto& [code, kind] : cases) {
        EXPECT_EQ(static_cast<u32>(OperandFieldFromCode(code)), kind) << code;
    }
}

TEST(ControlFlowHelpers, FormatTableIndexAndBaseSize) {
    EXPECT_EQ(FormatTableIndex(Encoding::VOP3, Opcode::V_CNDMASK_B32), 256u);
    EXPECT_EQ(FormatTableIndex(Encoding::VOP3, Opcode::V_CMP_F_F32), 0u);
    EXPECT_EQ(FormatTableIndex(Encoding::VOP3, Opcode::V_NOP), 384u);
    EXPECT_EQ(FormatTableIndex(Encoding::VOP3, Opcode::V_MAD_LEGACY_F32), 320u);
    EXPECT_EQ(FormatTableIndex(Encoding::SOP1, Opcode::S_MOV_B32), 3u);
    EXPECT_EQ(FormatTableIndex(Encoding::VOP3P, Opcode::V_MAD_MIX_F32), 32u);
    // For an unknown encoding the opcode value itself is the index.
    EXPECT_EQ(FormatTableIndex(static_cast<Encoding>(0x1234), static_cast<Opcode>(77)), 77u);
    EXPECT_EQ(EncodingBaseSize(Encoding::SMRD), 4u);
    EXPECT_EQ(EncodingBaseSize(Encoding::VOP3P), 8u);
    EXPECT_EQ(EncodingBaseSize(static_cast<Encoding>(0x1234)), 0u);
}

TEST(ControlFlowHelpers, ConditionalBranches) {
    EXPECT_TRUE(IsConditionalBranch(Opcode::S_CBRANCH_SCC0));
    EXPECT_TRUE(IsConditionalBranch(Opcode::S_CBRANCH_EXECNZ));
    EXPECT_FALSE(IsConditionalBranch(Opcode::S_BRANCH));
    EXPECT_FALSE(IsConditionalBranch(Opcode::S_ENDPGM));
    // The helper ends the process for this opcode, so the call runs in a death test that expects
    // exit code 23.
    EXPECT_EXIT(IsConditionalBranch(Opcode::S_CBRANCH_CDBGUSER), testing::ExitedWithCode(23),
                "Assertion Failed!\nUnimplemented code!\n");
}

} // namespace
} // namespace Shader::Gcn
