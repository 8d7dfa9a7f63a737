/*
 * Runs queued warm-up tasks on worker threads that share one mutex, a queue and a running count.
 * Two condition variables split the traffic: one tells workers there is work or a stop, the other
 * tells waiters that a task has ended. The pool counts as idle when the queue is empty and nothing
 * runs, and both are judged under the mutex.
 */
#include "video_core/renderer_vulkan/pipeline_cache/warmup_pool.h"

#include <algorithm>
#include <exception>

#include <pthread.h>
#include <sched.h>

#include "common/logging/log.h"
#include "common/thread.h"

namespace Vulkan {

PipelineCache::WarmupPool::WarmupPool(u32 count, bool background) {
    threads.reserve(count);
    try {
        for (u32 i = 0; i < count; ++i) {
            threads.emplace_back([this, background] { Run(background); });
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread ends the process, so the started workers are joined here.
        StopWorkers();
        throw;
    }
}

PipelineCache::WarmupPool::~WarmupPool() {
    {
        std::scoped_lock lock{mutex};
        // Workers leave only once the queue is empty, so tasks left here would still run before
        // the join.
        queue.clear();
    }
    StopWorkers();
}

void PipelineCache::WarmupPool::StopWorkers() {
    {
        std::scoped_lock lock{mutex};
        // Set under the mutex, so a worker between testing its condition and going to sleep cannot
        // miss the wake-up.
        stop = true;
    }
    work.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
    threads.clear();
}

void PipelineCache::WarmupPool::Queue(Task task) {
    {
        std::scoped_lock lock{mutex};
        queue.push_back(std::move(task));
    }
    work.notify_one();
}

void PipelineCache::WarmupPool::DropQueuedAndWait() {
    std::unique_lock lock{mutex};
    queue.clear();
    // Must not be called from a task: its own count would keep `running` above zero.
    idle.wait(lock, [this] { return running == 0; });
}

bool PipelineCache::WarmupPool::WaitIdleFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock{mutex};
    return idle.wait_for(lock, timeout, [this] { return queue.empty() && running == 0; });
}

void PipelineCache::WarmupPool::WaitIdleInSlices(u64 slice_ns, const WarmUpClock& clock,
                                                 const WarmUpWait& wait,
                                                 const std::function<void()>& between) {
    const std::function<bool()> idle_now = [this] { return queue.empty() && running == 0; };
    while (true) {
        // The clock is read without the lock: a test's clock may wait for the pool's workers.
        const u64 deadline = clock() + slice_ns;
        std::unique_lock lock{mutex};
        const bool done = wait ? wait(lock, idle, deadline, idle_now)
                               : idle.wait_for(lock, std::chrono::nanoseconds{slice_ns}, idle_now);
        if (done) {
            return;
        }
        // Released so that `between` may itself use the pool.
        lock.unlock();
        between();
    }
}

bool PipelineCache::WarmupPool::Idle() {
    std::scoped_lock lock{mutex};
    return queue.empty() && running == 0;
}

void PipelineCache::WarmupPool::Run(bool background) {
    if (background) {
        Common::SetCurrentThreadName("zq:ShaderWarmup");
        sched_param param{};
        param.sched_priority = sched_get_priority_max(SCHED_OTHER);
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
    std::unique_lock lock{mutex};
    while (true) {
        work.wait(lock, [this] { return stop || !queue.empty(); });
        if (queue.empty()) {
            return; // stop with nothing left
        }
        Task task = std::move(queue.front());
        queue.pop_front();
        // Counted under the same lock as the pop, so no waiter sees an empty queue while a task is
        // in hand.
        ++running;
        lock.unlock();
        bool result = false;
        try {
            result = task();
        } catch (const std::exception& e) {
            LOG_ERROR(Render_Vulkan, "zq: warm-up pipeline failed: {}", e.what());
        } catch (...) {
            LOG_ERROR(Render_Vulkan, "zq: warm-up pipeline failed");
        }
        (result ? succeeded : failed).fetch_add(1, std::memory_order_relaxed);
        // Frees the task's captures outside the lock and before the pool can look idle.
        task = nullptr;
        lock.lock();
        --running;
        idle.notify_all();
    }
}

u32 BackgroundWarmupThreads(int processors) {
    // For example, 4 processors give 1 thread, 5 give 3, and 8 or more give 6.
    processors = std::max(processors, 0);
    return processors <= 4 ? 1u : static_cast<u32>(std::min(processors - 2, 6));
}

u32 ForegroundWarmupThreads(int processors) {
    return static_cast<u32>(std::min(std::max(processors, 3) - 2, 6));
}

} // namespace Vulkan
