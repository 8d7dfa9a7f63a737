// Stage compilation over a fake recompiler: permutations and their name keys, binding counters of
// compiled and reused stages, the program states other parts leave behind, recompiler failures,
// and the look-up-only mode of the draw-preparation workers.

#include <array>
#include <csetjmp>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "background_programs.h"
#include "common/path_util.h"
#include "common/temp_dir.h"
#include "core/fault/recovery_point.h"
#include "shader_programs_fakes.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compilation.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"

namespace {

using Shader::HwStage;
using Shader::SwStage;
using Vulkan::CompiledStage;
using Vulkan::PermutationNameKey;
using Bindings = Shader::Backend::Bindings;
using ProgramsTest::FakeBuilder;
using ProgramsTest::FakeShader;
using ProgramsTest::PutV;
using ProgramsTest::RecordingWriter;

// Drives CompileStage with chosen user data and checks the module, name key and binding counters
// it gives back. The builder, record writer, program cache and stage context are inherited from
// FakePrograms; a test first describes a shader in builder.shaders under its hash, then compiles
// that hash through the Compile helper. Counts of recompilations tell a reused permutation from a
// new one. The last test swaps the context for one with a draw-preparation record, where a stage
// may be looked up but not compiled.
class ShaderProgramsTest : public ::testing::Test, protected ProgramsTest::FakePrograms {
protected:
    /// Compilation looks up patch modules under the user directory: a fresh one for the run,
    /// under TMPDIR and removed at the end.
    static void SetUpTestSuite() { ASSERT_TRUE(ProgramsTest::UseFreshUserDirectory()); }

    /// One use of a stage starting at binding 0 (`carry`: where the previous stage left them).
    CompiledStage Compile(u64 hash, std::array<u32, 16>& user_data, HwStage hw = HwStage::Fragment,
                          SwStage sw = SwStage::Fragment, bool carry = false) {
        // Without carry the counters restart at zero, so a test can compare them with Bindings{}
        // after a failure.
        if (!carry) {
            bindings = {};
        }
        // The parameters only view the user data and code, so both arrays must outlive the call.
        const Vulkan::StageParameters parameters{std::span<const u32, 16>{user_data}, code.data(),
                                                 static_cast<u32>(code.size()), hash};
        return programs.CompileStage(context, hw, sw, parameters, bindings);
    }

