/*
 * Collects figures kept by the command processor, caches, scheduler and pipeline cache into plain
 * structures for the frame statistics. Some counters are emptied when read and added to running
 * totals held by one shared reader; others are loaded and left as they are. The compiler figures
 * and the wait profile are separate hooks without such totals. A second consumer of an emptied
 * counter would take amounts that the reader then misses.
 */
#include "gpu/shim/frame_statistics_hooks.h"

#include <sys/resource.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/memory/protection_statistics.h"
#include "gpu/shim/presenter_host.h"
#include "video_core/amdgpu/cp_usage_snapshot.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/memory_tracking_statistics.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compiler.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"
#include "video_core/renderer_vulkan/presenter/presenter.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/wait_statistics.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Zqgpu {

namespace {

using Libraries::VideoOut::CompilerStats;
using Libraries::VideoOut::FrameCounters;
using Libraries::VideoOut::WaitSite;

// Each counter is a figure on its own and publishes no other data, so no ordering is needed. One
// read may therefore mix values from slightly different moments.
constexpr auto Relaxed = std::memory_order_relaxed;

/// CPU nanoseconds of the thread whose CPU-time clock is `clock`; 0 while there is none (-1).
u64 ThreadCpuNs(clockid_t clock) {
    timespec now{};
    // A failed clock read gives 0 too, so callers cannot tell it from a missing thread. Otherwise
    // 2 s and 5 ns give 2000000005.
    if (clock == -1 || ::clock_gettime(clock, &now) != 0) {
        return 0;
    }
    return static_cast<u64>(now.tv_sec) * 1'000'000'000 + static_cast<u64>(now.tv_nsec);
}

u64 ProcessMinorFaults() {
    // RUSAGE_SELF covers all threads of the process, unlike the command processor's own fault
    // count in Read. Minor faults are those served without disk input.
    rusage usage{};
    return ::getrusage(RUSAGE_SELF, &usage) == 0 ? static_cast<u64>(usage.ru_minflt) : 0;
}

/// Reads the counters for the present thread. The figures that the frame report takes once per
/// period are reset by their owners' convention when read (an exchange with zero); the reader adds
/// what it took to its own totals, so that every figure it hands out only grows.
class CounterReader {
public:
    explicit CounterReader(AmdGpu::Liverpool& gpu_) : gpu{gpu_} {}

    FrameCounters Read() {
        // With a total of 100 and a counter at 30, the total becomes 130 and the counter 0. If
        // nothing happens before the next read, 0 is added and 130 is reported again.
        Take(taken.host_copy_waits, Vulkan::GetWaitStatistics().host_copy_waits);
        Take(taken.copy_thread_ns, Vulkan::GetWaitStatistics().copy_drain_ns);
        Take(taken.recorder_syncs, Vulkan::GetWaitStatistics().recorder_syncs);
        Take(taken.cp_idle_ns, gpu.cp_wait_ns);
        Take(taken.write_faults, VideoCore::GetMemoryTrackingStatistics().write_faults);
        Vulkan::AsyncCompileCounters& async = Vulkan::GetAsyncCompileCounters();
        Take(taken.async_capture_ns, async.capture_ns);
        Take(taken.async_worker_ns, async.worker_ns);
        Take(taken.async_snapshot_ns, async.snapshot_ns);
        Take(taken.async_gpu_capture_wait_ns, async.capture_wait_ns);
        Take(taken.async_sync_wait_ns, Vulkan::GetStageCompileCounters().sync_wait_ns);
        Take(taken.pending_draws, Vulkan::GetGraphicsLookupCounters().pending_draws);

        // The copy starts with the running totals. The fields set from here on go into the copy
        // alone, since adding their already cumulative values to `taken` would count the same
        // amounts again at every read.
        FrameCounters c = taken;
        const Vulkan::WaitStatistics& waits = Vulkan::GetWaitStatistics();
        c.gpu_tick_wait_ns = waits.gpu_tick_wait_ns.load(Relaxed);
        c.recorder_wait_ns = waits.recorder_wait_ns.load(Relaxed);
        c.host_copy_wait_ns = waits.host_copy_wait_ns.load(Relaxed);

        const Common::CompileTotals& compile = Vulkan::GetStageCompileCounters().compile;
        c.compiles = compile.count.load(Relaxed);
        c.compile_ns = compile.time_ns.load(Relaxed);

        const VideoCore::TextureCacheStatistics& images = VideoCore::GetTextureCacheStatistics();
        c.readback_wait_ns = images.readback_wait_ns.load(Relaxed);
        c.eviction_ns = images.gc_ns.load(Relaxed);
        c.images_registered = images.images_registered.load(Relaxed);
        c.image_upload_bytes = images.upload_bytes.load(Relaxed);
        c.image_refresh_ns = images.refresh_ns.load(Relaxed);
        c.image_create_ns = VideoCore::ImageCreateTimeTotal().load(Relaxed);

        const VideoCore::MemoryTrackingStatistics& tracking =
            VideoCore::GetMemoryTrackingStatistics();
        // These sit in the same structure as write_faults, which was emptied above, but are loaded
        // without a reset. Taking or loading is decided field by field: loading an emptied counter
        // would lose its history, and taking a loaded one would make the reported figure fall.
        c.read_faults = tracking.read_faults.load(Relaxed);
        c.read_fault_ns = tracking.read_fault_ns.load(Relaxed);
        c.write_fault_ns = tracking.write_fault_ns.load(Relaxed);
        c.protection_faults = tracking.gpu_thread_faults.load(Relaxed);

        c.buffer_upload_bytes = VideoCore::BufferCache::ReuploadedBytes();
        c.resident_ns = VideoCore::BufferCache::ResidentTime().load(Relaxed);

        const Core::ProtectionStatistics& protection = Core::GetProtectionStatistics();
        c.protect_calls = protection.calls.load(Relaxed);
        c.protected_pages = protection.pages.load(Relaxed);
        c.revoking_protect_calls = protection.write_revoking_calls.load(Relaxed);
        c.revoking_protected_pages = protection.write_revoking_pages.load(Relaxed);
        c.protect_ns = protection.time_ns.load(Relaxed);

        c.draws = Vulkan::DrawCallCount().load(Relaxed);
        c.dispatches = Vulkan::DispatchCallCount().load(Relaxed);

        const AmdGpu::CpUsageSnapshot& cp = AmdGpu::GetCpUsageSnapshot();
        c.submissions = cp.count.load(Relaxed);
        c.cp_user_us = cp.user_us.load(Relaxed);
        c.cp_kernel_us = cp.system_us.load(Relaxed);
        c.cp_preemptions = cp.involuntary_switches.load(Relaxed);
        c.cp_waits = cp.voluntary_switches.load(Relaxed);
        c.cp_page_faults = cp.minor_faults.load(Relaxed);
        // The clock is looked up at every read, so the figure starts to count once a clock id has
        // been stored and is 0 until then.
        c.cp_cpu_ns = ThreadCpuNs(gpu.cp_cpu_clock.load(std::memory_order_acquire));
        c.process_page_faults = ProcessMinorFaults();
        return c;
    }

private:
    template <typename T>
    static void Take(u64& total, std::atomic<T>& counter) {
        // The exchange reads and clears in one step. A load followed by a store of 0 would lose an
        // increment made by another thread between the two. The template lets counters of
        // different integer types feed a 64-bit total.
        total += counter.exchange(0, Relaxed);
    }

