// The cache I/O thread on a queue of its own: order, stop behaviour and failing tasks.

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "common/temp_dir.h"
#include "video_core/cache_storage/atomic_file.h"
#include "video_core/cache_storage/io_task_queue.h"

namespace {

using namespace std::chrono_literals;
using Storage::IoTask;
using Storage::IoTaskQueue;

constexpr auto HangGuard = 30s;

// A queue with its running thread; the thread is stopped and joined before the queue goes.
struct RunningQueue {
    IoTaskQueue queue;
    std::jthread thread{[this](std::stop_token stop) { Storage::IoThreadMain(stop, queue); }};

    // Pushes a task that fulfils a promise and waits for it: everything pushed before has run.
    void Drain() {
        std::promise<void> done;
        std::future<void> reached = done.get_future();
        queue.Push(IoTask{[&done] { done.set_value(); }});
        ASSERT_EQ(reached.wait_for(HangGuard), std::future_status::ready);
    }

    // Requests the stop and joins, failing the test instead of hanging.
    void StopAndJoin() {
        thread.request_stop();
        auto joined = std::async(std::launch::async, [this] { thread.join(); });
        ASSERT_EQ(joined.wait_for(HangGuard), std::future_status::ready);
    }
};

TEST(IoTaskQueue, TasksFromThreeThreadsRunInPushOrderOnTheNamedThread) {
    RunningQueue running;
    std::mutex push_mutex;
    std::vector<int> pushed;
    std::vector<int> ran; // written by the I/O thread only
    std::string thread_name;
    running.queue.Push(IoTask{[&thread_name] {
        char name[16]{};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        thread_name = name;
    }});
    std::vector<std::jthread> producers;
    for (int producer = 0; producer < 3; ++producer) {
        producers.emplace_back([&, producer] {
            for (int i = 0; i < 300; ++i) {
                const int id = producer * 1000 + i;
                // Pushing under the test's own lock fixes the push order it records.
                std::scoped_lock lock{push_mutex};
                pushed.push_back(id);
                running.queue.Push(IoTask{[&ran, id] { ran.push_back(id); }});
            }
        });
    }
    producers.clear();
    running.Drain();
    EXPECT_EQ(ran, pushed);
    EXPECT_EQ(thread_name, "Corvane:Pipelin");
    running.StopAndJoin();
}

TEST(IoTaskQueue, StopWhileIdleReturnsAtOnce) {
    RunningQueue running;
    int ran = 0;
    running.queue.Push(IoTask{[&ran] { ++ran; }});
    running.Drain();
    running.StopAndJoin();
    EXPECT_EQ(ran, 1);
}

TEST(IoTaskQueue, StopDuringBatchFinishesItWithTasksQueuedMeanwhile) {
    RunningQueue running;
    std::latch started{1};
    std::latch release{1};
    std::vector<std::string> ran;
    running.queue.Push(IoTask{[&] {
        started.count_down();
        release.wait();
        ran.push_back("first");
    }});
    running.queue.Push(IoTask{[&ran] { ran.push_back("second"); }});
    started.wait();
    running.thread.request_stop();
    running.queue.Push(IoTask{[&ran] { ran.push_back("queued during the batch"); }});
    release.count_down();
    running.StopAndJoin();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "queued during the batch"}));
}

TEST(IoTaskQueue, WritePushedAfterTheFinalBatchLeavesNoFile) {
    TestSupport::TempDir dir;
    const std::filesystem::path target = dir.Path() / "late.bin";
    {
        RunningQueue running;
        running.Drain();
        running.StopAndJoin();
        running.queue.Push(IoTask{[target] {
            const std::vector<u8> bytes{1, 2, 3};
            Storage::WriteThroughTemporary(target, target.string() + ".tmp", bytes);
        }});
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(IoTaskQueue, ThrowingTaskIsFollowedByTheNext) {
    RunningQueue running;
    bool next_ran = false;
    running.queue.Push(IoTask{[] { throw std::runtime_error{"out of memory"}; }});
    running.queue.Push(IoTask{}); // no state: counted and skipped
    running.queue.Push(IoTask{[&next_ran] { next_ran = true; }});
    running.Drain();
    EXPECT_TRUE(next_ran);
    running.StopAndJoin();
}

} // namespace
