/*
 * Creates Vulkan buffers and images together with their memory, cutting small ones from larger
 * shared blocks. CreateBuffer and CreateImage make the object, query its requirements and go
 * through AllocateAndBind, which locks mutex_, walks the ranked memory types and binds the range
 * it gets. A Block pairs one VkDeviceMemory with a BlockSuballocator and lives in pools_; an
 * Allocation points into a block. The destroy calls hand the range to Free, which may return the
 * block to the driver. Allocate, AllocateFromType, EnsureMapped, Free and InfoOf do not lock, so
 * their callers must hold mutex_.
 */
#include "adapters/vk_memory/vk_memory.h"

#include <algorithm>
#include <bit>
#include <functional>

#include "adapters/vk_memory/block_suballocator.h"
#include "common/assert.h"

namespace VkMemory {

// Driver entry points that Create looks up by name through the loaders the caller passed in.
// Create fails when one of them is missing, so the other methods call them without a null check.
struct Allocator::Functions {
    PFN_vkGetPhysicalDeviceProperties vkGetPhysicalDeviceProperties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties vkGetPhysicalDeviceMemoryProperties = nullptr;
    PFN_vkAllocateMemory vkAllocateMemory = nullptr;
    PFN_vkFreeMemory vkFreeMemory = nullptr;
    PFN_vkMapMemory vkMapMemory = nullptr;
    PFN_vkUnmapMemory vkUnmapMemory = nullptr;
    PFN_vkFlushMappedMemoryRanges vkFlushMappedMemoryRanges = nullptr;
    PFN_vkInvalidateMappedMemoryRanges vkInvalidateMappedMemoryRanges = nullptr;
    PFN_vkBindBufferMemory vkBindBufferMemory = nullptr;
    PFN_vkBindImageMemory vkBindImageMemory = nullptr;
    PFN_vkGetBufferMemoryRequirements2 vkGetBufferMemoryRequirements2 = nullptr;
    PFN_vkGetImageMemoryRequirements2 vkGetImageMemoryRequirements2 = nullptr;
    PFN_vkCreateBuffer vkCreateBuffer = nullptr;
    PFN_vkDestroyBuffer vkDestroyBuffer = nullptr;
    PFN_vkCreateImage vkCreateImage = nullptr;
    PFN_vkDestroyImage vkDestroyImage = nullptr;
};

// One VkDeviceMemory and the bookkeeping of its ranges. The suballocator has the size that was
// passed to vkAllocateMemory; Free subtracts it from the heap counter and FlushOrInvalidate uses
// it as an upper limit. Destroying a Block does not free the memory, so vkFreeMemory has to come
// before the block leaves its pool.
struct Allocator::Block {
    Block(VkDeviceMemory memory_, VkDeviceSize size, u32 type_, bool dedicated_)
        : memory{memory_}, suballocator{size}, type{type_}, dedicated{dedicated_} {}

