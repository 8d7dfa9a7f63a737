// CPU time per draw from a PM4 draw packet to its recorded Vulkan command: 10,000 identical
// DRAW_INDEX_AUTO packets run through the command processor with the real rasterizer, caches and
// scheduler (record thread on), timed as the CPU time of the command-processor thread and the
// scheduler's record thread together (thread CPU clocks, so the device's own threads executing
// the work do not count). The reference records the same draws natively: one pipeline bind, then
// 10,000 vkCmdDraw calls into a command buffer (recorded, not submitted), timed by the recording
// thread's CPU clock. With the draw pipe on, its record thread's CPU time counts too. Then the
// command-processor thread's own time per draw with the draw pipe on against the direct road for
// the same draws. On lavapipe, with the C allocator set up as the program sets it up: with an
// arena per thread the record thread's arena gives its pages back after every batch and faults
// them in again, thousands of page faults per 10,000 draws that the program does not have.

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/allocator_setup.h"
#include "common/path_util.h"
#include "core/platform.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "support/guest_window.h"
#include "support/vulkan_bench.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_builder.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/guest_shader.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

constexpr int kRepetitions = 5;
constexpr u32 kDraws = 10000;
constexpr u64 kGuestBase = 0x800000000;
constexpr u64 kGuestBytes = 32ull << 20;
constexpr u64 kTarget = kGuestBase + (1ull << 20);
constexpr u64 kVs = kGuestBase + (20ull << 20);
constexpr u64 kPs = kVs + 0x1000;

Vulkan::Instance* g_instance = nullptr;

constexpr const char* kVertexShader = R"(s_mov_b32 vcc_hi, 0x1234
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";

constexpr const char* kPixelShader = R"(s_mov_b32 vcc_hi, 0x1234
v_mov_b32 v0, 1.0
exp mrt0 v0, v0, v0, v0 done vm
s_endpgm
)";

/// The CPU clock of the thread with kernel id `tid` (a per-thread scheduler clock).
clockid_t ThreadClock(pid_t tid) {
    return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
}

f64 ClockSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<f64>(now.tv_sec) + static_cast<f64>(now.tv_nsec) * 1e-9;
}

f64 ThreadSeconds(pid_t tid) {
    return ClockSeconds(ThreadClock(tid));
}

/// The kernel id of this process's thread named `name`; 0 when none is.
pid_t ThreadNamed(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{entry.path() / "comm"};
        std::string line;
        std::getline(comm, line);
        if (line == name) {
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
        }
    }
    return 0;
}

std::vector<u32> SetupStream() {
    TestSupport::Pm4Builder b;
    const auto context = [&](u32 reg, std::initializer_list<u32> values) {
        b.SetContextReg(reg - 0xA000, values);
    };
    context(0xA318, {static_cast<u32>(kTarget >> 8), 7, 63, 0, 10u << 2, 8});
    context(0xA08E, {0xF, 0xF});
    context(0xA202, {1u << 4 | 0xCCu << 16});
    context(0xA10F,
            {std::bit_cast<u32>(32.0f), std::bit_cast<u32>(32.0f), std::bit_cast<u32>(32.0f),
             std::bit_cast<u32>(32.0f), std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.5f)});
    context(0xA206, {0x3F});
    context(0xA204, {1u << 19});
    context(0xA00C, {0, 64 | 64 << 16});
    context(0xA081, {1u << 31, 64 | 64 << 16});
    context(0xA090, {0, 64 | 64 << 16});
    b.SetShReg(0x2C08 - 0x2C00, {static_cast<u32>(kPs >> 8), static_cast<u32>(kPs >> 40), 1, 0});
    context(0xA1B3, {2, 2});
    context(0xA1C5, {9});
    b.SetShReg(0x2C48 - 0x2C00, {static_cast<u32>(kVs >> 8), static_cast<u32>(kVs >> 40), 1, 0});
    b.SetUconfigReg(0xC242 - 0xC000, {4});
    return b.Dwords();
}

