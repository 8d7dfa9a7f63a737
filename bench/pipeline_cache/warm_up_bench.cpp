// A start with 64 graphics pipelines (16 pixel shaders under a shared vertex shader, each with 4
// logic operations) in fresh processes, as the game meets them: cold (an empty cache directory
// and an empty private Mesa shader cache: every stage is translated and every pipeline built at
// its first lookup), warm (both caches as a cold start left them: the parallel foreground warm-up
// rebuilds the pipelines from our records, then every lookup hits), and with only Mesa's cache
// warm (translation again, pipeline builds from Mesa's cache) to show what our records add. Each
// iteration runs its start in a child process of this program, which measures the start alone
// (not the process's or the device's creation) and reports it through a pipe.

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "support/median_reporter.h"

#include "common/path_util.h"
#include "common/temp_dir.h"
#include "core/memory/memory_test_util.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "video_core/cache_storage/cache_storage.h"
#include "video_core/cache_storage/storage_fixture.h"
#include "video_core/renderer_vulkan/pipeline_cache/graphics_scene.h"
#include "video_core/renderer_vulkan/pipeline_cache/lookup_test_support.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRepetitions = 3;
constexpr u32 kPixelShaders = 16;
constexpr std::array<u32, 4> kLogicOps{0xCC, 0x33, 0x88, 0xEE}; // copy, invert, and, or
constexpr u32 kPipelines = kPixelShaders * kLogicOps.size();
constexpr u64 kWindowSize = 0x10000000;
constexpr const char* kChildFlag = "--warm-up-child=";
constexpr const char* kElapsedPrefix = "warm-up bench elapsed ns ";

// ---- The child: one start, measured.

/// Guest memory with the scene and 16 copies of its pixel shader under hashes of their own.
AmdGpu::RegisterFile PlaceScene(std::array<u64, kPixelShaders>& pixel_shaders) {
    const u64 window = MemoryTest::FreeRange(kWindowSize);
    Core::MemoryManager::Instance().SetPlacementWindowForTests(window, window + kWindowSize);
    LookupTest::MapGuest(window, 0x20000);
    AmdGpu::RegisterFile regs{};
    SceneTest::SetUpScene(regs, window);
    const std::vector<u32> code = Shader::RecompilerTest::AssembleGcn(
        std::string(SceneTest::FirstInstruction) + SceneTest::UserDataColour);
    for (u32 i = 0; i < kPixelShaders; ++i) {
        pixel_shaders[i] = window + 0x4000 + 0x100 * i;
        LookupTest::PlaceShader(reinterpret_cast<u32*>(pixel_shaders[i]), code,
                                SceneTest::PsHash + 0x100 + i);
    }
    return regs;
}