    VkDeviceMemory memory;
    BlockSuballocator suballocator;
    u32 type;
    bool dedicated; ///< holds exactly one allocation and goes away with it
    // Host address of the start of the whole block, null until something in the block is first
    // mapped. Set by EnsureMapped and shared by the allocations in the block.
    void* mapped = nullptr;
};

// The caller's handle for one range of a block. It does not own the block, pools_ does; the
// pointer stays valid while the range is live because Free only releases a block whose
// suballocator is empty.
class Allocation {
public:
    Allocator::Block* block = nullptr;
    // Counted from the start of the block; also the key under which the suballocator finds the
    // range again.
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    // True only when AllocationCreateMapped was asked for. A later MapMemory leaves it false, and
    // InfoOf then reports no pointer.
    bool persistently_mapped = false;
};

namespace {

constexpr VkDeviceSize LargeHeapBlockSize = 64ull << 20;
constexpr VkDeviceSize SmallHeapLimit = 1ull << 30;

u32 PopCount(VkMemoryPropertyFlags flags) {
    return static_cast<u32>(std::popcount(flags));
}

// Dividing before multiplying cannot overflow and rounds down: heaps of 1000 and of 1009 bytes
// both give 800.
VkDeviceSize BudgetOf(const VkMemoryHeap& heap) {
    // Without the memory-budget extension the usable share of a heap is estimated, as the
    // allocator this stands in for does, at 80 % of its size.
    return heap.size / 10 * 8;
}

} // namespace

// Lists the usable memory types, cheapest first. Flags and usage become three masks: a type
// lacking a required bit is dropped, and each preferred bit it lacks or unwanted bit it has costs
// one. For sequential write with AutoPreferDevice and no extra flags, a device-local host-visible
// type costs 0, a plain host-visible one 1, and a host-visible cached one outside device memory 2.
// The result is empty when nothing qualifies.
std::vector<u32> RankMemoryTypes(const VkPhysicalDeviceMemoryProperties& properties,
                                 u32 memory_type_bits, const AllocationCreateInfo& create_info) {
    VkMemoryPropertyFlags required = create_info.required_flags;
    VkMemoryPropertyFlags preferred = create_info.preferred_flags;
    VkMemoryPropertyFlags not_preferred = 0;
    const bool random_access = (create_info.flags & AllocationCreateHostAccessRandom) != 0;
    const bool sequential_write =
        (create_info.flags & AllocationCreateHostAccessSequentialWrite) != 0;
    const bool mapped = (create_info.flags & AllocationCreateMapped) != 0;
    const bool prefer_device = create_info.usage == MemoryUsage::AutoPreferDevice;
    const bool prefer_host = create_info.usage == MemoryUsage::AutoPreferHost;

    // Random access includes host reads, which are slow from uncached memory, so cached memory is
    // preferred here while the next branch avoids it. This branch wins when both access flags are
    // set.
    if (random_access) {
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        (prefer_device ? preferred : not_preferred) |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    } else if (sequential_write || mapped) {
        // AllocationCreateMapped alone lands here too, since a mapping needs host-visible memory
        // even when no access pattern was named.
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        not_preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        (prefer_device ? preferred : not_preferred) |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    } else {
        (prefer_host ? not_preferred : preferred) |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    }
    // Memory that only exists for transient attachments or protected work is never chosen
    // unless asked for by name.
    const VkMemoryPropertyFlags excluded =
        (VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT | VK_MEMORY_PROPERTY_PROTECTED_BIT) & ~required;

    struct Candidate {
        u32 type;
        u32 cost;
    };
    std::vector<Candidate> candidates;
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        const VkMemoryPropertyFlags flags = properties.memoryTypes[i].propertyFlags;
        if ((memory_type_bits & (1u << i)) == 0 || (flags & required) != required ||
            (flags & excluded) != 0) {
            continue;
        }
        candidates.push_back({i, PopCount(preferred & ~flags) + PopCount(not_preferred & flags)});
    }
    // The stable sort keeps types of equal cost in the order in which the driver lists them.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
    std::vector<u32> ranked;
    ranked.reserve(candidates.size());
    for (const Candidate& candidate : candidates) {
        ranked.push_back(candidate.type);
    }
    return ranked;
}

// Returns the lowest allowed index that has all required properties, without any ranking. With
// memory_type_bits 0b0110 only type 1 or type 2 can come back.
std::optional<u32> FindMemoryType(const VkPhysicalDeviceMemoryProperties& properties,
                                  u32 memory_type_bits, VkMemoryPropertyFlags required) {
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        if ((memory_type_bits >> i & 1) != 0 &&
            (properties.memoryTypes[i].propertyFlags & required) == required) {
            return i;
        }
    }
    return std::nullopt;
}

