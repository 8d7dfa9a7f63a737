#pragma once

// What the Vulkan benchmarks share: main's headless instance on the first device, a plain
// command buffer recorded by hand and submitted on the graphics queue, the native reference our
// recording paths are measured against, and a small device buffer for their commands to name.

#include <cstdio>
#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>

#include "adapters/vk_memory/vk_memory.h"
#include "support/median_reporter.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Bench {

/// A one-time-submit primary command buffer from a pool of its own.
class DirectCommands {
public:
    explicit DirectCommands(const Vulkan::Instance& instance_) : instance{instance_} {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        VkCommandPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool_info.queueFamilyIndex = instance.GetQueueFamilyIndex();
        d.vkCreateCommandPool(instance.GetDevice(), &pool_info, nullptr, &pool);
        VkCommandBufferAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        allocate.commandPool = pool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        d.vkAllocateCommandBuffers(instance.GetDevice(), &allocate, &cmdbuf);
    }
    ~DirectCommands() {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyCommandPool(instance.GetDevice(), pool, nullptr);
    }
    DirectCommands(const DirectCommands&) = delete;
    DirectCommands& operator=(const DirectCommands&) = delete;

    VkCommandBuffer Handle() const { return cmdbuf; }

    /// Resets the buffer, freeing what it recorded, so that a following Begin starts empty.
    void Reset() { VULKAN_HPP_DEFAULT_DISPATCHER.vkResetCommandBuffer(cmdbuf, 0); }

    /// Begins recording for one submission.
    void Begin() {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkBeginCommandBuffer(cmdbuf, &begin);
    }

    /// Ends recording, submits under the queue lock the scheduler also takes, and waits until the
    /// queue is idle.
    void SubmitAndWait() {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkEndCommandBuffer(cmdbuf);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmdbuf;
        std::scoped_lock lock{Vulkan::queue_mutex};
        d.vkQueueSubmit(instance.GetGraphicsQueue(), 1, &submit, VK_NULL_HANDLE);
        d.vkQueueWaitIdle(instance.GetGraphicsQueue());
    }

private:
    const Vulkan::Instance& instance;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmdbuf = VK_NULL_HANDLE;
};

/// A device buffer with its own memory bound, for the commands and descriptors of a benchmark.
class DeviceBuffer {
public:
    DeviceBuffer(const Vulkan::Instance& instance_, VkDeviceSize size, VkBufferUsageFlags usage)
        : instance{instance_} {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        const VkDevice device = instance.GetDevice();
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = usage;
        d.vkCreateBuffer(device, &info, nullptr, &buffer);
        VkMemoryRequirements requirements{};
        d.vkGetBufferMemoryRequirements(device, buffer, &requirements);
        const u32 type =
            VkMemory::FindMemoryType(instance.GetMemoryProperties(), requirements.memoryTypeBits)
                .value();
        const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr,
                                            requirements.size, type};
        d.vkAllocateMemory(device, &allocate, nullptr, &memory);
        d.vkBindBufferMemory(device, buffer, memory, 0);
    }
    ~DeviceBuffer() {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyBuffer(instance.GetDevice(), buffer, nullptr);
        VULKAN_HPP_DEFAULT_DISPATCHER.vkFreeMemory(instance.GetDevice(), memory, nullptr);
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    VkBuffer Handle() const { return buffer; }

private:
    const Vulkan::Instance& instance;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
};

/// The body of a Vulkan benchmark's main: makes the headless instance and points `slot` at it for
/// the run, runs the selected benchmarks with a median reporter, then lets `report` print each
/// figure beside its reference.
template <typename Report>
int RunVulkanBenchmarks(int argc, char** argv, Vulkan::Instance*& slot, Report&& report) {
    benchmark::Initialize(&argc, argv);
    auto instance =
        std::make_unique<Vulkan::Instance>(Frontend::WindowSystemType::Headless, -1, false, false);
    slot = instance.get();
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    report(reporter);
    benchmark::Shutdown();
    slot = nullptr;
    return 0;
}

} // namespace Bench
