// Stage compilation's background road over a fake recompiler: a new shader is captured while the
// lookup waits, compiled on a worker and published into its program; failures of the capture and
// of the compile job are recorded and logged; full or stopping compilers leave the program as it
// was; the compile job sees its own snapshot; IR pool sets are recycled.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "background_programs.h"
#include "common/path_util.h"
#include "common/temp_dir.h"
#include "job_gate.h"
#include "shader_programs_fakes.h"
#include "support/hang_guard.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compilation.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"

namespace {

using ProgramsTest::Bindings;
using ProgramsTest::FakeBuilder;
using ProgramsTest::PutV;
using ProgramsTest::RecordingWriter;
using Shader::HwStage;
using Shader::SwStage;
using Vulkan::CompiledStage;

using QueueGate = PipelineCacheTest::JobGate;

// Drives the background compilation through two helpers. Compile looks a stage up on the test
// thread, which may capture the shader and queue its job, and Finish waits for that job and
// publishes the module, after which the next Compile can return it. Until then a look-up returns a
// null info, with failed telling a lost shader from a pending one. Tests that need a job or a
// queue held in a known state block a compiler with a gate, and must open that gate before they
// wait for the work behind it.
class ShaderQueueTest : public ::testing::Test, protected ProgramsTest::BackgroundPrograms {
protected:
    // Runs once, before the first fixture is constructed, so the tests of the suite share one user
    // directory.
    static void SetUpTestSuite() { ASSERT_TRUE(ProgramsTest::UseFreshUserDirectory()); }

    // The test body's locals are already destroyed here. A callback left in the builder that
    // refers to such locals must therefore have no job left to call it when the body ends.
    void TearDown() override { FinishBackgroundWork(); }

    // Each call starts from empty bindings. The user data is the caller's own array, so a test
    // selects another permutation by changing it between calls with the same hash.
    CompiledStage Compile(u64 hash, std::array<u32, 16>& user_data, HwStage hw = HwStage::Fragment,
                          SwStage sw = SwStage::Fragment) {
        Bindings bindings{};
        const Vulkan::StageParameters parameters{std::span<const u32, 16>{user_data}, code.data(),
                                                 static_cast<u32>(code.size()), hash};
        return programs.CompileStage(context, hw, sw, parameters, bindings);
    }
    /// Waits for `hash`'s compilation and publishes it.
    void Finish(u64 hash) {
        // A failed assertion in this helper returns only from the helper, and the test body
        // carries on. The wait has to come before the publish, because PublishShaders(false)
        // leaves an unfinished compilation pending.
        Vulkan::Program* program = programs.FindProgram(hash);
        ASSERT_NE(program, nullptr);
        ASSERT_TRUE(program->in_flight);
        program->in_flight->job.Wait();
        programs.PublishShaders(false);
    }
    // Counts occurrences instead of checking presence, so a program queued twice shows up as 2.
    u64 Pending(const Vulkan::Program* program) const {
        u64 count = 0;
        for (const Vulkan::Program* p : programs.PendingShaders()) {
            count += p == program;
        }
        return count;
    }

