// A sample of random structured programs, after the translator's full SSA and structurisation
// sequence, goes through the SPIR-V backend: spirv-val accepts every module and lavapipe stores
// the same words as the evaluator.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <sys/wait.h>
#include <ucontext.h>

#include <gtest/gtest.h>

#include "harness/vulkan_compute/spirv_tools.h"
#include "harness/vulkan_compute/vulkan_compute.h"
#include "shader_recompiler/backend/spirv/emit_test_program.h"
#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/common/random_program.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "support/phased_child.h"
#include "support/spawn.h"

namespace Shader::IR::Testing {
namespace {

constexpr u32 SAMPLE_PROGRAMS = 40;
/// Of the sample, at most this many may crash the driver's compiler (see below).
constexpr u32 MAX_DRIVER_CRASHES = SAMPLE_PROGRAMS / 8;
/// The exit status of a device child whose fault lay inside the driver's compiler.
constexpr int DRIVER_COMPILER_FAULT = 77;

bool IsRegisterWrite(Opcode op) {
    switch (op) {
    case Opcode::SetScalarRegister:
    case Opcode::SetVectorRegister:
    case Opcode::SetScc:
    case Opcode::SetExec:
    case Opcode::SetVccLo:
    case Opcode::SetVccHi:
    case Opcode::SetM0:
    case Opcode::SetGotoVariable:
    case Opcode::SetVirtualRegister:
        return true;
    default:
        return false;
    }
}

/// What the passes between the SSA rewrite and emission would do to these programs: register
/// writes left by the SSA rewrite go (dead-code elimination), and store addresses become dword
/// indices (resource patching).
void PrepareForEmission(Program& program) {
    for (Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (IsRegisterWrite(inst.GetOpcode())) {
                inst.Invalidate();
            } else if (inst.GetOpcode() == Opcode::StoreBufferU32) {
                IREmitter ir{inst};
                inst.SetArg(1, ir.ShiftRightLogical(U32{inst.Arg(1)}, U32{Value{2u}}));
            }
        }
    }
}

struct SampleProgram {
    std::vector<u32> words;
    std::vector<u32> expected;
};

/// Builds the program of `seed`, runs it through the evaluator and emits it.
SampleProgram MakeSample(u32 seed) {
    RandomProgram p{{.seed = seed}};
    Optimization::SsaRewritePass(p.program);
    p.RunTranslatorSequence();
    Evaluator evaluator;
    evaluator.Buffer(0).assign(p.BufferBytes(), 0);
    evaluator.RunSyntaxList(p.program.syntax_list);
    SampleProgram sample;
    sample.expected.resize(p.BufferBytes() / 4);
    std::memcpy(sample.expected.data(), evaluator.Buffer(0).data(), p.BufferBytes());

    ZqTest::TestProgram t;
    t.AddBuffer();
    PrepareForEmission(p.program);
    t.program.blocks = p.program.blocks;
    t.program.syntax_list = p.program.syntax_list;
    t.CollectInfo();
    sample.words = t.Emit();
    return sample;
}

/// Runs the sample on the process's device: empty when lavapipe stores what the evaluator stored.
std::string RunOnDevice(const SampleProgram& sample) {
    ZqTest::ComputeJob job;
    job.buffers = {std::vector<u32>(sample.expected.size(), 0)};
    job.push_constants.assign(120, 0);
    std::string error = ZqTest::RequireDevice().Run(sample.words, job);
    if (error.empty() && job.buffers[0] != sample.expected) {
        error = "the stored words differ from the evaluator's";
    }
    return error;
}

/// In a device child: a fault whose instruction lies in LLVM (which lavapipe compiles shaders
/// with) ends the child with DRIVER_COMPILER_FAULT; any other fault ends it as the signal would.
void ExitOnDriverCompilerFault(int, siginfo_t*, void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]), &info) != 0 &&
        info.dli_fname != nullptr &&
        std::string_view{info.dli_fname}.find("libLLVM") != std::string_view::npos) {
        _exit(DRIVER_COMPILER_FAULT);
    }
    // SA_RESETHAND restored the default action: the faulting instruction runs again and ends the
    // process with the signal.
}

void CatchDriverCompilerFaults() {
    struct sigaction action {};
    action.sa_sigaction = ExitOnDriverCompilerFault;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
        sigaction(signal, &action, nullptr);
    }
}

// The LLVM that lavapipe compiles with (LLVM 15 under Mesa 25) crashes in its register allocator
// on a few of these programs, though spirv-val accepts their modules; which ones depends on the
// host CPU it compiles for. The device runs therefore happen in forked children with their own
// device: a child whose fault lies inside LLVM names the program, which is then validated only,
// and the next child goes on after it. Any other end of a child fails the test, and at most
// MAX_DRIVER_CRASHES programs of the sample may be excused.
TEST(RandomProgramsOnDevice, FinalProgramsValidateAndStoreWhatTheEvaluatorStores) {
    std::vector<SampleProgram> samples;
    for (u32 seed = 0; seed < SAMPLE_PROGRAMS; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        samples.push_back(MakeSample(seed));
        const ZqTest::ToolResult validation = ZqTest::ValidateSpirv(samples.back().words);
        ASSERT_TRUE(validation.Ok()) << validation.output;
    }

    if (ZqTest::VulkanCompute::Opened()) {
        // This process already has a device (tests run in one process), which a forked child
        // could not use: the test runs again in a fresh process of its own.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const pid_t pid = TestSupport::Spawn(
            {"/proc/self/exe", "--gtest_filter=RandomProgramsOnDevice."
                               "FinalProgramsValidateAndStoreWhatTheEvaluatorStores"},
            actions);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_GT(pid, 0);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the test in its own process ended with wait status " << status;
        return;
    }

    constexpr char NotStarted = -1;
    std::vector<u32> driver_crashes;
    u32 first = 0;
    while (first < SAMPLE_PROGRAMS) {
        const TestSupport::PhasedChildResult outcome =
            TestSupport::RunPhasedChild(NotStarted, [&](const auto& mark) {
                CatchDriverCompilerFaults();
                for (u32 seed = first; seed < SAMPLE_PROGRAMS; ++seed) {
                    mark(static_cast<char>(seed));
                    if (!RunOnDevice(samples[seed]).empty()) {
                        _exit(1);
                    }
                }
            });
        if (outcome.success) {
            break;
        }
        ASSERT_NE(outcome.phase, NotStarted) << "the device child ended before its first program";
        const u32 seed = static_cast<u32>(outcome.phase);
        if (WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == DRIVER_COMPILER_FAULT) {
            std::printf("seed %u: lavapipe's LLVM crashed compiling the program; validated only\n",
                        seed);
            driver_crashes.push_back(seed);
            first = seed + 1;
            continue;
        }
        // A child that exited found an error or other words: rerun here for its text (no child
        // follows). One that a signal ended is not rerun, which would end this process too.
        const std::string error =
            WIFEXITED(outcome.status) ? RunOnDevice(samples[seed]) : std::string{};
        FAIL() << "seed " << seed << ": the device child ended with wait status " << outcome.status
               << (error.empty() ? "" : ": ") << error;
    }
    EXPECT_LE(driver_crashes.size(), MAX_DRIVER_CRASHES)
        << "the driver's compiler crashed on " << driver_crashes.size() << " of " << SAMPLE_PROGRAMS
        << " programs: so many points at the modules, not at the driver";
}

} // namespace
} // namespace Shader::IR::Testing
