#pragma once

// Counters of the GPU layer's page-protection changes (Core::MemoryManager::ProtectRange), read
// and reset by the frame statistics.

#include <atomic>

#include "common/types.h"

namespace Core {

struct ProtectionStatistics {
    std::atomic<u64> calls{0};
    std::atomic<u64> pages{0};               ///< 4 KiB pages asked for, rounded up per call
    std::atomic<u64> write_revoking_calls{0}; ///< calls without write access in their flags
    std::atomic<u64> write_revoking_pages{0};
    std::atomic<u64> time_ns{0}; ///< only counted while ZQ_FRAME_STATS is on
};

/// The process's counters. Any thread.
ProtectionStatistics& GetProtectionStatistics();

} // namespace Core
