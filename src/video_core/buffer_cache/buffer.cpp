/*
 * Creates, names, moves and destroys Vulkan buffers together with their memory. The constructors
 * record the parameters and then run one shared creation step, which either makes a bare sparse
 * buffer or has the allocator supply buffer and memory together, and then fetches the device
 * address and the mapping. Whether an allocation is held decides how the buffer is destroyed
 * later. Moves hand over the handle, mapping, address and allocation, so just one object releases
 * them.
 */
#include "video_core/buffer_cache/buffer.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace VideoCore {
namespace {

/// The allocation parameters of each memory usage but Sparse. Every buffer gets memory of its own
/// within the heap's budget; rings the CPU fills are sequential-write mappings, read-back buffers
/// random-access (cached) ones.
VkMemory::AllocationCreateInfo AllocationFor(MemoryUsage usage) {
    using namespace VkMemory;
    constexpr u32 Base = AllocationCreateDedicatedMemory | AllocationCreateWithinBudget;
    constexpr u32 Mapped = Base | AllocationCreateMapped;
    AllocationCreateInfo info{};
    switch (usage) {
    case MemoryUsage::DeviceLocal:
        // Without the mapped flag no host pointer is requested; CPU access to such a buffer has to
        // go through a copy.
        info.flags = Base;
        info.usage = VkMemory::MemoryUsage::AutoPreferDevice;
        break;
    case MemoryUsage::HostUncached:
        info.flags = Mapped | AllocationCreateHostAccessSequentialWrite;
        info.usage = VkMemory::MemoryUsage::AutoPreferHost;
        // Coherence is preferred, not required, so the allocator may choose a memory type without
        // it. Create therefore reads the properties of the type actually chosen, and writers must
        // check them before skipping a flush.
        info.preferred_flags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        break;
    case MemoryUsage::HostCached:
        info.flags = Mapped | AllocationCreateHostAccessRandom;
        info.usage = VkMemory::MemoryUsage::AutoPreferHost;
        info.preferred_flags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        break;
    case MemoryUsage::Stream:
        info.flags = Mapped | AllocationCreateHostAccessSequentialWrite;
        // Written by the CPU in the same way as HostUncached, but placed in device memory where
        // possible, as the GPU reads it.
        info.usage = VkMemory::MemoryUsage::AutoPreferDevice;
        info.preferred_flags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        break;
    default:
        // Sparse would end here too; Create branches on it before asking for allocation
        // parameters.
        UNREACHABLE_MSG("No allocation for memory usage {}", static_cast<u32>(usage));
    }
    return info;
}

} // namespace

Buffer::Buffer(const Vulkan::Instance& instance, u64 guest_address_, u64 size, MemoryUsage usage_,
               std::string_view name)
    : Buffer(instance, *instance.GetAllocator(), guest_address_, size, usage_, name) {
}

// `sparse_flags` is filled in for every usage, so that passing Sparse here works as well: Create
// then uses the flags and drops the allocator.
Buffer::Buffer(const Vulkan::Instance& instance, VkMemory::Allocator& allocator_,
               u64 guest_address_, u64 size, MemoryUsage usage_, std::string_view name)
    : guest_address{guest_address_}, size_bytes{size}, usage{usage_}, device{instance.GetDevice()},
      allocator{&allocator_}, sparse_flags{SparseBufferFlags(instance)} {
    Create(name);
}

Buffer::Buffer(const Vulkan::Instance& instance, u64 guest_address_, u64 size,
               VkBufferCreateFlags sparse_flags_, std::string_view name)
    : guest_address{guest_address_}, size_bytes{size}, usage{MemoryUsage::Sparse},
      device{instance.GetDevice()}, sparse_flags{sparse_flags_} {
    Create(name);
}

VkBufferCreateFlags SparseBufferFlags(const Vulkan::Instance& instance) {
    return SparseBufferFlags(instance.IsSparseAliasedSupported());
}

VkBufferCreateFlags SparseBufferFlags(bool aliased) {
    VkBufferCreateFlags flags =
        VK_BUFFER_CREATE_SPARSE_BINDING_BIT | VK_BUFFER_CREATE_SPARSE_RESIDENCY_BIT;
    if (aliased) {
        flags |= VK_BUFFER_CREATE_SPARSE_ALIASED_BIT;
    }
    return flags;
}

Buffer::~Buffer() {
    Release();
}