    // The fake builder ignores these words and chooses what to declare by hash alone.
    std::array<u32, 4> code{0xBF800000, 0xBF810000, 0, 0};
    Bindings bindings{};
};

TEST_F(ShaderProgramsTest, PermutationsAndTheirNameKeys) {
    constexpr u64 h = 0x0123'4567'89AB'CDEFull;
    builder.shaders[h] = {};
    // The two sets differ only in the V# stride, 16 against 32, and that is enough to need a
    // second permutation.
    std::array<u32, 16> narrow{};
    std::array<u32, 16> wide{};
    PutV(narrow, 0, 16);
    PutV(wide, 0, 32);

    const CompiledStage first = Compile(h, narrow);
    ASSERT_NE(first.info, nullptr);
    // The key of permutation 0 is written out in full, in wrapping 64-bit arithmetic, so a change
    // to PermutationNameKey itself is noticed.
    EXPECT_EQ(first.name_key, h ^ ((h << 12) + (h >> 4) + 0x9e3779b9ull));
    const CompiledStage second = Compile(h, wide);
    EXPECT_EQ(second.name_key, PermutationNameKey(h, 1));
    EXPECT_NE(second.module, first.module);
    EXPECT_EQ(second.info, first.info); // the program keeps its first Info
    EXPECT_EQ(Compile(h, narrow).name_key, PermutationNameKey(h, 0));
    EXPECT_EQ(Compile(h, wide).name_key, PermutationNameKey(h, 1));
    // The last use was the wide one, so the index of the latest match is 1.
    EXPECT_EQ(programs.FindProgram(h)->last_matched, 1u);
    EXPECT_EQ(Compile(h, wide).module, second.module);
    // Five uses of the hash, but one compilation per distinct stride.
    EXPECT_EQ(builder.recompiles.load(), 2u);
    // Each permutation is recorded once, in the order compiled, and reuse writes nothing. The
    // metadata goes by name key, the SPIR-V by the plain hash.
    const std::vector<std::pair<u64, u64>> expected{{PermutationNameKey(h, 0), 0},
                                                    {PermutationNameKey(h, 1), 1}};
    EXPECT_EQ(records.meta, expected);
    EXPECT_EQ(records.spirv, (std::vector<std::pair<u64, u64>>{{h, 0}, {h, 1}}));
}

TEST_F(ShaderProgramsTest, ReusedStagesAdvanceTheBindingsAsCompilingDid) {
    // Three stages: one buffer; one buffer, an image of three mip views and a sampler, reading
    // two user-data words; two buffers.
    builder.shaders[1] = {};
    // The advance is what those declarations take: 1 buffer + 3 mip views + 1 sampler = 5
    // descriptors, 1 buffer index, and 2 user-data words for the two bits set in 0b101.
    builder.shaders[2] = {1, true, 1, 0b101, {1 + 3 + 1, 1, 2}};
    builder.shaders[3] = {2, false, 0, 0, {2, 2, 0}};
    std::array<u32, 16> user_data{};
    PutV(user_data, 0, 16);
    // The second V#, at dword 4, is for the second buffer of shader 3.
    PutV(user_data, 4, 16);
    user_data[8] = 0x100;                           // T# base
    user_data[11] = 2u << 16 | 9u << 28 | 1u << 31; // levels 0 to 2, 2D
    // Carries the counters through the three stages and notes them after each, so a wrong advance
    // shows at the stage that caused it.
    const auto run = [&] {
        bindings = {};
        std::vector<Bindings> after;
        Compile(1, user_data, HwStage::Vertex, SwStage::Vertex, true);
        after.push_back(bindings);
        Compile(2, user_data, HwStage::Export, SwStage::Vertex, true);
        after.push_back(bindings);
        Compile(3, user_data, HwStage::Fragment, SwStage::Fragment, true);
        after.push_back(bindings);
        return after;
    };
    const std::vector<Bindings> compiled = run();
    ASSERT_EQ(builder.recompiles.load(), 3u);
    // The second pass never reaches the emitter, so the cache itself has to work out the same
    // advances from what each program declared.
    const std::vector<Bindings> reused = run();
    EXPECT_EQ(builder.recompiles.load(), 3u);
    EXPECT_EQ(reused, compiled);
    // Descriptors 1 + 5 + 2 = 8, buffer indices 1 + 1 + 2 = 4, user-data words 0 + 2 + 0 = 2.
    EXPECT_EQ(compiled.back(), (Bindings{1 + 5 + 2, 1 + 1 + 2, 2}));
}

TEST_F(ShaderProgramsTest, ProgramStatesLeftByOtherParts) {
    std::array<u32, 16> user_data{};
    PutV(user_data, 0, 16);
    // A usable program to copy entries from.
    builder.shaders[7] = {};
    const CompiledStage reference = Compile(7, user_data);
    ASSERT_NE(reference.info, nullptr);
    // The copied specialization still points at program 7's Info, so whoever stores the entry must
    // redirect that pointer to the new program's own.
    const auto usable_entry = [&] {
        Vulkan::Program* source = programs.FindProgram(7);
        return Vulkan::ModuleEntry{source->modules[0].module, source->modules[0].specialization};
    };
    // A background compilation that has finished.
    Vulkan::AsyncCompiler compiler{1, 8, {}};
    // The job yields a null result and is waited for here, so it is finished but not yet
    // published: CompileStage has to call the publisher to move on.
    const auto ready = [&compiler] {
        auto compilation = std::make_shared<Vulkan::AsyncShaderCompilation>();
        EXPECT_TRUE(compilation->job.Start(
            compiler, [] { return std::shared_ptr<Vulkan::AsyncShaderCompilation>{}; }, false));
        compilation->job.Wait();
        return compilation;
    };

    struct Case {
        std::string name;
        std::function<void(Vulkan::Program&)> state;
        bool publish_completes; ///< the publisher moves the program on
        bool has_module;
        u32 recompiles;
    };
    // Each case sets up one combination of modules, in_flight and compile_failed. The refused one
    // leaves all three empty, which has to lead to a fresh compilation.
    const std::vector<Case> cases = {
        {"queued: waits and publishes into usable",
         [&](Vulkan::Program& p) { p.in_flight = ready(); }, true, true, 0},
        {"queued: waits and publishes a failure",
         [&](Vulkan::Program& p) { p.in_flight = ready(); }, false, false, 0},
        {"refused: erased and compiled", [](Vulkan::Program&) {}, false, true, 1},
        {"failed: empty for good", [](Vulkan::Program& p) { p.compile_failed = true; }, false,
         false, 0},
        {"usable: a hit", [&](Vulkan::Program& p) { p.modules.push_back(usable_entry()); }, false,
         true, 0},
        {"growing: waits, publishes, then hits",
         [&](Vulkan::Program& p) {
             p.modules.push_back(usable_entry());
             p.in_flight = ready();
         },
         false, true, 0},
    };
    u64 hash = 100;
    for (const Case& c : cases) {
        // A new hash for each case, 101 onwards, keeps the programs of earlier cases from being
        // hit.
        ++hash;
        builder.shaders[hash] = {};
        auto program = std::make_unique<Vulkan::Program>();
        Vulkan::InitProgramInfo(program->info, HwStage::Fragment, SwStage::Fragment,
                                {std::span<const u32, 16>{user_data}, code.data(), 4, hash});
        // Takes over the resources program 7 declared, so that its copied entry can match this
        // user data. The copy also brings hash 7, which the next line replaces.
        program->info = *reference.info;
        program->info.program_hash = hash;
        c.state(*program);
        Vulkan::Program& stored = programs.AddProgramForTests(hash, std::move(program));
        if (!stored.modules.empty()) {
            stored.modules[0].specialization.info = &stored.info;
        }
        u32 publishes = 0;
        // Plays the part that publishes finished background work. It captures this iteration's
        // locals by reference, so it is set anew for each case before the first use.
        programs.SetPublisher([&] {
            ++publishes;
            Vulkan::Program* p = programs.FindProgram(hash);
            // A program without modules either gains one or is marked failed. In the growing case
            // modules exist already, and only in_flight is cleared.
            if (c.publish_completes && p->modules.empty()) {
                p->modules.push_back(usable_entry());
                p->modules[0].specialization.info = &p->info;
            } else if (p->modules.empty()) {
                p->compile_failed = true;
            }
            // Clearing this in every case is what ends the in-flight state; otherwise the program
            // would still look queued.
            p->in_flight.reset();
        });
        const u32 before = builder.recompiles;
        const CompiledStage result = Compile(hash, user_data);
        EXPECT_EQ(result.module != vk::ShaderModule{}, c.has_module) << c.name;
        EXPECT_EQ(result.info != nullptr, c.has_module) << c.name;
        EXPECT_EQ(builder.recompiles - before, c.recompiles) << c.name;
        // The expected publish count is read from the case's name, so a case that waits must keep
        // the word "waits" in it.
        const bool waited = c.name.find("waits") != std::string::npos;
        EXPECT_EQ(publishes, waited ? 1u : 0u) << c.name;
        // Asked again, nothing is compiled anew.
        EXPECT_EQ(Compile(hash, user_data).module != vk::ShaderModule{}, c.has_module) << c.name;
        EXPECT_EQ(builder.recompiles - before, c.recompiles) << c.name;
    }
}

TEST_F(ShaderProgramsTest, RecompilerFailuresAreLoggedOnceAndNotRetried) {
    std::array<u32, 16> user_data{};
    PutV(user_data, 0, 16);
    builder.shaders[0x51] = {.throws = true};
    testing::internal::CaptureStderr();
    // The first use throws and logs; the second must give an empty stage from the remembered
    // failure alone.
    EXPECT_EQ(Compile(0x51, user_data).info, nullptr);
    EXPECT_EQ(Compile(0x51, user_data).info, nullptr);
    EXPECT_EQ(bindings, Bindings{});
    const std::string log = testing::internal::GetCapturedStderr();
    // The fake counts a recompilation before it throws, so 1 means a single attempt.
    EXPECT_EQ(builder.recompiles.load(), 1u);
    EXPECT_NE(log.find("zq: shader 0x51/0 compilation failed: boom"), std::string::npos) << log;
    // The first and last occurrence being the same proves that the message was logged exactly
    // once.
    EXPECT_EQ(log.find("compilation failed"), log.rfind("compilation failed")) << log;

    // A further permutation that throws is remembered; another one still compiles.
    builder.shaders[0x52] = {};
    std::array<u32, 16> wide = user_data;
    PutV(wide, 0, 32);
    std::array<u32, 16> wider = user_data;
    PutV(wider, 0, 48);
    ASSERT_NE(Compile(0x52, user_data).info, nullptr);
    // The program already has a working permutation, so this failure must be held against the new
    // one and not the whole program.
    builder.shaders[0x52].throws = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Compile(0x52, wide).info, nullptr);
    EXPECT_EQ(Compile(0x52, wide).info, nullptr);
    const std::string permutation_log = testing::internal::GetCapturedStderr();
    EXPECT_NE(permutation_log.find("zq: shader 0x52/1 compilation failed: boom"),
              std::string::npos);
    // One attempt for 0x51 and two for 0x52: strides 16 and 32. The repeated stride 32 adds none.
    EXPECT_EQ(builder.recompiles.load(), 3u);
    builder.shaders[0x52].throws = false;
    // The failed permutation was logged as index 1 but did not use it up, so stride 48 now gets
    // that index.
    EXPECT_EQ(Compile(0x52, wider).name_key, PermutationNameKey(0x52, 1));
    EXPECT_EQ(Compile(0x52, user_data).name_key, PermutationNameKey(0x52, 0));
}

