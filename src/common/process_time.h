#pragma once

// The process's start on the monotonic clock. The kernel's process-time functions and video out's
// flip and vblank time stamps measure from this one reading, so the game can compare them.

#include <ctime>

#include "common/types.h"

namespace Common {

/// The monotonic reading taken by static initialisation before `main`; never changes.
const timespec& ProcessStartTime();

/// Nanoseconds of the monotonic clock since ProcessStartTime. Any thread.
s64 NanosSinceProcessStart();

/// Process time in microseconds (NanosSinceProcessStart / 1000). Any thread.
u64 ProcessTimeMicros();

} // namespace Common
