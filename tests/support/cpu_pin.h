#pragma once

// Pinning the calling thread to one CPU, for tests of what the program does on a single-CPU
// machine. Threads started afterwards inherit the pin.

#include <sched.h>

namespace TestSupport {

/// Pins the calling thread to the first CPU of its affinity mask; false when that fails.
inline bool PinToFirstUsableCpu() {
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof(usable), &usable) != 0) {
        return false;
    }
    int first = 0;
    while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &usable)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    return sched_setaffinity(0, sizeof(one), &one) == 0;
}

} // namespace TestSupport
