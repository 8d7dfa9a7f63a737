// SyncBufferRange over 64 MiB of CPU-modified guest pages (staging copies through the copy pool,
// write watchers re-armed through the guest memory's ProtectRange), beside a one-thread memcpy of
// the same bytes. Each iteration first marks every page CPU-modified again (outside the timed
// region); the timed part ends when the copy pool has drained. Both on lavapipe in one process.

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/mman.h>

#include <benchmark/benchmark.h>

#include "core/memory/guest_access.h"
#include "core/memory/memory_manager.h"
#include "support/guest_window.h"
#include "support/vulkan_bench.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/copy_pool.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

constexpr int kRepetitions = 5;
constexpr u64 kGuestBase = 0x800000000; // inside a 2^36-byte guest space
constexpr u64 kBytes = 64ull << 20;

Vulkan::Instance* g_instance = nullptr;

class NoReadbacks final : public VideoCore::ReadbackResolver {
public:
    bool ResolveReadbacks(VAddr, u64, bool, u32) override { return false; }
};

bool MapGuest() {
    return Bench::MapGuestWindow(kGuestBase, kBytes);
}

void BM_SyncBufferRange(benchmark::State& state) {
    if (!MapGuest()) {
        state.SkipWithError("no guest memory");
        return;
    }
    Vulkan::Scheduler scheduler{*g_instance, true};
    Vulkan::Runtime runtime{*g_instance, scheduler};
    NoReadbacks readbacks;
    VideoCore::PageManager tracker{std::make_unique<VideoCore::ProtectRangeImpl>()};
    VideoCore::BufferCache cache{*g_instance, scheduler, runtime, readbacks, tracker, {36, 1}};
    scheduler.SetHostCopyPool(&ZqCopy::GetPool());
    scheduler.SetPreSubmitHook(
        Common::UniqueFunction<void, Vulkan::SubmitInfo&>{[&](Vulkan::SubmitInfo& info) {
            runtime.FlushBarriers();
            cache.SubmitPendingArenaBinds(info);
        }});
    // Resident and uploaded once; the regions hold their write watchers from here on.
    VideoCore::Buffer& arena = *cache.EnsureResident(kGuestBase, kBytes, false, false).first;
    ZqCopy::Drain();
    scheduler.Finish();
    const auto mark_written = [&] {
        for (u64 region = kGuestBase >> 22; region < (kGuestBase + kBytes) >> 22; ++region) {
            VideoCore::PageRegion& page_region = *cache.Regions().Find(region);
            std::scoped_lock lock{page_region.lock};
            page_region.cpu_modified = VideoCore::PageMask::All();
            page_region.ApplyWriteState();
        }
    };
    for (auto _ : state) {
        state.PauseTiming();
        mark_written();
        state.ResumeTiming();
        cache.SyncBufferRange(arena, kGuestBase, kBytes, false, false);
        ZqCopy::Drain();
        scheduler.WaitHostCopies();
        state.PauseTiming();
        scheduler.Finish();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    scheduler.Finish();
}
BENCHMARK(BM_SyncBufferRange)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
    Bench::MemcpyFromGuest(state, kGuestBase, kBytes);
}
BENCHMARK(BM_Memcpy)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunVulkanBenchmarks(
        argc, argv, g_instance, [](const Bench::MedianReporter& reporter) {
            const auto ours = reporter.Time("BM_SyncBufferRange");
            const auto reference = reporter.Time("BM_Memcpy");
            if (!ours || !reference) {
                return;
            }
            const double ours_gbs = kBytes / (*ours * 1e6);
            const double reference_gbs = kBytes / (*reference * 1e6);
            std::printf("64 MiB of CPU-modified pages: SyncBufferRange %.2f GB/s, one-thread "
                        "memcpy %.2f GB/s, ratio %.2f (goal >= 0.5)\n",
                        ours_gbs, reference_gbs, ours_gbs / reference_gbs);
        });
}
