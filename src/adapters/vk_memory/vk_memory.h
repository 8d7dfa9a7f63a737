#pragma once

// A small GPU memory allocator standing in for Vulkan Memory Allocator: it creates buffers and
// images with memory bound, in a memory type chosen from the caller's intent, maps host-visible
// memory, flushes and invalidates non-coherent ranges and reports per-heap budgets.
//
// Memory comes in blocks per memory type, and separately for linear resources (buffers, linear
// images) and optimal-tiling images, so a block never holds both kinds and bufferImageGranularity
// never applies inside it. Large requests and those that ask for it get memory of their own.
// All operations are internally synchronised and may be called from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "common/types.h"

namespace VkMemory {

/// A zeroed Vulkan structure with its type (and optionally its next pointer) filled in.
template <typename T>
T MakeStruct(VkStructureType type, void* next = nullptr) {
    T value{};
    value.sType = type;
    value.pNext = next;
    return value;
}

/// Allocator creation flags.
enum AllocatorCreateFlagBits : u32 {
    /// Every allocation may back buffers used through device addresses.
    AllocatorCreateBufferDeviceAddress = 1u << 0,
};

struct AllocatorCreateInfo {
    u32 flags = 0;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkInstance instance = VK_NULL_HANDLE;
    u32 vulkan_api_version = VK_API_VERSION_1_3;
    /// Entry points through which every other function is fetched.
    PFN_vkGetInstanceProcAddr get_instance_proc_addr = nullptr;
    PFN_vkGetDeviceProcAddr get_device_proc_addr = nullptr;
};

/// What an allocation is for; steers the choice of memory type.
enum class MemoryUsage : u32 {
    Auto,             ///< device memory unless host access is asked for
    AutoPreferDevice, ///< device memory, host-visible if host access is asked for
    AutoPreferHost,   ///< host memory
};

enum AllocationCreateFlagBits : u32 {
    AllocationCreateDedicatedMemory = 1u << 0, ///< memory of its own, never shared
    AllocationCreateMapped = 1u << 1,          ///< persistently mapped; see AllocationInfo
    AllocationCreateWithinBudget = 1u << 2,    ///< fail rather than exceed the heap's budget
    AllocationCreateHostAccessSequentialWrite = 1u << 3, ///< host-visible, written in order
    AllocationCreateHostAccessRandom = 1u << 4,          ///< host-visible, read back (cached)
};

struct AllocationCreateInfo {
    u32 flags = 0;
    MemoryUsage usage = MemoryUsage::Auto;
    VkMemoryPropertyFlags required_flags = 0;
    VkMemoryPropertyFlags preferred_flags = 0;
};

struct AllocationInfo {
    u32 memory_type = 0;
    VkDeviceMemory device_memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0; ///< within device_memory
    VkDeviceSize size = 0;
    void* mapped_data = nullptr; ///< set for allocations created with AllocationCreateMapped
};

struct HeapBudget {
    VkDeviceSize block_bytes = 0;      ///< device memory this allocator holds in the heap
    VkDeviceSize allocation_bytes = 0; ///< bytes of it handed out
    VkDeviceSize usage = 0;            ///< estimated use of the heap by this process
    VkDeviceSize budget = 0;           ///< estimated bytes the process may use
};

class Allocation;

/// The memory types worth trying for a request, best first; empty when no type qualifies.
/// `memory_type_bits` comes from the resource's memory requirements.
std::vector<u32> RankMemoryTypes(const VkPhysicalDeviceMemoryProperties& properties,
                                 u32 memory_type_bits, const AllocationCreateInfo& create_info);

/// The first memory type among `memory_type_bits` that has every flag of `required`; nothing
/// when none has. For memory allocated outside the allocator, where the caller names the flags
/// it needs rather than an intent.
std::optional<u32> FindMemoryType(const VkPhysicalDeviceMemoryProperties& properties,
                                  u32 memory_type_bits, VkMemoryPropertyFlags required = 0);

class Allocator {
public:
    /// Creates the allocator; on failure returns null and stores the Vulkan result.
    static std::unique_ptr<Allocator> Create(const AllocatorCreateInfo& info, VkResult* result);
    ~Allocator();

    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    /// Creates a buffer, allocates its memory and binds it. On failure nothing is left behind and
    /// the result says why (VK_ERROR_OUT_OF_DEVICE_MEMORY also when the budget would be exceeded).
    VkResult CreateBuffer(const VkBufferCreateInfo& buffer_info,
                          const AllocationCreateInfo& alloc_info, VkBuffer* buffer,
                          Allocation** allocation, AllocationInfo* out_info = nullptr);
    VkResult CreateImage(const VkImageCreateInfo& image_info,
                         const AllocationCreateInfo& alloc_info, VkImage* image,
                         Allocation** allocation, AllocationInfo* out_info = nullptr);
    /// Destroys the resource, then frees its memory. Null handles are ignored.
    void DestroyBuffer(VkBuffer buffer, Allocation* allocation);
    void DestroyImage(VkImage image, Allocation* allocation);

