#pragma once

// The queue of pipeline-cache disk writes and the one thread that runs them. Producers (the GPU
// thread, compile workers, start-up) push a task and return at once; the thread runs the tasks one
// after the other in push order, so two writes of one blob land in queue order and the later wins.

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stop_token>

#include "common/types.h"

namespace Storage {

using IoTask = std::packaged_task<void()>;

class IoTaskQueue {
public:
    IoTaskQueue() = default;
    IoTaskQueue(const IoTaskQueue&) = delete;
    IoTaskQueue& operator=(const IoTaskQueue&) = delete;

    /// Appends `task` and wakes the thread. Any thread may call it. A task pushed after the thread
    /// has returned is never run; it is destroyed with the queue.
    void Push(IoTask task);

private:
    friend void IoThreadMain(std::stop_token stop, IoTaskQueue& queue);

    // The task lock and the wait lock are never held together, and no task runs under either, so
    // a producer waits at most for one push or one pop.
    std::mutex task_lock_;
    std::deque<IoTask> tasks_;
    std::mutex wait_lock_;
    // Tasks queued and not yet finished: raised after the push, lowered after the task ran, so a
    // non-zero value always has that many tasks in the deque or running.
    u32 pending_ = 0;
    std::condition_variable_any wake_up_;
};

/// The thread's body: names the thread "Corvane:PipelineCacheIO", then runs batches until a stop
/// is requested. A stop is looked at only between batches: a batch runs until nothing is pending,
/// including tasks queued while it runs; an idle thread returns at once. A task that throws is
/// dropped with its exception and the next one runs.
void IoThreadMain(std::stop_token stop, IoTaskQueue& queue);

} // namespace Storage
