#pragma once

// A four-byte lock (plus a sleeper count) for short critical sections on hot paths: taking it
// free is one compare-and-swap, releasing it one plain store and one load, with no locked
// instruction or fence. Contenders spin briefly and then sleep on the lock word (a futex).
//
// A releaser must see every sleeper, yet its store and its load of the sleeper count may pass
// each other in the processor. The sleeping side pays for that order instead: after counting
// itself it has the kernel run a full barrier on every running thread of the process
// (membarrier), so either the releaser's load sees the count or the sleeper's check sees the lock
// free. Where the kernel lacks that command, the release takes a full fence instead.
//
// Zero-filled memory is an unlocked mutex. Meets the Lockable requirements (lock, try_lock,
// unlock).

#include <atomic>

#include "common/types.h"

namespace Common {

class StoreUnlockMutex {
public:
    void lock() {
        if (!try_lock()) {
            LockContended();
        }
    }

    bool try_lock() {
        u32 expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    void unlock() {
        state_.store(0, std::memory_order_release);
        if (HeavyBarrierAvailable()) {
            std::atomic_signal_fence(std::memory_order_seq_cst); // the sleepers pay for the order
        } else {
            std::atomic_thread_fence(std::memory_order_seq_cst);
        }
        if (sleepers_.load(std::memory_order_relaxed) != 0) {
            WakeOne();
        }
    }

    /// Whether the sleepers order themselves through membarrier. Decided once per process, so
    /// both sides of every lock agree.
    static bool HeavyBarrierAvailable() {
        static const bool available = RegisterHeavyBarrier();
        return available;
    }

private:
    static bool RegisterHeavyBarrier();
    void LockContended();
    void WakeOne();

    std::atomic<u32> state_{0};    ///< 0 free, 1 held
    std::atomic<u32> sleepers_{0}; ///< threads that may sleep on state_
};
static_assert(sizeof(StoreUnlockMutex) == 8);

} // namespace Common
