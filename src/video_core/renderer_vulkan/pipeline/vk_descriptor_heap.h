#pragma once

// Vulkan::DescriptorHeap: descriptor sets for the heap path of resource binding (pipelines whose
// layout is too large for push descriptors). Sets are never freed one by one: each bind consumes
// one, sets are allocated 32 at a time per layout, and whole pools are retired with the tick of the
// work that used them and reset for reuse once the GPU has passed it.
//
// Threads: one recording thread at a time (the one that binds); no lock. Ticks are read without
// waiting, except in the destructor.

#include <array>
#include <deque>
#include <span>

#include <boost/container/static_vector.hpp>
#include <tsl/robin_map.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Semaphore;

class DescriptorHeap {
public:
    /// Sets allocated at once for a layout whose list is empty.
    static constexpr u32 SetsPerAllocation = 32;
    static constexpr u32 DefaultMaxSets = 1024;
    /// What one pool holds, by descriptor type.
    static constexpr std::array<vk::DescriptorPoolSize, 5> DefaultPoolSizes{{
        {vk::DescriptorType::eUniformBuffer, 512},
        {vk::DescriptorType::eStorageBuffer, 8192},
        {vk::DescriptorType::eSampledImage, 8192},
        {vk::DescriptorType::eStorageImage, 1024},
        {vk::DescriptorType::eSampler, 1024},
    }};

    /// Creates the first pool at once. `pool_sizes` must outlive the heap.
    DescriptorHeap(vk::Device device, Semaphore* master_semaphore,
                   std::span<const vk::DescriptorPoolSize> pool_sizes = DefaultPoolSizes,
                   u32 max_sets = DefaultMaxSets);
    /// Destroys the current pool (its owner makes sure the GPU no longer uses it), then, oldest
    /// first, waits for each retired pool's tick and destroys that pool. A tick that was never
    /// submitted is not waited for.
    ~DescriptorHeap();

    DescriptorHeap(const DescriptorHeap&) = delete;
    DescriptorHeap& operator=(const DescriptorHeap&) = delete;

    /// A set of `layout` for one use. Allocation failures other than an exhausted or fragmented
    /// pool stop the process.
    vk::DescriptorSet Commit(vk::DescriptorSetLayout layout);

    /// Creates a pool (update-after-bind, the heap's set count and sizes) and makes it current.
    void CreateDescriptorPool() { Vulkan::CreateDescriptorPool(pool_state); }

    /// The pool sets are allocated from now.
    vk::DescriptorPool CurrentPool() const { return pool_state.current_pool; }
    /// Pools retired and not yet reused, oldest first.
    std::size_t RetiredPoolCount() const { return retired_pools.size(); }

private:
    using SetList = boost::container::static_vector<vk::DescriptorSet, SetsPerAllocation>;

    struct RetiredPool {
        vk::DescriptorPool pool;
        u64 tick;
    };

    /// One allocation of SetsPerAllocation sets of `layout` from the current pool into `sets`.
    vk::Result AllocateSets(vk::DescriptorSetLayout layout,
                            std::array<vk::DescriptorSet, SetsPerAllocation>& sets);
    /// Retires the current pool and makes another current: the oldest retired one, reset, when
    /// the GPU has passed its tick, else a new one.
    void ReplaceCurrentPool();

    DescriptorPoolState pool_state;
    Semaphore* master_semaphore;
    std::deque<RetiredPool> retired_pools;
    tsl::robin_map<VkDescriptorSetLayout, SetList> free_sets;
};

} // namespace Vulkan
