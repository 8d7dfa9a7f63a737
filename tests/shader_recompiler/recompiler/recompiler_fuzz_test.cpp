// Mutated valid shaders (llvm-mc code with one to three random edits, a fixed number from a fixed
// seed) through the whole recompiler entry, each in a forked child. Every input must end in a
// program or in one of the clean stops (exit status 23); a crash, a sanitizer report or a hang
// fails.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/translate/translator_test_support.h"
#include "shader_recompiler/recompiler/recompiler_test_support.h"
#include "support/fault_dispatch.h"
#include "support/fuzz_cases.h"
#include "support/phased_child.h"

namespace Shader::RecompilerTest {
namespace {

enum FuzzPhase : char { Translating = 't', Translated = 'x' };

/// Valid shaders of the compute stage: scalar and vector work, a loop, a divergent branch, memory.
const std::vector<std::vector<u32>>& FuzzCorpus() {
    static const std::vector<std::vector<u32>> corpus = [] {
        const std::vector<std::string> sources{
            std::string(FIRST_INSTRUCTION) + "v_lshlrev_b32 v1, 2, v0\n"
                                             "buffer_load_dword v2, v1, s[0:3], 0 offen\n"
                                             "s_waitcnt vmcnt(0)\n"
                                             "s_mov_b32 s8, 5\n"
                                             "v_add_i32 v3, vcc, v3, v2\n"
                                             "s_sub_u32 s8, s8, 1\n"
                                             "s_cmp_lg_u32 s8, 0\n"
                                             "s_cbranch_scc1 -4\n"
                                             "v_cmp_eq_u32 vcc, 1, v2\n"
                                             "s_and_saveexec_b64 s[10:11], vcc\n"
                                             "s_cbranch_execz 1\n"
                                             "v_not_b32 v3, v3\n"
                                             "s_or_b64 exec, exec, s[10:11]\n"
                                             "buffer_store_dword v3, v1, s[4:7], 0 offen\n"
                                             "s_endpgm\n",
            std::string(FIRST_INSTRUCTION) + "s_load_dwordx4 s[8:11], s[0:1], 0x0\n"
                                             "s_waitcnt lgkmcnt(0)\n"
                                             "v_mul_f32 v1, s8, v0\n"
                                             "v_mad_f32 v2, v1, s9, 1.0\n"
                                             "v_cvt_i32_f32 v3, v2\n"
                                             "v_cmp_gt_i32 vcc, 3, v3\n"
                                             "s_cbranch_vccz 2\n"
                                             "v_max_u32 v3, v3, v1\n"
                                             "s_branch 0\n"
                                             "ds_write_b32 v0, v3\n"
                                             "s_barrier\n"
                                             "ds_read_b32 v4, v0 offset:4\n"
                                             "s_waitcnt lgkmcnt(0)\n"
                                             "buffer_store_dword v4, v0, s[4:7], 0 offen\n"
                                             "s_endpgm\n",
        };
        std::vector<std::vector<u32>> words;
        for (const std::string& source : sources) {
            words.push_back(AssembleGcn(source));
        }
        return words;
    }();
    return corpus;
}

TEST(RecompilerFuzz, MutatedShadersEndInAProgramOrACleanStop) {
    // Resource-table reads run the walker at compile time; its faulting loads are patched by the
    // handler the runtime registers.
    TestSupport::InstallFaultDispatch();
    const auto& corpus = FuzzCorpus();
    // The unmutated shaders translate.
    for (const std::vector<u32>& words : corpus) {
        StageRecords records;
        records.runtime_info.num_user_data = 8;
        Pools pools;
        const IR::Program program =
            TranslateProgram(words, pools, records.info, records.runtime_info, records.profile);
        EXPECT_FALSE(program.blocks.empty());
    }
    u32 translated = 0;
    u32 stopped = 0;
    const ::TestSupport::FuzzRun run =
        ::TestSupport::RunFuzzCases(20261214, 200, [&](::TestSupport::FuzzCase& c) {
            std::vector<u32> words = corpus[c.index % corpus.size()];
            Gcn::TranslatorTest::MutateCodeWords(c.rng, words);
            c.Keep(words);
            const ::TestSupport::PhasedChildResult outcome =
                ::TestSupport::RunPhasedChild(Translating, [&](const auto& mark) {
                    StageRecords records;
                    records.runtime_info.num_user_data = 8;
                    Pools pools;
                    const IR::Program program = TranslateProgram(
                        words, pools, records.info, records.runtime_info, records.profile);
                    mark(program.blocks.empty() ? Translating : Translated);
                });
            ASSERT_TRUE(outcome.clean) << "crashed or hung";
            translated += outcome.success && outcome.phase == Translated;
            stopped += !outcome.success;
        });
    if (run.Complete()) {
        // Both ends are reached.
        EXPECT_GT(translated, 10u);
        EXPECT_GT(stopped, 10u);
    }
    RecordProperty("translated", static_cast<int>(translated));
    RecordProperty("stopped", static_cast<int>(stopped));
}

} // namespace
} // namespace Shader::RecompilerTest
