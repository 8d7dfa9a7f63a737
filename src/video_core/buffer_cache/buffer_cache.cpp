// Construction, arenas and bind submission of the buffer cache (see buffer_cache.h).

#include "video_core/buffer_cache/buffer_cache.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_semaphore.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/scheduler_copy_recorder.h"

namespace VideoCore {

namespace {

/// Memory requirements of a would-be arena buffer of `size` bytes, without creating it.
VkMemoryRequirements ArenaRequirements(const Vulkan::Instance& instance, u64 size) {
    VkBufferCreateInfo info =
        Vulkan::MakeStruct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.flags = SparseBufferFlags(instance);
    info.size = size;
    info.usage = Buffer::UsageFlags;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkDeviceBufferMemoryRequirements query = Vulkan::MakeStruct<VkDeviceBufferMemoryRequirements>(
        VK_STRUCTURE_TYPE_DEVICE_BUFFER_MEMORY_REQUIREMENTS);
    query.pCreateInfo = &info;
    VkMemoryRequirements2 requirements =
        Vulkan::MakeStruct<VkMemoryRequirements2>(VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2);
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceBufferMemoryRequirements(instance.GetDevice(), &query,
                                                                      &requirements);
    return requirements.memoryRequirements;
}

ArenaGeometry ChooseGeometry(const Vulkan::Instance& instance, u32 space_bits) {
    ArenaGeometry geometry;
    geometry.space_bits = space_bits;
    geometry.arena_bits =
        std::min(ChooseArenaBits(instance.GetVulkan13Properties().maxBufferSize), space_bits - 1);
    geometry.block_bits =
        SparseBlockBits(ArenaRequirements(instance, geometry.ArenaSize()).alignment);
    return geometry;
}

u32 SparseMemoryType(const Vulkan::Instance& instance, const ArenaGeometry& geometry) {
    const u32 type_bits = ArenaRequirements(instance, geometry.ArenaSize()).memoryTypeBits;
    const VkPhysicalDeviceMemoryProperties& memory = instance.GetMemoryProperties();
    for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
        if ((type_bits >> i & 1) != 0 &&
            (memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0) {
            return i;
        }
    }
    throw std::runtime_error("no device-local memory type for sparse arena buffers");
}

} // namespace

void FlushStagingBytes(Buffer& staging, u8* destination, u64 size) {
    constexpr VkMemoryPropertyFlags Visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    constexpr VkMemoryPropertyFlags Coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    if (size == 0 || !staging.IsMapped() || staging.Allocation() == nullptr ||
        (staging.MemoryProperties() & (Visible | Coherent)) != Visible) {
        return;
    }
    const u64 offset = static_cast<u64>(destination - staging.MappedSpan().data());
    Vulkan::Check(static_cast<vk::Result>(
        staging.Allocator()->FlushAllocation(staging.Allocation(), offset, size)));
}

u32 ReadbackMode() {
    static const u32 mode = [] {
        const char* text = std::getenv("ZQ_READBACKS");
        return text == nullptr ? 1u : static_cast<u32>(std::strtoul(text, nullptr, 10));
    }();
    return mode;
}

BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, ReadbackResolver& readbacks_,
                         PageManager& tracker, const Options& options)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, readbacks{readbacks_},
      readback_mode{options.readback_mode != 0 ? options.readback_mode : ReadbackMode()},
      regions{tracker, readback_mode == 2}, stream_buffer{instance_, scheduler_,
                                                          MemoryUsage::Stream, StreamBufferSize},
      gds_buffer{instance_, 0, GdsBufferSize, MemoryUsage::Stream, "GDS Buffer"},
      geometry{ChooseGeometry(instance_, options.space_bits)},
      sparse_memory_type{SparseMemoryType(instance_, geometry)}, chunks{geometry.BlockSize()} {
    ZqCopy::SetStagingFlush(&FlushStagingBytes);
    arena_map = std::make_unique<ArenaMap<Buffer>>(
        geometry,
        [this](u64 address, u64 size) {
            return &arenas.emplace_back(instance, address, size, MemoryUsage::Sparse);
        },
        chunks);
    arena_semaphore = std::make_unique<Vulkan::Semaphore>(instance);
    fault_manager = std::make_unique<FaultManager>(instance, scheduler, *this);
    bda_page_table = std::make_unique<Buffer>(instance, 0, geometry.TotalBlocks() * 8,
                                              MemoryUsage::DeviceLocal, "BDA Page Table Buffer");
    runtime.FillBuffer(*bda_page_table, 0, bda_page_table->SizeBytes(), 0);
}

