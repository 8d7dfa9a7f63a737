#pragma once

// What every carried-out flip does for diagnostics: the address of the buffer shown, the capture
// trigger, and (with ZQ_FRAME_STATS) frame times with a stall report for slow frames and a frame
// report every 5 seconds. Reports go to standard output. Present thread only, except where noted.

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "core/libraries/videoout/present_pacing.h"
#include "video_core/amdgpu/display_buffers.h"

namespace Libraries::VideoOut {

/// Totals kept by the subsystems that do the measured work, each only growing over the process
/// (a reader of counters that their owners reset by exchange adds up what it took). The frame
/// statistics report the differences between two readings; a counter nobody keeps stays 0.
struct FrameCounters {
    u64 readback_wait_ns = 0;
    u64 gpu_tick_wait_ns = 0;
    u64 recorder_wait_ns = 0;
    u64 host_copy_wait_ns = 0;
    u64 host_copy_waits = 0;
    u64 copy_thread_ns = 0;
    u64 compiles = 0;
    u64 compile_ns = 0;
    u64 eviction_ns = 0;
    u64 read_faults = 0;
    u64 read_fault_ns = 0;
    u64 write_fault_ns = 0;
    u64 write_faults = 0;
    u64 images_registered = 0;
    u64 image_upload_bytes = 0;
    u64 buffer_upload_bytes = 0;
    u64 resident_ns = 0;
    u64 protect_ns = 0;
    u64 image_create_ns = 0;
    u64 image_refresh_ns = 0;
    u64 staging_ns = 0;
    u64 host_copy_waiting_ns = 0;
    u64 protect_calls = 0;
    u64 protected_pages = 0;
    u64 revoking_protect_calls = 0;
    u64 revoking_protected_pages = 0;
    u64 protection_faults = 0;
    u64 draws = 0;
    u64 dispatches = 0;
    u64 submissions = 0;
    u64 cp_user_us = 0;
    u64 cp_kernel_us = 0;
    u64 cp_preemptions = 0;
    u64 cp_waits = 0;
    u64 cp_page_faults = 0;
    u64 cp_cpu_ns = 0;
    u64 process_page_faults = 0;
    u64 cp_idle_ns = 0;
    u64 recorder_syncs = 0;
    u64 async_capture_ns = 0;
    u64 async_worker_ns = 0;
    u64 async_sync_wait_ns = 0;
    u64 async_snapshot_ns = 0;
    u64 async_gpu_capture_wait_ns = 0;
    u64 pending_draws = 0;
    u64 reduced_size_draws = 0;
    u64 scene_draws = 0;
    u64 guest_copy_bytes = 0;
    u64 guest_copy_thread_ns = 0;
    u64 guest_copy_cpu_ns = 0;
    u64 guest_copy_kernel_us = 0;
    u64 guest_copy_page_faults = 0;
};

/// One call site of the scheduler's wait profile.
struct WaitSite {
    std::string file;
    u32 line = 0;
    u32 calls = 0;
    u64 submit_ns = 0;
    u64 wait_ns = 0;
    u64 max_wait_ns = 0;
};

/// The pacing summary of a period's frame times (ms), as the frame report prints it.
struct FramePacing {
    double median = 0.0;
    double p99 = 0.0;
    double stddev = 0.0;
    u32 over = 0; ///< frames longer than 1.5 times the median
};
FramePacing SummarisePacing(std::vector<double> samples);

/// The "Wait profile" lines of the 16 sites with the most submit plus wait time, file names
/// reduced to their last component; sites without calls print nothing.
std::string FormatWaitProfile(std::vector<WaitSite> sites);

/// Where the rasterizer learns what the flips showed and asks for a capture (kept beside the
/// display-buffer list, which the rasterizer reads too).
using VideoCore::DisplayState;
using VideoCore::GetDisplayState;

/// The pipeline cache's asynchronous compiler, as the frame report prints it. The wait totals
/// and the reuse count are the ones since the previous reading (the reader exchanges them with 0).
struct CompilerStats {
    std::size_t capture_queue = 0;
    std::size_t compile_queue = 0;
    u64 capture_wait_ns = 0;
    u64 compile_wait_ns = 0;
    std::size_t pools_retained = 0;
    u32 pools_reused = 0;
};

struct FrameStatisticsHooks {
    /// Reads every counter; null: all 0.
    std::function<FrameCounters()> read_counters;
    /// Takes (copies and clears) the scheduler's wait profile; null: empty.
    std::function<std::vector<WaitSite>()> take_wait_profile;
    /// Reads the asynchronous compiler's figures; null or nothing: the process has no such
    /// compiler and the report has no "Compiler stats" line.
    std::function<std::optional<CompilerStats>()> read_compiler_stats;
};

class FrameStatistics {
public:
    /// `enabled`: ZQ_FRAME_STATS; `perf_diag`: ZQ_PERF_DIAG; `trigger_path`: ZQ_CAPTURE_TRIGGER
    /// (empty: none).
    FrameStatistics(PresentClock& clock, bool enabled, bool perf_diag, std::string trigger_path,
                    u32 vblank_hz, FrameStatisticsHooks hooks);

    /// The statistics of the process's environment (read once per process).
    static FrameStatistics FromEnvironment(PresentClock& clock, u32 vblank_hz,
                                           FrameStatisticsHooks hooks);

    /// A flip of the buffer at `address` (0: blank) is being carried out.
    void OnFlip(VAddr address);

private:
    void CheckCaptureTrigger();
    void Record();
    void PrintStall(double dt_ms, const FrameCounters& now);
    void PrintReport(s64 now, const FrameCounters& counters);

    PresentClock& clock;
    bool enabled;
    bool perf_diag;
    std::string trigger_path;
    u32 vblank_hz;
    FrameStatisticsHooks hooks;

    bool started = false;
    bool seen_frame = false;
    s64 period_start = 0;
    s64 last_flip = 0;
    std::vector<double> samples;
    double worst = 0.0;
    u32 frames = 0;
    u32 stalls = 0;
    FrameCounters frame_snapshot{};  ///< counters at the previous flip
    FrameCounters period_snapshot{}; ///< counters at the previous report (zero before the first)
};

} // namespace Libraries::VideoOut
