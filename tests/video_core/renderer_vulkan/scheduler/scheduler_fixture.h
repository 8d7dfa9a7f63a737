#pragma once

// Shared pieces of the scheduler tests: one Vulkan instance on the machine's device (lavapipe in
// CI) per test process, spies that replace one entry of the process-wide dispatcher for a scope,
// and a host-visible buffer for results.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/handoff.h"
#include "support/thread_names.h"

#include "adapters/vk_memory/vk_memory.h"
#include "common/startup_switches.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace SchedulerTest {

/// The test process's instance, created on first use, without validation.
inline Vulkan::Instance& SharedInstance() {
    static Vulkan::Instance instance{Frontend::WindowSystemType::Headless, -1, false, false};
    return instance;
}

/// Records a full barrier that moves level 0, layer 0 of `image` (`aspects`) from one layout to
/// another, through the process-wide dispatcher.
inline void RecordLayoutChange(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspects,
                               VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {aspects, 0, 1, 0, 1};
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2(cmd, &dependency);
}

/// Replaces one dispatcher entry for its lifetime and puts the original back. Create spies only
/// while no scheduler thread may call the entry.
template <typename Pfn>
class ScopedEntry {
public:
    ScopedEntry(Pfn& entry_, Pfn replacement) : entry{entry_}, original{entry_} {
        entry = replacement;
    }
    ~ScopedEntry() { entry = original; }
    ScopedEntry(const ScopedEntry&) = delete;
    ScopedEntry& operator=(const ScopedEntry&) = delete;
    Pfn Original() const { return original; }

private:
    Pfn& entry;
    Pfn original;
};

/// Counts the master semaphore's device calls (counter reads and waits) and passes them on.
struct SemaphoreCallSpy {
    static inline std::atomic<int> reads{0};
    static inline std::atomic<int> waits{0};
    static inline PFN_vkGetSemaphoreCounterValue real_counter = nullptr;
    static inline PFN_vkWaitSemaphores real_wait = nullptr;

    static VkResult VKAPI_CALL Counter(VkDevice device, VkSemaphore semaphore, u64* value) {
        reads += 1;
        return real_counter(device, semaphore, value);
    }
    static VkResult VKAPI_CALL Wait(VkDevice device, const VkSemaphoreWaitInfo* info, u64 timeout) {
        waits += 1;
        return real_wait(device, info, timeout);
    }
};

/// Installs SemaphoreCallSpy for its lifetime, with both counts at 0.
class ScopedSemaphoreSpy {
public:
    ScopedSemaphoreSpy() {
        SemaphoreCallSpy::real_counter = counter.Original();
        SemaphoreCallSpy::real_wait = wait.Original();
        SemaphoreCallSpy::reads = 0;
        SemaphoreCallSpy::waits = 0;
    }

private:
    ScopedEntry<PFN_vkGetSemaphoreCounterValue> counter{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetSemaphoreCounterValue, &SemaphoreCallSpy::Counter};
    ScopedEntry<PFN_vkWaitSemaphores> wait{VULKAN_HPP_DEFAULT_DISPATCHER.vkWaitSemaphores,
                                           &SemaphoreCallSpy::Wait};
};