/// The command processor and the rasterizer with its caches.
struct Gpu {
    Gpu()
        : scheduler{*g_instance, true}, runtime{*g_instance, scheduler},
          liverpool{std::make_unique<AmdGpu::Liverpool>()},
          rasterizer{std::make_unique<Vulkan::Rasterizer>(*g_instance, scheduler, runtime,
                                                          liverpool.get())} {
        Platform::IrqController::Instance().Register(
            Platform::InterruptId::GpuIdle, [this](Platform::InterruptId) { ++idle; },
            reinterpret_cast<u64>(this));
    }
    ~Gpu() {
        rasterizer.reset();
        liverpool.reset();
        Platform::IrqController::Instance().Unregister(Platform::InterruptId::GpuIdle,
                                                       reinterpret_cast<u64>(this));
        scheduler.Finish();
    }
    /// Runs `stream` to the end of its batch.
    void Run(const std::vector<u32>& stream) {
        const int before = idle.load();
        liverpool->CopyCmdBuffers(reinterpret_cast<VAddr>(stream.data()),
                                  static_cast<u32>(stream.size()), 0, 0);
        while (liverpool->pending_submissions.load() != 0 || idle.load() <= before) {
            std::this_thread::sleep_for(std::chrono::microseconds{50});
        }
    }

    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    std::atomic<int> idle{0};
};

bool PrepareGuest() {
    static const bool ready = [] {
        if (!Bench::MapGuestWindow(kGuestBase, kGuestBytes)) {
            return false;
        }
        const std::filesystem::path user =
            std::filesystem::temp_directory_path() / ("zq_bench_draws_" + std::to_string(getpid()));
        std::filesystem::create_directories(user);
        setenv("ZQ_GPU_USER_DIR", user.c_str(), 1);
        if (!Common::InitUserPaths()) {
            return false;
        }
        return TestSupport::PlaceGuestShader(
                   kVs, Shader::RecompilerTest::AssembleGcn(kVertexShader), 0xBE7C'0001) &&
               TestSupport::PlaceGuestShader(kPs, Shader::RecompilerTest::AssembleGcn(kPixelShader),
                                             0xBE7C'0002);
    }();
    return ready;
}

void BM_DrawsThroughTheCommandProcessor(benchmark::State& state) {
    if (!PrepareGuest()) {
        state.SkipWithError("no guest memory or user directory");
        return;
    }
    Gpu gpu;
    gpu.Run(SetupStream());
    TestSupport::Pm4Builder draws;
    for (u32 i = 0; i < kDraws; ++i) {
        draws.DrawIndexAuto(3);
    }
    gpu.Run(draws.Dwords()); // warm: the pipeline is built and the targets found
    gpu.scheduler.Finish();
    const pid_t cp = ThreadNamed("Corvane:GpuComm");
    const pid_t recorder = ThreadNamed("zq:VkRecorder");
    const pid_t pipe = ThreadNamed("zq:DrawRec");
    if (cp == 0 || recorder == 0) {
        state.SkipWithError("command-processor or record thread not found");
        return;
    }
    const auto cpu_seconds = [&] {
        return ThreadSeconds(cp) + ThreadSeconds(recorder) + (pipe != 0 ? ThreadSeconds(pipe) : 0);
    };
    for (auto _ : state) {
        const f64 start = cpu_seconds();
        gpu.Run(draws.Dwords());
        bool idle = false;
        gpu.liverpool->SendCommand<true>([&] {
            gpu.scheduler.WaitRecorderIdle();
            idle = true;
        });
        state.SetIterationTime(cpu_seconds() - start);
        state.PauseTiming();
        gpu.scheduler.Finish();
        state.ResumeTiming();
        benchmark::DoNotOptimize(idle);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDraws));
}
BENCHMARK(BM_DrawsThroughTheCommandProcessor)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

/// The command-processor thread's own time per draw: `kDraws` calls of Rasterizer::Draw made on
/// that thread (registers set up, pipeline built), timed there with a steady clock. With the draw
/// pipe (`piped`) each call looks the pipeline up and queues a packet; the record thread's work
/// and the drain after the timed calls do not count. Without, each call records the draw.
void CpThreadDraws(benchmark::State& state, bool piped) {
    if (!PrepareGuest()) {
        state.SkipWithError("no guest memory or user directory");
        return;
    }
    setenv("ZQ_DRAW_PIPE", piped ? "1" : "0", 1);
    Gpu gpu;
    unsetenv("ZQ_DRAW_PIPE");
    if (gpu.rasterizer->HasDrawPipe() != piped) {
        state.SkipWithError("the draw pipe is not as asked");
        return;
    }
    gpu.Run(SetupStream());
    const auto draws = [&] {
        f64 seconds = 0;
        gpu.liverpool->SendCommand<true>([&] {
            const auto start = std::chrono::steady_clock::now();
            for (u32 i = 0; i < kDraws; ++i) {
                gpu.rasterizer->Draw(false, 0, nullptr);
            }
            seconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
            gpu.rasterizer->DrainDrawPipe(Vulkan::DrawPipe::RasterizerSlot, __LINE__, "bench");
            gpu.scheduler.Finish();
        });
        return seconds;
    };
    draws(); // warm: the pipeline is built and the targets found
    for (auto _ : state) {
        state.SetIterationTime(draws());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDraws));
}

