// The recompiler entry: the order of its steps for each kind of stage, decoding to the last word,
// the first-word warning, the stop on empty code, the four IR dumps, and translations on several
// threads at once.

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "shader_recompiler/recompiler/recompiler_test_support.h"

namespace Shader::RecompilerTest {
namespace {

using ::testing::ExitedWithCode;

/// The pixel stage's colour export: export format 9 (four 32-bit components), identity selects.
constexpr u64 COLOR_BUFFER_0 =
    u64{9} << 13 | u64{4} << 24 | u64{5} << 32 | u64{6} << 40 | u64{7} << 48;

const char* const COMPUTE_CODE = "v_mov_b32 v1, 1.0\n"
                                 "v_cmp_gt_u32 vcc, 4, v0\n"
                                 "s_and_saveexec_b64 s[2:3], vcc\n"
                                 "v_add_f32 v1, v1, v1\n"
                                 "s_mov_b64 exec, s[2:3]\n"
                                 "s_endpgm\n";

TEST(Recompiler, StepsRunInTheContractsOrderForEachStage) {
    {
        Entry compute;
        compute.Run(AssembleGcn(std::string(FIRST_INSTRUCTION) + COMPUTE_CODE));
        EXPECT_EQ(compute.trace.steps, ContractOrder({.narrow_shared = true}));
        Entry wide;
        wide.profile.supports_workgroup_explicit_memory_layout = true;
        wide.profile.float64_supported = false;
        wide.Run(AssembleGcn(std::string(FIRST_INSTRUCTION) + COMPUTE_CODE));
        EXPECT_EQ(wide.trace.steps, ContractOrder({.lower_fp64 = true}));
    }
    {
        Entry vertex{HwStage::Vertex, SwStage::Vertex};
        vertex.Run(AssembleGcn(std::string(FIRST_INSTRUCTION) + "exp pos0 v0, v0, v0, v0 done\n"
                                                                "exp param0 v1, v1, v1, v1\n"
                                                                "s_endpgm\n"));
        EXPECT_EQ(vertex.trace.steps,
                  ContractOrder({.logical = SwStage::Vertex, .clip_planes = true}));
        // Every vertex stage gets the clip-plane record.
        ASSERT_EQ(vertex.info.buffers.size(), 1u);
        EXPECT_EQ(vertex.info.buffers[0].kind, 6);
    }
    {
        Entry fragment{HwStage::Fragment, SwStage::Fragment};
        fragment.runtime_info.color_buffers[0].raw = COLOR_BUFFER_0;
        fragment.runtime_info.fs_clip_distance_input = true;
        fragment.runtime_info.num_fs_inputs = 2;
        fragment.profile.interpolated_integer_fix = true;
        fragment.Run(AssembleGcn(std::string(FIRST_INSTRUCTION) +
                                 "v_mov_b32 v0, 1.0\n"
                                 "exp mrt0 v0, v0, v0, v0 done vm\n"
                                 "s_endpgm\n"));
        EXPECT_EQ(
            fragment.trace.steps,
            ContractOrder({.clip_input = true, .logical = SwStage::Fragment, .integer_fix = true}));
        // The extra input is counted, so the stage declares it.
        EXPECT_EQ(fragment.runtime_info.num_fs_inputs, 3u);
    }
}

TEST(Recompiler, DecodesEveryWordAndOnlyWarnsOnAnUnexpectedFirstWord) {
    const std::vector<u32> words = AssembleGcn("v_mov_b32 v1, 1.0\n"
                                               "s_endpgm\n"
                                               "v_mov_b32 v2, 2.0\n"
                                               "s_mov_b32 s0, 0x12345\n");
    Entry e;
    testing::internal::CaptureStderr();
    const IR::Program program = e.Run(words);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("First instruction is not s_mov_b32 vcc_hi, #imm"), std::string::npos)
        << log;
    // The two instructions after S_ENDPGM are decoded and kept, the literal with its owner.
    ASSERT_EQ(program.ins_list.size(), 4u);
    EXPECT_EQ(program.ins_list[2].opcode, Gcn::Opcode::V_MOV_B32);
    EXPECT_EQ(program.ins_list[3].opcode, Gcn::Opcode::S_MOV_B32);
    EXPECT_EQ(program.ins_list[3].length, 8u);
    EXPECT_EQ(program.info, &e.info);
    EXPECT_FALSE(program.syntax_list.empty());

