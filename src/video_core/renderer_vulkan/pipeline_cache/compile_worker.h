#pragma once

// The worker loop of the pipeline cache's compile pools: two job queues under one mutex, the
// second (priority) queue always served first, jobs run outside the lock, and every job queued
// before the stop flag was set runs before the workers end. The pool that owns the queues starts
// one thread per worker on RunCompileWorker and joins them after setting the stop flag.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "common/types.h"

namespace Vulkan {

/// One queued job and the monotonic time (ns) at which it was queued.
struct CompileJob {
    std::function<void()> job;
    u64 enqueue_ns = 0;
};

/// The state a pool's workers share; the pool fills the queues and sets `stop`, both under
/// `mutex`, and notifies `condition`.
struct CompileQueues {
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<CompileJob> normal;
    std::deque<CompileJob> priority;
    /// Nanoseconds jobs spent queued, added when a worker takes them; the frame statistics read
    /// and reset it.
    std::atomic<u64> queue_wait_ns{0};
    bool stop = false;
};

/// Monotonic clock in nanoseconds, the time base of CompileJob::enqueue_ns.
u64 CompileClockNs();

/// The calling compile worker's index within its pool; 0 on every other thread.
u32 CompileWorkerIndex();

/// Body of worker `index`: stores the index, calls `on_start` with it (when set), then runs jobs
/// until the stop flag is set and both queues are empty. An empty job stops the process.
void RunCompileWorker(CompileQueues& queues, u32 index, const std::function<void(u32)>& on_start);

} // namespace Vulkan
