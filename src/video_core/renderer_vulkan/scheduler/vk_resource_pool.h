#pragma once

// Tick-tracked pools. A slot taken for a submission is reused only once the GPU has passed that
// submission's tick; the pool grows when every slot is still in flight. Also the creation of the
// descriptor heap's pools.

#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Semaphore;

class ResourcePool {
public:
    ResourcePool(Semaphore* master_semaphore, u64 grow_step);
    virtual ~ResourcePool() = default;

    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

    /// A slot whose previous use the GPU has finished, stamped with the current tick. Searches
    /// from the hint with the known GPU tick first; reads the device counter only when that finds
    /// nothing; grows by the grow step when still nothing is free. Recording thread only.
    u64 AcquireSlot();

    /// Number of slots so far (only grows).
    u64 SlotCount() const { return ticks.size(); }

protected:
    /// Creates the objects of the new slots [first, end).
    virtual void Allocate(u64 first, u64 end) = 0;

private:
    /// The first slot in [begin, end) whose tick is at most `gpu_tick`, else `end`.
    u64 FindFree(u64 begin, u64 end, u64 gpu_tick) const;

    Semaphore* master_semaphore;
    u64 grow_step;
    u64 hint = 0;
    std::vector<u64> ticks; ///< Tick of the submission that last took each slot; 0: never used.
};

/// The command buffers of one scheduler, one per slot, begun afresh by each submission.
class CommandPool final : public ResourcePool {
public:
    static constexpr u64 GrowStep = 4;

    /// Creates the Vulkan command pool (transient, resettable buffers) on the graphics queue
    /// family; a failure stops the process.
    CommandPool(const Instance& instance, Semaphore* master_semaphore);
    ~CommandPool() override;

    /// The command buffer of a slot from AcquireSlot.
    vk::CommandBuffer CommandBuffer(u64 slot) const { return cmd_buffers[slot]; }

protected:
    void Allocate(u64 first, u64 end) override;

private:
    const Instance& instance;
    vk::CommandPool pool;
    std::vector<vk::CommandBuffer> cmd_buffers;
};

/// What creating a descriptor pool reads and writes of the descriptor heap, which embeds it and
/// owns (and destroys) the pools made here.
struct DescriptorPoolState {
    vk::Device device;
    u32 max_sets = 0;
    std::span<const vk::DescriptorPoolSize> pool_sizes;
    vk::DescriptorPool
        current_pool; ///< Receives each new pool; the previous one is kept by the heap.
};

/// Creates an update-after-bind descriptor pool and makes it the current pool; a failure stops the
/// process.
void CreateDescriptorPool(DescriptorPoolState& state);

} // namespace Vulkan
