#pragma once

// Vulkan::Semaphore: a scheduler's master timeline semaphore. Every submission signals the next
// value (its tick); work recorded while `CurrentTick()` is T is finished on the GPU once T is at
// most `KnownGpuTick()`. Components stamp what they must not reuse or free early with the current
// tick and compare the stamp with the known GPU tick.

#include <atomic>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

/// Writes "GPU crash: the graphics device was lost (<what>). ..." to standard error, flushes every
/// output stream and ends the process with status 23 at once: no exit handlers, no destructors, no
/// further GPU work. Takes no lock, so any thread may reach it.
[[noreturn]] void ReportDeviceLost(const char* what);

class Semaphore {
public:
    /// Creates the timeline semaphore with counter 0; a failure stops the process.
    explicit Semaphore(const Instance& instance);
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    vk::Semaphore Handle() const { return handle; }

    /// The highest counter value read from the device so far; never decreases. Any thread.
    u64 KnownGpuTick() const { return gpu_tick.load(std::memory_order_acquire); }
    /// The value the next submission signals. Any thread; advanced only by submission.
    u64 CurrentTick() const { return current_tick.load(std::memory_order_acquire); }
    /// True when work of `tick` is known to be finished (no device call).
    bool IsDone(u64 tick) const { return tick <= KnownGpuTick(); }

    /// Returns the current tick and advances it by one; called by submission only.
    u64 NextTick() { return current_tick.fetch_add(1, std::memory_order_acq_rel); }

    /// Reads the device counter and raises the known GPU tick to it. Any thread.
    void Refresh();

    /// Returns once the GPU has reached `tick`, without a time limit.
    void Wait(u64 tick);

    /// Waits at most `timeout_ns` for `tick`; true when it is reached. For waiters that must also
    /// watch a stop request.
    bool WaitFor(u64 tick, u64 timeout_ns);

private:
    const Instance& instance;
    vk::Semaphore handle;
    std::atomic<u64> gpu_tick{0};
    std::atomic<u64> current_tick{1};
};

} // namespace Vulkan