    /// Host pointer of a host-visible allocation; VK_ERROR_MEMORY_MAP_FAILED otherwise.
    VkResult MapMemory(Allocation* allocation, void** data);
    void UnmapMemory(Allocation* allocation);
    /// Flush (host writes to the device) or invalidate (device writes to the host) a byte range of
    /// the allocation; nothing to do for coherent memory. VK_WHOLE_SIZE reaches the end.
    VkResult FlushAllocation(Allocation* allocation, VkDeviceSize offset, VkDeviceSize size);
    VkResult InvalidateAllocation(Allocation* allocation, VkDeviceSize offset, VkDeviceSize size);

    AllocationInfo GetAllocationInfo(const Allocation* allocation) const;
    VkMemoryPropertyFlags GetMemoryTypeProperties(u32 memory_type) const;
    const VkPhysicalDeviceMemoryProperties& GetMemoryProperties() const {
        return memory_properties_;
    }
    /// One entry per memory heap.
    std::vector<HeapBudget> GetHeapBudgets() const;

    struct Functions;
    struct Block;

private:
    Allocator() = default;

    VkResult Allocate(const VkMemoryRequirements& requirements, bool prefers_dedicated,
                      bool optimal, const AllocationCreateInfo& create_info,
                      const VkMemoryDedicatedAllocateInfo& dedicated, Allocation** allocation);
    VkResult AllocateAndBind(const VkMemoryRequirements2& requirements, bool optimal,
                             const AllocationCreateInfo& alloc_info,
                             const VkMemoryDedicatedAllocateInfo& dedicated,
                             const std::function<VkResult(VkDeviceMemory, VkDeviceSize)>& bind,
                             Allocation** allocation, AllocationInfo* out_info);
    VkResult AllocateFromType(u32 type, const VkMemoryRequirements& requirements, bool dedicated,
                              bool optimal, const AllocationCreateInfo& create_info,
                              const VkMemoryDedicatedAllocateInfo& dedicated_info,
                              Allocation** allocation);
    VkResult AllocateDeviceMemory(u32 type, VkDeviceSize size, bool within_budget,
                                  const VkMemoryDedicatedAllocateInfo* dedicated,
                                  VkDeviceMemory* memory);
    VkResult EnsureMapped(Block& block);
    void Free(Allocation* allocation);
    VkResult FlushOrInvalidate(Allocation* allocation, VkDeviceSize offset, VkDeviceSize size,
                               bool flush);
    VkDeviceSize BlockSizeFor(u32 type) const;
    AllocationInfo InfoOf(const Allocation* allocation) const; ///< caller holds mutex_

    mutable std::mutex mutex_;
    std::unique_ptr<Functions> fn_;
    VkDevice device_ = VK_NULL_HANDLE;
    u32 flags_ = 0;
    VkPhysicalDeviceMemoryProperties memory_properties_{};
    VkDeviceSize non_coherent_atom_size_ = 1;
    /// Pools indexed by memory type * 2 + (optimal-tiling image ? 1 : 0).
    std::vector<std::vector<std::unique_ptr<Block>>> pools_;
    std::vector<VkDeviceSize> heap_block_bytes_;
    std::vector<VkDeviceSize> heap_allocation_bytes_;
};

} // namespace VkMemory
