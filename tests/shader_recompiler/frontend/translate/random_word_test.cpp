// Random words of the scalar ALU, scalar memory and data-share encodings (with random following
// words for literals and the second DS dword), and of the vector ALU encodings (VOP1, VOP2, VOPC,
// VOP3 and VOP3P), through the decoder and the translators, for the
// pixel and compute stages: every case must end in a translation, a reported missing opcode or a
// clean stop (exit status 23 after the Critical line); a crash, a sanitizer report or a hang
// fails. Each case runs in a child process because a stop ends the process.

#include <array>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/translate/translator_test_support.h"
#include "support/fuzz_cases.h"

namespace Shader::Gcn::TranslatorTest {
namespace {

/// The fixed bits of each encoding and the mask of the bits that stay random.
struct EncodingBits {
    u32 fixed;
    u32 random;
};
constexpr std::array<EncodingBits, 6> kEncodings{{
    {0x80000000, 0x3FFFFFFF}, // SOP2 (op field up to 0x7F: SOP1, SOPC and SOPP take the top)
    {0xB0000000, 0x0FFFFFFF}, // SOPK
    {0xBE800000, 0x007FFFFF}, // SOP1
    {0xBF000000, 0x007FFFFF}, // SOPC
    {0xC0000000, 0x07FFFFFF}, // SMRD
    {0xD8000000, 0x03FFFFFF}, // DS
}};

constexpr std::array<EncodingBits, 5> kVectorAluEncodings{{
    {0x00000000, 0x7BFFFFFF}, // VOP2 (op field below 0x3E: VOPC and VOP1 have their own rows)
    {0x7C000000, 0x01FFFFFF}, // VOPC
    {0x7E000000, 0x01FFFFFF}, // VOP1
    {0xD0000000, 0x03FFFFFF}, // VOP3
    {0xCC000000, 0x007FFFFF}, // VOP3P
}};

/// 0 when translated or reported, 23 after a clean stop, minus the signal when killed.
int TranslateInChild(const std::vector<u32>& words, HwStage stage) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        dup2(null, STDOUT_FILENO);
        alarm(60); // a hang ends in SIGALRM, which the parent reports (a guard, not a bound)
        TranslatorFixture f;
        f.info.stage = stage;
        const DecodedInstruction inst = DecodeOne(words);
        switch (inst.category) {
        case InstructionCategory::ScalarALU:
            f.translator.EmitScalarAlu(inst);
            break;
        case InstructionCategory::ScalarMemory:
            f.translator.EmitScalarMemory(inst);
            break;
        case InstructionCategory::DataShare:
            f.translator.EmitDataShare(inst);
            break;
        case InstructionCategory::VectorALU:
            f.translator.EmitVectorAlu(inst);
            break;
        default:
            break;
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

/// Runs `count` random words of `encodings` from `seed`; every case must end cleanly, and both
/// translations and stops must occur.
template <std::size_t N>
void ExpectRandomWordsEndCleanly(u64 seed, u32 count,
                                 const std::array<EncodingBits, N>& encodings) {
    u32 translated = 0;
    u32 stopped = 0;
    const ::TestSupport::FuzzRun run =
        ::TestSupport::RunFuzzCases(seed, count, [&](::TestSupport::FuzzCase& c) {
            const EncodingBits& enc = encodings[c.index % encodings.size()];
            const std::vector<u32> words{enc.fixed | (static_cast<u32>(c.rng()) & enc.random),
                                         static_cast<u32>(c.rng()), static_cast<u32>(c.rng())};
            const HwStage stage = c.rng() % 2 == 0 ? HwStage::Fragment : HwStage::Compute;
            c.KeepText(fmt::format("{:08x} {:08x} {:08x} stage {}", words[0], words[1], words[2],
                                   stage == HwStage::Fragment ? "pixel" : "compute"));
            const int result = TranslateInChild(words, stage);
            EXPECT_TRUE(result == 0 || result == 23)
                << fmt::format("words {:08x} {:08x}: status {}", words[0], words[1], result);
            (result == 0 ? translated : stopped) += 1;
        });
    if (run.Complete()) {
        // Both outcomes occur: the run reaches the translators, not only the stops.
        EXPECT_GT(translated, 50u);
        EXPECT_GT(stopped, 5u);
    }
}

TEST(TranslatorRandomWords, EveryScalarAndDataShareWordEndsCleanly) {
    ExpectRandomWordsEndCleanly(2906, 300, kEncodings);
}

TEST(TranslatorRandomWords, EveryVectorAluWordEndsCleanly) {
    ExpectRandomWordsEndCleanly(3131, 300, kVectorAluEncodings);
}

} // namespace
} // namespace Shader::Gcn::TranslatorTest
