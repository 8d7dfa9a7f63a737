// Host-copy ordering: copies recorded between commands run on the record thread in command order,
// fence signals wait for the copy pool's earlier work, and the two waits, against a small copy
// pool with groups, continuations and an item the test holds.

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/wait_statistics.h"

namespace {

using namespace SchedulerTest;
using Vulkan::Scheduler;

/// A copy pool with one worker: items batch per thread, a flushed batch is one job of the open
/// group, and a group's continuations run once its items and those of earlier groups are done.
class FakeCopyPool final : public Vulkan::HostCopyPool {
public:
    using Item = std::function<void()>;

    FakeCopyPool() {
        groups.emplace_back();
        worker = std::jthread{[this](std::stop_token stop) { WorkerLoop(stop); }};
    }
    ~FakeCopyPool() override {
        worker.request_stop();
        condition.notify_all();
    }

    /// Adds an item to the calling thread's batch.
    void Add(Item item) {
        std::scoped_lock lock{mutex};
        batches[std::this_thread::get_id()].push_back(std::move(item));
    }

    void FlushBatch() override {
        std::scoped_lock lock{mutex};
        FlushLocked();
    }

    void Drain() override {
        std::vector<Item> own;
        {
            std::scoped_lock lock{mutex};
            drains += 1;
            own = std::move(batches[std::this_thread::get_id()]);
            batches.erase(std::this_thread::get_id());
        }
        for (Item& item : own) {
            item();
        }
        for (;;) {
            std::unique_lock lock{mutex};
            if (!jobs.empty()) {
                RunJob(lock);
                continue;
            }
            if (groups.size() == 1 && groups.back().outstanding == 0 && busy == 0) {
                return;
            }
            lock.unlock();
            std::this_thread::yield();
        }
    }

    void RunAfterQueued(Common::UniqueFunction<void> continuation) override {
        std::unique_lock lock{mutex};
        if (groups.size() == 1 && groups.back().outstanding == 0 && busy == 0) {
            lock.unlock();
            continuation();
            return;
        }
        groups.back().continuations.push_back(std::move(continuation));
        groups.emplace_back();
    }

    int Drains() {
        std::scoped_lock lock{mutex};
        return drains;
    }

private:
    struct Group {
        int outstanding = 0;
        std::vector<Common::UniqueFunction<void>> continuations;
    };
    struct Job {
        Group* group;
        std::vector<Item> items;
    };

    void FlushLocked() {
        auto it = batches.find(std::this_thread::get_id());
        if (it == batches.end() || it->second.empty()) {
            return;
        }
        Group& open = groups.back();
        open.outstanding += static_cast<int>(it->second.size());
        jobs.push_back(Job{&open, std::move(it->second)});
        batches.erase(it);
        condition.notify_all();
    }

    /// Runs the front job outside the lock, then completes the groups that are done, in order.
    /// While this thread counts as busy, RunAfterQueued queues its continuation in a group of its
    /// own: so the groups are checked again after every round of continuations, and the thread
    /// stops counting as busy under the same lock as the last check, or such a continuation would
    /// wait for a job that never comes.
    void RunJob(std::unique_lock<std::mutex>& lock) {
        Job job = std::move(jobs.front());
        jobs.pop_front();
        busy += 1;
        lock.unlock();
        for (Item& item : job.items) {
            item();
        }
        lock.lock();
        job.group->outstanding -= static_cast<int>(job.items.size());
        for (;;) {
            std::vector<Common::UniqueFunction<void>> ready;
            while (groups.size() > 1 && groups.front().outstanding == 0) {
                for (auto& continuation : groups.front().continuations) {
                    ready.push_back(std::move(continuation));
                }
                groups.pop_front();
            }
            if (ready.empty()) {
                break;
            }
            lock.unlock();
            for (auto& continuation : ready) {
                continuation();
            }
            lock.lock();
        }
        busy -= 1;
    }

    void WorkerLoop(std::stop_token stop) {
        std::unique_lock lock{mutex};
        while (!stop.stop_requested()) {
            condition.wait(lock, stop, [this] { return !jobs.empty(); });
            if (!jobs.empty()) {
                RunJob(lock);
            }
        }
    }

