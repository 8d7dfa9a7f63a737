#pragma once

// Process-wide accounts of the time the schedulers spend waiting, timed with Common::StatTimer: six
// statistics that the frame statistics read, the per-call-site wait profile (ZQ_PERF_DIAG) and
// the trace of the callers that synchronise with the record thread (ZQ_RECORDER_TRACE). The
// scheduler only adds to them.

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <source_location>
#include <string_view>
#include <vector>

#include "common/scope_timers.h"
#include "common/types.h"

namespace Vulkan {

/// Counters and nanosecond totals. The frame statistics take the ones they report once a period
/// (waits that had to wait, copy draining, recorder syncs) with an atomic exchange and read the
/// others as they grow.
struct WaitStatistics {
    std::atomic<u64> recorder_syncs{0};    ///< SyncRecorder calls that had to wait.
    std::atomic<u64> recorder_wait_ns{0};  ///< Time in WaitRecorderIdle.
    std::atomic<u64> host_copy_wait_ns{0}; ///< Time waiting for host copies to be executed.
    std::atomic<u64> host_copy_waits{0};   ///< Host-copy waits that had to wait.
    std::atomic<u64> copy_drain_ns{0};     ///< Time draining the copy pool.
    std::atomic<u64> gpu_tick_wait_ns{0};  ///< Time in Scheduler::Wait.
};

/// The process's one set of wait statistics.
WaitStatistics& GetWaitStatistics();

/// Nanoseconds on the monotonic clock.
inline u64 MonotonicNanos() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

/// Whether ZQ_PERF_DIAG is on (first character '1'); read once per process.
bool IsPerfDiagEnabled();

/// Whether ZQ_RECORDER_TRACE is on (first character '1'); read once per process.
bool IsRecorderTraceEnabled();

/// One used entry of the wait profile.
struct WaitProfileEntry {
    std::string_view file; ///< Points at the call site's static file name.
    u32 line;
    u32 calls;
    u64 submit_ns;
    u64 wait_ns;
    u64 max_wait_ns;
};

/// Number of entries; the last collects every site past the first 63.
inline constexpr std::size_t WaitProfileSize = 64;

/// Accounts one wait of a call site (no site: the empty name and line 0). `file` must be static
/// text: only the pointer is kept.
void AccountWait(std::string_view file, u32 line, u64 submit_ns, u64 wait_ns);

/// Accounts one wait at a source location, or at the nameless site when there is none.
void AccountWait(const std::optional<std::source_location>& site, u64 submit_ns, u64 wait_ns);

/// Copies of the used entries, in entry order.
std::vector<WaitProfileEntry> GetWaitProfile();
/// The same, and every entry is emptied under the same lock (the frame report's reading).
std::vector<WaitProfileEntry> TakeWaitProfile();

/// Counts one synchronisation by the caller at `return_address`. At every 2,000th one, prints the
/// eight most frequent callers since the last print ("Recorder sync caller: ..."), then forgets
/// the counts.
void TraceRecorderSync(const void* return_address);

} // namespace Vulkan
