/*
 * Owns the timeline semaphore behind a scheduler's ticks and caches its counter in gpu_tick, so
 * that asking about a finished tick needs no device call. A wait tries the cache, then a fresh
 * device read, and blocks in the driver only when both fall short. Both device paths end the
 * process when the device is lost.
 */
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

void ReportDeviceLost(const char* what) {
    std::fprintf(stderr,
                 "GPU crash: the graphics device was lost (%s). Attach this run's log to your bug "
                 "report.\n",
                 what);
    // _Exit need not flush stdio buffers, so buffered log lines could be lost without this call.
    std::fflush(nullptr);
    std::_Exit(23);
}

Semaphore::Semaphore(const Instance& instance_) : instance{instance_} {
    VkSemaphoreTypeCreateInfo type_info =
        MakeStruct<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
    type_info.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    // Matches gpu_tick's start at 0, while current_tick starts at 1: tick 0 counts as done at
    // once, tick 1 only after the first signal.
    type_info.initialValue = 0;
    VkSemaphoreCreateInfo create_info =
        MakeStruct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type_info);
    VkSemaphore semaphore = VK_NULL_HANDLE;
    const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateSemaphore(
        instance.GetDevice(), &create_info, nullptr, &semaphore);
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create master semaphore: {}", ResultName(result));
    handle = semaphore;
}

Semaphore::~Semaphore() {
    VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroySemaphore(instance.GetDevice(), handle, nullptr);
}

void Semaphore::Refresh() {
    for (;;) {
        u64 old = gpu_tick.load(std::memory_order_acquire);
        u64 value = 0;
        const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue(
            instance.GetDevice(), handle, &value);
        if (result == VK_ERROR_DEVICE_LOST) {
            ReportDeviceLost("semaphore counter");
        }
        ASSERT_MSG(result == VK_SUCCESS, "Failed to get master semaphore value: {}",
                   ResultName(result));
        // Another thread has already stored a newer value; storing this one would move the known
        // tick backwards.
        if (value < old) {
            return;
        }
        // Another thread may have raised the tick meanwhile; its value may be newer than ours,
        // so the device is read again rather than storing a possibly older value.
        if (gpu_tick.compare_exchange_strong(old, value, std::memory_order_acq_rel)) {
            return;
        }
    }
}

bool Semaphore::WaitFor(u64 tick, u64 timeout_ns) {
    if (IsDone(tick)) {
        return true;
    }
    Refresh();
    if (IsDone(tick)) {
        return true;
    }
    const VkSemaphore semaphore = handle;
    VkSemaphoreWaitInfo wait_info =
        MakeStruct<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
    wait_info.flags = 0;
    wait_info.semaphoreCount = 1;
    wait_info.pSemaphores = &semaphore;
    wait_info.pValues = &tick;
    const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkWaitSemaphores(instance.GetDevice(),
                                                                           &wait_info, timeout_ns);
    if (result == VK_TIMEOUT) {
        return false;
    }
    if (result == VK_ERROR_DEVICE_LOST) {
        ReportDeviceLost("semaphore wait");
    }
    ASSERT_MSG(result == VK_SUCCESS, "Semaphore wait failed: {}", ResultName(result));
    // The wait proves only that `tick` was reached, but the counter may be further on: after
    // waiting for 5 with the counter at 7, this makes 6 and 7 known as done too.
    Refresh();
    return true;
}

void Semaphore::Wait(u64 tick) {
    // The maximum timeout is about 584 years in nanoseconds; should it still expire, the wait
    // starts again.
    while (!WaitFor(tick, std::numeric_limits<u64>::max())) {
    }
}

} // namespace Vulkan