// The source keeps its address, size and usage but loses its handle and allocation, so its
// destructor finds nothing to release.
Buffer::Buffer(Buffer&& other) noexcept
    : guest_address{other.guest_address}, size_bytes{other.size_bytes},
      mapped{std::exchange(other.mapped, {})}, coherent{other.coherent}, usage{other.usage},
      memory_properties{other.memory_properties}, device{other.device}, buffer{std::exchange(
                                                                            other.buffer, {})},
      device_address{std::exchange(other.device_address, 0)}, allocator{std::exchange(
                                                                  other.allocator, nullptr)},
      allocation{std::exchange(other.allocation, nullptr)}, sparse_flags{other.sparse_flags} {
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        // The old buffer must go before the fields change, since Release needs its own device,
        // allocator and allocation. The self check above keeps a self-move from destroying the
        // buffer it should keep.
        Release();
        guest_address = other.guest_address;
        size_bytes = other.size_bytes;
        mapped = std::exchange(other.mapped, {});
        coherent = other.coherent;
        usage = other.usage;
        memory_properties = other.memory_properties;
        device = other.device;
        buffer = std::exchange(other.buffer, {});
        device_address = std::exchange(other.device_address, 0);
        allocator = std::exchange(other.allocator, nullptr);
        allocation = std::exchange(other.allocation, nullptr);
        sparse_flags = other.sparse_flags;
    }
    return *this;
}

u64 Buffer::BufferDeviceAddress() const {
    ASSERT_MSG(device_address != 0, "Can't get BDA from a non BDA buffer");
    return device_address;
}

void Buffer::Create(std::string_view name) {
    coherent = false;
    mapped = {};
    VkBufferCreateInfo info =
        Vulkan::MakeStruct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = size_bytes;
    info.usage = UsageFlags;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;

    VkMemory::AllocationInfo allocation_info{};
    if (usage == MemoryUsage::Sparse) {
        // Blocks are bound by the owner as guest ranges become resident.
        allocator = nullptr;
        info.flags = sparse_flags;
        VkBuffer handle = VK_NULL_HANDLE;
        Vulkan::Check(static_cast<vk::Result>(
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateBuffer(device, &info, nullptr, &handle)));
        buffer = handle;
    } else {
        VkBuffer handle = VK_NULL_HANDLE;
        // Vulkan requires a non-sparse buffer to be bound to memory before its device address is
        // queried, so the allocation comes ahead of the query below. Sparse buffers may be queried
        // while unbound.
        const VkResult result = allocator->CreateBuffer(info, AllocationFor(usage), &handle,
                                                        &allocation, &allocation_info);
        ASSERT_MSG(result == VK_SUCCESS, "Failed allocating buffer with error {}",
                   Vulkan::ResultName(result));
        buffer = handle;
    }

    VkBufferDeviceAddressInfo address_info =
        Vulkan::MakeStruct<VkBufferDeviceAddressInfo>(VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO);
    address_info.buffer = buffer;
    device_address = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetBufferDeviceAddress(device, &address_info);
    ASSERT_MSG(device_address != 0, "Failed to get buffer device address");

    if (name.empty()) {
        Vulkan::SetObjectName(device, buffer, "Buffer {:#x}:{:#x}", guest_address, size_bytes);
    } else {
        // A string_view need not end in a null character, so the copy supplies one.
        Vulkan::SetObjectName(device, buffer, std::string{name}.c_str());
    }

    if (usage != MemoryUsage::Sparse) {
        if (allocation_info.mapped_data != nullptr) {
            mapped = {static_cast<u8*>(allocation_info.mapped_data), size_bytes};
        }
        // Taken from the memory type in use, not from the requested usage. Sparse buffers skip
        // this and keep zero properties and no coherence.
        memory_properties = allocator->GetMemoryTypeProperties(allocation_info.memory_type);
        coherent = (memory_properties & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    }
}

void Buffer::Release() {
    // An allocation implies the allocator that made it, which frees buffer and memory together. A
    // handle without one is a sparse buffer, whose bound memory belongs to its owner and is left
    // alone.
    if (allocation != nullptr) {
        allocator->DestroyBuffer(buffer, allocation);
    } else if (buffer) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyBuffer(device, buffer, nullptr);
    }
    // Clearing the fields makes a second Release do nothing and makes BufferDeviceAddress stop on
    // an emptied buffer.
    buffer = vk::Buffer{};
    allocation = nullptr;
    mapped = {};
    device_address = 0;
}

} // namespace VideoCore
