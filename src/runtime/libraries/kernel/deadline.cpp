/*
 * Turns relative microsecond timeouts into absolute times on a chosen clock, and a monotonic
 * deadline back into the time left.
 */
#include "runtime/libraries/kernel/deadline.h"

#include "runtime/libraries/kernel/stop.h"

namespace Libraries::Kernel {

namespace {
constexpr s64 kNanosPerSecond = 1'000'000'000;

timespec MonotonicNow() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        StopWithPerror("clock_gettime", 1);
    }
    return now;
}
} // namespace

bool DeadlineAfterMicros(clockid_t clock, u64 micros, timespec* out) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) {
        return false;
    }
    *out = AddMicros(now, micros);
    return true;
}

timespec MonotonicDeadlineAfterMicros(u64 micros) {
    timespec deadline{};
    if (!DeadlineAfterMicros(CLOCK_MONOTONIC, micros, &deadline)) {
        StopWithPerror("clock_gettime", 1);
    }
    return deadline;
}

// The difference is signed nanoseconds, so a passed deadline comes out negative and gives 0. The
// division drops the remainder: 1,999 ns left returns 1, and 999 ns returns 0.
u32 MicrosUntilMonotonic(const timespec& deadline) {
    const timespec now = MonotonicNow();
    const s64 left = (static_cast<s64>(deadline.tv_sec) - now.tv_sec) * kNanosPerSecond +
                     (deadline.tv_nsec - now.tv_nsec);
    return left > 0 ? static_cast<u32>(left / 1000) : 0;
}

} // namespace Libraries::Kernel