    // The same four words serve every shader of the fixture; only the hash tells programs apart.
    // The literal size 4 passed in the snapshot test is the length of this array.
    std::array<u32, 4> code{0xBF800000, 0xBF810000, 0, 0};
};

TEST_F(ShaderQueueTest, ANewShaderIsQueuedOnceAndUsableAfterPublishing) {
    constexpr u64 h = 0x5EED'0001;
    builder.shaders[h] = {};
    std::array<u32, 16> user_data{};
    PutV(user_data, 0, 16);

    const CompiledStage first = Compile(h, user_data);
    EXPECT_EQ(first.info, nullptr);
    EXPECT_FALSE(first.failed) << "queued work is pending, not failed";
    Vulkan::Program* program = programs.FindProgram(h);
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(program->in_flight);
    EXPECT_EQ(Pending(program), 1u);
    EXPECT_EQ(builder.translations.load(), 1u) << "translated while the lookup waited";
    EXPECT_EQ(builder.recompiles.load(), 0u) << "nothing compiled on the lookup thread";

    EXPECT_EQ(Compile(h, user_data).info, nullptr);
    EXPECT_EQ(builder.translations.load(), 1u) << "in flight: not queued again";
    EXPECT_EQ(Pending(program), 1u);

    Finish(h);
    EXPECT_FALSE(program->in_flight);
    EXPECT_EQ(Pending(program), 0u);
    ASSERT_EQ(program->modules.size(), 1u);
    ASSERT_TRUE(program->snapshot);
    EXPECT_EQ(program->info.buffers.size(), 1u) << "the program took the translation's info";
    // The SPIR-V record is filed under the plain hash and the metadata record under the
    // permutation's name key. Comparing whole vectors also rejects a second record for the same
    // shader.
    EXPECT_EQ(records.spirv, (std::vector<std::pair<u64, u64>>{{h, 0}}));
    EXPECT_EQ(records.meta,
              (std::vector<std::pair<u64, u64>>{{Vulkan::PermutationNameKey(h, 0), 0}}));

    const CompiledStage used = Compile(h, user_data);
    EXPECT_EQ(used.module, program->modules[0].module);
    // The stage must point to the program's own info and not to the compilation's copy, because
    // the compilation is let go after publishing.
    EXPECT_EQ(used.info, &program->info);
    EXPECT_EQ(used.name_key, Vulkan::PermutationNameKey(h, 0));

    // Another condition set: permutation 1, in the background as well.
    PutV(user_data, 0, 32);
    EXPECT_EQ(Compile(h, user_data).info, nullptr);
    ASSERT_TRUE(program->in_flight);
    EXPECT_EQ(program->in_flight->permutation, 1u);
    Finish(h);
    ASSERT_EQ(program->modules.size(), 2u);
    EXPECT_EQ(Compile(h, user_data).name_key, Vulkan::PermutationNameKey(h, 1));
    // Going back to 16 must select permutation 0 again although permutation 1 was added last: the
    // look-up goes by the specialization, not by the newest module.
    PutV(user_data, 0, 16);
    EXPECT_EQ(Compile(h, user_data).name_key, Vulkan::PermutationNameKey(h, 0));
    EXPECT_EQ(builder.destroyed.load(), 0u) << "published modules belong to the program";
}

TEST_F(ShaderQueueTest, TwoAdjacentFinishedCompilationsArePublishedInOneCall) {
    std::array<u32, 16> user_data{};
    PutV(user_data, 0, 16);
    // Declared before any job runs: the workers read the table.
    for (u64 h : {0xA1u, 0xA2u, 0xA3u}) {
        builder.shaders[h] = {};
    }
    for (u64 h : {0xA1u, 0xA2u, 0xA3u}) {
        Compile(h, user_data);
    }
    ASSERT_EQ(programs.PendingShaders().size(), 3u);
    for (u64 h : {0xA1u, 0xA2u, 0xA3u}) {
        // Waits on each job directly, since Finish would publish after the first one. All three
        // are done before the single publish, so neighbouring entries leave the pending list in
        // one pass. A walk that stepped on after each removal would drop 0xA1 and 0xA3 and leave
        // 0xA2 behind.
        programs.FindProgram(h)->in_flight->job.Wait();
    }
    programs.PublishShaders(false);
    EXPECT_TRUE(programs.PendingShaders().empty());
    for (u64 h : {0xA1u, 0xA2u, 0xA3u}) {
        EXPECT_EQ(programs.FindProgram(h)->modules.size(), 1u) << h;
    }
}

TEST_F(ShaderQueueTest, AnUnfinishedCompilationStaysPendingUntilALaterPublish) {
    constexpr u64 h = 0xB1;
    builder.shaders[h] = {};
    QueueGate emitting;
    // The gate stops the worker inside the emission, after the capture, so Compile can return
    // while the job is still running.
    builder.on_emit = [hold = emitting.Job()](u64) { hold(); };
    std::array<u32, 16> user_data{};
    Compile(h, user_data);
    // Makes sure the job has really started, so the publish below meets a running compilation and
    // not merely a queued one.
    ASSERT_TRUE(emitting.WaitEntered());
    programs.PublishShaders(false);
    EXPECT_EQ(programs.PendingShaders().size(), 1u);
    EXPECT_TRUE(programs.FindProgram(h)->modules.empty());
    // The gate must open before Finish, which would otherwise wait for a job that cannot end.
    emitting.Open();
    Finish(h);
    EXPECT_EQ(programs.FindProgram(h)->modules.size(), 1u);
}

TEST_F(ShaderQueueTest, CaptureFailuresAreRecordedOnTheProgramAndLogged) {
    struct Case {
        const char* name;
        bool std_exception;
        const char* message;
    };
    const Case cases[] = {
        {"std::runtime_error", true, "boom"},
        {"throw 1", false, "Unknown compiler error"},
    };
    u64 h = 0xC0;
    for (const Case& c : cases) {
        // Incremented before use, so the cases run with 0xC1 and 0xC2, and the usable programs
        // further down with 0x1C1 and 0x1C2. The first case thus expects "zq: shader 0xc1/0
        // capture failed: boom".
        ++h;
        std::array<u32, 16> user_data{};
        PutV(user_data, 0, 16);
        builder.shaders[h] = {};
        (c.std_exception ? builder.shaders[h].throws : builder.shaders[h].throws_int) = true;
        testing::internal::CaptureStderr();
        const CompiledStage result = Compile(h, user_data);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result.info, nullptr) << c.name;
        Vulkan::Program* program = programs.FindProgram(h);
        ASSERT_NE(program, nullptr) << c.name;
        EXPECT_TRUE(program->compile_failed) << c.name;
        EXPECT_FALSE(program->in_flight) << c.name;
        EXPECT_EQ(Pending(program), 0u) << c.name;
        const std::string line =
            "zq: shader 0x" + fmt::format("{:x}", h) + "/0 capture failed: " + c.message + "\n";
        EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << log;
        EXPECT_EQ(log.find("<Critical>"), std::string::npos) << c.name << ": " << log;
        // Failed for good: later uses neither queue nor count as pending.
        const u32 translations = builder.translations;
        EXPECT_TRUE(Compile(h, user_data).failed) << c.name;
        EXPECT_EQ(builder.translations.load(), translations) << c.name;

        // A further permutation whose capture fails: only the failed list grows.
        const u64 g = h + 0x100;
        builder.shaders[g] = {};
        PutV(user_data, 0, 16);
        Compile(g, user_data);
        Finish(g);
        Vulkan::Program* usable = programs.FindProgram(g);
        ASSERT_EQ(usable->modules.size(), 1u);
        (c.std_exception ? builder.shaders[g].throws : builder.shaders[g].throws_int) = true;
        // The shader starts throwing only after permutation 0 is published, so one program holds a
        // good and a failing permutation. The new value 48 matches no compiled module and asks for
        // permutation 1, hence the "/1" in the log.
        PutV(user_data, 0, 48);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Compile(g, user_data).failed) << "the capture runs in this call";
        const std::string permutation_log = testing::internal::GetCapturedStderr();
        EXPECT_NE(permutation_log.find("/1 capture failed: " + std::string{c.message}),
                  std::string::npos)
            << permutation_log;
        // Marking the whole program as failed would also take away permutation 0, which must go on
        // serving draws.
        EXPECT_FALSE(usable->compile_failed) << c.name;
        EXPECT_EQ(usable->modules.size(), 1u) << c.name;
        ASSERT_EQ(usable->failed_permutations.size(), 1u) << c.name;
        // The failed specialization is kept in the program, so it must refer to the program's
        // info. A pointer into the dropped compilation would dangle.
        EXPECT_EQ(usable->failed_permutations[0].info, &usable->info) << c.name;
        EXPECT_TRUE(Compile(g, user_data).failed) << c.name;
        PutV(user_data, 0, 16);
        EXPECT_NE(Compile(g, user_data).info, nullptr) << "the first permutation still serves";
    }
}