// Builds a ready allocator or returns null. *result is set to failure up front so that the early
// returns need not touch it, and becomes VK_SUCCESS only at the end.
std::unique_ptr<Allocator> Allocator::Create(const AllocatorCreateInfo& info, VkResult* result) {
    *result = VK_ERROR_INITIALIZATION_FAILED;
    if (info.device == VK_NULL_HANDLE || info.physical_device == VK_NULL_HANDLE ||
        info.instance == VK_NULL_HANDLE || info.get_instance_proc_addr == nullptr ||
        info.get_device_proc_addr == nullptr) {
        return nullptr;
    }
    std::unique_ptr<Allocator> allocator{new Allocator()};
    auto fn = std::make_unique<Functions>();
    bool complete = true;
    // Each lookup casts to the type of the member it fills. complete stays true only while no
    // lookup has returned null, so one check after the list covers them all.
    const auto instance_fn = [&](auto& pointer, const char* name) {
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(
            info.get_instance_proc_addr(info.instance, name));
        complete = complete && pointer != nullptr;
    };
    const auto device_fn = [&](auto& pointer, const char* name) {
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(
            info.get_device_proc_addr(info.device, name));
        complete = complete && pointer != nullptr;
    };
    instance_fn(fn->vkGetPhysicalDeviceProperties, "vkGetPhysicalDeviceProperties");
    instance_fn(fn->vkGetPhysicalDeviceMemoryProperties, "vkGetPhysicalDeviceMemoryProperties");
    device_fn(fn->vkAllocateMemory, "vkAllocateMemory");
    device_fn(fn->vkFreeMemory, "vkFreeMemory");
    device_fn(fn->vkMapMemory, "vkMapMemory");
    device_fn(fn->vkUnmapMemory, "vkUnmapMemory");
    device_fn(fn->vkFlushMappedMemoryRanges, "vkFlushMappedMemoryRanges");
    device_fn(fn->vkInvalidateMappedMemoryRanges, "vkInvalidateMappedMemoryRanges");
    device_fn(fn->vkBindBufferMemory, "vkBindBufferMemory");
    device_fn(fn->vkBindImageMemory, "vkBindImageMemory");
    device_fn(fn->vkGetBufferMemoryRequirements2, "vkGetBufferMemoryRequirements2");
    device_fn(fn->vkGetImageMemoryRequirements2, "vkGetImageMemoryRequirements2");
    device_fn(fn->vkCreateBuffer, "vkCreateBuffer");
    device_fn(fn->vkDestroyBuffer, "vkDestroyBuffer");
    device_fn(fn->vkCreateImage, "vkCreateImage");
    device_fn(fn->vkDestroyImage, "vkDestroyImage");
    // Returning here destroys an allocator whose pools_ is still empty, so the destructor does not
    // reach for fn_, which is not set yet.
    if (!complete) {
        return nullptr;
    }

    VkPhysicalDeviceProperties properties{};
    fn->vkGetPhysicalDeviceProperties(info.physical_device, &properties);
    fn->vkGetPhysicalDeviceMemoryProperties(info.physical_device, &allocator->memory_properties_);
    // At least 1, because FlushOrInvalidate divides by it.
    allocator->non_coherent_atom_size_ =
        std::max<VkDeviceSize>(properties.limits.nonCoherentAtomSize, 1);
    allocator->device_ = info.device;
    allocator->flags_ = info.flags;
    allocator->fn_ = std::move(fn);
    // Two pools per memory type: index type * 2 for linear resources and type * 2 + 1 for optimal
    // ones.
    allocator->pools_.resize(allocator->memory_properties_.memoryTypeCount * 2);
    allocator->heap_block_bytes_.assign(allocator->memory_properties_.memoryHeapCount, 0);
    allocator->heap_allocation_bytes_.assign(allocator->memory_properties_.memoryHeapCount, 0);
    *result = VK_SUCCESS;
    return allocator;
}

// The VkDevice has to outlive the allocator, because the blocks are unmapped and freed through it
// here.
Allocator::~Allocator() {
    // Live allocations at this point are leaks of the caller; their memory is returned anyway so
    // that the device can be destroyed cleanly.
    for (auto& pool : pools_) {
        for (auto& block : pool) {
            if (block->mapped != nullptr) {
                fn_->vkUnmapMemory(device_, block->memory);
            }
            fn_->vkFreeMemory(device_, block->memory, nullptr);
        }
    }
}

