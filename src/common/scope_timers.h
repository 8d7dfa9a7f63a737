#pragma once

// Scope timers of the frame statistics. A timer lives in the stack frame of the code it times and
// stops exactly once, when its scope ends by a return or by an exception passing through; stopping
// adds the elapsed monotonic nanoseconds to a total that the timed code owns. Everything here is
// inline, allocates nothing and takes no lock: the timers sit on hot paths (image creation, fault
// handling, scheduler waits).
//
// The four kinds:
// - GatedStatTimer: adds atomically, only while the frame-statistics switch is on; with the switch
//   off it does not even read the clock.
// - StatTimer: adds atomically, always.
// - CompileTimer: adds the time and then 1 to the pipeline cache's compile totals, two separate
//   atomic additions (a reader may see one without the other).
// - WarmUpPumpTimer: adds to the warm-up pump time and raises the longest step, with plain stores.
//
// Each kind is a template over its clock so that tests can count and steer the readings; the names
// above are the kinds over the steady clock.

#include <atomic>
#include <chrono>

#include "common/startup_switches.h"
#include "common/types.h"

namespace Common {

/// The timers' clock: the steady (CLOCK_MONOTONIC) clock in nanoseconds. A test clock provides the
/// same static, non-throwing Now().
struct SteadyNanoClock {
    static u64 Now() noexcept {
        const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<u64>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    }
};

/// A process-wide total of nanoseconds owned by the code it measures; zero at start. Timers only
/// add to it; a reporter may take it by exchanging it with zero.
using StatCounter = std::atomic<u64>;

/// The pipeline cache's compile totals (one pair for the process, owned by the pipeline cache).
struct CompileTotals {
    std::atomic<u64> time_ns{0};
    std::atomic<u32> count{0};
};

/// The pump fields of the pipeline cache's warm-up state, in that state's order. Plain fields: one
/// pump step runs at a time; if steps ever run concurrently these need atomic updates.
struct WarmUpPumpStats {
    u64 pump_time_ns = 0;
    u64 longest_step_ns = 0;
};

// ---- the stop operations (one per kind), run by the timers' destructors ----

/// GatedStatTimer's stop: nothing while the switch is off, else counter += now - start.
template <typename Clock = SteadyNanoClock>
inline void stat_timer_add_elapsed_if_enabled(StatCounter& counter, u64 start) noexcept {
    if (!FrameStatsEnabled()) {
        return;
    }
    counter.fetch_add(Clock::Now() - start, std::memory_order_relaxed);
}

/// StatTimer's stop: counter += now - start, whatever the switch says.
template <typename Clock = SteadyNanoClock>
inline void stat_timer_add_elapsed(StatCounter& counter, u64 start) noexcept {
    counter.fetch_add(Clock::Now() - start, std::memory_order_relaxed);
}

/// CompileTimer's stop: compile time += now - start, then compile count += 1 (also for a build that
/// took no measurable time).
template <typename Clock = SteadyNanoClock>
inline void PipelineCache_AddCompileTime(CompileTotals& totals, u64 start) noexcept {
    totals.time_ns.fetch_add(Clock::Now() - start, std::memory_order_relaxed);
    totals.count.fetch_add(1, std::memory_order_relaxed);
}

/// WarmUpPumpTimer's stop: e = now - start; pump time += e; the longest step becomes e only when e
/// is strictly longer.
template <typename Clock = SteadyNanoClock>
inline void stat_timer_add_total_max(WarmUpPumpStats& stats, u64 start) noexcept {
    const u64 elapsed = Clock::Now() - start;
    stats.pump_time_ns += elapsed;
    if (stats.longest_step_ns < elapsed) {
        stats.longest_step_ns = elapsed;
    }
}

// ---- the timers ----

/// Times its scope into `counter` while the frame-statistics switch is on. The switch is fixed
/// before any timer exists, so the tests at creation and at stop agree.
template <typename Clock = SteadyNanoClock>
class BasicGatedStatTimer {
public:
    explicit BasicGatedStatTimer(StatCounter& counter) noexcept
        : counter_{counter}, start_{FrameStatsEnabled() ? Clock::Now() : 0} {}
    ~BasicGatedStatTimer() { stat_timer_add_elapsed_if_enabled<Clock>(counter_, start_); }
    BasicGatedStatTimer(const BasicGatedStatTimer&) = delete;
    BasicGatedStatTimer& operator=(const BasicGatedStatTimer&) = delete;

private:
    StatCounter& counter_;
    u64 start_;
};

/// Times its scope into `counter`, whatever the switch says.
template <typename Clock = SteadyNanoClock>
class BasicStatTimer {
public:
    explicit BasicStatTimer(StatCounter& counter) noexcept
        : counter_{counter}, start_{Clock::Now()} {}
    ~BasicStatTimer() { stat_timer_add_elapsed<Clock>(counter_, start_); }
    BasicStatTimer(const BasicStatTimer&) = delete;
    BasicStatTimer& operator=(const BasicStatTimer&) = delete;

private:
    StatCounter& counter_;
    u64 start_;
};

/// Times one shader or pipeline build into the compile totals; created right before the build.
template <typename Clock = SteadyNanoClock>
class BasicCompileTimer {
public:
    explicit BasicCompileTimer(CompileTotals& totals) noexcept
        : totals_{totals}, start_{Clock::Now()} {}
    ~BasicCompileTimer() { PipelineCache_AddCompileTime<Clock>(totals_, start_); }
    BasicCompileTimer(const BasicCompileTimer&) = delete;
    BasicCompileTimer& operator=(const BasicCompileTimer&) = delete;

private:
    CompileTotals& totals_;
    u64 start_;
};

/// Times one warm-up pump step. The step has already read the clock when it began; the timer keeps
/// a reference to that reading and reads the clock only at its stop.
template <typename Clock = SteadyNanoClock>
class BasicWarmUpPumpTimer {
public:
    BasicWarmUpPumpTimer(const u64& start, WarmUpPumpStats& stats) noexcept
        : start_{start}, stats_{stats} {}
    ~BasicWarmUpPumpTimer() { stat_timer_add_total_max<Clock>(stats_, start_); }
    BasicWarmUpPumpTimer(const BasicWarmUpPumpTimer&) = delete;
    BasicWarmUpPumpTimer& operator=(const BasicWarmUpPumpTimer&) = delete;

private:
    const u64& start_;
    WarmUpPumpStats& stats_;
};

using GatedStatTimer = BasicGatedStatTimer<>;
using StatTimer = BasicStatTimer<>;
using CompileTimer = BasicCompileTimer<>;
using WarmUpPumpTimer = BasicWarmUpPumpTimer<>;

} // namespace Common
