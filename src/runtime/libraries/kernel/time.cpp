/*
 * Answers the console's time calls from host clocks. Clock ids are looked up in kHostClocks;
 * ReadConsoleClock reports a host errno, which the console-style caller turns into a return code
 * and the POSIX-style one translates, stores with SetGuestErrno and answers with -1. The sleeps
 * end in SleepFully, and the time-zone functions share LocalOffsetAt. Calls written with a leading
 * :: go to the host, since this namespace declares functions of the same names.
 */
#include "runtime/libraries/kernel/time.h"

#include <array>
#include <atomic>
#include <cerrno>

#include <x86intrin.h>

#include "common/gpu_clock.h"
#include "common/process_time.h"
#include "runtime/libraries/kernel/console_errno.h"
#include "runtime/libraries/kernel/guest_errno.h"
#include "runtime/libraries/kernel/kernel_error.h"
#include "runtime/libraries/kernel/stop.h"

namespace Libraries::Kernel {

// The caller's timespec and timeval are filled as host types, and sceKernelGettimeofday passes its
// pointer straight to the host, so a size mismatch must fail the build.
static_assert(sizeof(timespec) == 16 && sizeof(timeval) == 16);
static_assert(sizeof(SceKernelTimezone) == sizeof(struct timezone));
static_assert(sizeof(SceKernelTimeConversion) == 16);

namespace {

constexpr u32 kConsoleClockRealtimeCoarse = 13;

// Indexed by console clock id; -1 marks an id without a host clock. Order matters: an inserted row
// would shift the ids after it.
constexpr std::array<clockid_t, 20> kHostClocks = {
    CLOCK_REALTIME,           // 0
    -1,                       // 1
    CLOCK_PROCESS_CPUTIME_ID, // 2
    -1,                       // 3
    CLOCK_MONOTONIC,          // 4
    CLOCK_MONOTONIC,          // 5
    -1,                       // 6
    CLOCK_MONOTONIC,          // 7
    CLOCK_MONOTONIC,          // 8
    CLOCK_REALTIME,           // 9
    CLOCK_REALTIME,           // 10
    CLOCK_MONOTONIC,          // 11
    CLOCK_MONOTONIC,          // 12
    CLOCK_REALTIME_COARSE,    // 13: whole seconds only
    CLOCK_THREAD_CPUTIME_ID,  // 14
    CLOCK_PROCESS_CPUTIME_ID, // 15
    CLOCK_MONOTONIC,          // 16
    CLOCK_MONOTONIC,          // 17
    CLOCK_MONOTONIC,          // 18
    CLOCK_MONOTONIC,          // 19
};


/// Reads a console clock. Result: 0, or a host errno (EINVAL for ids without a host clock).
int ReadConsoleClock(u32 clock, timespec* out) {
    const clockid_t host = HostClockOf(clock);
    if (host == -1 || out == nullptr) {
        return EINVAL;
    }
    timespec now{};
    if (::clock_gettime(host, &now) != 0) {
        return errno;
    }
    // Dropping the nanoseconds makes this clock step once a second: 12.75 s reads as 12 s.
    if (clock == kConsoleClockRealtimeCoarse) {
        now.tv_nsec = 0;
    }
    *out = now;
    return 0;
}

/// Sleeps the whole duration, resuming after every interruption by a signal.
void SleepFully(timespec duration) {
    timespec remaining{};
    // A retry sleeps only what the host reported as left; starting over with the full duration
    // would lengthen the sleep with each signal. An error other than EINTR ends the loop.
    while (::nanosleep(&duration, &remaining) != 0 && errno == EINTR) {
        duration = remaining;
    }
}

bool IsValidDuration(const timespec* duration) {
    // Negative nanoseconds are refused as well: the host would refuse them without sleeping.
    return duration != nullptr && duration->tv_sec >= 0 && duration->tv_nsec >= 0 &&
           duration->tv_nsec <= 999'999'999;
}

// Splits the count so that the nanoseconds stay below one second: 2,500,000 gives 2 s and 500,000
// * 1000 = 500,000,000 ns.
s32 SleepMicros(u32 micros) {
    SleepFully(timespec{static_cast<time_t>(micros / 1'000'000),
                        static_cast<long>(micros % 1'000'000) * 1000});
    return 0;
}

/// Offset east of UTC (daylight saving included) and the daylight-saving amount that the host's
/// local-time rules give for `value` read as UTC. False when the host cannot convert it.
bool LocalOffsetAt(s64 value, s64* offset, s32* dst) {
    const time_t t = static_cast<time_t>(value);
    tm local{};
    // A negative tm_isdst means the host does not know; it counts as no daylight saving below.
    if (::localtime_r(&t, &local) == nullptr) {
        return false;
    }
    *offset = local.tm_gmtoff;
    *dst = local.tm_isdst > 0 ? 3600 : 0;
    return true;
}

// Both outputs are optional. The offset arrives with daylight saving included, so it is taken out
// for the record: 7200 with dst 3600 stores 3600 and 3600.
void FillConversion(s64 utc, s64 offset, s32 dst, SceKernelTimeConversion* record, s32* dst_out) {
    if (record != nullptr) {
        record->utc = utc;
        record->offset_without_dst = static_cast<s32>(offset - dst);
        record->dst = dst;
    }
    if (dst_out != nullptr) {
        *dst_out = dst;
    }
}

} // namespace

const timespec& ProcessStartTime() {
    return Common::ProcessStartTime();
}

clockid_t HostClockOf(u32 console_clock) {
    // The id is unsigned, so one bound is enough: a negative id arrives as a huge number and gets
    // -1.
    return console_clock < kHostClocks.size() ? kHostClocks[console_clock] : -1;
}

s32 sceKernelClockGettime(u32 clock, timespec* out) {
    return ConsoleErrorCode(ReadConsoleClock(clock, out));
}

s32 clock_gettime(u32 clock, timespec* out) {
    if (const int host_errno = ReadConsoleClock(clock, out); host_errno != 0) {
        SetGuestErrno(ConsoleErrnoTable::Translate(host_errno));
        return -1;
    }
    return 0;
}

s32 clock_getres(u32 clock, timespec* out) {
    const clockid_t host = HostClockOf(clock);
    if (host == -1) {
        SetGuestErrno(kEinval);
        return -1;
    }
    timespec resolution{};
    if (::clock_getres(host, &resolution) != 0) {
        SetGuestErrno(ConsoleErrnoTable::Translate(errno));
        return -1;
    }
    if (out != nullptr) {
        *out = resolution;
    }
    return 0;
}

s32 sceKernelGettimeofday(timeval* out) {
    if (out == nullptr) {
        return kErrorInvalid;
    }
    if (::gettimeofday(out, nullptr) != 0) {
        return ConsoleErrorCode(errno);
    }
    return kOk;
}

s32 gettimeofday(timeval* out, SceKernelTimezone* zone) {
    timeval now{};
    struct timezone host_zone {};
    // Read into locals because either pointer may be null. A host failure goes to StopWithPerror
    // and is not reported to the game as an error.
    if (::gettimeofday(&now, &host_zone) != 0) {
        StopWithPerror("STOP: host gettimeofday failed", 21);
    }
    if (out != nullptr) {
        *out = now;
    }
    if (zone != nullptr) {
        *zone = {host_zone.tz_minuteswest, host_zone.tz_dsttime};
    }
    return 0;
}

s64 time(s64* out) {
    // The host's time() reads a coarse clock that can lag gettimeofday by a tick across a second
    // boundary; read the same clock as gettimeofday so the two never disagree.
    timespec clock{};
    ::clock_gettime(CLOCK_REALTIME, &clock);
    const s64 now = static_cast<s64>(clock.tv_sec);
    if (out != nullptr) {
        *out = now;
    }
    return now;
}

s32 sceKernelGettimezone(SceKernelTimezone* out) {
    if (out == nullptr) {
        return kErrorInvalid;
    }
    // The offset counts seconds east of UTC but the record wants minutes west, so the sign flips:
    // 7200 becomes -120.
    s64 offset = 0;
    s32 dst = 0;
    if (!LocalOffsetAt(static_cast<s64>(::time(nullptr)), &offset, &dst)) {
        return kErrorInvalid;
    }
    *out = {static_cast<s32>(-offset / 60), 0};
    return kOk;
}

s32 sceKernelConvertUtcToLocaltime(s64 utc, s64* local, SceKernelTimeConversion* record, s32* dst) {
    if (local == nullptr) {
        return kErrorInvalid;
    }
    s64 offset = 0;
    s32 dst_seconds = 0;
    if (!LocalOffsetAt(utc, &offset, &dst_seconds)) {
        return kErrorInvalid;
    }
    *local = utc + offset;
    FillConversion(utc, offset, dst_seconds, record, dst);
    return kOk;
}

s32 sceKernelConvertLocaltimeToUtc(s64 local, s64 /*unused*/, s64* utc,
                                   SceKernelTimeConversion* record, s32* dst) {
    if (utc == nullptr) {
        return kErrorInvalid;
    }
    s64 offset = 0;
    s32 dst_seconds = 0;
    if (!LocalOffsetAt(local, &offset, &dst_seconds)) {
        return kErrorInvalid;
    }
    *utc = local - offset;
    // The record gets the computed UTC value, not the input, so its utc field means the same as in
    // the opposite conversion.
    FillConversion(*utc, offset, dst_seconds, record, dst);
    return kOk;
}

u64 sceKernelGetProcessTime() {
    return Common::ProcessTimeMicros();
}

u64 sceKernelGetProcessTimeCounter() {
    return static_cast<u64>(Common::NanosSinceProcessStart());
}

u64 sceKernelGetProcessTimeCounterFrequency() {
    // Must match the unit of sceKernelGetProcessTimeCounter, which counts nanoseconds.
    return 1'000'000'000;
}

u64 sceKernelReadTsc() {
    return __rdtsc();
}

u64 sceKernelGetTscFrequency() {
    return Common::TscFrequency();
}

s32 sceKernelNanosleep(const timespec* duration, timespec* remaining) {
    if (!IsValidDuration(duration)) {
        SetGuestErrno(kEinval);
        return kErrorInvalid;
    }
    SleepFully(*duration);
    // SleepFully resumes after signals, so there is no unslept rest to report.
    if (remaining != nullptr) {
        *remaining = {0, 0};
    }
    return kOk;
}

s32 _nanosleep(const timespec* duration, timespec* remaining) {
    // On failure the call has already set the guest errno, so only the result is mapped here.
    return sceKernelNanosleep(duration, remaining) == kOk ? 0 : -1;
}

s32 sceKernelUsleep(u32 micros) {
    return SleepMicros(micros);
}

s32 usleep(u32 micros) {
    return SleepMicros(micros);
}

s32 sleep(u32 seconds) {
    SleepFully(timespec{static_cast<time_t>(seconds), 0});
    return 0;
}

} // namespace Libraries::Kernel