// Size of a new shared block. A heap of up to 1 GiB uses an eighth of itself, so that a single
// block does not take up much of it: 256 MiB gives 32 MiB. Larger heaps use 64 MiB. The lower
// bound of 1 keeps a tiny heap from giving zero.
VkDeviceSize Allocator::BlockSizeFor(u32 type) const {
    const VkMemoryHeap& heap =
        memory_properties_.memoryHeaps[memory_properties_.memoryTypes[type].heapIndex];
    return heap.size <= SmallHeapLimit ? std::max<VkDeviceSize>(heap.size / 8, 1)
                                       : LargeHeapBlockSize;
}

// Asks the driver for memory of one type and adds it to heap_block_bytes_, which Free lowers
// again. A refusal for the budget uses the same code as a real shortage, so that Allocate moves on
// to the next type. The budget is compared with this allocator's own blocks only.
VkResult Allocator::AllocateDeviceMemory(u32 type, VkDeviceSize size, bool within_budget,
                                         const VkMemoryDedicatedAllocateInfo* dedicated,
                                         VkDeviceMemory* memory) {
    const u32 heap_index = memory_properties_.memoryTypes[type].heapIndex;
    if (within_budget && heap_block_bytes_[heap_index] + size >
                             BudgetOf(memory_properties_.memoryHeaps[heap_index])) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkMemoryAllocateFlagsInfo flags_info =
        MakeStruct<VkMemoryAllocateFlagsInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO);
    flags_info.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    // The chain is flags_info followed by dedicated, which may be null. Without the device address
    // option flags_info is left out and the chain starts at dedicated.
    flags_info.pNext = dedicated;
    VkMemoryAllocateInfo allocate_info =
        MakeStruct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate_info.allocationSize = size;
    allocate_info.memoryTypeIndex = type;
    allocate_info.pNext = (flags_ & AllocatorCreateBufferDeviceAddress) != 0
                              ? static_cast<const void*>(&flags_info)
                              : static_cast<const void*>(dedicated);
    const VkResult result = fn_->vkAllocateMemory(device_, &allocate_info, nullptr, memory);
    if (result == VK_SUCCESS) {
        heap_block_bytes_[heap_index] += size;
    }
    return result;
}

// Maps the block from its start to its end, so that a range in it is reached by adding its offset.
// A type without the host-visible bit is refused before the driver is called, since vkMapMemory
// requires that bit.
VkResult Allocator::EnsureMapped(Block& block) {
    if (block.mapped != nullptr) {
        return VK_SUCCESS;
    }
    if ((memory_properties_.memoryTypes[block.type].propertyFlags &
         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) == 0) {
        return VK_ERROR_MEMORY_MAP_FAILED;
    }
    return fn_->vkMapMemory(device_, block.memory, 0, VK_WHOLE_SIZE, 0, &block.mapped);
}

