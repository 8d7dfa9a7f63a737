/*
 * Serves single-use descriptor sets from per-layout lists, each refilled 32 at a time from one
 * current pool. When that pool runs out, it joins a queue stamped with the tick then being
 * recorded, and either the oldest queued pool, reset, or a new one takes its place. All lists are
 * dropped at that switch, because resetting a pool invalidates the sets that came from it.
 */
#include "video_core/renderer_vulkan/pipeline/vk_descriptor_heap.h"

#include "common/assert.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

namespace Vulkan {

DescriptorHeap::DescriptorHeap(vk::Device device, Semaphore* master_semaphore_,
                               std::span<const vk::DescriptorPoolSize> pool_sizes, u32 max_sets)
    : pool_state{device, max_sets, pool_sizes, {}}, master_semaphore{master_semaphore_} {
    CreateDescriptorPool();
}

DescriptorHeap::~DescriptorHeap() {
    auto& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER;
    dispatch.vkDestroyDescriptorPool(pool_state.device, pool_state.current_pool, nullptr);
    for (const RetiredPool& retired : retired_pools) {
        // A tick not yet submitted never will be from here on (an open command buffer is dropped
        // unsubmitted), so nothing on the GPU uses its pool; waiting for it would never return.
        if (retired.tick < master_semaphore->CurrentTick()) {
            master_semaphore->Wait(retired.tick);
        }
        dispatch.vkDestroyDescriptorPool(pool_state.device, retired.pool, nullptr);
    }
}

// Vulkan wants one layout per set, so the same handle is repeated 32 times. The result goes back
// unchecked because Commit answers an exhausted pool by switching pools.
vk::Result DescriptorHeap::AllocateSets(vk::DescriptorSetLayout layout,
                                        std::array<vk::DescriptorSet, SetsPerAllocation>& sets) {
    std::array<VkDescriptorSetLayout, SetsPerAllocation> layouts;
    layouts.fill(layout);
    VkDescriptorSetAllocateInfo info =
        MakeStruct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    info.descriptorPool = pool_state.current_pool;
    info.descriptorSetCount = SetsPerAllocation;
    info.pSetLayouts = layouts.data();
    return static_cast<vk::Result>(VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets(
        pool_state.device, &info, reinterpret_cast<VkDescriptorSet*>(sets.data())));
}

// The current pool is queued before the front is read, so the deque is never empty there. Pools
// are queued in tick order, so if the front one is still in use, no later one can be done either.
void DescriptorHeap::ReplaceCurrentPool() {
    retired_pools.push_back({pool_state.current_pool, master_semaphore->CurrentTick()});
    // The known GPU tick is not refreshed here: a pool waits at most one more exhaustion.
    const RetiredPool oldest = retired_pools.front();
    if (master_semaphore->IsDone(oldest.tick)) {
        retired_pools.pop_front();
        pool_state.current_pool = oldest.pool;
        const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool(
            pool_state.device, oldest.pool, 0);
        ASSERT_MSG(result == VK_SUCCESS, "Unexpected error resetting descriptor pool: {}",
                   ResultName(result));
    } else {
        CreateDescriptorPool();
    }
}

vk::DescriptorSet DescriptorHeap::Commit(vk::DescriptorSetLayout layout) {
    SetList* list = &free_sets[layout];
    if (!list->empty()) {
        const vk::DescriptorSet set = list->back();
        list->pop_back();
        return set;
    }
    std::array<vk::DescriptorSet, SetsPerAllocation> sets;
    vk::Result result = AllocateSets(layout, sets);
    if (result == vk::Result::eErrorOutOfPoolMemory || result == vk::Result::eErrorFragmentedPool) {
        ReplaceCurrentPool();
        result = AllocateSets(layout, sets);
        ASSERT_MSG(result == vk::Result::eSuccess, "Unexpected error during descriptor set allocation {}",
                   vk::to_string(result));
        // The lists may hold sets of a pool that is about to be reset.
        free_sets.clear();
        // Clearing the map invalidated the old pointer, so the entry is looked up again.
        list = &free_sets[layout];
    } else {
        ASSERT_MSG(result == vk::Result::eSuccess,
                   "Unexpected error during descriptor set allocation: {}", vk::to_string(result));
    }
    // One set goes to the caller and 31 stay listed: the next 31 commits for this layout allocate
    // nothing, unless a pool switch clears the lists first.
    list->assign(sets.begin(), sets.end() - 1);
    return sets.back();
}

} // namespace Vulkan