TEST_F(ShaderQueueTest, ACompileJobFailureIsPublishedOnceAndReturnsItsPoolSet) {
    constexpr u64 h = 0xD1;
    builder.shaders[h] = {};
    builder.shaders[h].emit_throws = true;
    std::array<u32, 16> user_data{};
    Compile(h, user_data);
    // Capturing starts after the job was queued, and the worker may have thrown by then. The test
    // therefore relies on the message being written when the failure is published, on this thread.
    testing::internal::CaptureStderr();
    Finish(h);
    // A second publish must find nothing left to report. Equal positions from find and rfind below
    // show that the line was logged once.
    programs.PublishShaders(false);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "zq: shader 0xd1/0 compilation failed: emit boom";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    Vulkan::Program* program = programs.FindProgram(h);
    EXPECT_TRUE(program->compile_failed);
    EXPECT_FALSE(program->in_flight);
    EXPECT_TRUE(programs.PendingShaders().empty());
    // The set goes back when the last holder lets the compilation go, which may be the worker
    // dropping its finished job just after publishing.
    const auto start = std::chrono::steady_clock::now();
    while (recycler.Retained() != 1u &&
           TestSupport::ReturnedBeforeHangGuard(std::chrono::steady_clock::now() - start)) {
        std::this_thread::yield();
    }
    EXPECT_EQ(recycler.Retained(), 1u) << "the failed compilation gave its pool set back";
    EXPECT_TRUE(Compile(h, user_data).failed);
}