// Places the request in one memory type, first in an existing shared block of the matching pool,
// otherwise in a new block. *allocation is written only on success.
VkResult Allocator::AllocateFromType(u32 type, const VkMemoryRequirements& requirements,
                                     bool dedicated, bool optimal,
                                     const AllocationCreateInfo& create_info,
                                     const VkMemoryDedicatedAllocateInfo& dedicated_info,
                                     Allocation** allocation) {
    const bool within_budget = (create_info.flags & AllocationCreateWithinBudget) != 0;
    const bool want_mapped = (create_info.flags & AllocationCreateMapped) != 0;
    const VkDeviceSize block_size = BlockSizeFor(type);
    // A large request gets a block of its own, for example 40 MiB where shared blocks have 64 MiB.
    // What is left needs at most half a block, so a new shared block is always large enough for
    // it.
    dedicated = dedicated || requirements.size > block_size / 2;
    // Linear and optimal resources are kept in separate blocks, so the device's
    // bufferImageGranularity between neighbours needs no handling.
    auto& pool = pools_[type * 2 + (optimal ? 1 : 0)];

    Block* block = nullptr;
    std::optional<u64> offset;
    if (!dedicated) {
        for (auto& candidate : pool) {
            // LargestFree ignores alignment, so it only rules out hopeless blocks; Allocate may
            // still find no place in the others.
            if (candidate->dedicated || candidate->suballocator.LargestFree() < requirements.size) {
                continue;
            }
            offset = candidate->suballocator.Allocate(requirements.size, requirements.alignment);
            if (offset) {
                block = candidate.get();
                break;
            }
        }
    }
    if (block == nullptr) {
        const VkDeviceSize size = dedicated ? requirements.size : block_size;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        const VkResult result = AllocateDeviceMemory(
            type, size, within_budget, dedicated ? &dedicated_info : nullptr, &memory);
        if (result != VK_SUCCESS) {
            return result;
        }
        pool.push_back(std::make_unique<Block>(memory, size, type, dedicated));
        block = pool.back().get();
        // The block is empty, so the range starts at offset 0, which meets any alignment.
        offset = block->suballocator.Allocate(requirements.size, requirements.alignment);
        ASSERT(offset.has_value());
    }
    if (want_mapped) {
        const VkResult result = EnsureMapped(*block);
        if (result != VK_SUCCESS) {
            // The range is already taken, so a temporary Allocation lets Free undo everything,
            // including a dedicated block made for this request. The counter is raised first
            // because Free subtracts the size again.
            auto* failed = new Allocation{block, *offset, requirements.size, false};
            heap_allocation_bytes_[memory_properties_.memoryTypes[type].heapIndex] +=
                requirements.size;
            Free(failed);
            return result;
        }
    }
    heap_allocation_bytes_[memory_properties_.memoryTypes[type].heapIndex] += requirements.size;
    *allocation = new Allocation{block, *offset, requirements.size, want_mapped};
    return VK_SUCCESS;
}

// Tries the ranked types in order and goes on to the next only when one runs out of memory. Any
// other error, such as a failed mapping, ends the search. If all types run out, the error of the
// last one is returned.
VkResult Allocator::Allocate(const VkMemoryRequirements& requirements, bool prefers_dedicated,
                             bool optimal, const AllocationCreateInfo& create_info,
                             const VkMemoryDedicatedAllocateInfo& dedicated_info,
                             Allocation** allocation) {
    const std::vector<u32> types =
        RankMemoryTypes(memory_properties_, requirements.memoryTypeBits, create_info);
    // No type is both allowed for the resource and equipped with the required properties. Freeing
    // memory would not help, hence a code other than out of memory.
    if (types.empty()) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    const bool dedicated =
        prefers_dedicated || (create_info.flags & AllocationCreateDedicatedMemory) != 0;
    VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    for (const u32 type : types) {
        result = AllocateFromType(type, requirements, dedicated, optimal, create_info,
                                  dedicated_info, allocation);
        if (result != VK_ERROR_OUT_OF_DEVICE_MEMORY && result != VK_ERROR_OUT_OF_HOST_MEMORY) {
            return result;
        }
    }
    return result;
}

// Gives the range back, deletes the Allocation and releases the block if it is now empty and not
// kept as a spare. The block pointer outlives the delete because the pool owns the block.
void Allocator::Free(Allocation* allocation) {
    Block* block = allocation->block;
    const u32 heap_index = memory_properties_.memoryTypes[block->type].heapIndex;
    block->suballocator.Free(allocation->offset);
    heap_allocation_bytes_[heap_index] -= allocation->size;
    const u32 type = block->type;
    delete allocation;
    if (!block->suballocator.IsEmpty()) {
        return;
    }
    // Keep one empty shared block per pool so that a free followed by an allocation does not
    // return memory to the driver and ask for it again.
    for (auto& pool : pools_) {
        // A block does not record whether it serves linear or optimal resources, so its pool is
        // found by comparing pointers.
        const auto it = std::find_if(pool.begin(), pool.end(),
                                     [block](const auto& b) { return b.get() == block; });
        if (it == pool.end()) {
            continue;
        }
        if (!block->dedicated) {
            // The count includes the block just emptied. A count of 1 means it is the only spare
            // and stays, along with its mapping; 2 means the pool already has another spare, so
            // this one goes.
            const auto empties = std::count_if(pool.begin(), pool.end(), [](const auto& b) {
                return !b->dedicated && b->suballocator.IsEmpty();
            });
            if (empties <= 1) {
                return;
            }
        }
        if (block->mapped != nullptr) {
            fn_->vkUnmapMemory(device_, block->memory);
        }
        fn_->vkFreeMemory(device_, block->memory, nullptr);
        // The size has to be read before the erase below, which destroys the Block.
        heap_block_bytes_[memory_properties_.memoryTypes[type].heapIndex] -=
            block->suballocator.Size();
        pool.erase(it);
        return;
    }
    UNREACHABLE_MSG("memory block of a freed allocation is not in any pool");
}