    std::mutex mutex;
    std::condition_variable_any condition;
    std::map<std::thread::id, std::vector<Item>> batches;
    std::deque<Group> groups; ///< Never moves its elements: jobs point at them.
    std::deque<Job> jobs;
    int busy = 0;
    int drains = 0;
    std::jthread worker;
};

using Gate = TestSupport::SpinGate;

/// What ran, in order, and on which thread; commands that log their name.
struct Events : TestSupport::EventLog {
    auto Command(const std::string& name) {
        return [this, name](vk::CommandBuffer) { Add(name); };
    }
};

class HostCopies : public ::testing::Test {
protected:
    Vulkan::Instance& instance = SharedInstance();
    FakeCopyPool pool;
};

TEST_F(HostCopies, CopyRunsOnTheRecordThreadBetweenItsNeighbours) {
    Scheduler scheduler{instance, true};
    scheduler.SetHostCopyPool(&pool);
    Events events;
    scheduler.Record(events.Command("first"));
    scheduler.RecordHostCopy([&events] { events.Add("copy"); });
    scheduler.Record(events.Command("second"));
    EXPECT_EQ(events.Size(), 0u) << "deferred work ran before any flush";
    const int drains_before = pool.Drains();
    // Submission waits for the copies and drains the pool.
    scheduler.Finish();
    ASSERT_EQ(events.names, (std::vector<std::string>{"first", "copy", "second"}));
    EXPECT_EQ(events.threads[1], events.threads[0]);
    EXPECT_NE(events.threads[1], std::this_thread::get_id());
    EXPECT_GT(pool.Drains(), drains_before);
}

TEST_F(HostCopies, DirectRecordingRunsTheCopyAtOnce) {
    Scheduler scheduler{instance, false};
    scheduler.SetHostCopyPool(&pool);
    Events events;
    scheduler.RecordHostCopy([&events] { events.Add("copy"); });
    ASSERT_EQ(events.Size(), 1u);
    EXPECT_EQ(events.threads[0], std::this_thread::get_id());
    scheduler.Finish();
}

TEST_F(HostCopies, SignalWithNothingOutstandingFiresWhenItsCommandExecutes) {
    Scheduler scheduler{instance, true};
    scheduler.SetHostCopyPool(&pool);
    Events events;
    scheduler.Record(events.Command("before"));
    scheduler.SignalAfterHostCopies([&events] { events.Add("signal"); });
    // The signal flushed the chunk: no further call is needed for it to fire.
    ASSERT_TRUE(Eventually([&events] { return events.Size() == 2; }));
    EXPECT_EQ(events.names[1], "signal");
    EXPECT_EQ(events.threads[1], events.threads[0]) << "not run on the record thread";
    scheduler.WaitRecorderProgress();
    scheduler.Finish();
}

TEST_F(HostCopies, SignalBehindASlowPoolItemWaitsForIt) {
    Scheduler scheduler{instance, true};
    scheduler.SetHostCopyPool(&pool);
    Gate gate;
    std::atomic<bool> item_done{false};
    std::atomic<bool> signalled{false};
    // The copy hands the pool an item held by the gate, as a large guest copy would.
    scheduler.RecordHostCopy([&] {
        pool.Add([&] {
            gate.Pass();
            item_done.store(true);
        });
    });
    scheduler.SignalAfterHostCopies([&] {
        EXPECT_TRUE(item_done.load()) << "the signal overtook the copy before it";
        signalled.store(true);
    });
    scheduler.WaitRecorderIdle();
    ASSERT_TRUE(Eventually([&gate] { return gate.entered.load(); }));
    EXPECT_FALSE(signalled.load());

    std::future<bool> waiter = std::async(std::launch::async, [&] {
        scheduler.WaitRecorderProgress();
        return signalled.load();
    });
    // Bounded only by the hang guard: a waiter that returned early shows here.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds{20}), std::future_status::timeout);
    gate.open.store(true);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds{30}), std::future_status::ready);
    EXPECT_TRUE(waiter.get()) << "WaitRecorderProgress returned before the signal ran";
    scheduler.Finish();
}

TEST_F(HostCopies, Bit49MakesTheProgressWaitReturnAtOnce) {
    Scheduler scheduler{instance, true};
    scheduler.SetHostCopyPool(&pool);
    Gate gate;
    std::atomic<bool> signalled{false};
    scheduler.RecordHostCopy([&] { pool.Add([&] { gate.Pass(); }); });
    scheduler.SignalAfterHostCopies([&] { signalled.store(true); });
    {
        ScopedMask mask{u64{1} << 49};
        scheduler.WaitRecorderProgress();
        EXPECT_FALSE(signalled.load());
    }
    gate.open.store(true);
    scheduler.WaitRecorderProgress();
    EXPECT_TRUE(signalled.load());
    scheduler.Finish();
}

TEST_F(HostCopies, Bit0x10SignalsOnTheCallingThreadBeforeReturning) {
    Scheduler scheduler{instance, true};
    scheduler.SetHostCopyPool(&pool);
    Events events;
    scheduler.RecordHostCopy([&events] { events.Add("copy"); });
    {
        ScopedMask mask{Scheduler::NoDeferredRecordingBit};
        scheduler.SignalAfterHostCopies([&events] { events.Add("signal"); });
        ASSERT_EQ(events.names, (std::vector<std::string>{"copy", "signal"}));
        EXPECT_EQ(events.threads[1], std::this_thread::get_id());
    }
    scheduler.Finish();
}

TEST_F(HostCopies, WaitWithNothingRecordedCountsNoWaitButDrains) {
    Scheduler scheduler{instance, true};
    scheduler.SetHostCopyPool(&pool);
    std::atomic<bool> item_ran{false};
    pool.Add([&item_ran] { item_ran.store(true); });
    const u64 waits_before = Vulkan::GetWaitStatistics().host_copy_waits.load();
    const int drains_before = pool.Drains();
    scheduler.WaitHostCopies();
    EXPECT_EQ(Vulkan::GetWaitStatistics().host_copy_waits.load(), waits_before);
    EXPECT_EQ(pool.Drains(), drains_before + 1);
    EXPECT_TRUE(item_ran.load()) << "the calling thread's batch was not drained";

    // A recorded copy not yet executed is one counted wait.
    scheduler.RecordHostCopy([] {});
    scheduler.WaitHostCopies();
    EXPECT_EQ(Vulkan::GetWaitStatistics().host_copy_waits.load(), waits_before + 1);
    scheduler.Finish();
}

// The record thread never drains the pool, so items a copy batched there must reach the pool
// before the copy counts as executed: else the recording thread's drain could miss them.
TEST_F(HostCopies, ItemsACopyBatchedOnTheRecordThreadReachThePoolBeforeTheWaitReturns) {
    Scheduler scheduler{instance, true};
    scheduler.SetHostCopyPool(&pool);
    std::atomic<bool> item_ran{false};
    scheduler.RecordHostCopy([&] { pool.Add([&item_ran] { item_ran.store(true); }); });
    scheduler.WaitHostCopies();
    EXPECT_TRUE(item_ran.load()) << "the record thread's batch was left behind";
    scheduler.Finish();
}

} // namespace