    Entry quiet;
    testing::internal::CaptureStderr();
    static_cast<void>(quiet.Run(AssembleGcn(std::string(FIRST_INSTRUCTION) + "s_endpgm\n")));
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("First instruction"), std::string::npos);
}

TEST(RecompilerDeathTest, EmptyCodeStopsNamingTheShader) {
    EXPECT_EXIT(
        {
            Entry e;
            static_cast<void>(e.Run({}));
        },
        ExitedWithCode(23), StopPattern("Assertion Failed!\nShader 0xc0de0000abcd has no code"));
}

/// The shaders of the dump tests: compute stages whose hash names their files.
std::vector<std::vector<u32>> DumpCorpus() {
    std::vector<std::vector<u32>> corpus;
    for (int i = 0; i < 8; ++i) {
        std::string code{FIRST_INSTRUCTION};
        for (int k = 0; k <= i; ++k) {
            code += fmt::format("v_add_f32 v{}, 0x{:x}, v{}\n", k + 1, 0x3f800000 + k, k);
        }
        code += COMPUTE_CODE;
        corpus.push_back(AssembleGcn(code));
    }
    return corpus;
}

/// Every file of the dump directory and its text.
std::map<std::string, std::string> ReadDumps(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in{entry.path()};
        std::stringstream text;
        text << in.rdbuf();
        // Dumps name instructions by their addresses, which differ from run to run.
        static const std::regex address{"\\[[0-9a-f]{16}\\]"};
        files[entry.path().filename().string()] = std::regex_replace(text.str(), address, "[ADDR]");
    }
    return files;
}

/// In a fresh process with dumps on: translates the corpus on one thread, then on eight (each
/// with its own pools and records) into a second directory; reports the files of the first run and
/// whether the second wrote the same.
[[noreturn]] void DumpTwiceAndCompare(const std::vector<std::vector<u32>>& corpus) {
    setenv("ZQ_DUMP_SHADERS", "1", 1);
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / fmt::format("zq_recompiler_dumps_{}", getpid());
    const auto run = [&](const std::filesystem::path& dir, bool threaded) {
        std::filesystem::create_directories(dir);
        setenv("ZQ_GPU_USER_DIR", dir.c_str(), 1);
        if (!Common::InitUserPaths()) {
            std::_Exit(2);
        }
        const auto translate = [&](std::size_t i) {
            Entry e;
            e.info.program_hash = 0x1000 + i;
            static_cast<void>(e.Run(corpus[i]));
        };
        if (threaded) {
            std::vector<std::thread> workers;
            for (std::size_t i = 0; i < corpus.size(); ++i) {
                workers.emplace_back(translate, i);
            }
            for (std::thread& worker : workers) {
                worker.join();
            }
        } else {
            for (std::size_t i = 0; i < corpus.size(); ++i) {
                translate(i);
            }
        }
        return ReadDumps(Common::GetUserPath(Common::ShaderDir) / "dumps");
    };
    const auto single = run(root / "single", false);
    const auto threaded = run(root / "threaded", true);
    std::filesystem::remove_all(root);
    for (const auto& [name, text] : single) {
        std::fprintf(stderr, "%s %s\n", name.c_str(), text.empty() ? "empty" : "written");
    }
    std::fprintf(stderr, "files=%zu same=%d\n", single.size(), single == threaded);
    std::fflush(stderr);
    std::_Exit(0);
}

TEST(RecompilerDeathTest, DumpsFourStagesOfTheIrTheSameOnOneThreadAsOnEight) {
    // A fresh process, so that the dump switch is read with the variable set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto corpus = DumpCorpus();
    // Four dumps of two files each per shader, the last with the empty suffix (regular
    // expressions: "." is escaped).
    std::string files;
    for (const char* suffix : {"", "pre-lower-phi.", "pre-res-discover.", "pre-res-patch."}) {
        // The syntax list exists only after structurisation: the earlier ones are empty.
        files += fmt::format("cs_0x0000000000001000\\.{}asl\\.txt {}\n"
                             "cs_0x0000000000001000\\.{}irprogram\\.txt written\n",
                             suffix, *suffix == 0 ? "written" : "empty", suffix);
    }
    EXPECT_EXIT(DumpTwiceAndCompare(corpus), ExitedWithCode(0), files + "(.|\n)*files=64 same=1");
}

} // namespace
} // namespace Shader::RecompilerTest