TEST_F(ShaderQueueTest, FullOrStoppingCompilersLeaveTheProgramUnchanged) {
    std::array<u32, 16> user_data{};
    // Declared before any job runs: the workers read the table.
    builder.shaders[0xE1] = {};
    builder.shaders[0xE2] = {};
    // 64 jobs queued on the shader compiler: QueueShader returns at once.
    {
        constexpr u64 h = 0xE1;
        QueueGate hold;
        ASSERT_TRUE(compilers.compile->Enqueue(hold.Job(), false));
        // The worker must have taken the gate job off the queue before the filling starts. Only
        // then do exactly CompileQueueLimit further jobs fit, with the next one refused.
        ASSERT_TRUE(hold.WaitEntered());
        for (u64 i = 0; i < Vulkan::ShaderCompilers::CompileQueueLimit; ++i) {
            ASSERT_TRUE(compilers.compile->Enqueue([] {}, false));
        }
        EXPECT_EQ(Compile(h, user_data).info, nullptr);
        Vulkan::Program* program = programs.FindProgram(h);
        ASSERT_NE(program, nullptr);
        EXPECT_FALSE(program->in_flight);
        EXPECT_FALSE(program->compile_failed);
        EXPECT_EQ(builder.translations.load(), 0u) << "nothing was copied or captured";
        hold.Open();
        // Refused is not failed: the next lookup with room queues it.
        const auto start = std::chrono::steady_clock::now();
        while (!compilers.compile->HasRoom()) {
            ASSERT_TRUE(
                TestSupport::ReturnedBeforeHangGuard(std::chrono::steady_clock::now() - start));
            std::this_thread::yield();
        }
        EXPECT_FALSE(Compile(h, user_data).failed);
        EXPECT_TRUE(program->in_flight);
    }
    // A capture compiler holding 8 jobs refuses the capture: the compilation is dropped.
    {
        constexpr u64 h = 0xE2;
        QueueGate hold;
        ASSERT_TRUE(compilers.capture->Enqueue(hold.Job(), false));
        ASSERT_TRUE(hold.WaitEntered());
        for (u64 i = 0; i < Vulkan::ShaderCompilers::CaptureQueueLimit; ++i) {
            ASSERT_TRUE(compilers.capture->Enqueue([] {}, false));
        }
        // Taken as a baseline because the count is no longer zero: the retry of 0xE1 above was
        // captured.
        const u32 translations = builder.translations;
        EXPECT_EQ(Compile(h, user_data).info, nullptr);
        Vulkan::Program* program = programs.FindProgram(h);
        ASSERT_NE(program, nullptr);
        // An in_flight entry left behind would make later look-ups treat the shader as queued
        // although no job exists for it.
        EXPECT_FALSE(program->in_flight);
        EXPECT_FALSE(program->compile_failed);
        EXPECT_TRUE(program->failed_permutations.empty());
        EXPECT_EQ(Pending(program), 0u);
        EXPECT_EQ(builder.translations.load(), translations);
        hold.Open();
    }
}

