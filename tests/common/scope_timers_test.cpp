#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "common/scope_timers.h"

namespace {

using ::testing::ExitedWithCode;

// A clock the test steers: each reading returns the thread's `now` and then advances it by the
// thread's `step`; every reading on any thread is counted.
struct TestClock {
    static inline std::atomic<u64> readings{0};
    static inline thread_local u64 now = 0;
    static inline thread_local u64 step = 0;

    static u64 Now() noexcept {
        readings.fetch_add(1, std::memory_order_relaxed);
        const u64 reading = now;
        now += step;
        return reading;
    }
    static void Reset(u64 start, u64 step_ns) {
        readings = 0;
        now = start;
        step = step_ns;
    }
};

using GatedTimer = Common::BasicGatedStatTimer<TestClock>;
using Timer = Common::BasicStatTimer<TestClock>;
using CompileTimer = Common::BasicCompileTimer<TestClock>;
using PumpTimer = Common::BasicWarmUpPumpTimer<TestClock>;

// Runs every kind once with 40 ns scopes; returns a bit per finding that differs from what the
// switch calls for, so the fresh process's exit status names the failures.
int RunEveryKind(bool switch_on) {
    int failures = 0;
    Common::StatCounter gated{5};
    TestClock::Reset(1000, 40);
    { GatedTimer timer{gated}; }
    if (gated.load() != (switch_on ? 45u : 5u)) {
        failures |= 1;
    }
    if (TestClock::readings.load() != (switch_on ? 2u : 0u)) {
        failures |= 2; // with the switch off not even one clock reading
    }

    // The other kinds ignore the switch.
    Common::StatCounter plain{0};
    Common::CompileTotals compile;
    Common::WarmUpPumpStats pump;
    TestClock::Reset(1000, 40);
    { Timer timer{plain}; }
    { CompileTimer timer{compile}; }
    const u64 pump_start = TestClock::Now();
    { PumpTimer timer{pump_start, pump}; }
    if (plain.load() != 40 || compile.time_ns.load() != 40 || compile.count.load() != 1 ||
        pump.pump_time_ns != 40 || pump.longest_step_ns != 40) {
        failures |= 4;
    }
    return failures;
}

TEST(ScopeTimers, GatedTimerFollowsTheSwitchAndTheOthersIgnoreIt) {
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(
        {
            unsetenv("ZQ_FRAME_STATS");
            std::exit(RunEveryKind(false));
        },
        ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            setenv("ZQ_FRAME_STATS", "1", 1);
            std::exit(RunEveryKind(true));
        },
        ExitedWithCode(0), "");
}

TEST(ScopeTimers, ScopeLeftByAnExceptionStillAdds) {
    Common::StatCounter counter{0};
    Common::CompileTotals compile;
    TestClock::Reset(100, 25);
    try {
        Timer timer{counter};
        CompileTimer compile_timer{compile};
        throw std::runtime_error{"leaves the scope"};
    } catch (const std::runtime_error&) {
    }
    // Readings: 100 (timer), 125 (compile timer); stops in reverse: 150, 175.
    EXPECT_EQ(compile.time_ns.load(), 25u);
    EXPECT_EQ(compile.count.load(), 1u);
    EXPECT_EQ(counter.load(), 75u);
}

TEST(ScopeTimers, ZeroLengthCompileStillCounts) {
    Common::CompileTotals compile;
    TestClock::Reset(500, 0);
    { CompileTimer timer{compile}; }
    { CompileTimer timer{compile}; }
    EXPECT_EQ(compile.time_ns.load(), 0u);
    EXPECT_EQ(compile.count.load(), 2u);
}

TEST(ScopeTimers, PumpStepReplacesTheLongestOnlyWhenLonger) {
    struct Step {
        u64 length;
        u64 longest_after;
    };
    Common::WarmUpPumpStats stats{.pump_time_ns = 0, .longest_step_ns = 50};
    u64 total = 0;
    for (const Step& step : {Step{50, 50}, Step{49, 50}, Step{51, 51}, Step{0, 51}}) {
        const u64 start = 1000;
        TestClock::Reset(start + step.length, 0); // the stop reads start + length
        { PumpTimer timer{start, stats}; }
        total += step.length;
        EXPECT_EQ(stats.pump_time_ns, total) << step.length;
        EXPECT_EQ(stats.longest_step_ns, step.longest_after) << step.length;
    }
}

// The counters are shared by every thread that runs a timed scope: no addition may be lost.
TEST(ScopeTimers, ConcurrentScopesSumExactly) {
    constexpr int Threads = 8;
    constexpr int Scopes = 100000;
    Common::StatCounter counter{0};
    Common::CompileTotals compile;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            TestClock::now = 0;
            TestClock::step = static_cast<u64>(t + 1); // thread t's scopes last t + 1 ns
            for (int i = 0; i < Scopes; ++i) {
                Timer timer{counter};
            }
            for (int i = 0; i < Scopes; ++i) {
                CompileTimer timer{compile};
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const u64 per_scope_sum = Threads * (Threads + 1) / 2; // 1 + 2 + ... + 8 ns
    EXPECT_EQ(counter.load(), Scopes * per_scope_sum);
    EXPECT_EQ(compile.time_ns.load(), Scopes * per_scope_sum);
    EXPECT_EQ(compile.count.load(), static_cast<u32>(Threads * Scopes));
}

// The steady clock the timers use by default never goes backwards across a timed scope.
TEST(ScopeTimers, DefaultClockTimesAScope) {
    Common::StatCounter counter{0};
    const u64 before = Common::SteadyNanoClock::Now();
    {
        Common::StatTimer timer{counter};
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    const u64 after = Common::SteadyNanoClock::Now();
    EXPECT_GE(counter.load(), 2'000'000u);
    EXPECT_LE(counter.load(), after - before);
}

} // namespace