TEST_F(ShaderProgramsTest, APermutationWithOtherResourcesIsRefused) {
    std::array<u32, 16> user_data{};
    PutV(user_data, 0, 16);
    builder.shaders[0x61] = {};
    ASSERT_NE(Compile(0x61, user_data).info, nullptr);
    // The same hash now declares two buffers (what a wrong hash or changed code would give).
    builder.shaders[0x61] = {2, false, 0, 0, {2, 2, 0}};
    std::array<u32, 16> wide = user_data;
    PutV(wide, 0, 32);
    testing::internal::CaptureStderr();
    // Compilation itself succeeds here; the result is turned down because its resources differ
    // from those the program already holds.
    EXPECT_EQ(Compile(0x61, wide).info, nullptr);
    // The fake emitter advances the counters it is handed by two descriptors and two buffers, yet
    // the caller's must come back untouched.
    EXPECT_EQ(bindings, Bindings{});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("zq: shader 0x61/1 compilation failed"),
              std::string::npos);
    EXPECT_EQ(Compile(0x61, wide).info, nullptr);
    // One compilation that was kept and one that was refused; asking for the refused one again
    // compiles nothing.
    EXPECT_EQ(builder.recompiles.load(), 2u);
    EXPECT_EQ(programs.FindProgram(0x61)->failed_permutations.size(), 1u);
}

