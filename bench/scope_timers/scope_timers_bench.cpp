// Cost of the frame-statistics scope timers against the code they stand for, measured in the same
// run:
// - a GatedStatTimer with the switch off against the same scope without a timer (target: at most
//   1.05x);
// - a StatTimer against two steady-clock readings and one atomic addition written out by hand
//   (target: at most 1.2x).
// Each scope does the same small amount of work, so the figures are those of a timed scope rather
// than of an empty loop.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "support/median_reporter.h"

#include "common/scope_timers.h"

namespace {

constexpr int kRepetitions = 9;

Common::StatCounter counter{0};

// The timed work: one step of a linear congruential generator the compiler must keep.
inline void Work(u64& value) {
    value = value * 6364136223846793005ull + 1442695040888963407ull;
    benchmark::DoNotOptimize(value);
}

void BM_GatedStatTimerOff(benchmark::State& state) {
    u64 value = 1;
    for (auto _ : state) {
        Common::GatedStatTimer timer{counter};
        Work(value);
    }
}
BENCHMARK(BM_GatedStatTimerOff)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_UntimedScope(benchmark::State& state) {
    u64 value = 1;
    for (auto _ : state) {
        Work(value);
    }
}
BENCHMARK(BM_UntimedScope)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_StatTimer(benchmark::State& state) {
    u64 value = 1;
    for (auto _ : state) {
        Common::StatTimer timer{counter};
        Work(value);
    }
}
BENCHMARK(BM_StatTimer)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

u64 SteadyNow() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

void BM_TwoReadingsAndAnAdd(benchmark::State& state) {
    u64 value = 1;
    for (auto _ : state) {
        const u64 start = SteadyNow();
        Work(value);
        counter.fetch_add(SteadyNow() - start, std::memory_order_relaxed);
    }
}
BENCHMARK(BM_TwoReadingsAndAnAdd)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    // The gated figure is the switch-off case whatever the caller's environment says; the switch
    // is read once, here, before any timer exists.
    unsetenv("ZQ_FRAME_STATS");
    if (Common::FrameStatsEnabled()) {
        std::fprintf(stderr, "frame statistics switch is on\n");
        return 1;
    }
    return Bench::RunBenchmarks(argc, argv, [](const Bench::MedianReporter& reporter) {
        Bench::PrintTimePair(reporter, "GatedStatTimer scope, switch off", "BM_GatedStatTimerOff",
                             "BM_UntimedScope", 1.05);
        Bench::PrintTimePair(reporter, "StatTimer scope", "BM_StatTimer", "BM_TwoReadingsAndAnAdd",
                             1.2);
    });
}
