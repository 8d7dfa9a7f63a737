/*
 * Checks the guest's clock, time zone, process time, TSC and sleep calls, with the Linux host as
 * the reference. Most readings are bracketed: a host value is taken before and after the guest
 * call, and the guest's value must lie between them, so a pause of the test does not cause a
 * failure. The sceKernel calls return an error code, while the POSIX ones return -1 and leave 22
 * in the guest errno, which is cleared first so that an old value can't pass. The time zone and
 * signal tests change state of the whole process and restore it at the end.
 */
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "runtime/libraries/kernel/guest_errno.h"
#include "runtime/libraries/kernel/sync_test_util.h"
#include "runtime/libraries/kernel/time.h"

namespace Libraries::Kernel {
namespace {

using SyncTest::Code;
using SyncTest::kInvalid;
using SyncTest::kHangGuardSeconds;
using SyncTest::Stopwatch;


// Joins both fields into one number so that times compare directly. The seconds are widened to s64
// before the multiplication.
s64 Nanos(const timespec& ts) {
    return static_cast<s64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct ClockCase {
    u32 console;
    clockid_t host; // -1: refused
};

// Every console id, the host clock it must read, and a few ids past the end.
constexpr ClockCase kClockCases[] = {
    {0, CLOCK_REALTIME},
    {1, -1},
    {2, CLOCK_PROCESS_CPUTIME_ID},
    {3, -1},
    {4, CLOCK_MONOTONIC},
    {5, CLOCK_MONOTONIC},
    {6, -1},
    {7, CLOCK_MONOTONIC},
    {8, CLOCK_MONOTONIC},
    {9, CLOCK_REALTIME},
    {10, CLOCK_REALTIME},
    {11, CLOCK_MONOTONIC},
    {12, CLOCK_MONOTONIC},
    {13, CLOCK_REALTIME_COARSE},
    {14, CLOCK_THREAD_CPUTIME_ID},
    {15, CLOCK_PROCESS_CPUTIME_ID},
    {16, CLOCK_MONOTONIC},
    {17, CLOCK_MONOTONIC},
    {18, CLOCK_MONOTONIC},
    {19, CLOCK_MONOTONIC},
    {20, -1},
    {21, -1},
    {0x7FFFFFFF, -1},
    {0xFFFFFFFF, -1},
};

TEST(TimeTest, ClockIdsReadTheirHostClocks) {
    for (const ClockCase& c : kClockCases) {
        SCOPED_TRACE(c.console);
        // A value that no clock gives here, so the refused cases can show that a failed call
        // leaves its output alone.
        timespec out{-1, -1};
        if (c.host == -1) {
            EXPECT_EQ(sceKernelClockGettime(c.console, &out), kInvalid);
            SetGuestErrno(0);
            EXPECT_EQ(clock_gettime(c.console, &out), -1);
            EXPECT_EQ(GetGuestErrno(), 22);
            SetGuestErrno(0);
            EXPECT_EQ(clock_getres(c.console, &out), -1);
            EXPECT_EQ(GetGuestErrno(), 22);
            EXPECT_EQ(out.tv_sec, -1);
            continue;
        }
        timespec before{};
        timespec after{};
        ::clock_gettime(c.host, &before);
        ASSERT_EQ(sceKernelClockGettime(c.console, &out), 0);
        ::clock_gettime(c.host, &after);
        // Id 13 gives whole seconds with the nanoseconds set to 0, so only the seconds can be
        // bracketed: a host reading of 100.9 s before the call and a result of 100.0 s would fail
        // the full comparison.
        if (c.console == 13) {
            EXPECT_EQ(out.tv_nsec, 0);
            EXPECT_GE(out.tv_sec, before.tv_sec);
            EXPECT_LE(out.tv_sec, after.tv_sec);
        } else {
            EXPECT_GE(Nanos(out), Nanos(before));
            EXPECT_LE(Nanos(out), Nanos(after));
        }
        timespec posix{};
        EXPECT_EQ(clock_gettime(c.console, &posix), 0);
        timespec resolution{};
        timespec host_resolution{};
        ::clock_getres(c.host, &host_resolution);
        EXPECT_EQ(clock_getres(c.console, &resolution), 0);
        EXPECT_EQ(Nanos(resolution), Nanos(host_resolution));
        // A null output is accepted when asking for the resolution, unlike the two calls that read
        // the time, which refuse it below.
        EXPECT_EQ(clock_getres(c.console, nullptr), 0);
    }
    EXPECT_EQ(sceKernelClockGettime(0, nullptr), kInvalid);
    SetGuestErrno(0);
    EXPECT_EQ(clock_gettime(0, nullptr), -1);
    EXPECT_EQ(GetGuestErrno(), 22);
}

TEST(TimeTest, TimeOfDayAndTimezone) {
    EXPECT_EQ(sceKernelGettimeofday(nullptr), kInvalid);
    timeval before{};
    ::gettimeofday(&before, nullptr);
    timeval console{};
    ASSERT_EQ(sceKernelGettimeofday(&console), 0);
    timeval posix{};
    SceKernelTimezone zone{-7, -7};
    ASSERT_EQ(gettimeofday(&posix, &zone), 0);
    // The readings were taken in this order, so their seconds may repeat but must not go down as
    // long as the host's clock isn't set back.
    EXPECT_GE(console.tv_sec, before.tv_sec);
    EXPECT_GE(posix.tv_sec, console.tv_sec);
    // The POSIX form takes null for both outputs, where sceKernelGettimeofday refuses a null.
    EXPECT_EQ(gettimeofday(nullptr, nullptr), 0);
    s64 stored = 0;
    const s64 now = time(&stored);
    EXPECT_EQ(now, stored);
    EXPECT_GE(now, before.tv_sec);
    EXPECT_EQ(time(nullptr) >= now, true);
    EXPECT_EQ(sceKernelGettimezone(nullptr), kInvalid);
}

// Runs `body` with TZ set to `zone`, restoring the previous value afterwards.
template <typename Body>
void WithTimeZone(const char* zone, Body body) {
    const char* previous = std::getenv("TZ");
    // Copied because setenv may overwrite or release the string that getenv returned. Afterwards
    // the old pointer is only tested for null, which keeps an unset TZ apart from an empty one.
    const std::string saved = previous != nullptr ? previous : "";
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; the same is done after the old value is back.
    tzset();
    body();
    if (previous != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(TimeTest, ConversionsFollowTheHostZoneRules) {
    WithTimeZone("UTC", [] {
        SceKernelTimezone zone{-1, -1};
        ASSERT_EQ(sceKernelGettimezone(&zone), 0);
        EXPECT_EQ(zone.minutes_west, 0);
        EXPECT_EQ(zone.dst_time, 0);
    });
    // Central European time: +1 h in winter, +2 h (1 h of it daylight saving) in summer.
    WithTimeZone("CET-1CEST,M3.5.0,M10.5.0/3", [] {
        const s64 winter = 1'704'067'200; // 2024-01-01 00:00:00 UTC
        const s64 summer = 1'719'792'000; // 2024-07-01 00:00:00 UTC
        s64 local = 0;
        SceKernelTimeConversion record{};
        s32 dst = -1;
        ASSERT_EQ(sceKernelConvertUtcToLocaltime(winter, &local, &record, &dst), 0);
        EXPECT_EQ(local, winter + 3600);
        EXPECT_EQ(record.utc, winter);
        // The record keeps the two parts separate: in summer 3600 of zone offset plus 3600 of
        // daylight saving make the 7200 added to the local time, and in winter the second part is
        // 0.
        EXPECT_EQ(record.offset_without_dst, 3600);
        EXPECT_EQ(record.dst, 0);
        EXPECT_EQ(dst, 0);
        ASSERT_EQ(sceKernelConvertUtcToLocaltime(summer, &local, &record, &dst), 0);
        EXPECT_EQ(local, summer + 7200);
        EXPECT_EQ(record.offset_without_dst, 3600);
        EXPECT_EQ(record.dst, 3600);
        EXPECT_EQ(dst, 3600);
        s64 utc = 0;
        // The reverse direction: summer + 7200 local must come back as summer. The 12345 is an
        // arbitrary second argument that must not disturb the result.
        ASSERT_EQ(sceKernelConvertLocaltimeToUtc(summer + 7200, 12345, &utc, &record, nullptr), 0);
        EXPECT_EQ(utc, summer);
        EXPECT_EQ(record.utc, summer);
        // The converted time is the one required output. The record and the daylight-saving value
        // may be null, as the last call shows.
        EXPECT_EQ(sceKernelConvertUtcToLocaltime(winter, nullptr, nullptr, nullptr), kInvalid);
        EXPECT_EQ(sceKernelConvertLocaltimeToUtc(winter, 0, nullptr, nullptr, nullptr), kInvalid);
        ASSERT_EQ(sceKernelConvertUtcToLocaltime(winter, &local, nullptr, nullptr), 0);
    });
}

TEST(TimeTest, ProcessTimeCountsFromProcessStart) {
    // Oracle: the kernel's record of when this process started (clock ticks since boot).
    std::ifstream stat_file("/proc/self/stat");
    std::string stat_line;
    std::getline(stat_file, stat_line);
    // The process name stands in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last one. The 2 skips it and the space that follows.
    std::istringstream fields(stat_line.substr(stat_line.rfind(')') + 2));
    std::string field;
    // The first word after the name is field 3, so this drops fields 3 to 21 and leaves the stream
    // at field 22, the start time.
    for (int i = 3; i < 22; ++i) {
        fields >> field;
    }
    unsigned long long start_ticks = 0;
    fields >> start_ticks;
    const auto since_exec = [&] {
        timespec boot_now{};
        ::clock_gettime(CLOCK_BOOTTIME, &boot_now);
        // Age of the process in seconds: time since boot minus the start time. With 100 ticks per
        // second, a start at tick 500 is 5 s after boot.
        return Nanos(boot_now) / 1e9 - static_cast<double>(start_ticks) / sysconf(_SC_CLK_TCK);
    };

    // Each reading is bracketed by the oracle's, so a pause of the test between two calls (a
    // busy machine) widens nothing.
    const double before = since_exec();
    const u64 counter = sceKernelGetProcessTimeCounter();
    const u64 micros = sceKernelGetProcessTime();
    const u64 counter_after = sceKernelGetProcessTimeCounter();
    const double after = since_exec();
    EXPECT_GT(counter, 0u);
    EXPECT_LE(counter_after / 1e9, after + 0.05);
    // The count starts during the process's start-up, however long a busy machine makes that.
    EXPECT_GE(counter / 1e9, before - kHangGuardSeconds);
    // The microsecond reading was taken between the two counter readings. Dividing those by 1000
    // rounds down but keeps their order, so the bracket still holds.
    EXPECT_GE(micros, counter / 1000);
    EXPECT_LE(micros, counter_after / 1000);
    EXPECT_EQ(sceKernelGetProcessTimeCounterFrequency(), 1'000'000'000u);
}

TEST(TimeTest, TscFrequencyIsMeasuredOnceAndMatchesTheCounter) {
    const u64 frequency = sceKernelGetTscFrequency();
    // A second measurement would almost surely differ in its last digits: equality shows the
    // cached value (timing the call would be at the mercy of the shared machine's scheduler).
    EXPECT_EQ(sceKernelGetTscFrequency(), frequency);

    // Each counter reading is bracketed by two clock readings, so the interval the counter saw
    // lies between the inner and the outer clock interval, however the test is paused between
    // calls on a busy machine.
    const auto monotonic = [] {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return Nanos(now) / 1e9;
    };
    const double start_before = monotonic();
    const u64 tsc_start = sceKernelReadTsc();
    const double start_after = monotonic();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double end_before = monotonic();
    const u64 tsc_end = sceKernelReadTsc();
    const double end_after = monotonic();
    // Ticks divided by ticks per second gives the seconds the counter saw.
    const double counted = (tsc_end - tsc_start) / static_cast<double>(frequency);
    // Leaves 10 % for error in the measured frequency: if both clock intervals were exactly 0.1 s,
    // anything from 0.09 to 0.11 s would pass.
    EXPECT_GE(counted, 0.9 * (end_before - start_after));
    EXPECT_LE(counted, 1.1 * (end_after - start_before));
}

TEST(TimeTest, NanosleepChecksItsDuration) {
    // Nanoseconds one past the largest valid value of 999,999,999, then a negative value in each
    // field.
    const timespec cases[] = {{0, 1'000'000'000}, {-1, 0}, {0, -1}};
    for (const timespec& duration : cases) {
        SetGuestErrno(0);
        const Stopwatch watch;
        // This call both returns the error code and sets the guest errno; _nanosleep reports the
        // failure through -1 and errno only.
        EXPECT_EQ(sceKernelNanosleep(&duration, nullptr), kInvalid);
        EXPECT_EQ(GetGuestErrno(), 22);
        SetGuestErrno(0);
        EXPECT_EQ(_nanosleep(&duration, nullptr), -1);
        EXPECT_EQ(GetGuestErrno(), 22);
        EXPECT_TRUE(TestSupport::ReturnedBeforeHangGuard(watch.Seconds()));
    }
    SetGuestErrno(0);
    EXPECT_EQ(sceKernelNanosleep(nullptr, nullptr), kInvalid);
    EXPECT_EQ(GetGuestErrno(), 22);

    const timespec short_sleep{0, 20'000'000};
    // Filled with a non-zero value, so the zeros checked below prove that a completed sleep writes
    // its remaining time.
    timespec remaining{5, 5};
    const Stopwatch watch;
    EXPECT_EQ(_nanosleep(&short_sleep, &remaining), 0);
    // Slightly under the 20 ms asked for, to allow for rounding in the measurement.
    EXPECT_GE(watch.Seconds(), 0.0199);
    EXPECT_EQ(remaining.tv_sec, 0);
    EXPECT_EQ(remaining.tv_nsec, 0);
}

// A signal handler can't be given a pointer to a local counter, so this one is global, and atomic
// because the handler runs on the sleeping thread while the test thread reads it.
std::atomic<int> signals_caught{0};

void CountSignal(int) {
    signals_caught.fetch_add(1);
}

TEST(TimeTest, InterruptedSleepsStillSleepTheirWholeTime) {
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the host sleep returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    struct Case {
        const char* name;
        double seconds;
        s32 (*sleep)();
    };
    const Case cases[] = {
        {"sceKernelUsleep", 0.3, [] { return sceKernelUsleep(300'000); }},
        {"usleep", 0.3, [] { return usleep(300'000); }},
        {"sleep", 1.0, [] { return sleep(1); }},
        {"sceKernelNanosleep", 0.3,
         [] {
             const timespec duration{0, 300'000'000};
             timespec remaining{1, 1};
             const s32 result = sceKernelNanosleep(&duration, &remaining);
             // Folds a second check into the result: if the remaining time was not cleared, -100
             // fails the comparison with 0.
             return remaining.tv_sec == 0 && remaining.tv_nsec == 0 ? result : -100;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signals_caught = 0;
        std::atomic<bool> done{false};
        s32 result = -1;
        double elapsed = 0;
        std::thread sleeper([&] {
            const Stopwatch watch;
            result = c.sleep();
            elapsed = watch.Seconds();
            done = true;
        });
        const pthread_t target = sleeper.native_handle();
        // At most five signals, 30 ms apart, so all are normally sent within about 150 ms, well
        // inside the shortest sleep of 300 ms.
        for (int i = 0; i < 5 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // Skips a sleeper that has finished. If it ends just after this check, its handle is
            // still valid, because the join comes later.
            if (!done) {
                pthread_kill(target, SIGUSR1);
            }
        }
        sleeper.join();
        EXPECT_EQ(result, 0);
        EXPECT_GE(signals_caught.load(), 1);
        // A sleep that gave up at the first signal would last only about 30 ms, far below this
        // limit. The 1 ms is for measurement error.
        EXPECT_GE(elapsed, c.seconds - 0.001);
        EXPECT_TRUE(TestSupport::ReturnedBeforeHangGuard(elapsed, c.seconds));
    }
    // Puts the old handler back, as the signal's action belongs to the whole process.
    sigaction(SIGUSR1, &previous, nullptr);
}

} // namespace
} // namespace Libraries::Kernel
