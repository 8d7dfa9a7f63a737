// Host-copy ordering: the CPU work that belongs in the command stream (small guest copies and the
// fence signals that follow them) runs at its place relative to the recorded commands, and the
// two waits with which the command processor, the texture cache and submission make sure it has
// happened.

#include <thread>

#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/wait_statistics.h"

namespace Vulkan {

void Scheduler::SignalAfterHostCopies(std::function<void()> signal) {
    if (!record_thread_active || direct || IsDeferredRecordingDisabled()) {
        WaitHostCopies();
        signal();
        return;
    }
    HostCopyPool* const pool = host_copy_pool;
    if (pool != nullptr) {
        pool->FlushBatch();
    }
    host_signals_recorded.fetch_add(1, std::memory_order_relaxed);
    Record([pool, signal = std::move(signal),
            executed = host_signals_executed](vk::CommandBuffer) mutable {
        Common::UniqueFunction<void> continuation{
            [signal = std::move(signal), executed = std::move(executed)] {
                signal();
                executed->fetch_add(1, std::memory_order_release);
            }};
        if (pool == nullptr) {
            continuation();
            return;
        }
        // Copies executed on this thread may have batched items; the signal comes after them.
        pool->FlushBatch();
        pool->RunAfterQueued(std::move(continuation));
    });
    FlushChunks(true);
}

void Scheduler::WaitHostCopies() {
    WaitStatistics& statistics = GetWaitStatistics();
    if (host_copies_executed.load(std::memory_order_acquire) < host_copies_recorded) {
        const Common::StatTimer timer{statistics.host_copy_wait_ns};
        statistics.host_copy_waits.fetch_add(1, std::memory_order_relaxed);
        FlushChunks(true);
        while (host_copies_executed.load(std::memory_order_acquire) < host_copies_recorded) {
            std::this_thread::yield();
        }
    }
    const Common::StatTimer timer{statistics.copy_drain_ns};
    if (host_copy_pool != nullptr) {
        host_copy_pool->Drain();
    }
}

void Scheduler::WaitRecorderProgress() {
    const u64 target = host_signals_recorded.load(std::memory_order_relaxed);
    if (host_signals_executed->load(std::memory_order_acquire) >= target) {
        return;
    }
    if ((Common::GetDisabledOptimizationsMask().live.load(std::memory_order_relaxed) &
         NoRecorderProgressWaitBit) != 0) {
        return;
    }
    const Common::StatTimer timer{GetWaitStatistics().host_copy_wait_ns};
    FlushChunks(true);
    while (host_signals_executed->load(std::memory_order_acquire) < target) {
        if (host_copy_pool != nullptr) {
            host_copy_pool->Drain();
        }
        std::this_thread::yield();
    }
}

} // namespace Vulkan
