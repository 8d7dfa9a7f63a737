/*
 * Runs queued compile jobs on worker threads and supplies the clock that measures their waiting
 * time. Each worker keeps its index in thread-local storage, sleeps until a queue has work or the
 * stop flag is set, takes one job under the lock and runs it after releasing the lock. The stop
 * flag ends a worker only once both queues are empty.
 */
#include "video_core/renderer_vulkan/pipeline_cache/compile_worker.h"

#include <chrono>
#include <utility>

#include "common/assert.h"

namespace Vulkan {

namespace {
thread_local u32 compile_worker_index = 0;
} // namespace

u64 CompileClockNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

u32 CompileWorkerIndex() {
    return compile_worker_index;
}

void RunCompileWorker(CompileQueues& queues, u32 index, const std::function<void(u32)>& on_start) {
    compile_worker_index = index;
    if (on_start) {
        on_start(index);
    }
    for (;;) {
        // Declared inside the loop so that a finished job and its captures are destroyed before
        // the worker waits again.
        CompileJob taken;
        {
            std::unique_lock lock{queues.mutex};
            queues.condition.wait(lock, [&queues] {
                return queues.stop || !queues.priority.empty() || !queues.normal.empty();
            });
            // Both empty only when stopping: everything queued before the stop has run.
            std::deque<CompileJob>& queue =
                !queues.priority.empty() ? queues.priority : queues.normal;
            if (queue.empty()) {
                return;
            }
            taken = std::move(queue.front());
            queue.pop_front();
            const u64 now = CompileClockNs();
            // An enqueue time later than `now` counts as no wait, since the unsigned difference
            // would wrap around.
            queues.queue_wait_ns.fetch_add(now > taken.enqueue_ns ? now - taken.enqueue_ns : 0,
                                           std::memory_order_relaxed);
        }
        ASSERT_MSG(static_cast<bool>(taken.job), "compile worker {} was handed an empty job",
                   index);
        taken.job();
    }
}

} // namespace Vulkan
