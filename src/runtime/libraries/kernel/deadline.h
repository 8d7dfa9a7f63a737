#pragma once

// Deadlines of the timed console functions. Relative console timeouts are microseconds; the
// mutex and condition-variable deadlines are on the realtime clock (the host objects measure it),
// the semaphore and event-flag deadlines on the monotonic clock.

#include <ctime>

#include "common/types.h"

namespace Libraries::Kernel {

/// `base` plus `micros`, with the nanoseconds normalised to 0..999,999,999.
constexpr timespec AddMicros(timespec base, u64 micros) {
    const s64 nanos = base.tv_nsec + static_cast<s64>(micros % 1'000'000) * 1000;
    base.tv_sec +=
        static_cast<time_t>(nanos / 1'000'000'000 + static_cast<s64>(micros / 1'000'000));
    base.tv_nsec = nanos % 1'000'000'000;
    return base;
}

/// `clock` now plus `micros`, normalised. False (and *out untouched) when the clock read fails.
bool DeadlineAfterMicros(clockid_t clock, u64 micros, timespec* out);

/// Monotonic now plus `micros`; a failing clock read ends the process through
/// perror("clock_gettime") with status 1.
timespec MonotonicDeadlineAfterMicros(u64 micros);

/// Whole microseconds left until a monotonic `deadline`, or 0 when it has passed.
u32 MicrosUntilMonotonic(const timespec& deadline);

/// True when `ts` holds nanoseconds within 0..999,999,999.
constexpr bool IsValidNanoseconds(const timespec& ts) {
    return ts.tv_nsec >= 0 && ts.tv_nsec <= 999'999'999;
}

} // namespace Libraries::Kernel
