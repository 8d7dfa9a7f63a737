/*
 * Wraps the raw futex system call, which has no C library function, for waiting on and waking a
 * 32-bit atomic.
 */
#include "common/futex.h"

#include <cerrno>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Common {

// The kernel compares the word as plain 32-bit memory, so the atomic must hold nothing else.
static_assert(sizeof(std::atomic<u32>) == sizeof(u32) && std::atomic<u32>::is_always_lock_free);

namespace {
u32* WordAddress(const std::atomic<u32>* word) {
    return reinterpret_cast<u32*>(const_cast<std::atomic<u32>*>(word));
}
} // namespace

int FutexWait(const std::atomic<u32>& word, u32 expected, const timespec* deadline) {
    // FUTEX_WAIT_BITSET takes an absolute deadline, on CLOCK_MONOTONIC unless told otherwise.
    const long rc = ::syscall(SYS_futex, WordAddress(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                              expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    // A changed word or a signal counts as a wake-up; the caller's re-read decides whether to wait
    // again.
    if (rc == 0 || errno == EAGAIN || errno == EINTR) {
        return 0;
    }
    return errno;
}

void FutexWake(const std::atomic<u32>* word, int count) {
    ::syscall(SYS_futex, WordAddress(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr,
              nullptr, 0);
}

} // namespace Common
