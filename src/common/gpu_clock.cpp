/*
 * Measures the time-stamp counter against the monotonic clock once, then uses that frequency to
 * convert counter readings into GPU clock ticks. The cached frequency is the only shared state and
 * is an atomic, so no lock is needed.
 */
#include "common/gpu_clock.h"

#include <atomic>
#include <cerrno>

#include <time.h>
#include <x86intrin.h>

#include "common/neo_mode.h"

namespace Common {

namespace {

constexpr u64 NanosPerSecond = 1'000'000'000;

// 0 means not measured yet.
std::atomic<u64> tsc_frequency{0};

u64 MonotonicNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * NanosPerSecond + static_cast<u64>(now.tv_nsec);
}

} // namespace

u64 TscFrequency() {
    if (const u64 cached = tsc_frequency.load(std::memory_order_relaxed); cached != 0) {
        return cached;
    }
    const u64 clock_before = MonotonicNanos();
    const u64 tsc_before = __rdtsc();
    timespec remaining{0, 20'000'000};
    // An interrupted sleep stores the time left in `remaining`, so the loop resumes instead of
    // starting over.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
    const u64 clock_after = MonotonicNanos();
    const u64 tsc_after = __rdtsc();
    u64 nanos = clock_after - clock_before;
    if (nanos == 0) {
        nanos = 1;
    }
    // The 128-bit product cannot overflow, even if the thread was held up far beyond 20 ms.
    const auto frequency = static_cast<u64>(
        static_cast<unsigned __int128>(tsc_after - tsc_before) * NanosPerSecond / nanos);
    // Two racing first callers each measured; the first stored value wins for everyone.
    u64 expected = 0;
    // On failure the exchange loads the stored value into `expected`.
    if (!tsc_frequency.compare_exchange_strong(expected, frequency, std::memory_order_relaxed)) {
        return expected;
    }
    return frequency;
}

u64 GpuCoreClockFrequency() {
    return NeoMode() == 1 ? 911'000'000 : 800'000'000;
}

u64 ScaleTscToGpuClock(u64 tsc, u64 tsc_frequency_hz, u64 gpu_clock) {
    const u64 q = tsc / tsc_frequency_hz;
    const u64 r = tsc % tsc_frequency_hz;
    // For tsc 7, frequency 3 and clock 10: q = 2, r = 1, giving 20 + 3 + 0 = 23, the floor of 70 /
    // 3.
    return q * gpu_clock + r * (gpu_clock / tsc_frequency_hz) +
           (r * (gpu_clock % tsc_frequency_hz)) / tsc_frequency_hz;
}

u64 GpuClockCounter() {
    const u64 frequency = TscFrequency();
    _mm_lfence();
    const u64 tsc = __rdtsc();
    _mm_lfence();
    return ScaleTscToGpuClock(tsc, frequency, GpuCoreClockFrequency() & 0xFFFFFFFF);
}

} // namespace Common
