#pragma once

// The console kernel's clocks, time of day, time zone, process time, time-stamp counter and
// sleeps, served from the host clocks. Console time values have the host's layout ({i64 seconds,
// i64 nanoseconds} and {i64 seconds, i64 microseconds}). Console functions return 0 or 0x8002xxxx;
// the POSIX-style functions store the console errno in the guest errno and return -1. Sleeps
// always sleep their full time, also when a host signal interrupts them.

#include <ctime>

#include <sys/time.h>

#include "common/types.h"

namespace Libraries::Kernel {

/// The console's (and host's) 8-byte time-zone record.
struct SceKernelTimezone {
    s32 minutes_west;
    s32 dst_time;
};

/// Filled by the UTC/local-time conversions.
struct SceKernelTimeConversion {
    s64 utc;
    s32 offset_without_dst; // seconds east of UTC, daylight saving not included
    s32 dst;                // 3600 when daylight saving is in force, else 0
};

/// The host clock a console clock id reads, or -1 for ids the console does not serve here.
clockid_t HostClockOf(u32 console_clock);

s32 sceKernelClockGettime(u32 clock, timespec* out);
s32 clock_gettime(u32 clock, timespec* out);
s32 clock_getres(u32 clock, timespec* out);
s32 sceKernelGettimeofday(timeval* out);
s32 gettimeofday(timeval* out, SceKernelTimezone* zone);
s64 time(s64* out);
s32 sceKernelGettimezone(SceKernelTimezone* out);
s32 sceKernelConvertUtcToLocaltime(s64 utc, s64* local, SceKernelTimeConversion* record, s32* dst);
/// The second argument is not used.
s32 sceKernelConvertLocaltimeToUtc(s64 local, s64 unused, s64* utc, SceKernelTimeConversion* record,
                                   s32* dst);

/// Microseconds since the process start (monotonic).
u64 sceKernelGetProcessTime();
/// Nanoseconds since the process start (monotonic).
u64 sceKernelGetProcessTimeCounter();
u64 sceKernelGetProcessTimeCounterFrequency();
u64 sceKernelReadTsc();
/// Time-stamp-counter ticks per second, measured once over 20 ms by the first caller.
u64 sceKernelGetTscFrequency();

s32 sceKernelNanosleep(const timespec* duration, timespec* remaining);
s32 _nanosleep(const timespec* duration, timespec* remaining);
s32 sceKernelUsleep(u32 micros);
s32 usleep(u32 micros);
s32 sleep(u32 seconds);

/// The monotonic reading taken by static initialisation before `main`; process time and video
/// out measure from it.
const timespec& ProcessStartTime();

} // namespace Libraries::Kernel
