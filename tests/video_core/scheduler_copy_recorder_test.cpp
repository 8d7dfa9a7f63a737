// Small guest copies recorded through the scheduler: on the record thread, in order with the
// commands around them, and items they batch there reach the copy pool before the scheduler's
// wait returns. On the machine's Vulkan device (lavapipe in CI).

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/handoff.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/scheduler_copy_recorder.h"

namespace {

using ZqCopy::Item;

/// What ran where; reset by each test (copy functions are plain functions, so it is global).
TestSupport::EventLog* events = nullptr;

void AddEvent(const std::string& name) {
    events->Add(name);
}

void CopyEvent(Item&) {
    AddEvent("copy");
}

std::atomic<bool> nested_ran{false};
ZqCopy::Pool* nested_pool = nullptr;

/// A copy that, like a large guest read on the record thread, batches a further item there.
void CopyThatBatches(Item&) {
    nested_pool->BatchCopy(Item{[](Item&) { nested_ran.store(true); }, nullptr, 0, nullptr, 0,
                                nullptr});
}

TEST(SchedulerCopyRecorder, CopiesRunOnTheRecordThreadBetweenTheirNeighbours) {
    TestSupport::EventLog log;
    events = &log;
    ZqCopy::Pool pool{1};
    Vulkan::Scheduler scheduler{SchedulerTest::SharedInstance(), true};
    scheduler.SetHostCopyPool(&pool);
    ZqCopy::SchedulerCopyRecorder recorder{scheduler};
    ASSERT_TRUE(recorder.RecordsThroughRecordThread());
    scheduler.Record([](vk::CommandBuffer) { AddEvent("before"); });
    ZqCopy::SmallGuestCopy(pool, &recorder, Item{&CopyEvent, nullptr, 0, nullptr, 0, nullptr});
    scheduler.Record([](vk::CommandBuffer) { AddEvent("after"); });
    EXPECT_EQ(pool.ThreadBatchSize(), 0u);
    scheduler.Finish();
    ASSERT_EQ(log.Names(), (std::vector<std::string>{"before", "copy", "after"}));
    EXPECT_EQ(log.threads[1], log.threads[0]);
    EXPECT_NE(log.threads[1], std::this_thread::get_id());
}

TEST(SchedulerCopyRecorder, ItemsBatchedOnTheRecordThreadAreDoneWhenTheWaitReturns) {
    ZqCopy::Pool pool{2};
    nested_pool = &pool;
    for (int round = 0; round < 20; ++round) {
        nested_ran.store(false);
        Vulkan::Scheduler scheduler{SchedulerTest::SharedInstance(), true};
        scheduler.SetHostCopyPool(&pool);
        ZqCopy::SchedulerCopyRecorder recorder{scheduler};
        ZqCopy::SmallGuestCopy(pool, &recorder,
                               Item{&CopyThatBatches, nullptr, 0, nullptr, 0, nullptr});
        scheduler.WaitHostCopies();
        ASSERT_TRUE(nested_ran.load()) << "round " << round;
        scheduler.Finish();
    }
}

TEST(SchedulerCopyRecorder, WithoutARecordThreadCopiesAreBatched) {
    ZqCopy::Pool pool{1};
    Vulkan::Scheduler scheduler{SchedulerTest::SharedInstance(), false};
    ZqCopy::SchedulerCopyRecorder recorder{scheduler};
    EXPECT_FALSE(recorder.RecordsThroughRecordThread());
    TestSupport::EventLog log;
    events = &log;
    ZqCopy::SmallGuestCopy(pool, &recorder, Item{&CopyEvent, nullptr, 0, nullptr, 0, nullptr});
    EXPECT_EQ(pool.ThreadBatchSize(), 1u);
    pool.Drain();
    EXPECT_EQ(log.Names(), std::vector<std::string>{"copy"});
    scheduler.Finish();
}

} // namespace
