/*
 * Runs queued tasks one at a time on a single consumer thread. Push stores the task and then
 * raises the pending count that wakes the thread. The thread lowers that count only after the task
 * has run, so two pushes take it from 2 to 1 to 0, and only at 0 is the stop looked at again.
 */
#include "video_core/cache_storage/io_task_queue.h"

#include <utility>

#include "common/thread.h"

namespace Storage {

void IoTaskQueue::Push(IoTask task) {
    {
        std::scoped_lock lock{task_lock_};
        tasks_.push_back(std::move(task));
    }
    // Counted only after the task is in the deque, so a thread woken by the count finds a task to
    // pop.
    std::scoped_lock lock{wait_lock_};
    ++pending_;
    wake_up_.notify_one();
}

void IoThreadMain(std::stop_token stop, IoTaskQueue& queue) {
    Common::SetCurrentThreadName("Corvane:PipelineCacheIO");
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock{queue.wait_lock_};
            queue.wake_up_.wait(lock, stop, [&queue] { return queue.pending_ != 0; });
        }
        if (stop.stop_requested()) {
            return;
        }
        while (true) {
            {
                std::scoped_lock lock{queue.wait_lock_};
                if (queue.pending_ == 0) {
                    break;
                }
            }
            IoTask task;
            {
                std::scoped_lock lock{queue.task_lock_};
                if (queue.tasks_.empty()) {
                    continue;
                }
                task = std::move(queue.tasks_.front());
                queue.tasks_.pop_front();
            }
            if (task.valid()) {
                // An exception of the write is stored in the task's state and dropped with it.
                task();
                task.get_future().wait();
            }
            std::scoped_lock lock{queue.wait_lock_};
            --queue.pending_;
        }
    }
}

} // namespace Storage
