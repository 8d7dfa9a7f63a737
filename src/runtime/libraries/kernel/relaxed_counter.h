#pragma once

// A statistics counter bumped without a lock or a locked instruction: concurrent bumps may be
// lost, which the statistics accept in exchange for staying off the hot paths' critical cost.
// Each counter sits on its own cache line so that threads bumping different counters do not
// share one.

#include <atomic>

#include "common/types.h"

namespace Libraries::Kernel {

struct alignas(64) RelaxedCounter {
    std::atomic<u64> value{0};

    void Bump() {
        value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    u64 Read() const { return value.load(std::memory_order_relaxed); }
};

} // namespace Libraries::Kernel