// Finds memory and binds it under one lock. requirements.pNext must point straight at a
// VkMemoryDedicatedRequirements, as the cast does not check the structure type. On failure
// *allocation is null and the range is back in its block, while the buffer or image is left for
// the caller to destroy.
VkResult
Allocator::AllocateAndBind(const VkMemoryRequirements2& requirements, bool optimal,
                           const AllocationCreateInfo& alloc_info,
                           const VkMemoryDedicatedAllocateInfo& dedicated,
                           const std::function<VkResult(VkDeviceMemory, VkDeviceSize)>& bind,
                           Allocation** allocation, AllocationInfo* out_info) {
    const auto* dedicated_req =
        static_cast<const VkMemoryDedicatedRequirements*>(requirements.pNext);
    std::scoped_lock lock{mutex_};
    VkResult result = Allocate(requirements.memoryRequirements,
                               dedicated_req->prefersDedicatedAllocation ||
                                   dedicated_req->requiresDedicatedAllocation,
                               optimal, alloc_info, dedicated, allocation);
    if (result != VK_SUCCESS) {
        *allocation = nullptr;
        return result;
    }
    result = bind((*allocation)->block->memory, (*allocation)->offset);
    if (result != VK_SUCCESS) {
        Free(*allocation);
        *allocation = nullptr;
        return result;
    }
    // InfoOf is used because GetAllocationInfo would lock mutex_ a second time.
    if (out_info != nullptr) {
        *out_info = InfoOf(*allocation);
    }
    return VK_SUCCESS;
}

// On any failure both *buffer and *allocation end up null, so the caller has nothing to clean up.
// out_info may be null and is filled only on success.
VkResult Allocator::CreateBuffer(const VkBufferCreateInfo& buffer_info,
                                 const AllocationCreateInfo& alloc_info, VkBuffer* buffer,
                                 Allocation** allocation, AllocationInfo* out_info) {
    *buffer = VK_NULL_HANDLE;
    *allocation = nullptr;
    // Vulkan requires a buffer size above zero, so this is refused before the driver sees it.
    if (buffer_info.size == 0) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    VkResult result = fn_->vkCreateBuffer(device_, &buffer_info, nullptr, buffer);
    if (result != VK_SUCCESS) {
        *buffer = VK_NULL_HANDLE;
        return result;
    }
    VkMemoryDedicatedRequirements dedicated_req =
        MakeStruct<VkMemoryDedicatedRequirements>(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS);
    // Chaining dedicated_req makes the driver report whether it prefers or requires dedicated
    // memory, which AllocateAndBind reads through pNext.
    VkMemoryRequirements2 requirements =
        MakeStruct<VkMemoryRequirements2>(VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dedicated_req);
    const VkBufferMemoryRequirementsInfo2 req_info{
        VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2, nullptr, *buffer};
    fn_->vkGetBufferMemoryRequirements2(device_, &req_info, &requirements);
    // Ties the memory to this buffer. AllocateFromType passes it on only if the allocation turns
    // out to be dedicated.
    const VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
                                                  nullptr, VK_NULL_HANDLE, *buffer};
    const VkBuffer handle = *buffer;
    result = AllocateAndBind(
        requirements, false, alloc_info, dedicated,
        [&](VkDeviceMemory memory, VkDeviceSize offset) {
            return fn_->vkBindBufferMemory(device_, handle, memory, offset);
        },
        allocation, out_info);
    if (result != VK_SUCCESS) {
        fn_->vkDestroyBuffer(device_, *buffer, nullptr);
        *buffer = VK_NULL_HANDLE;
    }
    return result;
}