void BM_CpThreadDrawsPiped(benchmark::State& state) {
    CpThreadDraws(state, true);
}
BENCHMARK(BM_CpThreadDrawsPiped)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_CpThreadDrawsDirect(benchmark::State& state) {
    CpThreadDraws(state, false);
}
BENCHMARK(BM_CpThreadDrawsDirect)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

/// The reference: the pipeline our run built, bound once, then the draws, recorded natively.
void BM_NativeDrawRecording(benchmark::State& state) {
    if (!PrepareGuest()) {
        state.SkipWithError("no guest memory");
        return;
    }
    Gpu gpu;
    gpu.Run(SetupStream());
    const Vulkan::GraphicsPipeline* pipeline = nullptr;
    gpu.liverpool->SendCommand<true>([&] {
        pipeline = gpu.rasterizer->GetPipelineCache().GetGraphicsPipeline({0, 0}, nullptr);
    });
    if (pipeline == nullptr) {
        state.SkipWithError("no pipeline");
        return;
    }
    Bench::DirectCommands commands{*g_instance};
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    for (auto _ : state) {
        // The recording thread's CPU time, as ours is timed: time spent preempted on a loaded
        // machine counts on neither side.
        const f64 start = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
        commands.Begin();
        d.vkCmdBindPipeline(commands.Handle(), VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->Handle());
        for (u32 i = 0; i < kDraws; ++i) {
            d.vkCmdDraw(commands.Handle(), 3, 1, 0, 0);
        }
        d.vkEndCommandBuffer(commands.Handle());
        state.SetIterationTime(ClockSeconds(CLOCK_THREAD_CPUTIME_ID) - start);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDraws));
}
BENCHMARK(BM_NativeDrawRecording)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    Common::SetUpProcessAllocator();
    return Bench::RunVulkanBenchmarks(
        argc, argv, g_instance, [](const Bench::MedianReporter& reporter) {
            Bench::PrintTimePair(reporter, "10,000 draws from PM4 to recorded commands",
                                 "BM_DrawsThroughTheCommandProcessor", "BM_NativeDrawRecording",
                                 2.0);
            Bench::PrintTimePair(reporter,
                                 "10,000 draws on the command-processor thread, piped against "
                                 "direct",
                                 "BM_CpThreadDrawsPiped", "BM_CpThreadDrawsDirect", 0.0);
        });
}
