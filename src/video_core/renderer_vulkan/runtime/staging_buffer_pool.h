#pragma once

// VideoCore::StagingBufferPool, its dedicated side: per memory class, the list of dedicated
// staging buffers with the tick after which each may be handed out again. Obtain hands buffers
// out (marking them held and stamping them); FreeDeferred returns a held one stamped with the tick
// of the work being recorded, so it is reused only once the GPU has finished that work.
//
// The buffer type is a parameter until the buffer cache's VideoCore::Buffer exists below this
// layer; the pool owns its buffers.
//
// Threads: the recording thread only; no lock.

#include <array>
#include <memory>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "video_core/buffer_cache/memory_usage.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace VideoCore {

/// Staging buffers come in the first three memory classes: DeviceLocal, HostUncached, HostCached.
inline constexpr std::size_t MemoryUsageCount = 3;

template <typename Buffer>
class StagingBufferPool {
public:
    struct DedicatedEntry {
        std::unique_ptr<Buffer> buffer;
        u64 release_tick = 0; ///< the GPU must reach it before the buffer is handed out again
        u64 use_stamp = 0;    ///< the pool's use stamp when the entry was last handed out or freed
        bool held = false;
    };

    /// `master_semaphore`: the recording scheduler's master semaphore; it must outlive the pool.
    explicit StagingBufferPool(const Vulkan::Semaphore& master_semaphore_)
        : master_semaphore{&master_semaphore_} {}

    /// Returns a held dedicated buffer of class `usage` to the pool: it may be handed out again
    /// once the GPU has passed the tick being recorded now. A buffer that the class's list does not
    /// hold (never obtained, already freed) stops the process.
    void FreeDeferred(const Buffer& buffer, MemoryUsage usage) {
        std::vector<DedicatedEntry>& list = dedicated[static_cast<std::size_t>(usage)];
        DedicatedEntry* found = nullptr;
        for (DedicatedEntry& entry : list) {
            if (entry.buffer.get() == &buffer) {
                found = &entry;
                break;
            }
        }
        ASSERT_MSG(found != nullptr && found->held, "FreeDeferred on an allocation that is not held");
        found->held = false;
        found->release_tick = master_semaphore->CurrentTick();
        found->use_stamp = use_stamp;
    }

    /// The dedicated entries of class `usage`, in creation order.
    std::vector<DedicatedEntry>& Dedicated(MemoryUsage usage) {
        return dedicated[static_cast<std::size_t>(usage)];
    }
    /// Advanced by one in every clean-up pass.
    u64& UseStamp() { return use_stamp; }

private:
    const Vulkan::Semaphore* master_semaphore;
    std::array<std::vector<DedicatedEntry>, MemoryUsageCount> dedicated;
    u64 use_stamp = 0;
};

} // namespace VideoCore
