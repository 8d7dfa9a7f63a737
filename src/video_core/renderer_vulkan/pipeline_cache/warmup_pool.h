#pragma once

// Vulkan::PipelineCache::WarmupPool: the small fixed set of worker threads that runs the pipeline
// cache's warm-up tasks (the background warm-up's reader and build tasks, the parallel foreground
// warm-up's load tasks). A task is a callable returning bool; the pool counts the ones that
// returned true and the ones that returned false or threw, and lets its users wait until it is
// idle. Tasks run in queue order as threads come free, so with one thread the first task queued
// (the background reader) ends before any later one starts.
//
// Threads: any thread may queue and wait; the counters are read without the lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"

namespace Vulkan {

class PipelineCache::WarmupPool {
public:
    using Task = std::function<bool()>;

    /// Starts `threads` workers at once. Background workers are named "zq:ShaderWarmup" and run
    /// at the normal time-sharing policy's highest priority; others keep what they inherit. A
    /// worker that cannot be started stops and joins the ones started before, then the system
    /// error is thrown.
    WarmupPool(u32 threads, bool background);
    /// Drops every queued task unrun, lets each running task finish and joins the workers.
    ~WarmupPool();

    WarmupPool(const WarmupPool&) = delete;
    WarmupPool& operator=(const WarmupPool&) = delete;

    /// Appends a task and wakes one worker.
    void Queue(Task task);
    /// Drops every queued task unrun and waits until no task runs (the workers stay, idle).
    void DropQueuedAndWait();
    /// Waits until the queue is empty and no task runs, or at most `timeout` (monotonic clock).
    /// True when idle.
    bool WaitIdleFor(std::chrono::nanoseconds timeout);
    /// Waits until the queue is empty and no task runs, in slices of at most `slice_ns` on
    /// `clock` (waiting through `wait`; empty: real waits of `slice_ns`), and calls
    /// `between` after every slice that ends with work left. The calling thread's.
    void WaitIdleInSlices(u64 slice_ns, const WarmUpClock& clock, const WarmUpWait& wait,
                          const std::function<void()>& between);
    /// Whether the queue is empty and no task runs.
    bool Idle();

    u32 Succeeded() const { return succeeded.load(std::memory_order_relaxed); }
    u32 Failed() const { return failed.load(std::memory_order_relaxed); }
    u32 ThreadCount() const { return static_cast<u32>(threads.size()); }

private:
    void Run(bool background);
    /// Stops and joins every started worker (the queue already emptied).
    void StopWorkers();

    std::atomic<u32> succeeded{0};
    std::atomic<u32> failed{0};
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable idle;
    std::deque<Task> queue;
    std::vector<std::thread> threads;
    u32 running = 0;
    bool stop = false;
};

/// The foreground warm-up's longest wait for its pool between two progress reports.
inline constexpr u64 WARM_UP_WAIT_SLICE_NS = 50'000'000;

/// Background warm-up threads: 1 up to 4 processors, else processors - 2, at most 6.
u32 BackgroundWarmupThreads(int processors);
/// Parallel foreground warm-up threads: max(processors, 3) - 2, at most 6.
u32 ForegroundWarmupThreads(int processors);

} // namespace Vulkan
