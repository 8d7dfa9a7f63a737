// The texture cache's two hot paths beside their plain references, on lavapipe in one process:
// FindImage answered by the lookup cache next to a robin-map find of the same keys, and the
// refresh of a linear 8 MiB texture (staging copies through the copy pool and the recorded
// buffer-to-image copy, to the GPU's completion) next to a memcpy of its bytes.

#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <tsl/robin_map.h>

#include "support/guest_window.h"
#include "support/median_reporter.h"
#include "support/step_timeline.h"
#include "support/vulkan_bench.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/copy_pool.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

constexpr int kRepetitions = 5;
constexpr u64 kGuestBase = 0x800000000; // inside a 2^36-byte guest space
constexpr u64 kBytes = 8ull << 20;
constexpr u32 kKeys = 64;

Vulkan::Instance* g_instance = nullptr;

class NoBufferReadbacks final : public VideoCore::ReadbackResolver {
public:
    bool ResolveReadbacks(VAddr, u64, bool, u32) override { return false; }
};

/// Counts nothing and protects nothing: the benchmark never writes watched pages.
class IdleBackend final : public VideoCore::PageManager::Impl {
public:
    void Protect(u64, u64, VideoCore::PageProtection) override {}
};

bool MapGuest() {
    return Bench::MapGuestWindow(kGuestBase, kBytes);
}

/// The cache and what it stands on, wired as the rasterizer does.
struct CacheRig {
    CacheRig()
        : scheduler{*g_instance, true}, runtime{*g_instance, scheduler},
          tracker{std::make_unique<IdleBackend>()}, buffers{*g_instance, scheduler, runtime,
                                                            readbacks,   tracker,   {36, 1}},
          cache{*g_instance, scheduler, runtime, nullptr, buffers, tracker} {
        scheduler.SetHostCopyPool(&ZqCopy::GetPool());
        scheduler.SetPreSubmitHook(
            Common::UniqueFunction<void, Vulkan::SubmitInfo&>{[this](Vulkan::SubmitInfo& info) {
                runtime.FlushBarriers();
                buffers.SubmitPendingArenaBinds(info);
            }});
    }
    ~CacheRig() { scheduler.Finish(); }

    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    VideoCore::PageManager tracker;
    NoBufferReadbacks readbacks;
    VideoCore::BufferCache buffers;
    VideoCore::TextureCache cache;
};

VideoCore::ImageInfo Linear(u64 address, u32 width, u32 height) {
    VideoCore::ImageInfo info;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.width = width;
    info.height = height;
    info.pitch = width;
    info.num_bits = 32;
    info.guest_address = address;
    info.UpdateSize();
    return info;
}

u64 KeyAddress(u32 index) {
    return kGuestBase + u64{index} * 65536;
}

void BM_FindImageLookupCacheHit(benchmark::State& state) {
    CacheRig rig;
    std::vector<VideoCore::ImageDesc> requests(kKeys);
    for (u32 i = 0; i < kKeys; ++i) {
        requests[i].info = Linear(KeyAddress(i), 64, 64);
        rig.cache.FindImage(requests[i]);
    }
    u32 next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.cache.FindImage(requests[next]));
        next = (next + 1) % kKeys;
    }
}
BENCHMARK(BM_FindImageLookupCacheHit)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kNanosecond);

void BM_RobinMapFind(benchmark::State& state) {
    tsl::robin_map<u64, u32> map;
    map.max_load_factor(0.5f);
    for (u32 i = 0; i < kKeys; ++i) {
        map.emplace(KeyAddress(i), i);
    }
    u32 next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(KeyAddress(next))->second);
        next = (next + 1) % kKeys;
    }
}
BENCHMARK(BM_RobinMapFind)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kNanosecond);

/// The 8 MiB linear texture of the refresh benchmarks, registered in a cache of its own.
struct RefreshRig : CacheRig {
    RefreshRig() : image{Register(cache)} {}

    static VideoCore::Image& Register(VideoCore::TextureCache& cache) {
        VideoCore::ImageDesc desc;
        desc.info = Linear(kGuestBase, 2048, 1024);
        return cache.GetImage(cache.FindImage(desc));
    }

    /// Marks the texture CPU-written and refreshes it, recording the upload.
    void Refresh() {
        image.flags |= VideoCore::GuestChanged;
        std::scoped_lock lock{cache.LookupMutex()};
        cache.RefreshImageFromGuest(image);
    }

    VideoCore::Image& image;
};

void BM_RefreshLinear8MiB(benchmark::State& state) {
    if (!MapGuest()) {
        state.SkipWithError("no guest memory");
        return;
    }
    RefreshRig rig;
    const auto refresh = [&] {
        rig.Refresh();
        rig.scheduler.Finish();
    };
    // One untimed refresh first: the image and the staging memory are touched once, so that their
    // first-touch page faults (costlier than the copies on this machine) are no part of the figure.
    refresh();
    for (auto _ : state) {
        refresh();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_RefreshLinear8MiB)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

/// The same refresh with its steps timed one by one (Bench::StepTimeline).
void BM_RefreshLinear8MiBSteps(benchmark::State& state) {
    if (!MapGuest()) {
        state.SkipWithError("no guest memory");
        return;
    }
    RefreshRig rig;
    const auto refresh = [&] { rig.Refresh(); };
    Bench::StepTimeline warm_up{*g_instance};
    warm_up.Run(rig.scheduler, refresh);
    Bench::StepTimeline timeline{*g_instance};
    for (auto _ : state) {
        timeline.Run(rig.scheduler, refresh);
    }
    timeline.Publish(state);
}
BENCHMARK(BM_RefreshLinear8MiBSteps)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_Memcpy8MiB(benchmark::State& state) {
    Bench::MemcpyFromGuest(state, kGuestBase, kBytes);
}
BENCHMARK(BM_Memcpy8MiB)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunVulkanBenchmarks(
        argc, argv, g_instance, [](const Bench::MedianReporter& reporter) {
            Bench::PrintTimePair(reporter, "FindImage lookup-cache hit",
                                 "BM_FindImageLookupCacheHit", "BM_RobinMapFind", 0);
            Bench::PrintTimePair(reporter, "8 MiB linear texture refresh, GPU copy included",
                                 "BM_RefreshLinear8MiB", "BM_Memcpy8MiB", 2.0);
            Bench::PrintUploadSteps(reporter, "8 MiB linear texture refresh",
                                    "BM_RefreshLinear8MiBSteps");
        });
}
