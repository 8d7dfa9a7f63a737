// Stage compilation shared between threads: four draw-preparation workers look permutations up
// under the program lock's shared side while the lookup thread adds programs and permutations.
// Every worker look-up either finds a permutation that exists, under its name key, or is counted
// once; workers never compile. Also run under ThreadSanitizer.

#include <array>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "common/temp_dir.h"
#include "shader_programs_fakes.h"
#include "support/hang_guard.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"

namespace {

using Shader::SwStage;

constexpr u32 ThreadPrograms = 8;
constexpr u32 ThreadStrides = 4;
constexpr u32 Workers = 4;
constexpr u32 WorkerRounds = 300;

u64 ProgramHash(u32 i) {
    return 0xAB00 + i;
}

TEST(ShaderProgramsThreads, WorkersLookUpWhileTheLookupThreadCompiles) {
    const TestSupport::TempDir user_dir;
    ASSERT_FALSE(user_dir.Path().empty());
    setenv("ZQ_GPU_USER_DIR", user_dir.Path().c_str(), 1);
    ASSERT_TRUE(Common::InitUserPaths());

    Shader::Profile profile{};
    Vulkan::HostFeatures features{};
    ProgramsTest::FakeBuilder builder;
    ProgramsTest::RecordingWriter records;
    Vulkan::ShaderPrograms programs{profile, features, builder, records, true};
    for (u32 i = 0; i < ThreadPrograms; ++i) {
        builder.shaders[ProgramHash(i)] = {};
    }
    // One user-data set per stride: each stride is a permutation of every program.
    std::array<std::array<u32, 16>, ThreadStrides> user_data{};
    for (u32 s = 0; s < ThreadStrides; ++s) {
        ProgramsTest::PutV(user_data[s], 0, 16 * (s + 1));
    }
    const std::array<u32, 4> code{0xBF800000, 0xBF810000, 0, 0};
    const auto parameters = [&](u32 program, u32 stride) {
        return Vulkan::StageParameters{std::span<const u32, 16>{user_data[stride]}, code.data(),
                                       static_cast<u32>(code.size()), ProgramHash(program)};
    };

    Vulkan::StageCompileCounters& counters = Vulkan::GetStageCompileCounters();
    const u64 no_program = counters.no_program.load();
    const u64 no_variant = counters.no_variant.load();
    std::array<u64, Workers> found{};
    std::array<u64, Workers> wrong{};
    {
        std::vector<std::jthread> workers;
        for (u32 w = 0; w < Workers; ++w) {
            workers.emplace_back([&, w] {
                AmdGpu::RegisterFile regs{};
                Vulkan::DrawPreparationRecord record;
                Vulkan::StageContext context{};
                context.regs = &regs;
                context.draw_preparation = &record;
                for (u32 round = 0; round < WorkerRounds; ++round) {
                    const u32 program = (round + w) % ThreadPrograms;
                    const u32 stride = (round / ThreadPrograms + w) % ThreadStrides;
                    record.stages.clear();
                    record.failed = false;
                    Shader::Backend::Bindings bindings{};
                    const Vulkan::CompiledStage stage =
                        programs.CompileStage(context, Shader::HwStage::Fragment, SwStage::Fragment,
                                              parameters(program, stride), bindings);
                    if (stage.info == nullptr) {
                        wrong[w] += record.failed ? 0 : 1;
                        continue;
                    }
                    ++found[w];
                    // The lookup thread compiles stride s as permutation s of every program.
                    const bool right =
                        record.stages.size() == 1 && record.stages[0].permutation == stride &&
                        stage.name_key == Vulkan::PermutationNameKey(ProgramHash(program), stride);
                    wrong[w] += right ? 0 : 1;
                }
            });
        }
        // The lookup thread: every program's permutations in stride order.
        AmdGpu::RegisterFile regs{};
        Vulkan::StageContext context{};
        context.regs = &regs;
        for (u32 stride = 0; stride < ThreadStrides; ++stride) {
            for (u32 program = 0; program < ThreadPrograms; ++program) {
                Shader::Backend::Bindings bindings{};
                const Vulkan::CompiledStage stage =
                    programs.CompileStage(context, Shader::HwStage::Fragment, SwStage::Fragment,
                                          parameters(program, stride), bindings);
                ASSERT_EQ(stage.name_key, Vulkan::PermutationNameKey(ProgramHash(program), stride));
            }
        }
    }
    u64 total_found = 0;
    for (u32 w = 0; w < Workers; ++w) {
        EXPECT_EQ(wrong[w], 0u) << "worker " << w;
        total_found += found[w];
    }
    // Each look-up found its permutation or was counted once; only the lookup thread compiled.
    EXPECT_EQ(total_found + (counters.no_program.load() - no_program) +
                  (counters.no_variant.load() - no_variant),
              u64{Workers} * WorkerRounds);
    EXPECT_EQ(builder.recompiles.load(), ThreadPrograms * ThreadStrides);
}

/// A draw-preparation look-up of `hash` with `user_data` on the calling thread (the program
/// lock's shared side): whether it found a module.
bool PrepareStage(Vulkan::ShaderPrograms& programs, u64 hash, std::array<u32, 16>& user_data) {
    AmdGpu::RegisterFile regs{};
    Vulkan::DrawPreparationRecord record;
    Vulkan::StageContext context{};
    context.regs = &regs;
    context.draw_preparation = &record;
    const std::array<u32, 4> code{0xBF800000, 0xBF810000, 0, 0};
    Shader::Backend::Bindings bindings{};
    const Vulkan::StageParameters parameters{std::span<const u32, 16>{user_data}, code.data(),
                                             static_cast<u32>(code.size()), hash};
    return programs
               .CompileStage(context, Shader::HwStage::Fragment, SwStage::Fragment, parameters,
                             bindings)
               .info != nullptr;
}

TEST(ShaderProgramsThreads, AStoredStageGetsItsModuleWhileDrawPreparationLooksUp) {
    ASSERT_TRUE(ProgramsTest::UseFreshUserDirectory());
    Shader::Profile profile{};
    Vulkan::HostFeatures features{};
    ProgramsTest::FakeBuilder builder;
    ProgramsTest::RecordingWriter records;
    builder.shaders[ProgramHash(0)] = {};
    builder.shaders[ProgramHash(1)] = {};
    std::array<std::array<u32, 16>, 2> user_data{};
    ProgramsTest::PutV(user_data[0], 0, 16);
    ProgramsTest::PutV(user_data[1], 0, 32);
    // The cache's programs hold program 0 at stride 16; another run compiled program 0 at
    // stride 32 and program 1, whose stages come back as if read from the disk cache.
    Vulkan::ShaderPrograms programs{profile, features, builder, records, true};
    Vulkan::ShaderPrograms earlier{profile, features, builder, records, true};
    const auto compile = [&](Vulkan::ShaderPrograms& into, u32 program, u32 stride) {
        AmdGpu::RegisterFile regs{};
        Vulkan::StageContext context{};
        context.regs = &regs;
        const std::array<u32, 4> code{0xBF800000, 0xBF810000, 0, 0};
        Shader::Backend::Bindings bindings{};
        const Vulkan::StageParameters parameters{std::span<const u32, 16>{user_data[stride]},
                                                 code.data(), static_cast<u32>(code.size()),
                                                 ProgramHash(program)};
        ASSERT_NE(into.CompileStage(context, Shader::HwStage::Fragment, SwStage::Fragment,
                                    parameters, bindings)
                      .info,
                  nullptr);
    };
    compile(programs, 0, 0);
    compile(earlier, 0, 1);
    compile(earlier, 1, 0);

    struct Case {
        const char* name;
        u32 program;
        u64 permutation;
    };
    for (const Case& c : {Case{"a new program", 1, 0}, Case{"a new permutation", 0, 1}}) {
        SCOPED_TRACE(c.name);
        const Vulkan::Program& stored = *earlier.FindProgram(ProgramHash(c.program));
        auto own = std::make_unique<Vulkan::Program>();
        own->info = stored.info;
        Shader::StageSpecialization specialization = stored.modules[0].specialization;
        // While the module is made, a worker looks program 0 up: it must not wait for the
        // entry. The future outlives the call, so a look-up held up by the lock ends after it.
        std::future<bool> lookup;
        bool looked_up = false;
        const std::optional<Vulkan::ShaderPrograms::RestoredStage> entered = programs.EnterStage(
            own, specialization, c.permutation, {},
            [&] {
                lookup = std::async(std::launch::async, [&] {
                    return PrepareStage(programs, ProgramHash(0), user_data[0]);
                });
                looked_up = lookup.wait_for(TestSupport::kHangGuard) == std::future_status::ready;
                return builder.CreateModule({}, "stored");
            },
            false);
        EXPECT_TRUE(looked_up) << "the look-up waited for the module";
        EXPECT_TRUE(lookup.get());
        ASSERT_TRUE(entered.has_value());
        const Vulkan::Program* program = programs.FindProgram(ProgramHash(c.program));
        ASSERT_EQ(entered->program, program);
        ASSERT_GT(program->modules.size(), c.permutation);
        EXPECT_EQ(program->modules[c.permutation].module, entered->module);
        EXPECT_EQ(program->modules[c.permutation].specialization.info, &program->info);
    }
}

} // namespace
