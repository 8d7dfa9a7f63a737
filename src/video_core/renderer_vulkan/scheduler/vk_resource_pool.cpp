/*
 * Hands out slots that the GPU may still be using and takes them back by comparing ticks, so
 * nothing has to be returned explicitly. AcquireSlot stamps a slot with the semaphore's current
 * tick, and the slot counts as free again once the known GPU tick reaches that stamp. When no slot
 * is free, the base class extends its tick list and has the derived pool create the matching
 * objects, here command buffers. Descriptor pool creation at the end is separate and tracks no
 * ticks.
 */
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"

#include "common/assert.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

// The pool starts empty, so the virtual Allocate first runs from AcquireSlot, when the derived
// object is fully built.
ResourcePool::ResourcePool(Semaphore* master_semaphore_, u64 grow_step_)
    : master_semaphore{master_semaphore_}, grow_step{grow_step_} {
}

u64 ResourcePool::FindFree(u64 begin, u64 end, u64 gpu_tick) const {
    for (u64 slot = begin; slot < end; ++slot) {
        if (ticks[slot] <= gpu_tick) {
            return slot;
        }
    }
    return end;
}

u64 ResourcePool::AcquireSlot() {
    const u64 count = ticks.size();
    u64 slot = FindFree(hint, count, master_semaphore->KnownGpuTick());
    if (slot == count) {
        master_semaphore->Refresh();
        const u64 gpu_tick = master_semaphore->KnownGpuTick();
        slot = FindFree(hint, count, gpu_tick);
        if (slot == count) {
            // Slots from the hint on were just searched, so only those before it remain. FindFree
            // reports failure as its end, here the hint, which must be turned into count to
            // trigger growth.
            const u64 wrapped = FindFree(0, hint, gpu_tick);
            slot = wrapped == hint ? count : wrapped;
        }
    }
    if (slot == count) {
        // Tick 0 makes the new slots free at any GPU tick.
        ticks.resize(count + grow_step, 0);
        Allocate(count, count + grow_step);
    }
    ticks[slot] = master_semaphore->CurrentTick();
    // The next search starts after the newest slot, where the oldest stamps tend to be: with 4
    // slots, taking slot 3 sets the hint to 0.
    hint = (slot + 1) % ticks.size();
    return slot;
}

CommandPool::CommandPool(const Instance& instance_, Semaphore* master_semaphore_)
    : ResourcePool{master_semaphore_, GrowStep}, instance{instance_} {
    VkCommandPoolCreateInfo create_info =
        MakeStruct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Beginning a used command buffer again resets it implicitly, which Vulkan allows only with
    // the reset flag.
    create_info.flags =
        VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    create_info.queueFamilyIndex = instance.GetQueueFamilyIndex();
    VkCommandPool created = VK_NULL_HANDLE;
    const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateCommandPool(
        instance.GetDevice(), &create_info, nullptr, &created);
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create command pool: {}", ResultName(result));
    pool = created;
    SetObjectName(instance.GetDevice(), pool, "CommandPool");
}

CommandPool::~CommandPool() {
    // The command buffers go with their pool.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyCommandPool(instance.GetDevice(), pool, nullptr);
}

void CommandPool::Allocate(u64 first, u64 end) {
    cmd_buffers.resize(end);
    VkCommandBufferAllocateInfo allocate_info =
        MakeStruct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    allocate_info.commandPool = pool;
    allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate_info.commandBufferCount = static_cast<u32>(end - first);
    // Writes only the new handles, starting at first; earlier slots keep theirs.
    const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateCommandBuffers(
        instance.GetDevice(), &allocate_info,
        reinterpret_cast<VkCommandBuffer*>(cmd_buffers.data() + first));
    ASSERT(result == VK_SUCCESS);
    for (u64 slot = first; slot < end; ++slot) {
        SetObjectName(instance.GetDevice(), cmd_buffers[slot], "CommandPool: Command Buffer {}",
                      slot);
    }
}

void CreateDescriptorPool(DescriptorPoolState& state) {
    VkDescriptorPoolCreateInfo create_info =
        MakeStruct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    // Without the free-descriptor-set flag, sets cannot be freed one by one, only with the whole
    // pool.
    create_info.flags = VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
    create_info.maxSets = state.max_sets;
    create_info.poolSizeCount = static_cast<u32>(state.pool_sizes.size());
    create_info.pPoolSizes = reinterpret_cast<const VkDescriptorPoolSize*>(state.pool_sizes.data());
    VkDescriptorPool created = VK_NULL_HANDLE;
    const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorPool(
        state.device, &create_info, nullptr, &created);
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create descriptor pool: {}", ResultName(result));
    // Overwrites the previous handle without destroying it.
    state.current_pool = created;
}

} // namespace Vulkan
