// Uploads of CPU-written guest memory into a GPU-visible arena buffer through SyncBufferRange, to
// the GPU's completion: collecting the pages, the staging copies (copy pool or record thread), the
// recorded staging-to-arena copy, submission and the wait for it. Beside each, a one-thread memcpy
// of the same bytes out of guest memory. Sizes 4, 16 and 64 MiB compare throughput; a 4 KiB upload
// shows the fixed cost of one upload against a budget of 0.1 ms. Each iteration first marks the
// pages CPU-modified again (outside the timed region). All on lavapipe in one process.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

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

namespace {

constexpr int kRepetitions = 7;
constexpr u64 kGuestBase = 0x800000000; // inside a 2^36-byte guest space
constexpr u64 kWindow = 64ull << 20;
constexpr u64 kMiB = 1ull << 20;
/// The fixed cost of one upload that the goal allows, in nanoseconds.
constexpr double kFixedCostBudgetNs = 100'000;

Vulkan::Instance* g_instance = nullptr;

class NoReadbacks final : public VideoCore::ReadbackResolver {
public:
    bool ResolveReadbacks(VAddr, u64, bool, u32) override { return false; }
};

bool MapGuest() {
    return Bench::MapGuestWindow(kGuestBase, kWindow);
}

/// The buffer cache wired as the rasterizer wires it, with the window resident and uploaded once.
struct UploadRig {
    UploadRig()
        : scheduler{*g_instance, true}, runtime{*g_instance, scheduler},
          tracker{std::make_unique<VideoCore::ProtectRangeImpl>()},
          cache{*g_instance, scheduler, runtime, readbacks, tracker, {36, 1}} {
        scheduler.SetHostCopyPool(&ZqCopy::GetPool());
        scheduler.SetPreSubmitHook(
            Common::UniqueFunction<void, Vulkan::SubmitInfo&>{[this](Vulkan::SubmitInfo& info) {
                runtime.FlushBarriers();
                cache.SubmitPendingArenaBinds(info);
            }});
        // The regions hold their write watchers from here on.
        arena = cache.EnsureResident(kGuestBase, kWindow, false, false).first;
        scheduler.Finish();
    }
    ~UploadRig() { scheduler.Finish(); }

    /// Marks the pages of [kGuestBase, kGuestBase + bytes) CPU-modified, as guest writes would.
    void MarkWritten(u64 bytes) {
        for (u64 address = kGuestBase; address < kGuestBase + bytes;) {
            VideoCore::PageRegion& region =
                *cache.Regions().Find(address >> VideoCore::TrackedRegionBits);
            const u64 end = std::min(kGuestBase + bytes, region.base + VideoCore::TrackedRegionSize);
            std::scoped_lock lock{region.lock};
            region.cpu_modified.SetRange((address - region.base) >> VideoCore::TrackedPageBits,
                                         (end - region.base) >> VideoCore::TrackedPageBits, true);
            region.ApplyWriteState();
            address = end;
        }
    }

