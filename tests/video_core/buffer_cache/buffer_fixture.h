#pragma once

// Shared pieces of the buffer tests: a GPU memory allocator over the test instance's device whose
// memory types are reported without host coherence (so flushes and invalidates really happen and
// are seen), with a record of the buffers created and the ranges flushed and invalidated, and a
// tick source scripted by the test.

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/vk_memory/vk_memory.h"
#include "video_core/buffer_cache/stream_buffer.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"

namespace BufferTest {

using SchedulerTest::SharedInstance;

/// A flush (true) or invalidate (false) of [offset, offset + size) of a device memory object.
struct MemoryCall {
    bool flush = true;
    u64 offset = 0;
    u64 size = 0;
    bool operator==(const MemoryCall&) const = default;
};

inline void PrintTo(const MemoryCall& call, std::ostream* os) {
    *os << (call.flush ? "flush " : "invalidate ") << call.offset << "+" << call.size;
}

/// The allocator's view of the device, through proc-address wrappers. One at a time.
struct SpiedDevice {
    static inline PFN_vkGetInstanceProcAddr real_instance_proc = nullptr;
    static inline PFN_vkGetDeviceProcAddr real_device_proc = nullptr;
    static inline PFN_vkGetPhysicalDeviceMemoryProperties real_properties = nullptr;
    static inline PFN_vkFlushMappedMemoryRanges real_flush = nullptr;
    static inline PFN_vkInvalidateMappedMemoryRanges real_invalidate = nullptr;
    static inline PFN_vkCreateBuffer real_create = nullptr;
    static inline bool strip_coherence = false;
    static inline std::vector<MemoryCall> calls;
    static inline std::vector<VkBufferCreateInfo> created;

    static void VKAPI_CALL Properties(VkPhysicalDevice device,
                                      VkPhysicalDeviceMemoryProperties* properties) {
        real_properties(device, properties);
        for (u32 i = 0; strip_coherence && i < properties->memoryTypeCount; ++i) {
            properties->memoryTypes[i].propertyFlags &= ~VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        }
    }
    static VkResult Record(bool flush, u32 count, const VkMappedMemoryRange* ranges) {
        for (u32 i = 0; i < count; ++i) {
            calls.push_back({flush, ranges[i].offset, ranges[i].size});
        }
        return VK_SUCCESS;
    }
    static VkResult VKAPI_CALL Flush(VkDevice device, u32 count, const VkMappedMemoryRange* ranges) {
        Record(true, count, ranges);
        return real_flush(device, count, ranges);
    }
    static VkResult VKAPI_CALL Invalidate(VkDevice device, u32 count,
                                          const VkMappedMemoryRange* ranges) {
        Record(false, count, ranges);
        return real_invalidate(device, count, ranges);
    }
    static VkResult VKAPI_CALL Create(VkDevice device, const VkBufferCreateInfo* info,
                                      const VkAllocationCallbacks* callbacks, VkBuffer* buffer) {
        created.push_back(*info);
        return real_create(device, info, callbacks, buffer);
    }
    static PFN_vkVoidFunction VKAPI_CALL InstanceProc(VkInstance instance, const char* name) {
        if (std::strcmp(name, "vkGetPhysicalDeviceMemoryProperties") == 0) {
            real_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
                real_instance_proc(instance, name));
            return reinterpret_cast<PFN_vkVoidFunction>(&Properties);
        }
        return real_instance_proc(instance, name);
    }
    static PFN_vkVoidFunction VKAPI_CALL DeviceProc(VkDevice device, const char* name) {
        const PFN_vkVoidFunction real = real_device_proc(device, name);
        if (std::strcmp(name, "vkFlushMappedMemoryRanges") == 0) {
            real_flush = reinterpret_cast<PFN_vkFlushMappedMemoryRanges>(real);
            return reinterpret_cast<PFN_vkVoidFunction>(&Flush);
        }
        if (std::strcmp(name, "vkInvalidateMappedMemoryRanges") == 0) {
            real_invalidate = reinterpret_cast<PFN_vkInvalidateMappedMemoryRanges>(real);
            return reinterpret_cast<PFN_vkVoidFunction>(&Invalidate);
        }
        if (std::strcmp(name, "vkCreateBuffer") == 0) {
            real_create = reinterpret_cast<PFN_vkCreateBuffer>(real);
            return reinterpret_cast<PFN_vkVoidFunction>(&Create);
        }
        return real;
    }
};

/// An allocator over the shared instance's device that records buffer creations, flushes and
/// invalidates; with `non_coherent` it sees every memory type without host coherence.
inline std::unique_ptr<VkMemory::Allocator> MakeSpiedAllocator(bool non_coherent) {
    Vulkan::Instance& instance = SharedInstance();
    SpiedDevice::real_instance_proc = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr;
    SpiedDevice::real_device_proc = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
    SpiedDevice::strip_coherence = non_coherent;
    SpiedDevice::calls.clear();
    SpiedDevice::created.clear();
    VkMemory::AllocatorCreateInfo info;
    info.flags = VkMemory::AllocatorCreateBufferDeviceAddress;
    info.physical_device = instance.GetPhysicalDevice();
    info.device = instance.GetDevice();
    info.instance = instance.GetInstance();
    info.get_instance_proc_addr = &SpiedDevice::InstanceProc;
    info.get_device_proc_addr = &SpiedDevice::DeviceProc;
    VkResult result = VK_SUCCESS;
    auto allocator = VkMemory::Allocator::Create(info, &result);
    EXPECT_EQ(result, VK_SUCCESS);
    return allocator;
}

/// A scheduler timeline played by the test: `current` is the tick being recorded, `device` the
/// value the GPU has reached (read by Refresh), `known` what the ring may know without asking.
/// Wait records the tick and lets the GPU reach it.
struct FakeTicks final : VideoCore::TickSource {
    u64 current = 1;
    u64 known = 0;
    u64 device = 0;
    int refreshes = 0;
    std::vector<u64> waits;

    u64 CurrentTick() const override { return current; }
    u64 KnownGpuTick() const override { return known; }
    void Refresh() override {
        refreshes += 1;
        known = std::max(known, device);
    }
    void Wait(u64 tick) override {
        waits.push_back(tick);
        device = std::max(device, tick);
        known = device;
    }
};

} // namespace BufferTest
