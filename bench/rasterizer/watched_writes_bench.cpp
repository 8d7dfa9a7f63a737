// Streaming CPU writes over 64 MiB of guest memory whose pages carry the buffer cache's write
// watchers (each write fault invalidates its page and opens the default 256 KiB write-fault
// window), once per page-tracking backend, beside the same writes over unwatched memory. Before
// each timed pass the range is made resident and current again (outside the timed region), so
// every pass starts fully watched. On lavapipe, in one process.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "core/fault/fault_handler_registry.h"
#include "support/guest_window.h"
#include "video_core/memory_tracking_statistics.h"
#include "support/vulkan_bench.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

constexpr int kRepetitions = 5;
constexpr u64 kGuestBase = 0x800000000;
constexpr u64 kBytes = 64ull << 20;

Vulkan::Instance* g_instance = nullptr;

void DispatchFault(int, siginfo_t* info, void* context) {
    if (Core::GetFaultHandlerRegistry().Dispatch(context, info->si_addr)) {
        return;
    }
    std::signal(SIGSEGV, SIG_DFL);
}

void StreamWrites(u64 base, u64 bytes, u64 value) {
    auto* words = reinterpret_cast<volatile u64*>(base);
    for (u64 i = 0; i < bytes / 8; ++i) {
        words[i] = value + i;
    }
}

void WatchedWrites(benchmark::State& state, const char* uffd) {
    if (!Bench::MapGuestWindow(kGuestBase, kBytes)) {
        state.SkipWithError("no guest memory");
        return;
    }
    struct sigaction action {};
    action.sa_sigaction = DispatchFault;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
    setenv("ZQ_UFFD", uffd, 1);
    Vulkan::Scheduler scheduler{*g_instance, true};
    Vulkan::Runtime runtime{*g_instance, scheduler};
    {
        Vulkan::Rasterizer rasterizer{*g_instance, scheduler, runtime, nullptr};
        u64 pass = 0;
        std::atomic<u64>& invalidated = VideoCore::GetMemoryTrackingStatistics().invalidated_pages;
        const u64 invalidated_before = invalidated.load();
        for (auto _ : state) {
            state.PauseTiming();
            rasterizer.GetBufferCache().EnsureResidentInArena(kGuestBase, kBytes, false, false);
            scheduler.Finish();
            state.ResumeTiming();
            StreamWrites(kGuestBase, kBytes, ++pass);
        }
        scheduler.Finish();
        // Each write fault hands its own page over: faults per pass.
        state.counters["faults"] = benchmark::Counter(
            static_cast<double>(invalidated.load() - invalidated_before),
            benchmark::Counter::kAvgIterations);
    }
    scheduler.Finish();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_WatchedWritesSignals(benchmark::State& state) {
    WatchedWrites(state, "0");
}
BENCHMARK(BM_WatchedWritesSignals)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_WatchedWritesUserfaultfd(benchmark::State& state) {
    WatchedWrites(state, "1");
}
BENCHMARK(BM_WatchedWritesUserfaultfd)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_UnwatchedWrites(benchmark::State& state) {
    if (!Bench::MapGuestWindow(kGuestBase, kBytes)) {
        state.SkipWithError("no guest memory");
        return;
    }
    u64 pass = 0;
    for (auto _ : state) {
        StreamWrites(kGuestBase, kBytes, ++pass);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_UnwatchedWrites)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunVulkanBenchmarks(
        argc, argv, g_instance, [](const Bench::MedianReporter& reporter) {
            Bench::PrintTimePair(reporter, "64 MiB of streaming writes, watched (signals)",
                                 "BM_WatchedWritesSignals", "BM_UnwatchedWrites", 0);
            Bench::PrintTimePair(reporter, "64 MiB of streaming writes, watched (userfaultfd)",
                                 "BM_WatchedWritesUserfaultfd", "BM_UnwatchedWrites", 0);
        });
}
