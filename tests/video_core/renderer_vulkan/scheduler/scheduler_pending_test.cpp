// Tick-deferred operations: when the polled and the priority queues run their entries, how often
// a not-due poll reads the device, re-entrant operations, a runner stopped mid-wait, and the wait
// profile and recorder-sync trace switched on by the environment.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/wait_statistics.h"

namespace {

using namespace SchedulerTest;
using ::testing::ExitedWithCode;
using Vulkan::Scheduler;

/// An operation that notes its call and its destruction.
struct Probe {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<int> token = std::make_shared<int>(0);

    Common::UniqueFunction<void> Operation(std::vector<int>* order = nullptr, int id = 0) {
        return Common::UniqueFunction<void>{[calls = calls, token = token, order, id] {
            *calls += 1;
            if (order != nullptr) {
                order->push_back(id);
            }
        }};
    }
    /// True once every operation made by this probe is destroyed.
    bool Released() const { return token.use_count() == 1; }
};

class SchedulerPending : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    Vulkan::Instance& instance = SharedInstance();
    ScopedSemaphoreSpy spy;
};

TEST_F(SchedulerPending, AnOperationQueuedAfterTheLastSubmissionWaitsForTheNextOne) {
    HostTimeline gate{instance};
    Scheduler scheduler{instance, true};
    scheduler.Finish();
    Probe probe;
    scheduler.EnqueuePendingOperation(probe.Operation());
    {
        ScopedMask mask{Scheduler::RefreshEveryPollBit};
        for (int i = 0; i < 3; ++i) {
            scheduler.PopPendingOperations();
        }
    }
    EXPECT_EQ(*probe.calls, 0);

    scheduler.SetPreSubmitHook(gate.WaitHook(1));
    const u64 tick = scheduler.CurrentTick();
    Vulkan::SubmitInfo info{};
    scheduler.SubmitExecution(info); // submitted, but held by the gate
    scheduler.PopPendingOperations();
    EXPECT_EQ(*probe.calls, 0);

    gate.Signal(1);
    scheduler.GetMasterSemaphore().Wait(tick);
    scheduler.PopPendingOperations();
    EXPECT_EQ(*probe.calls, 1);
    EXPECT_TRUE(probe.Released());
    scheduler.SetPreSubmitHook({});
    scheduler.Finish();
}

TEST_F(SchedulerPending, DueEntriesRunInOrderUpToTheFirstNotDue) {
    HostTimeline gate{instance};
    Scheduler scheduler{instance, true};
    std::vector<int> order;
    Probe probe;
    const u64 first_tick = scheduler.CurrentTick();
    scheduler.EnqueuePendingOperation(probe.Operation(&order, 1));
    scheduler.EnqueuePendingOperation(probe.Operation(&order, 2));
    scheduler.SetPreSubmitHook(gate.WaitHook(1));
    Vulkan::SubmitInfo first{};
    scheduler.SubmitExecution(first);
    scheduler.EnqueuePendingOperation(probe.Operation(&order, 3));
    scheduler.SetPreSubmitHook(gate.WaitHook(2));
    Vulkan::SubmitInfo second{};
    scheduler.SubmitExecution(second);
    scheduler.EnqueuePendingOperation(probe.Operation(&order, 4));
    EXPECT_TRUE(order.empty());

    gate.Signal(1);
    scheduler.GetMasterSemaphore().Wait(first_tick);
    scheduler.PopPendingOperations();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    gate.Signal(2);
    scheduler.SetPreSubmitHook({});
    scheduler.Finish(); // the end of a submission polls too
    scheduler.PopPendingOperations();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(probe.Released());
}

TEST_F(SchedulerPending, NotDuePollsReadTheDeviceEvery32ndTimeOrAlwaysWithBit8) {
    Scheduler scheduler{instance, true};
    Probe probe;
    scheduler.EnqueuePendingOperation(probe.Operation()); // current tick: never submitted here
    SemaphoreCallSpy::reads = 0;
    for (int poll = 1; poll <= 31; ++poll) {
        scheduler.PopPendingOperations();
    }
    EXPECT_EQ(SemaphoreCallSpy::reads, 0);
    scheduler.PopPendingOperations();
    EXPECT_EQ(SemaphoreCallSpy::reads, 1);
    {
        ScopedMask mask{Scheduler::RefreshEveryPollBit};
        for (int poll = 1; poll <= 5; ++poll) {
            scheduler.PopPendingOperations();
            EXPECT_EQ(SemaphoreCallSpy::reads, 1 + poll);
        }
    }
    EXPECT_EQ(*probe.calls, 0);
    scheduler.Finish();
    scheduler.PopPendingOperations();
    EXPECT_EQ(*probe.calls, 1);
}

TEST_F(SchedulerPending, OperationsMayQueueOperationsAndSubmit) {
    Scheduler scheduler{instance, true};
    std::atomic<int> inner_runs{0};
    bool submitted_inside = false;
    scheduler.EnqueuePendingOperation(Common::UniqueFunction<void>{[&] {
        scheduler.EnqueuePendingOperation(Common::UniqueFunction<void>{[&] { inner_runs += 1; }});
        scheduler.Finish();
        submitted_inside = true;
    }});
    scheduler.Finish();
    // Whichever poll ran the outer operation, its own Finish made the inner one due.
    scheduler.PopPendingOperations();
    scheduler.PopPendingOperations();
    EXPECT_TRUE(submitted_inside);
    EXPECT_EQ(inner_runs, 1);
    scheduler.Finish();
}

