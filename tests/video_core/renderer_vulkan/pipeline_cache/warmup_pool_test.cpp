// The warm-up pool: task order with one thread, counting of results and exceptions, dropping of
// queued tasks at destruction and on a stop from outside, thread names and thread counts.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/hang_guard.h"
#include "video_core/renderer_vulkan/pipeline_cache/job_gate.h"
#include "video_core/renderer_vulkan/pipeline_cache/warmup_pool.h"

namespace {

using Pool = Vulkan::PipelineCache::WarmupPool;
using PipelineCacheTest::JobGate;

std::size_t Occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

/// Waits (up to the hang guard) until the pool is idle.
bool WaitIdle(Pool& pool) {
    return pool.WaitIdleFor(TestSupport::kHangGuard);
}

TEST(WarmupPool, OneThreadRunsTheReaderBeforeAnyBuild) {
    JobGate reader;
    std::atomic<int> builds_during_reading{0};
    std::atomic<bool> reading{true};
    std::atomic<int> builds{0};
    Pool pool{1, false};
    pool.Queue([&] {
        reader.Hold();
        reading = false;
        return true;
    });
    ASSERT_TRUE(reader.WaitEntered());
    for (int i = 0; i < 5; ++i) {
        pool.Queue([&] {
            builds_during_reading += reading ? 1 : 0;
            ++builds;
            return true;
        });
    }
    // The reader holds the only thread: nothing else starts.
    EXPECT_FALSE(pool.WaitIdleFor(std::chrono::milliseconds{20}));
    EXPECT_EQ(builds.load(), 0);
    reader.Open();
    ASSERT_TRUE(WaitIdle(pool));
    EXPECT_EQ(builds.load(), 5);
    EXPECT_EQ(builds_during_reading.load(), 0);
    EXPECT_EQ(pool.Succeeded(), 6u);
    EXPECT_EQ(pool.Failed(), 0u);
}

TEST(WarmupPool, ResultsAndExceptionsAreCounted) {
    Pool pool{2, false};
    testing::internal::CaptureStderr();
    pool.Queue([] { return true; });
    pool.Queue([] { return false; });
    pool.Queue([]() -> bool { throw std::runtime_error("no pipeline today"); });
    ASSERT_TRUE(WaitIdle(pool));
    pool.Queue([]() -> bool { throw 42; });
    ASSERT_TRUE(WaitIdle(pool));
    // The pool goes on after a failure.
    pool.Queue([] { return true; });
    ASSERT_TRUE(WaitIdle(pool));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pool.Succeeded(), 2u);
    EXPECT_EQ(pool.Failed(), 3u);
    EXPECT_THAT(log, testing::HasSubstr("zq: warm-up pipeline failed: no pipeline today"));
    EXPECT_EQ(Occurrences(log, "zq: warm-up pipeline failed: no pipeline today"), 1u);
    EXPECT_EQ(Occurrences(log, "zq: warm-up pipeline failed\n"), 1u);
    EXPECT_THAT(log, testing::HasSubstr("<Error>"));
}

TEST(WarmupPool, DestructionDropsQueuedTasksAndFinishesRunningOnes) {
    JobGate gate;
    std::atomic<int> finished{0};
    std::atomic<int> dropped_ran{0};
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> capture = owned;
    {
        auto pool = std::make_unique<Pool>(2, false);
        for (int i = 0; i < 2; ++i) {
            pool->Queue([&] {
                gate.Hold();
                ++finished;
                return true;
            });
        }
        ASSERT_TRUE(gate.WaitEntered(2));
        for (int i = 0; i < 3; ++i) {
            pool->Queue([&dropped_ran, owned] {
                ++dropped_ran;
                return true;
            });
        }
        owned.reset();
        std::thread opener{[&] {
            // Opens the gate once the destructor has dropped the queue.
            while (!capture.expired()) {
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
            }
            gate.Open();
        }};
        pool.reset();
        opener.join();
    }
    EXPECT_EQ(finished.load(), 2);
    EXPECT_EQ(dropped_ran.load(), 0);
}

