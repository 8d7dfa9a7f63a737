#pragma once

// VideoCore::Buffer: the one Vulkan buffer type of the GPU layer (arena buffers over guest memory,
// the buffer cache's own buffers, staging buffers and rings). Every buffer has the same usage
// flags, so any buffer can be a copy source or destination, a vertex, index, indirect, uniform or
// storage buffer, and has a device address. Its memory usage chooses how memory is allocated;
// sparse buffers get none at creation and have their blocks bound by their owner.
//
// Threads: a buffer is immutable after creation except for moves; its owner serialises moves.

#include <span>
#include <string_view>

#include "common/types.h"
#include "video_core/buffer_cache/memory_usage.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

class Buffer {
public:
    /// Transfer source and destination, uniform, storage, index, vertex and indirect buffer, and
    /// shader device address.
    static constexpr VkBufferUsageFlags UsageFlags = 0x201F3;

    /// Creates the buffer and its memory through the device's allocator, then names it `name`, or
    /// "Buffer {guest address:#x}:{size:#x}" when `name` is empty. An allocation failure (also for
    /// size 0) stops the process with "Failed allocating buffer with error <result>".
    Buffer(const Vulkan::Instance& instance, u64 guest_address, u64 size, MemoryUsage usage,
           std::string_view name = {});
    /// The same with memory from `allocator`, which must serve the instance's device and outlive
    /// the buffer.
    Buffer(const Vulkan::Instance& instance, VkMemory::Allocator& allocator, u64 guest_address,
           u64 size, MemoryUsage usage, std::string_view name = {});
    /// A Sparse buffer created with exactly `sparse_flags` (SparseBufferFlags), named as above.
    Buffer(const Vulkan::Instance& instance, u64 guest_address, u64 size,
           VkBufferCreateFlags sparse_flags, std::string_view name = {});
    /// Destroys the Vulkan buffer and frees its allocation. The caller has made sure the GPU no
    /// longer uses it.
    ~Buffer();

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    /// Moves the ownership; the moved-from buffer owns nothing.
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;

    /// The guest address the buffer mirrors; 0 for buffers that mirror nothing.
    u64 GuestAddress() const { return guest_address; }
    u64 SizeBytes() const { return size_bytes; }
    /// The host mapping of the whole buffer; empty when the memory is not mapped (DeviceLocal,
    /// Sparse).
    std::span<u8> MappedSpan() const { return mapped; }
    bool IsMapped() const { return !mapped.empty(); }
    /// True when the memory type of the allocation is host-coherent; false for Sparse.
    bool IsCoherent() const { return coherent; }
    MemoryUsage Usage() const { return usage; }
    vk::Buffer Handle() const { return buffer; }
    /// The buffer's device address. A buffer without one (moved from) stops the process with
    /// "Can't get BDA from a non BDA buffer".
    u64 BufferDeviceAddress() const;
    /// The allocation and its allocator; null for Sparse.
    VkMemory::Allocation* Allocation() const { return allocation; }
    VkMemory::Allocator* Allocator() const { return allocator; }
    /// Property flags of the allocation's memory type; 0 for Sparse.
    VkMemoryPropertyFlags MemoryProperties() const { return memory_properties; }

private:
    void Create(std::string_view name);
    void Release();

    u64 guest_address = 0;
    u64 size_bytes = 0;
    std::span<u8> mapped;
    bool coherent = false;
    MemoryUsage usage = MemoryUsage::DeviceLocal;
    VkMemoryPropertyFlags memory_properties = 0;
    // The owned Vulkan buffer.
    vk::Device device;
    vk::Buffer buffer;
    u64 device_address = 0;
    VkMemory::Allocator* allocator = nullptr;
    VkMemory::Allocation* allocation = nullptr;
    VkBufferCreateFlags sparse_flags = 0; ///< the creation flags of a Sparse buffer
};

/// The creation flags of sparse buffers: binding and residency, and aliased where the device
/// offers it (the buffer cache binds one memory to two arena buffers during a migration).
VkBufferCreateFlags SparseBufferFlags(const Vulkan::Instance& instance);
/// The same flags with the aliased flag chosen by the caller.
VkBufferCreateFlags SparseBufferFlags(bool aliased);

} // namespace VideoCore