/// Sets or clears an environment variable for its lifetime and restores the previous state.
class ScopedEnv {
public:
    ScopedEnv(const char* name_, const char* value) : name{name_} {
        if (const char* old = std::getenv(name)) {
            previous = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (previous) {
            setenv(name, previous->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

private:
    const char* name;
    std::optional<std::string> previous;
};

/// Sets the live disabled-optimisations mask for its lifetime.
class ScopedMask {
public:
    explicit ScopedMask(u64 mask)
        : previous{Common::GetDisabledOptimizationsMask().live.exchange(mask)} {}
    ~ScopedMask() { Common::GetDisabledOptimizationsMask().live.store(previous); }
    ScopedMask(const ScopedMask&) = delete;
    ScopedMask& operator=(const ScopedMask&) = delete;

private:
    u64 previous;
};

/// What a test expects on stderr when the scheduler stops the process on a failed check.
inline constexpr const char* StopLine = "STOP: GPU library assertion failed \\(see GPU log above\\)";

using TestSupport::CountThreadsNamed;
using TestSupport::Eventually;

/// The first host-visible, host-coherent memory type among `type_bits`.
inline u32 HostMemoryType(const Vulkan::Instance& instance, u32 type_bits) {
    const VkMemoryPropertyFlags wanted =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    return VkMemory::FindMemoryType(instance.GetMemoryProperties(), type_bits, wanted).value();
}

/// A host-visible, host-coherent buffer usable as a transfer source and destination.
class HostBuffer {
public:
    /// `extra_usage`: usages beyond transfer source and destination (storage for shaders).
    HostBuffer(const Vulkan::Instance& instance_, VkDeviceSize size_,
               VkBufferUsageFlags extra_usage = 0)
        : instance{instance_}, size{size_} {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        const VkDevice device = instance.GetDevice();
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage =
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | extra_usage;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        EXPECT_EQ(d.vkCreateBuffer(device, &info, nullptr, &buffer), VK_SUCCESS);
        VkMemoryRequirements requirements{};
        d.vkGetBufferMemoryRequirements(device, buffer, &requirements);
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex = HostMemoryType(instance, requirements.memoryTypeBits);
        EXPECT_EQ(d.vkAllocateMemory(device, &allocate, nullptr, &memory_), VK_SUCCESS);
        EXPECT_EQ(d.vkBindBufferMemory(device, buffer, memory_, 0), VK_SUCCESS);
        EXPECT_EQ(d.vkMapMemory(device, memory_, 0, size, 0, &mapped), VK_SUCCESS);
        std::memset(mapped, 0, size);
    }
    ~HostBuffer() {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkUnmapMemory(instance.GetDevice(), memory_);
        d.vkDestroyBuffer(instance.GetDevice(), buffer, nullptr);
        d.vkFreeMemory(instance.GetDevice(), memory_, nullptr);
    }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    VkBuffer Handle() const { return buffer; }
    const u8* Bytes() const { return static_cast<const u8*>(mapped); }
    /// The mapping as u32 words, writable.
    u32* Words() const { return static_cast<u32*>(mapped); }
    u8* Bytes() { return static_cast<u8*>(mapped); }
    template <typename T>
    T* As() {
        return static_cast<T*>(mapped);
    }

private:
    const Vulkan::Instance& instance;
    VkDeviceSize size;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    void* mapped = nullptr;
};

/// A timeline semaphore that the test signals from the host.
class HostTimeline {
public:
    explicit HostTimeline(const Vulkan::Instance& instance_) : instance{instance_} {
        VkSemaphoreTypeCreateInfo type{};
        type.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
        type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        VkSemaphoreCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        info.pNext = &type;
        EXPECT_EQ(VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateSemaphore(instance.GetDevice(), &info,
                                                                  nullptr, &semaphore),
                  VK_SUCCESS);
    }
    ~HostTimeline() {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroySemaphore(instance.GetDevice(), semaphore, nullptr);
    }
    HostTimeline(const HostTimeline&) = delete;
    HostTimeline& operator=(const HostTimeline&) = delete;

    vk::Semaphore Handle() const { return semaphore; }
    void Signal(u64 value) {
        VkSemaphoreSignalInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
        info.semaphore = semaphore;
        info.value = value;
        EXPECT_EQ(VULKAN_HPP_DEFAULT_DISPATCHER.vkSignalSemaphore(instance.GetDevice(), &info),
                  VK_SUCCESS);
    }
    /// A pre-submit hook that makes each submission wait for `value` on this semaphore.
    Common::UniqueFunction<void, Vulkan::SubmitInfo&> WaitHook(u64 value) {
        return Common::UniqueFunction<void, Vulkan::SubmitInfo&>{
            [handle = Handle(), value](Vulkan::SubmitInfo& info) {
                info.wait_semas[info.num_wait_semas] = handle;
                info.wait_ticks[info.num_wait_semas] = value;
                info.num_wait_semas += 1;
            }};
    }

private:
    const Vulkan::Instance& instance;
    VkSemaphore semaphore = VK_NULL_HANDLE;
};

} // namespace SchedulerTest
