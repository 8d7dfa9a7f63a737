#pragma once

// A four-byte lock that spins briefly before it sleeps on a futex (std::atomic wait). Zero-filled
// memory is an unlocked mutex, so large tables of them can live in lazily committed mappings.
// Meets the Lockable requirements (lock, try_lock, unlock).

#include <atomic>

#include "common/types.h"

namespace Common {

class AdaptiveMutex {
public:
    void lock() {
        for (int spin = 0; spin < SpinCount; ++spin) {
            if (try_lock()) {
                return;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        // 2 = locked with possible sleepers, so the holder's unlock knows to wake.
        while (state_.exchange(2, std::memory_order_acquire) != 0) {
            state_.wait(2, std::memory_order_relaxed);
        }
    }

    bool try_lock() {
        u32 expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) {
            state_.notify_one();
        }
    }

private:
    static constexpr int SpinCount = 100;
    std::atomic<u32> state_{0};
};
static_assert(sizeof(AdaptiveMutex) == 4);

} // namespace Common
