// The draw thread's time in GetGraphicsPipeline for 32 new pipelines (one pixel and one vertex
// shader, 32 blend states): with async_shaders the lookups hand each build to the shader
// compiler's workers and later lookups publish it, so the draw thread's time is the snapshots and
// the publishing; without, each new key is built on the draw thread. Both runs look every key up
// until all 32 pipelines are present, on a fresh cache whose stages are already compiled, and
// count only the time inside the lookups.

#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/median_reporter.h"

#include "common/path_util.h"
#include "core/memory/memory_test_util.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/pipeline_cache/graphics_scene.h"
#include "video_core/renderer_vulkan/pipeline_cache/lookup_test_support.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

constexpr int kRepetitions = 5;
constexpr u32 kPipelines = 32;
constexpr u64 kWindowSize = 0x10000000;
constexpr u64 kPsHash = 0xBE4C'0000'0000'0001ull;
constexpr u64 kVsHash = 0xBE4C'0000'0000'0003ull;

constexpr const char* kVertexShader = R"(s_mov_b32 vcc_hi, 0x1234
v_cvt_f32_u32 v1, v0
v_mov_b32 v2, 0
v_mov_b32 v3, 1.0
exp pos0 v1, v2, v2, v3 done
s_endpgm
)";
u64 window = 0;

void SetUpGuest() {
    if (window != 0) {
        return;
    }
    // The placement window, and a fresh user directory: compilation looks up patch modules there.
    LookupTest::SetUpGuestSuite(kWindowSize, window);
    LookupTest::MapGuest(window, 0x20000);
    LookupTest::PlaceShader(
        reinterpret_cast<u32*>(window + 0x1000),
        Shader::RecompilerTest::AssembleGcn(std::string(SceneTest::FirstInstruction) +
                                            SceneTest::UserDataColour),
        kPsHash);
    LookupTest::PlaceShader(reinterpret_cast<u32*>(window + 0x2000),
                            Shader::RecompilerTest::AssembleGcn(kVertexShader), kVsHash);
}

void SetProgram(AmdGpu::RegisterFile& regs, u32 hw_stage, u64 address) {
    regs.reg_array[Vulkan::StageProgramRegister(hw_stage)] = static_cast<u32>(address >> 8);
    regs.reg_array[Vulkan::StageProgramRegister(hw_stage) + 1] = static_cast<u32>(address >> 40);
}

AmdGpu::RegisterFile Registers() {
    AmdGpu::RegisterFile regs{};
    auto& a = regs.reg_array;
    SetProgram(regs, 0, window + 0x1000);
    a[Vulkan::StageProgramRegister(0) + 2] = 1;
    a[Vulkan::StageProgramRegister(0) + 3] = 4 << 1;
    SetProgram(regs, 1, window + 0x2000);
    a[Vulkan::StageProgramRegister(1) + 2] = 1;
    a[0xA1B3] = 2;
    a[0xA1B4] = 2;
    a[0xA1C5] = 9;
    a[0xA08E] = 0xF;
    a[0xA08F] = 0xF;
    a[0xA202] = 1u << 4 | 0xCCu << 16;
    a[0xA204] = 1u << 19;
    a[0xA318] = 0x100;
    a[0xA31C] = 10u << 2;
    a[0xC242] = 4;
    return regs;
}

/// Blend state `i` of the set: blending on, source factor i % 16, destination factor i / 16.
void SetBlend(AmdGpu::RegisterFile& regs, u32 i) {
    constexpr std::array<u32, 16> factors{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14, 19, 20, 1};
    regs.reg_array[0xA1E0] = factors[i % 16] | factors[(i / 16) % 16] << 8 | 1u << 30;
}

void LookUpNewPipelines(benchmark::State& state, bool async) {
    SetUpGuest();
    Vulkan::Instance& instance = SchedulerTest::SharedInstance();
    Vulkan::Scheduler scheduler{instance, false};
    LookupTest::RecordedCompiles records;
    AmdGpu::RegisterFile regs = Registers();
    u64 lookups = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto cache =
            std::make_unique<Vulkan::PipelineCache>(instance, scheduler, nullptr, 14, &records);
        cache->GetStageContext().regs = &regs;
        // The stages first, on the draw thread: only the pipelines are measured.
        SetBlend(regs, kPipelines);
        if (cache->GetGraphicsPipeline({}, nullptr) == nullptr) {
            state.SkipWithError("the stages did not compile");
            break;
        }
        cache->SetAsyncShaders(async);
        state.ResumeTiming();

        std::chrono::nanoseconds inside{0};
        u32 present = 0;
        std::array<bool, kPipelines> done{};
        while (present < kPipelines) {
            for (u32 i = 0; i < kPipelines; ++i) {
                if (done[i]) {
                    continue;
                }
                SetBlend(regs, i);
                const auto start = std::chrono::steady_clock::now();
                const Vulkan::GraphicsPipeline* pipeline = cache->GetGraphicsPipeline({}, nullptr);
                inside += std::chrono::steady_clock::now() - start;
                ++lookups;
                if (pipeline != nullptr) {
                    done[i] = true;
                    ++present;
                }
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(inside).count());
        state.PauseTiming();
        cache.reset();
        state.ResumeTiming();
    }
    state.counters["lookups"] =
        benchmark::Counter(static_cast<double>(lookups), benchmark::Counter::kAvgIterations);
}

void BM_AsyncLookups(benchmark::State& state) {
    LookUpNewPipelines(state, true);
}
void BM_SyncLookups(benchmark::State& state) {
    LookUpNewPipelines(state, false);
}
BENCHMARK(BM_AsyncLookups)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_SyncLookups)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(kRepetitions);

} // namespace

int main(int argc, char** argv) {
    setenv("ZQ_PIPELINE_CACHE", "0", 1);
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        const std::string what =
            fmt::format("draw-thread time for {} new pipelines, asynchronous against synchronous",
                        kPipelines);
        Bench::PrintComparison(what.c_str(), reporter.Time("BM_AsyncLookups"), "BM_SyncLookups",
                               reporter.Time("BM_SyncLookups"), "ms");
    });
}
