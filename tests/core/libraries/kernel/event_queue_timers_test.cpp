#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "core/libraries/kernel/equeue_test_util.h"
#include "core/libraries/kernel/event_queue_functions.h"
#include "core/libraries/kernel/kernel_service.h"
#include "support/hang_guard.h"

namespace {

using namespace Kernel;
using EqueueTest::NewQueue;
using EqueueTest::Poll;
using EqueueTest::kMustComeMicros;
using EqueueTest::Wait;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class EventQueueTimers : public ::testing::Test {
protected:
    void SetUp() override { EqueueTest::StartServiceOnce(); }
};

s64 SumOfData(const std::vector<GuestEvent>& events) {
    s64 sum = 0;
    for (const GuestEvent& e : events) {
        sum += e.data;
    }
    return sum;
}

// Expiries of a Timer counted over about a second, against what its period allows. The timer is
// on a grid set by its first schedule, so late deliveries only lower the count for a moment.
TEST_F(EventQueueTimers, PeriodKeepsItsMicroseconds) {
    const s64 queue = NewQueue();
    const auto start = Clock::now();
    ASSERT_EQ(EqueueAddTimerEvent(queue, 1, 16'667, 0x77), 0);
    std::this_thread::sleep_for(1s);
    const double before_poll = std::chrono::duration<double>(Clock::now() - start).count();
    const auto got = Poll(queue);
    const double after_poll = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].udata, 0x77u);
    EXPECT_EQ(got[0].filter, EventFilter::Timer);
    const s64 expiries = got[0].data;
    // 16 ms would give 62 or more by now; 16.667 ms gives 60.
    EXPECT_LE(expiries, static_cast<s64>(after_poll / 0.016667) + 1) << after_poll;
    EXPECT_GE(expiries, static_cast<s64>(before_poll / 0.016667) - 15) << before_poll;
    EXPECT_EQ(EqueueDeleteTimerEvent(queue, 1), 0);
    EXPECT_EQ(EqueueDeleteTimerEvent(queue, 1), static_cast<s32>(0x80020002));
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
}

// A period below a millisecond keeps a real length: it neither becomes 0 (re-firing for ever on
// the service thread) nor stops.
TEST_F(EventQueueTimers, SubMillisecondPeriods) {
    for (const u32 period_us : {0u, 1u, 500u}) {
        const s64 queue = NewQueue();
        ASSERT_EQ(EqueueAddTimerEvent(queue, 1, period_us, 0), 0);
        std::this_thread::sleep_for(20ms);
        Poll(queue); // the count restarts here
        const auto start = Clock::now();
        std::this_thread::sleep_for(100ms);
        const s64 expiries = SumOfData(Poll(queue));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double period_s = std::max<double>(period_us, 100.0) / 1e6;
        EXPECT_GT(expiries, 0) << period_us;
        EXPECT_LE(expiries, 2 * static_cast<s64>(seconds / period_s) + 10) << period_us;
        EXPECT_EQ(EqueueDeleteTimerEvent(queue, 1), 0);
        EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
    }
}

// Keeps the timer clock still for the life of a test, so that expiries come only when the test
// moves the clock on.
class HeldTimerClock {
public:
    HeldTimerClock() { HoldTimerClock(); }
    ~HeldTimerClock() { ReleaseTimerClock(); }
    HeldTimerClock(const HeldTimerClock&) = delete;
    HeldTimerClock& operator=(const HeldTimerClock&) = delete;
};

// The data of the event (ident, filter) as the queue holds it now, without returning the event.
s64 PendingData(s64 handle, u64 ident, EventFilter filter) {
    auto queue = FindEqueue(static_cast<int>(handle));
    std::scoped_lock guard{queue->mutex};
    const EqueueEvent* event = queue->FindEventLocked(ident, filter);
    return event != nullptr ? event->event.data : -1;
}

// With the clock held, the test alone decides how many periods have passed: moved on by 90 ms, a
// 40 ms Timer has expired exactly twice (at 40 and 80 ms, the second one on the grid of the first
// although it was noticed only at 90 ms).
TEST_F(EventQueueTimers, TimerShowsTwoExpiriesAndIsKept) {
    const HeldTimerClock held;
    const s64 queue = NewQueue();
    ASSERT_EQ(EqueueAddTimerEvent(queue, 3, 40'000, 0), 0);
    AdvanceTimerClock(90'000'000);
    // The service thread delivers both expiries soon; the limit only guards against a hang.
    const auto give_up = Clock::now() + TestSupport::kHangGuard;
    while (PendingData(queue, 3, EventFilter::Timer) < 2 && Clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    auto got = Wait(queue, kMustComeMicros);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, 2);
    // Returned and reset, but kept: nothing more until the clock reaches the next expiry (120 ms).
    EXPECT_TRUE(Poll(queue).empty());
    EXPECT_EQ(PendingData(queue, 3, EventFilter::Timer), 0);
    AdvanceTimerClock(30'000'000);
    got = Wait(queue, kMustComeMicros);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, 1);
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
}

TEST_F(EventQueueTimers, DeletingAPendingTimerTriggersNothing) {
    const s64 queue = NewQueue();
    ASSERT_EQ(EqueueAddTimerEvent(queue, 1, 30'000, 0), 0);
    const GuestTimespec in_30ms{0, 30'000'000};
    ASSERT_EQ(EqueueAddHrTimerEvent(queue, 2, &in_30ms, 0), 0);
    EXPECT_EQ(EqueueDeleteTimerEvent(queue, 1), 0);
    EXPECT_EQ(EqueueDeleteHrTimerEvent(queue, 2), 0);
    EXPECT_TRUE(Wait(queue, 100'000).empty());
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
}

TEST(EventQueueTimerLog, CancelledWaitIsLogged) {
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(
        {
            setenv("ZQ_GPU_LOG", "debug", 1);
            Kernel::StartKernelService();
            const s64 queue = NewQueue();
            EqueueAddTimerEvent(queue, 1, 1'000'000, 0);
            EqueueDeleteTimerEvent(queue, 1);
            // The cancelled wait's handler was queued before this one, on the service's one
            // thread: once this one has run, the line has been logged.
            std::promise<void> ran;
            boost::asio::post(Kernel::KernelServiceContext(), [&ran] { ran.set_value(); });
            Kernel::NotifyKernelServiceWork();
            const bool logged =
                ran.get_future().wait_for(TestSupport::kHangGuard) == std::future_status::ready;
            std::exit(logged ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "<Debug> event_queue_timers.cpp:[0-9]+ .*: Timer cancelled");
}

TEST_F(EventQueueTimers, ReAddingATimerChangesUdata) {
    const s64 queue = NewQueue();
    ASSERT_EQ(EqueueAddTimerEvent(queue, 1, 20'000, 0x1), 0);
    ASSERT_EQ(EqueueAddTimerEvent(queue, 1, 20'000, 0x2), 0);
    const auto got = Wait(queue, kMustComeMicros);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].udata, 0x2u);
    EXPECT_EQ(sceKernelDeleteEqueue(queue), 0);
}

// HrTimers under 1.2 ms are polled by the waiting thread; from 1.2 ms on they get a timer on the
// service thread.
TEST_F(EventQueueTimers, HrTimerBelowTheLimitIsASmallTimer) {
    const s64 handle = NewQueue();
    auto queue = FindEqueue(static_cast<int>(handle));
    const GuestTimespec small{0, 1'199'999};
    const GuestTimespec regular{0, 1'200'000};
    const auto start = Clock::now();
    ASSERT_EQ(EqueueAddHrTimerEvent(handle, 1, &small, 0xA), 0);
    {
        std::scoped_lock guard{queue->mutex};
        EXPECT_EQ(queue->small_timers.size(), 1u);
        EXPECT_TRUE(queue->events.empty());
    }
    auto got = Wait(handle, kMustComeMicros);
    EXPECT_GE(Clock::now() - start, 1'199'000ns); // the 2^-64 fraction rounds down
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ident, 1u);
    EXPECT_EQ(got[0].filter, EventFilter::HrTimer);
    EXPECT_EQ(got[0].flags, kEventFlagAdd | kEventFlagOneShot);
    EXPECT_EQ(got[0].data, 1);
    EXPECT_EQ(got[0].udata, 0xAu);

    ASSERT_EQ(EqueueAddHrTimerEvent(handle, 2, &regular, 0xB), 0);
    {
        std::scoped_lock guard{queue->mutex};
        EXPECT_TRUE(queue->small_timers.empty());
        ASSERT_EQ(queue->events.size(), 1u);
        EXPECT_EQ(queue->events[0].interval, 1'200'000 - 1); // the fraction rounds down
    }
    got = Wait(handle, kMustComeMicros);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ident, 2u);
    EXPECT_EQ(got[0].data, 1);
    EXPECT_EQ(got[0].flags, kEventFlagOneShot | kEventFlagClear);
    {
        std::scoped_lock guard{queue->mutex};
        EXPECT_TRUE(queue->events.empty()); // one-shot: returned once, then gone
    }
    EXPECT_EQ(sceKernelDeleteEqueue(handle), 0);
}

TEST_F(EventQueueTimers, SmallTimerRulesOfAddAndDelete) {
    const s64 handle = NewQueue();
    const GuestTimespec short_time{0, 100'000};
    const GuestTimespec long_time{10, 0};
    ASSERT_EQ(EqueueAddHrTimerEvent(handle, 1, &short_time, 0x1), 0);
    ASSERT_EQ(EqueueAddHrTimerEvent(handle, 1, &short_time, 0x2), 0); // replaces the first
    ASSERT_EQ(EqueueAddHrTimerEvent(handle, 5, &long_time, 0x5), 0);  // a regular HrTimer
    // While a small timer exists only small timers are looked at, by delete as by wait.
    EXPECT_EQ(EqueueDeleteHrTimerEvent(handle, 5), static_cast<s32>(0x80020002));
    auto got = Wait(handle, kMustComeMicros);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].udata, 0x2u);
    EXPECT_EQ(EqueueDeleteHrTimerEvent(handle, 5), 0);
    EXPECT_EQ(EqueueDeleteHrTimerEvent(handle, 5), static_cast<s32>(0x80020002));
    // A poll never returns small timers, even due ones.
    ASSERT_EQ(EqueueAddHrTimerEvent(handle, 6, &short_time, 0), 0);
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(Poll(handle).empty());
    EXPECT_EQ(Wait(handle, kMustComeMicros).size(), 1u);

    const GuestTimespec null_time{0, 0};
    EXPECT_EQ(EqueueAddHrTimerEvent(handle, 7, nullptr, 0), static_cast<s32>(0x80020016));
    EXPECT_EQ(EqueueAddHrTimerEvent(0x3FFFF, 7, &null_time, 0), static_cast<s32>(0x80020009));
    EXPECT_EQ(EqueueDeleteHrTimerEvent(0x3FFFF, 7), static_cast<s32>(0x80020009));
    EXPECT_EQ(EqueueAddTimerEvent(0x3FFFF, 7, 1000, 0), static_cast<s32>(0x80020009));
    EXPECT_EQ(EqueueDeleteTimerEvent(0x3FFFF, 7), static_cast<s32>(0x80020009));
    EXPECT_EQ(sceKernelDeleteEqueue(handle), 0);
}

// Small timers deleted by another thread while a wait polls them: the wait goes on as an ordinary
// wait instead of polling an empty set for ever.
TEST_F(EventQueueTimers, WaitOutlivesDeletedSmallTimers) {
    const s64 handle = NewQueue();
    ASSERT_EQ(EqueueAddClearingUserEvent(handle, 9), 0);
    const GuestTimespec later{0, 1'000'000};
    ASSERT_EQ(EqueueAddHrTimerEvent(handle, 1, &later, 0), 0);
    ASSERT_EQ(EqueueDeleteHrTimerEvent(handle, 1), 0);
    ASSERT_EQ(EqueueAddHrTimerEvent(handle, 1, &later, 0), 0);
    std::thread other{[&] {
        EqueueDeleteHrTimerEvent(handle, 1);
        std::this_thread::sleep_for(20ms);
        EqueueTriggerUserEvent(handle, 9, 0);
    }};
    GuestEvent event{};
    int count = 0;
    const s32 result = sceKernelWaitEqueue(handle, &event, 1, &count, nullptr);
    other.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(sceKernelDeleteEqueue(handle), 0);
}

TEST(HrTimerTime, UnnormalisedAndExtremeTimeouts) {
    struct Case {
        GuestTimespec in;
        s64 seconds;
        s64 ns; // HrTimerTimeToNs, within 1 ns of rounding
    };
    const s64 max = std::numeric_limits<s64>::max();
    const Case cases[] = {
        {{0, 1'200'000}, 0, 1'200'000},
        {{0, 3'000'000'000}, 3, 3'000'000'000},
        {{1, -1}, 0, 999'999'999},
        {{-5, 0}, 0, 0},
        {{max, 999'999'999}, max, max},
        {{max, max}, max, max},
        {{10'000'000'000, 0}, 10'000'000'000, max},
    };
    for (const Case& c : cases) {
        const HrTimerTime time = MakeHrTimerTime(c.in);
        EXPECT_EQ(time.seconds, c.seconds) << c.in.seconds << " " << c.in.nanoseconds;
        const s64 ns = HrTimerTimeToNs(time);
        EXPECT_LE(c.ns - ns, 1) << c.in.seconds << " " << c.in.nanoseconds;
        EXPECT_GE(c.ns - ns, 0) << c.in.seconds << " " << c.in.nanoseconds;
    }
}

// Expiry callbacks run on the kernel service thread.
std::atomic<bool> callback_on_service{false};
std::atomic<int> callbacks{0};
void NamedThreadCallback(int, const GuestEvent*) {
    char name[16]{};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    callback_on_service.store(std::string{name} == "zq:kernel_servi");
    callbacks.fetch_add(1);
}

TEST_F(EventQueueTimers, CompletionsRunOnTheServiceThread) {
    const s64 handle = NewQueue();
    auto queue = FindEqueue(static_cast<int>(handle));
    {
        std::scoped_lock guard{queue->mutex};
        EqueueEvent event;
        event.event = GuestEvent{.ident = 1,
                                 .filter = EventFilter::HrTimer,
                                 .flags = kEventFlagClear,
                                 .fflags = 0,
                                 .data = 0,
                                 .udata = 0};
        event.interval = 5'000'000;
        queue->events.push_back(std::move(event));
    }
    ASSERT_TRUE(ScheduleEvent(*queue, 1, EventFilter::HrTimer, NamedThreadCallback));
    EXPECT_FALSE(ScheduleEvent(*queue, 2, EventFilter::HrTimer, NamedThreadCallback));
    const auto deadline = Clock::now() + TestSupport::kHangGuard;
    while (callbacks.load() == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(callbacks.load(), 1);
    EXPECT_TRUE(callback_on_service.load());
    EXPECT_EQ(sceKernelDeleteEqueue(handle), 0);
}

TEST_F(EventQueueTimers, SchedulingAnotherFilterStops) {
    EXPECT_EXIT(
        {
            const s64 handle = NewQueue();
            EqueueAddUserEvent(handle, 1);
            ScheduleEvent(*FindEqueue(static_cast<int>(handle)), 1, EventFilter::User,
                          TimerEventCallback);
        },
        ::testing::ExitedWithCode(23), "Assertion Failed!");
}

// 10,000 timers armed from 8 threads, each on its own queue, while the service thread runs: every
// one is delivered (no wake-up of the service thread is lost).
TEST_F(EventQueueTimers, TenThousandTimersFromEightThreads) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 1250;
    std::atomic<int> delivered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const s64 queue = NewQueue();
            std::mt19937 random{static_cast<u32>(t)};
            std::vector<int> seen(kPerThread, 0);
            int received = 0;
            std::vector<GuestEvent> out(64);
            const auto give_up = Clock::now() + TestSupport::kHangGuard;
            int armed = 0;
            while (received < kPerThread && Clock::now() < give_up) {
                // Arm in bursts between waits so that arming overlaps the service's runs.
                for (int burst = 0; burst < 50 && armed < kPerThread; ++burst, ++armed) {
                    const s64 delay_ns = 1'200'000 + static_cast<s64>(random() % 20'000'000);
                    if (armed % 2 == 0) {
                        const GuestTimespec timeout{0, delay_ns};
                        ASSERT_EQ(EqueueAddHrTimerEvent(queue, armed, &timeout, 0), 0);
                    } else {
                        ASSERT_EQ(
                            EqueueAddTimerEvent(queue, armed, static_cast<u32>(delay_ns / 1000), 0),
                            0);
                    }
                }
                int count = 0;
                u32 timeout_us = 50'000;
                sceKernelWaitEqueue(queue, out.data(), 64, &count, &timeout_us);
                for (int i = 0; i < count; ++i) {
                    const int ident = static_cast<int>(out[static_cast<std::size_t>(i)].ident);
                    if (seen[static_cast<std::size_t>(ident)]++ == 0) {
                        ++received;
                        if (out[static_cast<std::size_t>(i)].filter == EventFilter::Timer) {
                            EqueueDeleteTimerEvent(queue, ident);
                        }
                    }
                }
            }
            delivered.fetch_add(received);
            EXPECT_EQ(received, kPerThread) << "thread " << t;
            sceKernelDeleteEqueue(queue);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(delivered.load(), kThreads * kPerThread);
}

// The service thread runs its context only for an announced wait: work that nobody announced
// stays queued until an announcement comes.
TEST(KernelService, NeverRunsWithoutARequest) {
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(
        {
            alarm(static_cast<unsigned>(TestSupport::kHangGuard.count()));
            std::atomic<bool> ran{false};
            boost::asio::post(Kernel::KernelServiceContext(), [&] { ran.store(true); });
            Kernel::StartKernelService();
            std::this_thread::sleep_for(200ms);
            if (ran.load()) {
                std::exit(1);
            }
            Kernel::NotifyKernelServiceWork();
            while (!ran.load()) {
                std::this_thread::sleep_for(1ms);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A stop request ends the service thread's run even when it comes while the thread is between
// waking up and running its timer context, with timers that never let the context run dry: the
// thread is restarted (stopped and joined) thousands of times while other threads keep arming
// timers on its context. A lost stop would leave the join waiting for ever; the alarm, re-armed
// for every restart so that a busy machine's slow progress is not taken for a hang, ends the
// process then.
TEST(KernelService, StopRequestsAlwaysEndTheRun) {
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(
        {
            alarm(static_cast<unsigned>(TestSupport::kHangGuard.count()));
            Kernel::StartKernelService();
            const s64 periodic = NewQueue();
            EqueueAddTimerEvent(periodic, 1, 100, 0);
            std::atomic<bool> done{false};
            std::vector<std::thread> armers;
            for (int t = 0; t < 3; ++t) {
                armers.emplace_back([&] {
                    // Re-arming cancels the previous wait: work for the context on every pass. The
                    // pause between passes keeps the context's lock from being taken back to back:
                    // three threads doing nothing else can keep the service thread and the stopping
                    // thread from it for a long time on a busy machine.
                    boost::asio::steady_timer timer{Kernel::KernelServiceContext()};
                    while (!done.load()) {
                        timer.expires_after(std::chrono::hours{1});
                        timer.async_wait([](const boost::system::error_code&) {});
                        std::this_thread::sleep_for(std::chrono::microseconds{20});
                    }
                });
            }
            for (int i = 0; i < 20000; ++i) {
                alarm(static_cast<unsigned>(TestSupport::kHangGuard.count()));
                Kernel::StartKernelService();
                // Stop the thread at varying points of its start.
                const auto until = Clock::now() + std::chrono::nanoseconds{(i * 7919) % 120'000};
                while (Clock::now() < until) {
                }
            }
            done.store(true);
            for (auto& armer : armers) {
                armer.join();
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