TEST_F(ShaderQueueTest, TheCompileJobSeesItsOwnSnapshotAndCopies) {
    constexpr u64 h = 0xF1;
    builder.shaders[h] = {};
    std::mutex seen_mutex;
    const Shader::FetchSharpCapture* seen = nullptr;
    const Shader::FetchSharpCapture* seen_elsewhere = nullptr;
    builder.on_emit = [&](u64) {
        const Shader::FetchSharpCapture* other = nullptr;
        // A fresh thread reads the capture pointer while the worker has its own set, which shows
        // that the pointer is kept per thread. It is joined before the results are stored.
        std::thread{[&other] { other = Shader::ThreadFetchSharpCapture(); }}.join();
        std::scoped_lock lock{seen_mutex};
        seen = Shader::ThreadFetchSharpCapture();
        seen_elsewhere = other;
    };
    std::array<u32, 16> user_data{};
    PutV(user_data, 0, 16);

    // A geometry stage whose runtime info names copy-shader code: the compilation keeps a copy.
    std::vector<u32> copy_shader{0xBF810000, 1, 2, 3};
    Shader::RuntimeInfo runtime{};
    runtime.hw_stage = HwStage::Geometry;
    // The runtime info holds only a view of this vector, so a job running later needs a copy that
    // lives as long as the compilation.
    runtime.gs_copy_shader_code = copy_shader;
    Vulkan::Program& program = programs.AddProgramForTests(h, std::make_unique<Vulkan::Program>());
    Vulkan::InitProgramInfo(program.info, HwStage::Geometry, SwStage::Geometry,
                            {std::span<const u32, 16>{user_data}, code.data(), 4, h});
    QueueGate hold;
    // Keeps the compile worker busy so that the queued job cannot start while the test reads the
    // compilation's fields.
    ASSERT_TRUE(compilers.compile->Enqueue(hold.Job(), false));
    ASSERT_TRUE(hold.WaitEntered());
    programs.QueueShader(program, HwStage::Geometry, SwStage::Geometry,
                         {std::span<const u32, 16>{user_data}, code.data(), 4, h}, runtime, {}, 0,
                         true, std::nullopt);
    ASSERT_TRUE(program.in_flight);
    // This extra reference keeps the compilation alive after publishing clears in_flight.
    const std::shared_ptr<Vulkan::AsyncShaderCompilation> compilation = program.in_flight;
    EXPECT_EQ(compilation->copy_shader_code, copy_shader);
    EXPECT_EQ(compilation->runtime_info.gs_copy_shader_code.data(),
              compilation->copy_shader_code.data());
    EXPECT_EQ(compilation->runtime_info.gs_copy_shader_code.size(), copy_shader.size());
    EXPECT_EQ(compilation->info.user_data.data(), compilation->user_data.data())
        << "the info reads the compilation's copy of the user data";
    EXPECT_EQ(compilation->snapshot.info, &compilation->info);
    hold.Open();
    compilation->job.Wait();
    {
        std::scoped_lock lock{seen_mutex};
        EXPECT_EQ(seen, &compilation->snapshot);
        EXPECT_EQ(seen_elsewhere, nullptr) << "the snapshot is the worker thread's alone";
    }
    EXPECT_EQ(Shader::ThreadFetchSharpCapture(), nullptr);
    programs.PublishShaders(true);
    EXPECT_TRUE(program.in_flight == nullptr);

    // Any other stage: the runtime info is copied as it is.
    Shader::RuntimeInfo vertex{};
    vertex.hw_stage = HwStage::Vertex;
    vertex.gs_copy_shader_code = copy_shader;
    constexpr u64 v = 0xF2;
    builder.shaders[v] = {};
    Vulkan::Program& vertex_program =
        programs.AddProgramForTests(v, std::make_unique<Vulkan::Program>());
    Vulkan::InitProgramInfo(vertex_program.info, HwStage::Vertex, SwStage::Vertex,
                            {std::span<const u32, 16>{user_data}, code.data(), 4, v});
    programs.QueueShader(vertex_program, HwStage::Vertex, SwStage::Vertex,
                         {std::span<const u32, 16>{user_data}, code.data(), 4, v}, vertex, {}, 0,
                         true, std::nullopt);
    ASSERT_TRUE(vertex_program.in_flight);
    EXPECT_TRUE(vertex_program.in_flight->copy_shader_code.empty());
    EXPECT_EQ(vertex_program.in_flight->runtime_info.gs_copy_shader_code.data(),
              copy_shader.data());
    // Passing true also waits for the unfinished job. It has to end here, because the emission
    // callback writes to locals of this test and the vertex runtime info still views copy_shader.
    programs.PublishShaders(true);
}

