#pragma once

// Process-wide counters of guest-memory tracking, read and reset (with an atomic exchange) by the
// frame statistics.

#include <atomic>

#include "common/types.h"

namespace VideoCore {

struct MemoryTrackingStatistics {
    std::atomic<u64> read_faults{0};
    std::atomic<u64> read_fault_ns{0};  ///< only with ZQ_FRAME_STATS
    std::atomic<u64> write_faults{0};   ///< signal handler and the userfaultfd thread together
    std::atomic<u64> write_fault_ns{0}; ///< only with ZQ_FRAME_STATS
    std::atomic<u64> gpu_thread_faults{0};
    /// Write-watched buffer pages handed to the CPU by invalidation, unmapping and read-backs.
    std::atomic<u64> invalidated_pages{0};
};

MemoryTrackingStatistics& GetMemoryTrackingStatistics();

} // namespace VideoCore
