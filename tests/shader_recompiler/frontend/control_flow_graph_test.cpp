#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/test_programs.h"

namespace Shader::Gcn {
namespace {

using FrontendTest::DecodeAll;
using ::testing::ExitedWithCode;

// Programs were assembled with llvm-mc -arch=amdgcn -mcpu=bonaire -show-encoding; branch offsets
// are written as word counts, so target = offset + 4 + 4 * simm16.

const char* CondName(BranchCondition cond) {
    switch (cond) {
    case BranchCondition::True:
        return "True";
    case BranchCondition::Scc0:
        return "Scc0";
    case BranchCondition::Scc1:
        return "Scc1";
    case BranchCondition::Vccz:
        return "Vccz";
    case BranchCondition::Vccnz:
        return "Vccnz";
    case BranchCondition::Execz:
        return "Execz";
    case BranchCondition::Execnz:
        return "Execnz";
    }
    return "?";
}

std::string Target(const CfgBlock* block) {
    return block ? fmt::format("{:#x}", block->begin) : "-";
}

/// One line per block: begin and end offsets, instruction indices, condition, successors, end kind,
/// predecessor count.
std::string Dump(const ControlFlowGraph& graph) {
    std::string out;
    u32 count = 0;
    for (const CfgBlock& b : graph.blocks) {
        out += fmt::format("{:#x}-{:#x} [{}..{}] {} T={} F={} {} preds={}\n", b.begin, b.end,
                           b.begin_index, b.end_index, CondName(b.cond), Target(b.branch_true),
                           Target(b.branch_false), b.end_class == EndKind::End ? "End" : "Branch",
                           b.num_predecessors);
        ++count;
    }
    EXPECT_EQ(count, graph.num_blocks);
    return out;
}

std::string Build(const std::vector<u32>& words, bool reshape = true) {
    const auto insts = DecodeAll(words);
    CfgBlockPool pool;
    ControlFlowGraph graph{pool, insts};
    if (reshape) {
        SplitDivergenceScopes(graph);
        RemoveUnreachableBlocks(graph);
    }
    return Dump(graph);
}

TEST(ControlFlowGraph, StraightProgramIsOneEndBlock) {
    EXPECT_EQ(Build({0x06000501, 0xBF810000}), // v_add_f32 v0, v1, v2; s_endpgm
              "0x0-0x8 [0..1] True T=- F=- End preds=0\n");
}

TEST(ControlFlowGraph, IfElse) {
    EXPECT_EQ(Build(FrontendTest::kIfElseProgram),
              "0x0-0x8 [0..1] Scc1 T=0x10 F=0x8 Branch preds=0\n"
              "0x8-0x10 [2..3] True T=0x14 F=- Branch preds=1\n"
              "0x10-0x14 [4..4] True T=0x14 F=- Branch preds=1\n"
              "0x14-0x18 [5..5] True T=- F=- End preds=2\n");
}

TEST(ControlFlowGraph, Loop) {
    const std::vector<u32> code{
        0xBE800380, // s_mov_b32 s0, 0
        0x80008100, // s_add_u32 s0, s0, 1
        0xBF0A8A00, // s_cmp_lt_u32 s0, 10
        0xBF85FFFD, // s_cbranch_scc1 -3 (to 0x4)
        0xBF810000, // s_endpgm
    };
    EXPECT_EQ(Build(code), "0x0-0x4 [0..0] True T=0x4 F=- Branch preds=0\n"
                           "0x4-0x10 [1..3] Scc1 T=0x4 F=0x10 Branch preds=2\n"
                           "0x10-0x14 [4..4] True T=- F=- End preds=1\n");
}

TEST(ControlFlowGraph, BranchOffsetZeroAndBranchToAnExistingLabel) {
    const std::vector<u32> code{
        0xBE800380, // s_mov_b32 s0, 0
        0xBF840000, // s_cbranch_scc0 0 (to the next instruction)
        0x80008100, // s_add_u32 s0, s0, 1
        0xBF85FFFE, // s_cbranch_scc1 -2 (to 0x8)
        0xBF810000, // s_endpgm
    };
    EXPECT_EQ(Build(code), "0x0-0x8 [0..1] True T=0x8 F=- Branch preds=0\n"
                           "0x8-0x10 [2..3] Scc1 T=0x8 F=0x10 Branch preds=2\n"
                           "0x10-0x14 [4..4] True T=- F=- End preds=1\n");
    // Without a label after it, an offset-0 branch does not end its block.
    EXPECT_EQ(Build({0xBE800380, 0xBF840000, 0x80008100, 0xBF810000}),
              "0x0-0x10 [0..3] True T=- F=- End preds=0\n");
}

TEST(ControlFlowGraph, BlocksReachedOnlyFromRemovedBlocksGoToo) {
    const std::vector<u32> code{
        0xBF820004, // s_branch 4 (to 0x14)
        0x7E000280, // v_mov_b32_e32 v0, 0      <- nothing branches here
        0xBF820000, // s_branch 0 (to 0xc)
        0x7E020280, // v_mov_b32_e32 v1, 0      <- reached only from the removed block
        0xBF810000, // s_endpgm
        0xBF810000, // s_endpgm
    };
    testing::internal::CaptureStderr();
    const std::string dump = Build(code);
    const std::string log = testing::internal::GetCapturedStderr();
    // The block at 0xc is left without an edge once 0x4 goes, so a second sweep removes it;
    // otherwise it would be translated into a block outside the program's post order.
    EXPECT_EQ(dump, "0x0-0x4 [0..0] True T=0x14 F=- Branch preds=0\n"
                    "0x14-0x18 [5..5] True T=- F=- End preds=1\n");
    for (const char* warning :
         {"Removing unreachable block begin=0x4", "Removing unreachable block begin=0xc"}) {
        const std::size_t at = log.find(warning);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
    }
}

TEST(ControlFlowGraph, SetPcThroughALiteralOffset) {
    const std::vector<u32> code{
        0xBE841F00,             // s_getpc_b64 s[4:5]
        0x8004FF04, 0x00000014, // s_add_u32 s4, s4, 0x14 (literal form, built by hand)
        0x82058005,             // s_addc_u32 s5, s5, 0
        0xBE802004,             // s_setpc_b64 s[4:5] (to 4 + 0x14 = 0x18)
        0xBF800000,             // s_nop 0
        0x7E000280,             // v_mov_b32_e32 v0, 0
        0xBF810000,             // s_endpgm
    };
    testing::internal::CaptureStderr();
    const std::string dump = Build(code);
    testing::internal::GetCapturedStderr();
    // The unreachable s_nop block at 0x14 is removed, and with it its fall-through edge.
    EXPECT_EQ(dump, "0x0-0x14 [0..3] True T=0x18 F=- Branch preds=0\n"
                    "0x18-0x20 [5..6] True T=- F=- End preds=1\n");
}

TEST(ControlFlowGraph, DivergenceScopeBecomesABody) {
    const std::vector<u32> code{
        0xBE82246A, // s_and_saveexec_b64 s[2:3], vcc
        0x06000501, // v_add_f32_e32 v0, v1, v2
        0xBEFE0402, // s_mov_b64 exec, s[2:3]
        0xBF810000, // s_endpgm
    };
    EXPECT_EQ(Build(code), "0x0-0x4 [0..0] Execnz T=0x4 F=0x8 Branch preds=0\n"
                           "0x4-0x8 [1..1] True T=0x8 F=- Branch preds=1\n"
                           "0x8-0x10 [2..3] True T=- F=- End preds=2\n");
    // Opener directly followed by its closer: nothing to split.
    EXPECT_EQ(Build({0xBE82246A, 0xBEFE0402, 0x06000501, 0xBF810000}),
              "0x0-0x10 [0..3] True T=- F=- End preds=0\n");
    // Only scalar work and lane reads inside the scope: nothing to split.
    EXPECT_EQ(Build({0xBE82246A, 0x80000100, 0x02010101, 0xBEFE0402, 0xBF810000}),
              "0x0-0x14 [0..4] True T=- F=- End preds=0\n");
}

TEST(ControlFlowGraph, OnlyTheInnerOfTwoNestedScopesIsSplit) {
    const std::vector<u32> code{
        0xBE82246A, // s_and_saveexec_b64 s[2:3], vcc   (opener A)
        0x06000501, // v_add_f32_e32 v0, v1, v2
        0x7C220501, // v_cmpx_lt_f32_e32 vcc, v1, v2    (opener B)
        0x10000501, // v_mul_f32_e32 v0, v1, v2
        0xBEFE0404, // s_mov_b64 exec, s[4:5]           (closer of B)
        0x08000501, // v_sub_f32_e32 v0, v1, v2
        0xBEFE0402, // s_mov_b64 exec, s[2:3]           (closer of A)
        0xBF810000, // s_endpgm
    };
    EXPECT_EQ(Build(code), "0x0-0xc [0..2] Execnz T=0xc F=0x10 Branch preds=0\n"
                           "0xc-0x10 [3..3] True T=0x10 F=- Branch preds=1\n"
                           "0x10-0x20 [4..7] True T=- F=- End preds=2\n");
}

TEST(ControlFlowGraph, ScopeRunningToAConditionalBranchKeepsTheBranchInTheRemainder) {
    const std::vector<u32> code{
        0xBE82246A, // s_and_saveexec_b64 s[2:3], vcc
        0x06000501, // v_add_f32_e32 v0, v1, v2
        0xBF86FFFD, // s_cbranch_vccz -3 (to 0x0)
        0xBF810000, // s_endpgm
    };
    EXPECT_EQ(Build(code), "0x0-0x4 [0..0] Execnz T=0x4 F=0x8 Branch preds=1\n"
                           "0x4-0x8 [1..1] True T=0x8 F=- Branch preds=1\n"
                           "0x8-0xc [2..2] Vccz T=0x0 F=0xc Branch preds=2\n"
                           "0xc-0x10 [3..3] True T=- F=- End preds=1\n");
}

TEST(ControlFlowGraph, CompareToExecBeforeALabelFallsThroughUnconditionally) {
    const std::vector<u32> code{
        0x7C220501, // v_cmpx_lt_f32_e32 vcc, v1, v2
        0x10000501, // v_mul_f32_e32 v0, v1, v2     (target of the loop branch)
        0xBF85FFFE, // s_cbranch_scc1 -2 (to 0x4)
        0xBF810000, // s_endpgm
    };
    EXPECT_EQ(Build(code, false), "0x0-0x4 [0..0] True T=0x4 F=- Branch preds=0\n"
                                  "0x4-0xc [1..2] Scc1 T=0x4 F=0xc Branch preds=2\n"
                                  "0xc-0x10 [3..3] True T=- F=- End preds=1\n");
}

TEST(ControlFlowGraph, GetIndex) {
    const auto insts = DecodeAll({0xBEEB03FF, 0x1, 0xBF800000, 0xBF810000});
    CfgBlockPool pool;
    ControlFlowGraph graph{pool, insts};
    EXPECT_EQ(graph.GetIndex(0), 0u);
    EXPECT_EQ(graph.GetIndex(8), 1u);
    EXPECT_EQ(graph.GetIndex(12), 2u);
    EXPECT_EQ(graph.GetIndex(16), 3u);
    EXPECT_EQ(graph.GetIndex(4), 1u);
}

TEST(ControlFlowGraph, CompareToExecMatchesTheNames) {
    for (std::size_t i = 0; i < OpcodeNameCount(); ++i) {
        const std::string_view name = OpcodeNameAt(i);
        const bool by_name = name.starts_with("V_CMPX_") || name.starts_with("V_CMPSX_");
        EXPECT_EQ(IsCompareToExec(static_cast<Opcode>(OpcodeValueAt(i))), by_name) << name;
    }
}

TEST(ControlFlowGraphDeathTest, CodeWhoseBranchesCannotBeFollowedStops) {
    struct Case {
        std::vector<u32> words;
        const char* message;
    };
    const Case cases[] = {
        {{0xBF970000, 0xBF810000}, "Assertion Failed!\nUnimplemented code!\n"}, // s_cbranch_cdbgsys
        {{0xBE802004, 0xBF810000},
         "Assertion Failed!\nS_SETPC_B64 without a resolvable offset at PC 0x0 \\(Index 0\\): "
         "Involved instructions not recognized or invalid pattern\n"},
        // s_branch 1 into the literal of a two-word move.
        {{0xBF820001, 0xBEEB03FF, 0x1, 0xBF810000},
         "branch target 0x8 is not an instruction of the shader"},
        {{0xBF820064}, "branch target 0x194 is not an instruction of the shader"},
        {{0xBF82FFEC}, "branch target 0xffffffb4 is not an instruction of the shader"},
        // A branch to the end of the code: no block starts there.
        {{0xBF820000}, "Assertion Failed!\n\n"},
        {{}, "shader code of 0 instructions yields no block"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(Build(c.words), ExitedWithCode(23), c.message) << c.message;
    }
}

} // namespace
} // namespace Shader::Gcn