/// Runs one start ("cold": lookups only; "warm": the parallel foreground warm-up, then lookups
/// that must all hit) and prints its time; the exit status says whether it went as expected.
int RunChild(const std::string& kind) {
    if (!Common::InitUserPaths()) {
        return 2;
    }
    StorageTest::SetTitle("WARMBENCH");
    std::array<u64, kPixelShaders> pixel_shaders{};
    AmdGpu::RegisterFile regs = PlaceScene(pixel_shaders);
    Vulkan::Instance& instance = SchedulerTest::SharedInstance();
    Vulkan::Scheduler scheduler{instance, false};
    auto cache =
        std::make_unique<Vulkan::PipelineCache>(instance, scheduler, nullptr, 14, nullptr, false);
    cache->GetStageContext().regs = &regs;
    setenv("ZQ_PARALLEL_WARMUP", "1", 1);
    const bool warm = kind == "warm";
    const auto start = std::chrono::steady_clock::now();
    if (warm) {
        cache->WarmUp({});
    } else {
        static_cast<void>(cache->CheckCacheProfile());
    }
    const u32 compiles = Vulkan::GetStageCompileCounters().compile.count.load();
    for (u32 i = 0; i < kPixelShaders; ++i) {
        SceneTest::SetProgram(regs, 0, pixel_shaders[i]);
        for (const u32 op : kLogicOps) {
            regs.reg_array[0xA202] = 1u << 4 | op << 16; // CB_COLOR_CONTROL: normal, this ROP3
            if (cache->GetGraphicsPipeline({}, nullptr) == nullptr) {
                return 3;
            }
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (warm && Vulkan::GetStageCompileCounters().compile.count.load() != compiles) {
        return 4; // a lookup of the warm start compiled
    }
    if (cache->GraphicsPipelineCount() != kPipelines) {
        return 5;
    }
    cache.reset();
    // The records reach the disk before the process ends (the next start reads them).
    StorageTest::WaitForQueuedWrites();
    std::printf("\n%s%lld\n", kElapsedPrefix,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    std::fflush(stdout);
    return 0;
}

// ---- The parent: fresh directories, children, times.

/// Runs this program as a child start of `kind` over the user directory `user` and the Mesa cache
/// `mesa`; its measured nanoseconds, or nothing when it failed.
std::optional<double> RunStart(const std::string& kind, const fs::path& user,
                               const fs::path& mesa) {
    int out[2];
    if (pipe(out) != 0) {
        return std::nullopt;
    }
    const std::string flag = kChildFlag + kind;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        setenv("ZQ_GPU_USER_DIR", user.c_str(), 1);
        setenv("MESA_SHADER_CACHE_DIR", mesa.c_str(), 1);
        unsetenv("MESA_SHADER_CACHE_DISABLE");
        unsetenv("MESA_DISK_CACHE_SINGLE_FILE");
        execl("/proc/self/exe", "zq_bench_warm_up", flag.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof(chunk))) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::size_t at = text.rfind(kElapsedPrefix);
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
        std::fprintf(stderr, "the %s start failed (status %d)\n", kind.c_str(), status);
        return std::nullopt;
    }
    return std::strtod(text.c_str() + at + std::strlen(kElapsedPrefix), nullptr);
}

enum class Start { Cold, Warm, MesaOnly };

void MeasureStart(benchmark::State& state, Start start) {
    for (auto _ : state) {
        const TestSupport::TempDir user;
        const TestSupport::TempDir mesa;
        if (user.Path().empty() || mesa.Path().empty()) {
            state.SkipWithError("no temporary directory");
            break;
        }
        if (start != Start::Cold && !RunStart("cold", user.Path(), mesa.Path())) {
            state.SkipWithError("the first start failed");
            break;
        }
        if (start == Start::MesaOnly) {
            // Our records go; Mesa's cache stays.
            fs::remove_all(fs::path{user.Path()} / "cache");
        }
        const std::optional<double> ns =
            RunStart(start == Start::Warm ? "warm" : "cold", user.Path(), mesa.Path());
        if (!ns) {
            state.SkipWithError("the measured start failed");
            break;
        }
        state.SetIterationTime(*ns / 1e9);
    }
}

void BM_ColdStart(benchmark::State& state) {
    MeasureStart(state, Start::Cold);
}
void BM_WarmStart(benchmark::State& state) {
    MeasureStart(state, Start::Warm);
}
void BM_MesaCacheOnlyStart(benchmark::State& state) {
    MeasureStart(state, Start::MesaOnly);
}
BENCHMARK(BM_ColdStart)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_WarmStart)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_MesaCacheOnlyStart)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions);

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strncmp(argv[1], kChildFlag, std::strlen(kChildFlag)) == 0) {
        return RunChild(argv[1] + std::strlen(kChildFlag));
    }
    benchmark::Initialize(&argc, argv);
    Bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto cold = reporter.Time("BM_ColdStart");
    const auto warm = reporter.Time("BM_WarmStart");
    const auto mesa = reporter.Time("BM_MesaCacheOnlyStart");
    if (cold && warm) {
        std::printf(
            "start with %u pipelines: warm %.1f ms, cold %.1f ms, ratio %.3f (goal <= 0.1)\n",
            kPipelines, *warm, *cold, *warm / *cold);
    }
    Bench::PrintTimePair(reporter, "warm start against Mesa's cache alone", "BM_WarmStart",
                         "BM_MesaCacheOnlyStart", 0);
    if (cold && mesa) {
        std::printf("start with only Mesa's cache warm: %.1f ms, ratio to cold %.3f\n", *mesa,
                    *mesa / *cold);
    }
    benchmark::Shutdown();
    return 0;
}
