#include "common/store_unlock_mutex.h"

#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/futex.h"

namespace Common {

namespace {

// Parking costs the kernel's barrier on every running thread of the process and, later, a wake
// system call, several microseconds where a critical section lasts nanoseconds: a contender
// first spins, then gives its processor away a few times (a holder that was preempted may run).
constexpr int kSpins = 100;
constexpr int kYields = 16;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

bool StoreUnlockMutex::RegisterHeavyBarrier() {
    return ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

void StoreUnlockMutex::LockContended() {
    for (int round = 0; round < kSpins + kYields; ++round) {
        if (state_.load(std::memory_order_relaxed) == 0 && try_lock()) {
            return;
        }
        if (round < kSpins) {
            Pause();
        } else {
            sched_yield();
        }
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (HeavyBarrierAvailable()) {
        // Every releaser now either sees this sleeper or has its store seen below.
        ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    } else {
        std::atomic_thread_fence(std::memory_order_seq_cst); // pairs with the release's fence
    }
    while (!try_lock()) {
        // Without a deadline the only failures are faults on the word, which is our own.
        FutexWait(state_, 1, nullptr);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void StoreUnlockMutex::WakeOne() {
    FutexWake(&state_, 1);
}

} // namespace Common
