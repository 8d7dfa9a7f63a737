#pragma once

// Vulkan::HostCopyPool: what the scheduler needs of the copy worker pool that performs small guest
// memory copies on the CPU. The pool queues its work in groups (the open group last); a
// continuation appended to the open group runs once the items of that group and of every earlier
// group have completed. The scheduler orders its host copies and fence signals with the recorded
// commands through these three calls only.

#include "common/types.h"
#include "common/unique_function.h"

namespace Vulkan {

class HostCopyPool {
public:
    virtual ~HostCopyPool() = default;

    /// Moves the calling thread's batch of copy items into one job of the open group; nothing
    /// when the batch is empty.
    virtual void FlushBatch() = 0;

    /// Runs the calling thread's batched items, then helps execute queued jobs until no copy work
    /// is outstanding.
    virtual void Drain() = 0;

    /// When the only group is the open one, it has no outstanding items and no worker is busy,
    /// runs `continuation` at once on the calling thread (outside the pool's lock). Otherwise
    /// appends it to the open group, to run after everything queued before, and opens a new group.
    virtual void RunAfterQueued(Common::UniqueFunction<void> continuation) = 0;
};

} // namespace Vulkan