TEST_F(SchedulerPending, PriorityOperationRunsOnTheRunnerOnceItsTickIsDone) {
    Scheduler scheduler{instance, false};
    std::string thread_name;
    std::atomic<bool> ran{false};
    scheduler.EnqueuePriorityOperation(Common::UniqueFunction<void>{[&] {
        char name[16]{};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        thread_name = name;
        ran = true;
    }});
    scheduler.Finish();
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
    EXPECT_EQ(thread_name, "Corvane:GpuSche");
}

TEST_F(SchedulerPending, StopWhileTheRunnerWaitsDropsItsOperationUncalled) {
    Probe probe;
    {
        Scheduler scheduler{instance, true};
        // Its tick is never submitted: the runner waits until the scheduler is destroyed.
        scheduler.EnqueuePriorityOperation(probe.Operation());
        ASSERT_TRUE(Eventually([] { return SemaphoreCallSpy::waits.load() > 0; }));
    }
    EXPECT_EQ(*probe.calls, 0);
    EXPECT_TRUE(probe.Released());
}

// --- Environment-switched accounts, each in a fresh process ---

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "requirement failed: %s\n", what);
        std::_Exit(1);
    }
}

void WaitProfileRun() {
    setenv("ZQ_PERF_DIAG", "1", 1);
    Scheduler scheduler{SharedInstance(), true};
    scheduler.Finish(std::nullopt); // the nameless site takes entry 0
    for (u32 line = 1; line <= 62; ++line) {
        Vulkan::AccountWait("synthetic_site.cpp", line, 0, 0);
    }
    for (int i = 0; i < 2; ++i) {
        scheduler.Wait(scheduler.CurrentTick()); // the 64th site: one line of this file
    }
    const std::vector<Vulkan::WaitProfileEntry> profile = Vulkan::GetWaitProfile();
    Require(profile.size() == 64, "64 used entries");
    Require(profile[0].file.empty() && profile[0].line == 0 && profile[0].calls == 1,
            "nameless entry");
    Require(profile[62].file == "synthetic_site.cpp" && profile[62].line == 62, "63rd site");
    Require(profile[63].file == "other wait sites" && profile[63].calls == 2,
            "the 64th site is accounted as other wait sites");
    Require(profile[63].wait_ns >= profile[63].max_wait_ns, "totals");
    // The frame report's take copies the table and empties it.
    Require(Vulkan::TakeWaitProfile().size() == 64, "the take copies every used entry");
    Require(Vulkan::GetWaitProfile().empty(), "the take empties the table");
    std::_Exit(0);
}

TEST_F(SchedulerPending, WaitProfileFoldsThe64thSiteIntoOther) {
    EXPECT_EXIT(WaitProfileRun(), ExitedWithCode(0),
                ::testing::Not(::testing::HasSubstr("requirement failed")));
}

template <int N>
[[gnu::noinline]] void SyncFrom(Scheduler& scheduler) {
    scheduler.FlushChunks(true); // ends direct recording, so the sync waits and is counted
    scheduler.SyncRecorder();
    // A body of its own per N, so identical-code folding keeps one return address per caller.
    static volatile int calls = 0;
    calls = calls + N;
}

template <int... N>
void SyncRounds(Scheduler& scheduler, std::integer_sequence<int, N...>) {
    // Caller k syncs 110 + 20 k times: 2,000 in all, the last one by caller 9.
    for (int round = 0; round < 290; ++round) {
        ((round < 110 + 20 * N ? SyncFrom<N>(scheduler) : void()), ...);
        if (round == 288) {
            std::fflush(stdout);
            Require(Vulkan::GetWaitStatistics().recorder_syncs.load() == 1999, "1,999 syncs");
        }
    }
}

void RecorderTraceRun() {
    dup2(STDERR_FILENO, STDOUT_FILENO); // the trace prints on standard output
    setenv("ZQ_RECORDER_TRACE", "1", 1);
    Scheduler scheduler{SharedInstance(), true};
    std::fputs("trace starts\n", stdout);
    SyncRounds(scheduler, std::make_integer_sequence<int, 10>{});
    std::fflush(stdout);
    scheduler.Finish();
    std::_Exit(0);
}

TEST_F(SchedulerPending, RecorderTracePrintsTheTopEightCallersAtThe2000thSync) {
    // The child's standard output goes to its standard error, which the death test hands back.
    std::string output;
    EXPECT_EXIT(RecorderTraceRun(), ExitedWithCode(0),
                ::testing::Truly([&output](const std::string& text) {
                    output = text;
                    return text.find("trace starts") != std::string::npos;
                }));
    const std::regex line{"Recorder sync caller: ([0-9]+) x (\\S+)\\+0x[0-9a-f]+\n"};
    std::vector<int> counts;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
         it != std::sregex_iterator(); ++it) {
        counts.push_back(std::stoi((*it)[1].str()));
    }
    EXPECT_EQ(counts, (std::vector<int>{290, 270, 250, 230, 210, 190, 170, 150}));
}

} // namespace
