#pragma once

// Deadlines of the timed console functions. Relative console timeouts are microseconds; the
// mutex and condition-variable deadlines are on the realtime clock (the host objects measure it),
// the semaphore and event-flag deadlines on the monotonic clock.

#include <ctime>

#include "common/types.h"

namespace Libraries::Kernel {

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