// Takes the same steps as CreateBuffer and gives the same guarantee of null outputs on failure.
VkResult Allocator::CreateImage(const VkImageCreateInfo& image_info,
                                const AllocationCreateInfo& alloc_info, VkImage* image,
                                Allocation** allocation, AllocationInfo* out_info) {
    *image = VK_NULL_HANDLE;
    *allocation = nullptr;
    VkResult result = fn_->vkCreateImage(device_, &image_info, nullptr, image);
    if (result != VK_SUCCESS) {
        *image = VK_NULL_HANDLE;
        return result;
    }
    VkMemoryDedicatedRequirements dedicated_req =
        MakeStruct<VkMemoryDedicatedRequirements>(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS);
    VkMemoryRequirements2 requirements =
        MakeStruct<VkMemoryRequirements2>(VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dedicated_req);
    const VkImageMemoryRequirementsInfo2 req_info{
        VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2, nullptr, *image};
    fn_->vkGetImageMemoryRequirements2(device_, &req_info, &requirements);
    // Vulkan lets at most one of the two handles be set here, so the buffer stays null.
    const VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
                                                  nullptr, *image, VK_NULL_HANDLE};
    const VkImage handle = *image;
    // Only optimal tiling selects the optimal pool; images with linear tiling share blocks with
    // buffers.
    result = AllocateAndBind(
        requirements, image_info.tiling == VK_IMAGE_TILING_OPTIMAL, alloc_info, dedicated,
        [&](VkDeviceMemory memory, VkDeviceSize offset) {
            return fn_->vkBindImageMemory(device_, handle, memory, offset);
        },
        allocation, out_info);
    if (result != VK_SUCCESS) {
        fn_->vkDestroyImage(device_, *image, nullptr);
        *image = VK_NULL_HANDLE;
    }
    return result;
}

// The buffer is destroyed before its range is released, because another thread can be given the
// range as soon as mutex_ is free. Either argument may be null, which skips its half.
void Allocator::DestroyBuffer(VkBuffer buffer, Allocation* allocation) {
    if (buffer != VK_NULL_HANDLE) {
        fn_->vkDestroyBuffer(device_, buffer, nullptr);
    }
    if (allocation != nullptr) {
        std::scoped_lock lock{mutex_};
        Free(allocation);
    }
}

// Keeps the same order and null handling as DestroyBuffer.
void Allocator::DestroyImage(VkImage image, Allocation* allocation) {
    if (image != VK_NULL_HANDLE) {
        fn_->vkDestroyImage(device_, image, nullptr);
    }
    if (allocation != nullptr) {
        std::scoped_lock lock{mutex_};
        Free(allocation);
    }
}

// Returns the block's host address plus the allocation's offset, so an offset of 256 in a block
// mapped at P gives P + 256. On failure *data is null. No map count is kept, so repeated calls
// give the same address.
VkResult Allocator::MapMemory(Allocation* allocation, void** data) {
    std::scoped_lock lock{mutex_};
    const VkResult result = EnsureMapped(*allocation->block);
    *data = result == VK_SUCCESS ? static_cast<u8*>(allocation->block->mapped) + allocation->offset
                                 : nullptr;
    return result;
}

void Allocator::UnmapMemory(Allocation*) {
    // Blocks stay mapped for their whole life: several allocations share one mapping, and
    // mapping the same memory twice is not allowed.
}