    AmdGpu::Liverpool& gpu;
    // Holds just the emptied counters' totals; its other fields keep their initial values. It has
    // no lock, so calls to Read must not overlap.
    FrameCounters taken{};
};

std::optional<CompilerStats> ReadCompilerStats(PresenterHost& presenter) {
    Vulkan::Presenter* const root = presenter.Get();
    // No presenter yet means no figures, which is reported as an absent value and not as zeros.
    if (root == nullptr) {
        return std::nullopt;
    }
    Vulkan::PipelineCache& cache = root->GetRasterizer().GetPipelineCache();
    Vulkan::ShaderCompilers* const compilers = cache.GetCompilers();
    // Both queues are dereferenced below, so the absence of either one gives no statistics at all.
    if (compilers == nullptr || !compilers->capture || !compilers->compile) {
        return std::nullopt;
    }
    CompilerStats stats;
    stats.capture_queue = compilers->capture->QueuedJobs();
    stats.compile_queue = compilers->compile->QueuedJobs();
    stats.capture_wait_ns = compilers->capture->TakeQueueWaitNs();
    stats.compile_wait_ns = compilers->compile->TakeQueueWaitNs();
    stats.pools_retained = cache.RetainedPoolSets();
    // This covers the time since the previous call and, unlike the reader's figures, is not summed
    // up here. The consumer has to add the values if it wants a total.
    stats.pools_reused = Vulkan::GetAsyncCompileCounters().pool_reuses.exchange(0, Relaxed);
    return stats;
}

std::vector<WaitSite> TakeWaitSites() {
    std::vector<WaitSite> sites;
    for (const Vulkan::WaitProfileEntry& entry : Vulkan::TakeWaitProfile()) {
        // The file name is copied into a string of its own, so the returned rows do not depend on
        // the profile entries, which are gone after the loop.
        sites.push_back(WaitSite{std::string{entry.file}, entry.line, entry.calls, entry.submit_ns,
                                 entry.wait_ns, entry.max_wait_ns});
    }
    return sites;
}

} // namespace

Libraries::VideoOut::FrameStatisticsHooks MakeFrameStatisticsHooks(AmdGpu::Liverpool& gpu,
                                                                   PresenterHost& presenter) {
    Libraries::VideoOut::FrameStatisticsHooks hooks;
    // Copies of this hook share one reader through the pointer. With a reader per copy, the
    // emptied amounts would be split between several totals and each would be too low.
    hooks.read_counters = [reader = std::make_shared<CounterReader>(gpu)] {
        return reader->Read();
    };
    hooks.take_wait_profile = &TakeWaitSites;
    // Holds the holder by reference and asks it for the presenter at each call, so a presenter
    // that appears after the hooks were made is picked up.
    hooks.read_compiler_stats = [&presenter] { return ReadCompilerStats(presenter); };
    return hooks;
}

} // namespace Zqgpu
