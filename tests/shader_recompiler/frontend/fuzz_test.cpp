// Random and mutated shader code (a fixed number of inputs from a fixed seed) through the decoder,
// the control-flow graph and the structuriser: every input must either be accepted or end in one
// of the clean stops (exit status 23 after the Critical line); a crash, a sanitizer report or a
// hang fails. Each input runs in a child process because a stop ends the process.

#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/frontend/test_programs.h"
#include "support/fuzz_cases.h"
#include "support/phased_child.h"

namespace Shader::Gcn {
namespace {

enum Phase : char { Decoding = 'd', Graph = 'g', Structuring = 's', Done = 'x' };

/// Everything a translation does with code before the block translator, and the structuriser
/// with stand-in IR blocks.
template <typename Mark>
void RunPipeline(const std::vector<u32>& words, const Mark& mark) {
    mark(Decoding);
    const std::vector<DecodedInstruction> insts = FrontendTest::DecodeAll(words);
    mark(Graph);
    CfgBlockPool cfg_pool;
    ControlFlowGraph graph{cfg_pool, insts};
    SplitDivergenceScopes(graph);
    RemoveUnreachableBlocks(graph);
    mark(Structuring);
    IR::InstPool inst_pool;
    IR::BlockPool block_pool;
    FrontendTest::AttachIrBlocks(graph, inst_pool, block_pool);
    const IR::AbstractSyntaxList list = BuildAbstractSyntaxList(graph, inst_pool, block_pool);
    ASSERT(!list.empty());
    mark(Done);
}

// Valid pieces to build plausible programs from (assembled with llvm-mc, -mcpu=bonaire).
const std::vector<std::vector<u32>> kPieces{
    {0x06000501},             // v_add_f32 v0, v1, v2
    {0x060206FF, 0x40490FDB}, // v_add_f32 v1, 0x40490fdb, v2
    {0xBF068000},             // s_cmp_eq_u32 s0, 0
    {0xBE82246A},             // s_and_saveexec_b64 s[2:3], vcc
    {0xBEFE0402},             // s_mov_b64 exec, s[2:3]
    {0x8AFE6A7E},             // s_andn2_b64 exec, exec, vcc
    {0x7C220501},             // v_cmpx_lt_f32 vcc, v1, v2
    {0x10000501},             // v_mul_f32 v0, v1, v2
    {0x020A0501},             // v_readlane_b32 s5, v1, s2
    {0xC0840304},             // s_load_dwordx4 s[8:11], s[2:3], 0x4
    {0xE03C1000, 0x80010102}, // buffer_load_dwordx3 v[1:3], v2, s[4:7], 0 offen
    {0xD8E40000, 0x01000002}, // ds_read_i8 v1, v2
    {0xF800000F, 0x04030201}, // exp mrt0 v1, v2, v3, v4
    {0xBF800000},             // s_nop 0
};

std::vector<u32> PlausibleProgram(::TestSupport::FuzzRng& rng) {
    std::vector<u32> words;
    const u32 pieces = 1 + rng() % 24;
    for (u32 i = 0; i < pieces; ++i) {
        const u32 pick = rng() % 19;
        if (pick < kPieces.size()) {
            const auto& piece = kPieces[pick];
            words.insert(words.end(), piece.begin(), piece.end());
        } else {
            // A branch of a random kind with a small word offset: back, forward, or to the end.
            constexpr u32 kBranches[] = {0xBF820000, 0xBF840000, 0xBF850000, 0xBF860000,
                                         0xBF870000, 0xBF880000, 0xBF890000, 0xBF810000};
            const s32 offset = static_cast<s32>(rng() % 17) - 8;
            words.push_back(kBranches[rng() % 8] | (static_cast<u32>(offset) & 0xFFFF));
        }
    }
    words.push_back(0xBF810000); // s_endpgm
    return words;
}

void Mutate(std::vector<u32>& words, ::TestSupport::FuzzRng& rng) {
    const u32 edits = rng() % 4;
    for (u32 i = 0; i < edits && !words.empty(); ++i) {
        u32& word = words[rng() % words.size()];
        switch (rng() % 3) {
        case 0:
            word ^= 1u << (rng() % 32);
            break;
        case 1:
            word = static_cast<u32>(rng());
            break;
        default:
            words.resize(rng() % (words.size() + 1));
            return;
        }
    }
}

TEST(FrontendFuzz, RandomAndMutatedCodeEndsCleanly) {
    u32 structured = 0;
    u32 graph_stops = 0;
    const ::TestSupport::FuzzRun run =
        ::TestSupport::RunFuzzCases(20261213, 150, [&](::TestSupport::FuzzCase& c) {
            std::vector<u32> words;
            if (c.index % 4 == 0) {
                words.resize(1 + c.rng() % 16);
                for (u32& word : words) {
                    word = static_cast<u32>(c.rng());
                }
            } else {
                words = PlausibleProgram(c.rng);
                if (c.index % 2 == 0) {
                    Mutate(words, c.rng);
                }
            }
            if (words.empty()) {
                return;
            }
            c.Keep(words);
            const ::TestSupport::PhasedChildResult outcome = ::TestSupport::RunPhasedChild(
                Decoding, [&](const auto& mark) { RunPipeline(words, mark); });
            ASSERT_TRUE(outcome.clean) << "crashed in phase " << outcome.phase;
            if (outcome.success) {
                EXPECT_EQ(outcome.phase, Done);
            }
            // Graphs the builder accepts are always structured.
            EXPECT_NE(outcome.phase, Structuring) << "an accepted graph was not structured";
            structured += outcome.phase == Done;
            graph_stops += outcome.phase == Graph;
        });
    if (run.Complete()) {
        EXPECT_GT(structured, 0u);
    }
    RecordProperty("structured", static_cast<int>(structured));
    RecordProperty("graph_stops", static_cast<int>(graph_stops));
}

} // namespace
} // namespace Shader::Gcn