BufferCache::~BufferCache() {
    // The queue may still be finishing the last bind-sparse batch (its semaphore, the arenas and
    // their memory) even after the submission that waited for it has completed.
    {
        std::scoped_lock lock{Vulkan::queue_mutex};
        VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueWaitIdle(instance.GetGraphicsQueue());
    }
    arena_map.reset();
    arena_semaphore.reset();
    arenas.clear();
    bda_page_table.reset();
    fault_manager.reset();
    // The memory bound to the arenas goes once no buffer refers to it.
    for (VkDeviceMemory memory : memory_pieces) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkFreeMemory(instance.GetDevice(), memory, nullptr);
    }
}

Buffer* BufferCache::GetArena(u64 first_block, u64 last_block) {
    return arena_map->GetArena(first_block, last_block);
}

bool BufferCache::HasPendingBinds() const {
    for (const auto& batch : arena_map->Batches()) {
        if (!batch.binds.empty()) {
            return true;
        }
    }
    return false;
}

void BufferCache::SubmitPendingArenaBinds(Vulkan::SubmitInfo& info) {
    if (!HasPendingBinds()) {
        arena_map->Batches().clear();
        return;
    }
    std::vector<std::vector<VkSparseMemoryBind>> binds;
    std::vector<VkSparseBufferMemoryBindInfo> buffer_binds;
    for (const auto& batch : arena_map->Batches()) {
        if (batch.binds.empty()) {
            continue;
        }
        std::vector<VkSparseMemoryBind>& list = binds.emplace_back();
        for (const SparseBind& bind : batch.binds) {
            list.push_back({bind.resource_offset, bind.size, bind.memory, bind.memory_offset, 0});
        }
        buffer_binds.push_back({batch.arena->Handle(), static_cast<u32>(list.size()), list.data()});
    }
    const u64 tick = arena_semaphore->NextTick();
    ASSERT(info.num_wait_semas < Vulkan::SubmitInfo::MaxWaits);
    info.wait_semas[info.num_wait_semas] = arena_semaphore->Handle();
    info.wait_ticks[info.num_wait_semas] = tick;
    info.num_wait_semas += 1;

    VkTimelineSemaphoreSubmitInfo timeline = Vulkan::MakeStruct<VkTimelineSemaphoreSubmitInfo>(
        VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);
    timeline.signalSemaphoreValueCount = 1;
    timeline.pSignalSemaphoreValues = &tick;
    const VkSemaphore signal = arena_semaphore->Handle();
    VkBindSparseInfo bind_info =
        Vulkan::MakeStruct<VkBindSparseInfo>(VK_STRUCTURE_TYPE_BIND_SPARSE_INFO);
    bind_info.pNext = &timeline;
    bind_info.bufferBindCount = static_cast<u32>(buffer_binds.size());
    bind_info.pBufferBinds = buffer_binds.data();
    bind_info.signalSemaphoreCount = 1;
    bind_info.pSignalSemaphores = &signal;
    const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueBindSparse(
        instance.GetGraphicsQueue(), 1, &bind_info, VK_NULL_HANDLE);
    ASSERT_MSG(result != VK_ERROR_DEVICE_LOST, "Device lost during submit");
    // Chunks and page-table entries already claim these blocks: no failure may pass unseen.
    Vulkan::Check(static_cast<vk::Result>(result));
    arena_map->Batches().clear();
}

BufferCache::MemorySlice BufferCache::AllocateSparseMemory(u64 size) {
    if (memory_pieces.empty() || piece_size - piece_used < size) {
        VkMemoryAllocateInfo info =
            Vulkan::MakeStruct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        info.allocationSize = std::max(size, MemoryPieceSize);
        info.memoryTypeIndex = sparse_memory_type;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateMemory(
            instance.GetDevice(), &info, nullptr, &memory);
        Vulkan::Check(static_cast<vk::Result>(result));
        memory_pieces.push_back(memory);
        piece_size = info.allocationSize;
        piece_used = 0;
    }
    const MemorySlice slice{memory_pieces.back(), piece_used};
    piece_used += size;
    return slice;
}

void BufferCache::SmallGuestCopy(const ZqCopy::Item& item) {
    ZqCopy::SchedulerCopyRecorder recorder{scheduler};
    ZqCopy::SmallGuestCopy(ZqCopy::GetPool(), &recorder, item);
}

} // namespace VideoCore