    /// Uploads the first `bytes` of the window into the arena, recording the GPU copy.
    void Upload(u64 bytes) {
        cache.SyncBufferRange(*arena, kGuestBase, static_cast<u32>(bytes), false, false);
    }

    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    VideoCore::PageManager tracker;
    NoReadbacks readbacks;
    VideoCore::BufferCache cache;
    VideoCore::Buffer* arena = nullptr;
};

void BM_Upload(benchmark::State& state, u64 bytes) {
    if (!MapGuest()) {
        state.SkipWithError("no guest memory");
        return;
    }
    UploadRig rig;
    // One untimed upload of this size first: the staging memory it takes is reused from then on,
    // and first touches of fresh memory (page faults, costly on this machine) are no part of the
    // steady cost.
    rig.MarkWritten(bytes);
    rig.Upload(bytes);
    rig.scheduler.Finish();
    for (auto _ : state) {
        state.PauseTiming();
        rig.MarkWritten(bytes);
        state.ResumeTiming();
        rig.Upload(bytes);
        rig.scheduler.Finish();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

/// The same upload with its steps timed one by one (Bench::StepTimeline).
void BM_UploadSteps(benchmark::State& state, u64 bytes) {
    if (!MapGuest()) {
        state.SkipWithError("no guest memory");
        return;
    }
    UploadRig rig;
    const auto upload = [&] { rig.Upload(bytes); };
    rig.MarkWritten(bytes);
    Bench::StepTimeline warm_up{*g_instance};
    warm_up.Run(rig.scheduler, upload);
    Bench::StepTimeline timeline{*g_instance};
    for (auto _ : state) {
        state.PauseTiming();
        rig.MarkWritten(bytes);
        state.ResumeTiming();
        timeline.Run(rig.scheduler, upload);
    }
    timeline.Publish(state);
}

void BM_Memcpy(benchmark::State& state, u64 bytes) {
    Bench::MemcpyFromGuest(state, kGuestBase, bytes);
}

#define ZQ_UPLOAD_PAIR(label, bytes)                                                            \
    BENCHMARK_CAPTURE(BM_Upload, label, bytes)                                                  \
        ->Repetitions(kRepetitions)                                                             \
        ->ReportAggregatesOnly(true)                                                            \
        ->Unit(benchmark::kMicrosecond)                                                         \
        ->UseRealTime();                                                                        \
    BENCHMARK_CAPTURE(BM_UploadSteps, label, bytes)                                             \
        ->Repetitions(kRepetitions)                                                             \
        ->ReportAggregatesOnly(true)                                                            \
        ->Unit(benchmark::kMicrosecond)                                                         \
        ->UseRealTime();                                                                        \
    BENCHMARK_CAPTURE(BM_Memcpy, label, bytes)                                                  \
        ->Repetitions(kRepetitions)                                                             \
        ->ReportAggregatesOnly(true)                                                            \
        ->Unit(benchmark::kMicrosecond)                                                         \
        ->UseRealTime()

ZQ_UPLOAD_PAIR(4KiB, 4096);
ZQ_UPLOAD_PAIR(4MiB, 4 * kMiB);
ZQ_UPLOAD_PAIR(16MiB, 16 * kMiB);
ZQ_UPLOAD_PAIR(64MiB, 64 * kMiB);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunVulkanBenchmarks(
        argc, argv, g_instance, [](const Bench::MedianReporter& reporter) {
            const auto rate = [&](const char* name, u64 bytes) -> std::optional<double> {
                const auto ns = reporter.Nanoseconds(name);
                if (!ns || *ns == 0) {
                    return std::nullopt;
                }
                return static_cast<double>(bytes) / *ns; // bytes per ns = GB/s
            };
            const struct {
                const char* label;
                u64 bytes;
                Bench::Goal goal;
            } sizes[]{{"4MiB", 4 * kMiB, Bench::Goal::None()},
                      {"16MiB", 16 * kMiB, Bench::Goal::AtLeast(0.5)},
                      {"64MiB", 64 * kMiB, Bench::Goal::AtLeast(0.5)}};
            for (const auto& size : sizes) {
                const std::string ours = std::string{"BM_Upload/"} + size.label;
                const std::string reference = std::string{"BM_Memcpy/"} + size.label;
                const std::string what = std::string{"Upload of "} + size.label +
                                         " to an arena buffer, GPU copy included";
                Bench::PrintComparison(what.c_str(), rate(ours.c_str(), size.bytes),
                                       "one-thread memcpy", rate(reference.c_str(), size.bytes),
                                       "GB/s", size.goal);
            }
            for (const char* label : {"4KiB", "4MiB", "16MiB", "64MiB"}) {
                const std::string what = std::string{"Upload of "} + label;
                Bench::PrintUploadSteps(reporter, what.c_str(),
                                        std::string{"BM_UploadSteps/"} + label);
            }
            Bench::PrintComparison("Fixed cost of one upload (4 KiB, GPU copy included)",
                                   reporter.Nanoseconds("BM_Upload/4KiB"), "budget",
                                   kFixedCostBudgetNs, "ns", Bench::Goal::AtMost(1.0));
        });
}
