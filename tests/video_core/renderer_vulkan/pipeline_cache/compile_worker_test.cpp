// The compile pools' worker loop: the start call with the worker's index, the priority queue
// served before older normal jobs, queue waits summed, and every job queued before the stop run
// before the workers end.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/pipeline_cache/compile_worker.h"

namespace {

using Vulkan::CompileJob;
using Vulkan::CompileQueues;

/// Queues jobs on one set of queues and runs `count` workers on them.
class WorkerPool {
public:
    explicit WorkerPool(u32 count) {
        for (u32 i = 0; i < count; ++i) {
            threads.emplace_back([this, i] {
                Vulkan::RunCompileWorker(queues, i, [this](u32 index) {
                    std::scoped_lock lock{record_mutex};
                    started.push_back(index * 10 + Vulkan::CompileWorkerIndex());
                });
            });
        }
    }
    ~WorkerPool() { Stop(); }

    void Enqueue(std::function<void()> job, bool priority) {
        {
            std::scoped_lock lock{queues.mutex};
            (priority ? queues.priority : queues.normal)
                .push_back(CompileJob{std::move(job), Vulkan::CompileClockNs()});
        }
        queues.condition.notify_one();
    }
    void Stop() {
        {
            std::scoped_lock lock{queues.mutex};
            queues.stop = true;
        }
        queues.condition.notify_all();
        for (std::thread& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    void Record(const std::string& what) {
        std::scoped_lock lock{record_mutex};
        ran.push_back(what);
    }

    CompileQueues queues;
    std::mutex record_mutex;
    std::vector<u32> started; ///< index * 10 + the worker index seen inside the start call
    std::vector<std::string> ran;
    std::vector<std::thread> threads;
};

/// A job that holds its worker until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable condition;
    bool entered = false;
    bool open = false;

    void Hold() {
        std::unique_lock lock{mutex};
        entered = true;
        condition.notify_all();
        condition.wait(lock, [this] { return open; });
    }
    void AwaitEntered() {
        std::unique_lock lock{mutex};
        condition.wait(lock, [this] { return entered; });
    }
    void Open() {
        std::scoped_lock lock{mutex};
        open = true;
        condition.notify_all();
    }
};

TEST(CompileWorker, ThePriorityQueueIsServedBeforeOlderNormalJobs) {
    WorkerPool pool{1};
    Gate gate;
    pool.Enqueue([&] { gate.Hold(); }, false);
    gate.AwaitEntered();
    pool.Enqueue([&] { pool.Record("normal 1"); }, false);
    pool.Enqueue([&] { pool.Record("normal 2"); }, false);
    pool.Enqueue([&] { pool.Record("priority 1"); }, true);
    pool.Enqueue([&] { pool.Record("priority 2"); }, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // some queue wait to measure
    gate.Open();
    pool.Stop();
    EXPECT_EQ(pool.ran,
              (std::vector<std::string>{"priority 1", "priority 2", "normal 1", "normal 2"}));
    EXPECT_EQ(pool.started, std::vector<u32>{0});
    EXPECT_GE(pool.queues.queue_wait_ns.load(), 4'000'000u); // four jobs waited 2 ms or more
    EXPECT_EQ(Vulkan::CompileWorkerIndex(), 0u);
}

TEST(CompileWorker, JobsQueuedBeforeTheStopAllRun) {
    WorkerPool pool{3};
    std::vector<Gate> gates(3);
    for (Gate& gate : gates) {
        pool.Enqueue([&gate] { gate.Hold(); }, false);
    }
    for (Gate& gate : gates) {
        gate.AwaitEntered();
    }
    for (int i = 0; i < 50; ++i) {
        pool.Enqueue([&pool, i] { pool.Record(std::to_string(i)); }, i % 2 == 0);
    }
    {
        std::scoped_lock lock{pool.queues.mutex};
        pool.queues.stop = true;
    }
    pool.queues.condition.notify_all();
    for (Gate& gate : gates) {
        gate.Open();
    }
    pool.Stop();
    EXPECT_EQ(pool.ran.size(), 50u);
    std::vector<u32> started = pool.started;
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<u32>{0, 11, 22})); // each start call saw its own index
}

TEST(CompileWorkerDeathTest, AnEmptyJobStops) {
    EXPECT_EXIT(
        {
            WorkerPool pool{1};
            pool.Enqueue({}, false);
            pool.Stop();
        },
        ::testing::ExitedWithCode(23), "handed an empty job");
}

} // namespace