TEST(WarmupPool, AStopFromOutsideDropsTheQueueAndWaitsForRunningTasks) {
    JobGate gate;
    std::atomic<bool> running_done{false};
    std::atomic<int> dropped_ran{0};
    Pool pool{1, true};
    pool.Queue([&] {
        gate.Hold();
        running_done = true;
        return true;
    });
    ASSERT_TRUE(gate.WaitEntered());
    auto owned = std::make_shared<int>(0);
    const std::weak_ptr<int> capture = owned;
    pool.Queue([&dropped_ran, owned] {
        ++dropped_ran;
        return true;
    });
    owned.reset();
    std::thread opener{[&] {
        // Opens the gate once the stop has dropped the queue, so the stop waits for the task
        // that still runs.
        while (!capture.expired()) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        gate.Open();
    }};
    pool.DropQueuedAndWait();
    EXPECT_TRUE(running_done.load());
    opener.join();
    EXPECT_TRUE(pool.Idle());
    EXPECT_EQ(dropped_ran.load(), 0);
    // The workers stay for later tasks.
    pool.Queue([] { return true; });
    ASSERT_TRUE(WaitIdle(pool));
    EXPECT_EQ(pool.Succeeded(), 2u);
}

TEST(WarmupPool, IdleWaitsReportBetweenSlicesOfTheInjectedClock) {
    // A clock that moves only while the waiter waits, each wait to its deadline, and a slow build
    // that ends once the clock has reached 1 s.
    constexpr u64 BuildNs = 1'000'000'000;
    std::mutex mutex;
    std::condition_variable moved;
    u64 now = 0;
    const Vulkan::PipelineCache::WarmUpClock clock = [&] {
        std::scoped_lock lock{mutex};
        return now;
    };
    const Vulkan::PipelineCache::WarmUpWait wait = [&](std::unique_lock<std::mutex>& lock,
                                                       std::condition_variable& idle, u64 deadline,
                                                       const std::function<bool()>& ready) {
        {
            std::scoped_lock time_lock{mutex};
            now = std::max(now, deadline);
        }
        moved.notify_all();
        if (clock() >= BuildNs) {
            idle.wait(lock, ready); // the build ends now: its thread goes idle
        }
        return ready();
    };
    Pool pool{1, false};
    pool.Queue([&] {
        std::unique_lock lock{mutex};
        moved.wait(lock, [&] { return now >= BuildNs; });
        return true;
    });
    std::vector<u64> reports;
    pool.WaitIdleInSlices(Vulkan::WARM_UP_WAIT_SLICE_NS, clock, wait,
                          [&] { reports.push_back(clock()); });
    // One report after each 50 ms slice that ended with the build still running.
    std::vector<u64> expected;
    for (u64 at = Vulkan::WARM_UP_WAIT_SLICE_NS; at < BuildNs;
         at += Vulkan::WARM_UP_WAIT_SLICE_NS) {
        expected.push_back(at);
    }
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(pool.Succeeded(), 1u);
    EXPECT_TRUE(pool.Idle());
}

/// The names of `count` distinct workers of `pool`: each task records its thread's name and
/// waits at a gate until all have arrived.
std::vector<std::string> WorkerNames(Pool& pool, u32 count) {
    JobGate gate;
    std::mutex mutex;
    std::vector<std::string> names;
    for (u32 i = 0; i < count; ++i) {
        pool.Queue([&] {
            char name[16]{};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            {
                std::scoped_lock lock{mutex};
                names.emplace_back(name);
            }
            gate.Hold();
            return true;
        });
    }
    EXPECT_TRUE(gate.WaitEntered(static_cast<int>(count)));
    gate.Open();
    EXPECT_TRUE(WaitIdle(pool));
    return names;
}

TEST(WarmupPool, BackgroundWorkersAreNamedAndForegroundOnesInheritTheirName) {
    Pool background{3, true};
    EXPECT_EQ(WorkerNames(background, 3), std::vector<std::string>(3, "zq:ShaderWarmup"));
    char own[16]{};
    pthread_getname_np(pthread_self(), own, sizeof(own));
    Pool foreground{2, false};
    EXPECT_EQ(foreground.ThreadCount(), 2u);
    EXPECT_EQ(WorkerNames(foreground, 2), std::vector<std::string>(2, own));
}

TEST(WarmupPool, ThreadCounts) {
    struct Case {
        int processors;
        u32 background;
        u32 foreground;
    };
    for (const Case& c : std::vector<Case>{{-1, 1, 1},
                                           {0, 1, 1},
                                           {2, 1, 1},
                                           {3, 1, 1},
                                           {4, 1, 2},
                                           {5, 3, 3},
                                           {8, 6, 6},
                                           {16, 6, 6},
                                           {64, 6, 6}}) {
        EXPECT_EQ(Vulkan::BackgroundWarmupThreads(c.processors), c.background) << c.processors;
        EXPECT_EQ(Vulkan::ForegroundWarmupThreads(c.processors), c.foreground) << c.processors;
    }
}

} // namespace