// ---- Draw-preparation mode ----

/// The fault handler's side of the recovery point for this test program.
void JumpToRecoveryPoint(int signal, siginfo_t*, void*) {
    if (std::jmp_buf* point = Core::TakeRecoveryPoint()) {
        // The signal is blocked while its handler runs, and longjmp does not reliably restore the
        // mask. Left blocked, the next fault would kill the process instead of reaching this
        // handler.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        std::longjmp(*point, 1);
    }
    // With no recovery point the fault is a real one: the default action is restored and the
    // signal raised again, so the process ends as it would without this handler.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Mapped without access rights by the test below, so that any read through it raises SIGSEGV.
u32* guarded_page = nullptr;

/// A walker that reads the table its user data points at (the guarded page in the test).
void ReadThroughUserData(const u32* user_data, u32* flatbuf) {
    // Dwords 14 and 15 are the low and high half of the table's address.
    const u32* table = reinterpret_cast<const u32*>(u64{user_data[15]} << 32 | user_data[14]);
    // Slot 15 is the last of the 16 dwords the fake builder declares for the flat buffer.
    flatbuf[15] = table[0];
}

TEST_F(ShaderProgramsTest, DrawPreparationLooksUpOnly) {
    std::array<u32, 16> user_data{};
    PutV(user_data, 0, 16);
    builder.shaders[0x71] = {};
    // Has to be set before the first compilation, because the builder copies the walker into the
    // Info it fills in.
    builder.walker = ReadThroughUserData;
    std::array<u32, 16> readable{};
    PutV(readable, 0, 16);
    u32 table_word = 5;
    const u64 table = reinterpret_cast<u64>(&table_word);
    // The address goes in dwords 14 and 15, clear of the V# in dwords 0 to 3.
    for (auto* ud : {&user_data, &readable}) {
        (*ud)[14] = static_cast<u32>(table);
        (*ud)[15] = static_cast<u32>(table >> 32);
    }
    // An ordinary compilation first, so that the look-ups below have permutation 0 to find.
    ASSERT_NE(Compile(0x71, readable).info, nullptr);
    const u32 compiles = builder.recompiles;

    struct sigaction action {};
    struct sigaction previous {};
    action.sa_sigaction = JumpToRecoveryPoint;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, &previous);
    guarded_page =
        static_cast<u32*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(guarded_page, MAP_FAILED);

    // Setting draw_preparation is what turns CompileStage into a pure look-up; the registers are
    // the same as in the ordinary context.
    Vulkan::StageContext worker{};
    worker.regs = &regs;
    Vulkan::DrawPreparationRecord record;
    worker.draw_preparation = &record;
    // These counters are shared by the whole process, so the checks compare differences and not
    // absolute values.
    Vulkan::StageCompileCounters& counters = Vulkan::GetStageCompileCounters();
    const auto prepare = [&](u64 hash, std::array<u32, 16>& ud) {
        // Cleared before each attempt, so that the flag tells about this attempt alone.
        record.failed = false;
        Bindings b{};
        return programs.CompileStage(worker, HwStage::Fragment, SwStage::Fragment,
                                     {std::span<const u32, 16>{ud}, code.data(), 4, hash}, b);
    };

    // No program exists for 0x99, which must count as a miss and not lead to a compilation.
    const u64 no_program = counters.no_program.load();
    EXPECT_EQ(prepare(0x99, readable).info, nullptr);
    EXPECT_TRUE(record.failed);
    EXPECT_EQ(counters.no_program.load(), no_program + 1);

    // The program exists but its walker now reads the guarded page. The handler jumps back to the
    // recovery point, and the stage comes out empty with the failure counted.
    std::array<u32, 16> faulting = readable;
    faulting[14] = static_cast<u32>(reinterpret_cast<u64>(guarded_page));
    faulting[15] = static_cast<u32>(reinterpret_cast<u64>(guarded_page) >> 32);
    const u64 faults = counters.fault.load();
    EXPECT_EQ(prepare(0x71, faulting).info, nullptr);
    EXPECT_TRUE(record.failed);
    EXPECT_EQ(counters.fault.load(), faults + 1);

    // The walker succeeds, but stride 48 matches no permutation, and in this mode none may be
    // added.
    std::array<u32, 16> other = readable;
    PutV(other, 0, 48);
    const u64 no_variant = counters.no_variant.load();
    EXPECT_EQ(prepare(0x71, other).info, nullptr);
    EXPECT_EQ(counters.no_variant.load(), no_variant + 1);

    const CompiledStage found = prepare(0x71, readable);
    ASSERT_NE(found.info, nullptr);
    EXPECT_FALSE(record.failed);
    EXPECT_EQ(found.name_key, PermutationNameKey(0x71, 0));
    EXPECT_NE(found.info, programs.FindProgram(0x71)->snapshot.get()); // the record's own copy
    // Only the successful look-up left a stage; the three failures before it added nothing.
    ASSERT_EQ(record.stages.size(), 1u);
    // The value of table_word, read by the walker through the address in the user data.
    EXPECT_EQ(record.stages[0].flatbuf[15], 5u);
    EXPECT_EQ(record.stages[0].permutation, 0u);
    // Five more stages make six, the most a record takes: the seventh throws instead of moving the
    // earlier ones.
    for (int i = 0; i < 5; ++i) {
        prepare(0x71, readable);
    }
    EXPECT_EQ(record.stages.size(), 6u);
    EXPECT_THROW(prepare(0x71, readable), std::bad_alloc);
    EXPECT_EQ(builder.recompiles.load(), compiles);

    // The next draw's stages: each flat buffer is copied anew into the storage its place had,
    // not kept from the earlier draw.
    std::vector<const u32*> storage;
    for (const auto& stage : record.stages) {
        storage.push_back(stage.flatbuf.data());
    }
    record.ClearStages();
    EXPECT_TRUE(record.stages.empty());
    // Changes both sources of the flat buffer: the table word the walker reads, and a user-data
    // dword copied straight in. The flipped bit must still let the look-up find the permutation.
    table_word = 9;
    readable[3] ^= 0x40;
    for (std::size_t i = 0; i < storage.size(); ++i) {
        ASSERT_NE(prepare(0x71, readable).info, nullptr);
        const auto& flatbuf = record.stages[i].flatbuf;
        EXPECT_EQ(flatbuf.data(), storage[i]) << i;
        ASSERT_EQ(flatbuf.size(), 16u) << i;
        EXPECT_EQ(flatbuf[3], readable[3]) << i;
        EXPECT_EQ(flatbuf[15], 9u) << i;
    }

    // The earlier handler comes back, so that a fault in a later test is not caught by this one.
    sigaction(SIGSEGV, &previous, nullptr);
    munmap(guarded_page, 4096);
}

} // namespace