// Widens a range, given relative to the allocation, to whole atoms of the memory object, as Vulkan
// demands for non-coherent memory. With atom 64, an allocation at 256 and a request for 20 bytes
// at offset 10, first is 266 and last 286, so the driver gets 256 to 320.
VkResult Allocator::FlushOrInvalidate(Allocation* allocation, VkDeviceSize offset,
                                      VkDeviceSize size, bool flush) {
    std::scoped_lock lock{mutex_};
    const Block& block = *allocation->block;
    const VkMemoryPropertyFlags flags = memory_properties_.memoryTypes[block.type].propertyFlags;
    // Coherent memory needs no flush or invalidate. An empty range or one that starts past the end
    // of the allocation counts as success with nothing to do.
    if ((flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0 ||
        (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) == 0 || offset >= allocation->size ||
        size == 0) {
        return VK_SUCCESS;
    }
    if (block.mapped == nullptr) {
        return VK_SUCCESS; // nothing the host could have written or read
    }
    const VkDeviceSize first = allocation->offset + offset;
    // offset is below allocation->size here, so the subtraction cannot wrap, and no sum with an
    // oversized size is formed. A range that is too long is cut at the end of the allocation.
    const VkDeviceSize last = size == VK_WHOLE_SIZE || size > allocation->size - offset
                                  ? allocation->offset + allocation->size
                                  : first + size;
    const VkDeviceSize atom = non_coherent_atom_size_;
    const VkDeviceSize start = first / atom * atom;
    // Rounding up can pass the end of the block. Vulkan accepts an end that is not a multiple of
    // the atom when it is the end of the memory object.
    const VkDeviceSize end = std::min((last + atom - 1) / atom * atom, block.suballocator.Size());
    const VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, block.memory,
                                    start, end - start};
    return flush ? fn_->vkFlushMappedMemoryRanges(device_, 1, &range)
                 : fn_->vkInvalidateMappedMemoryRanges(device_, 1, &range);
}

VkResult Allocator::FlushAllocation(Allocation* allocation, VkDeviceSize offset,
                                    VkDeviceSize size) {
    return FlushOrInvalidate(allocation, offset, size, true);
}

VkResult Allocator::InvalidateAllocation(Allocation* allocation, VkDeviceSize offset,
                                         VkDeviceSize size) {
    return FlushOrInvalidate(allocation, offset, size, false);
}

AllocationInfo Allocator::GetAllocationInfo(const Allocation* allocation) const {
    std::scoped_lock lock{mutex_};
    return InfoOf(allocation);
}

AllocationInfo Allocator::InfoOf(const Allocation* allocation) const {
    const Block& block = *allocation->block;
    AllocationInfo info{};
    info.memory_type = block.type;
    info.device_memory = block.memory;
    info.offset = allocation->offset;
    info.size = allocation->size;
    // The block may be mapped on behalf of another allocation, so its address alone is not enough
    // to report a pointer.
    info.mapped_data = allocation->persistently_mapped && block.mapped != nullptr
                           ? static_cast<u8*>(block.mapped) + allocation->offset
                           : nullptr;
    return info;
}

// Reads without the lock, since Create fills memory_properties_ before it hands out the allocator.
VkMemoryPropertyFlags Allocator::GetMemoryTypeProperties(u32 memory_type) const {
    ASSERT(memory_type < memory_properties_.memoryTypeCount);
    return memory_properties_.memoryTypes[memory_type].propertyFlags;
}

// The lock keeps the counters consistent with each other. block_bytes is what was taken from the
// driver and allocation_bytes what live allocations use: a single 10 MiB buffer in a 64 MiB shared
// block gives 64 MiB and 10 MiB. usage repeats block_bytes, so memory used by other processes is
// not part of it.
std::vector<HeapBudget> Allocator::GetHeapBudgets() const {
    std::scoped_lock lock{mutex_};
    std::vector<HeapBudget> budgets(memory_properties_.memoryHeapCount);
    for (u32 i = 0; i < memory_properties_.memoryHeapCount; ++i) {
        budgets[i].block_bytes = heap_block_bytes_[i];
        budgets[i].allocation_bytes = heap_allocation_bytes_[i];
        budgets[i].usage = heap_block_bytes_[i];
        budgets[i].budget = BudgetOf(memory_properties_.memoryHeaps[i]);
    }
    return budgets;
}

} // namespace VkMemory