TEST_F(ShaderQueueTest, PoolSetsAreReusedAndAtMostEightKept) {
    std::array<u32, 16> user_data{};
    std::atomic<u32>& reuses = Vulkan::GetAsyncCompileCounters().pool_reuses;
    // The counter is not part of the fixture and may already have been raised by earlier tests, so
    // only the difference counts: four shaders, one new set, three reuses.
    const u32 before = reuses.load();
    // One after another: the first set is made, every later capture reuses it.
    for (u64 h = 0x300; h < 0x304; ++h) {
        builder.shaders[h] = {};
        Compile(h, user_data);
        Finish(h);
    }
    EXPECT_EQ(reuses.load() - before, 3u);
    EXPECT_EQ(recycler.Retained(), 1u);
    // Ten held at once (the compile jobs wait): ten sets, of which eight are kept.
    QueueGate hold;
    ASSERT_TRUE(compilers.compile->Enqueue(hold.Job(), false));
    ASSERT_TRUE(hold.WaitEntered());
    for (u64 h = 0x400; h < 0x40A; ++h) {
        builder.shaders[h] = {};
        Compile(h, user_data);
    }
    hold.Open();
    // Waits for all ten jobs, 0x400 to 0x409, and publishes them. Each held its own set while the
    // gate was closed, so ten come back and the recycler drops the two above its capacity.
    programs.PublishShaders(true);
    EXPECT_EQ(recycler.Retained(), Vulkan::PoolSetRecycler::Capacity);
}

TEST_F(ShaderQueueTest, TheSynchronousRoadWaitsForAQueuedCompilation) {
    constexpr u64 h = 0x501;
    builder.shaders[h] = {};
    std::array<u32, 16> user_data{};
    Compile(h, user_data);
    ASSERT_TRUE(programs.FindProgram(h)->in_flight);
    programs.SetAsyncShaders(false);
    const CompiledStage result = Compile(h, user_data);
    EXPECT_NE(result.info, nullptr) << "waited, published and found";
    // Still zero because the synchronous look-up took the queued job's result instead of compiling
    // the shader a second time.
    EXPECT_EQ(builder.recompiles.load(), 0u);
    // Draws with a hull shader never take the background road.
    programs.SetAsyncShaders(true);
    regs.reg_array[0xA2D5] = 4;
    constexpr u64 t = 0x503;
    builder.shaders[t] = {};
    EXPECT_NE(Compile(t, user_data).info, nullptr);
    // The count goes from 0 to 1 within the call, so this shader was compiled on the calling
    // thread even though background compilation is switched on.
    EXPECT_EQ(builder.recompiles.load(), 1u);
}

} // namespace
