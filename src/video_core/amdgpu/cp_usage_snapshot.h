#pragma once

// The CP thread's own resource usage, taken at the end of each submitted graphics task when
// ZQ_FRAME_STATS is on and read by the frame statistics. Diagnostics only: each value is a
// relaxed atomic, so a reader may see values of two neighbouring snapshots mixed.

#include <atomic>

#include "common/types.h"

namespace AmdGpu {

struct CpUsageSnapshot {
    std::atomic<u64> count{0};     // snapshots taken
    std::atomic<u64> user_us{0};   // user CPU time of the CP thread
    std::atomic<u64> system_us{0}; // system CPU time of the CP thread
    std::atomic<u64> minor_faults{0};
    std::atomic<u64> voluntary_switches{0};
    std::atomic<u64> involuntary_switches{0};
};

/// The process's one snapshot.
CpUsageSnapshot& GetCpUsageSnapshot();

/// Counts a snapshot and publishes the calling thread's resource usage (when the system reports
/// it; the values stay as they were otherwise). Called on the CP thread.
void TakeCpUsageSnapshot();

} // namespace AmdGpu
