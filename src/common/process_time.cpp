#include "common/process_time.h"

namespace Common {

namespace {

timespec ReadStartTime() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Taken by static initialisation, so process time at the guest entry already counts the start-up.
const timespec process_start = ReadStartTime();

} // namespace

const timespec& ProcessStartTime() {
    return process_start;
}

s64 NanosSinceProcessStart() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<s64>(now.tv_sec) - process_start.tv_sec) * 1'000'000'000 +
           (static_cast<s64>(now.tv_nsec) - process_start.tv_nsec);
}

u64 ProcessTimeMicros() {
    return static_cast<u64>(NanosSinceProcessStart() / 1000);
}

} // namespace Common
