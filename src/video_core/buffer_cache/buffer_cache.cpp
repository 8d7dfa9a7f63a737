// Construction, arenas and bind submission of the buffer cache (see buffer_cache.h).

#include "video_core/buffer_cache/buffer_cache.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "adapters/vk_memory/vk_memory.h"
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

/// Whether migrations alias memory: where the device offers sparse aliasing and the options
/// allow it.
bool AliasedMigrations(const Vulkan::Instance& instance, const BufferCache::Options& options) {
    return options.allow_sparse_aliasing && instance.IsSparseAliasedSupported();
}

/// Memory requirements of a would-be arena buffer of `size` bytes, without creating it.
VkMemoryRequirements ArenaRequirements(const Vulkan::Instance& instance, u64 size, bool aliased) {
    VkBufferCreateInfo info =
        Vulkan::MakeStruct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    // Flags and usage must equal those the arenas are created with, since the requirements depend
    // on them. Vulkan reports the same alignment and memory types for buffers that agree in both,
    // so the answer for one page also holds for arenas of two pages.
    info.flags = SparseBufferFlags(aliased);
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

ArenaGeometry ChooseGeometry(const Vulkan::Instance& instance,
                             const BufferCache::Options& options) {
    ArenaGeometry geometry;
    const u32 space_bits = options.space_bits;
    geometry.space_bits = space_bits;
    // Capping at one bit below the space leaves at least two arena pages. A 40-bit space with 4
    // GiB arenas has 256 pages; a 32-bit space is cut to 2 GiB arenas and has 2.
    geometry.arena_bits =
        std::min(ChooseArenaBits(instance.GetVulkan13Properties().maxBufferSize), space_bits - 1);
    // The arena size must be set by now, because the query describes a buffer of ArenaSize()
    // bytes.
    geometry.block_bits = SparseBlockBits(
        ArenaRequirements(instance, geometry.ArenaSize(), AliasedMigrations(instance, options))
            .alignment);
    return geometry;
}

u32 SparseMemoryType(const Vulkan::Instance& instance, const ArenaGeometry& geometry,
                     bool aliased) {
    const u32 type_bits = ArenaRequirements(instance, geometry.ArenaSize(), aliased).memoryTypeBits;
    // One type serves every piece of sparse memory, so it must be among the types an arena buffer
    // accepts. Finding none throws out of the BufferCache constructor.
    if (const auto type = VkMemory::FindMemoryType(instance.GetMemoryProperties(), type_bits,
                                                   VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
        return *type;
    }
    throw std::runtime_error("no device-local memory type for sparse arena buffers");
}

} // namespace

// Makes CPU writes to a staging buffer visible to the device. `destination` must point into the
// buffer's mapping, because the flush offset is its distance from the start of that mapping.
void FlushStagingBytes(Buffer& staging, u8* destination, u64 size) {
    constexpr VkMemoryPropertyFlags Visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    constexpr VkMemoryPropertyFlags Coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Only visible memory that is not coherent needs a flush. Masking both bits and comparing with
    // Visible alone rules out coherent and invisible types in one test.
    if (size == 0 || !staging.IsMapped() || staging.Allocation() == nullptr ||
        (staging.MemoryProperties() & (Visible | Coherent)) != Visible) {
        return;
    }
    const u64 offset = static_cast<u64>(destination - staging.MappedSpan().data());
    Vulkan::Check(static_cast<vk::Result>(
        staging.Allocator()->FlushAllocation(staging.Allocation(), offset, size)));
}

u32 ReadbackMode() {
    // The environment is read once, on the first call, and later changes have no effect. An unset
    // variable gives 1; text that does not start with a number gives 0.
    static const u32 mode = [] {
        const char* text = std::getenv("ZQ_READBACKS");
        return text == nullptr ? 1u : static_cast<u32>(std::strtoul(text, nullptr, 10));
    }();
    return mode;
}

// Members are initialised in the order the class declares them, whatever the order here.
// `geometry` has to be declared before `sparse_memory_type` and `chunks`, which are computed from
// it, and `readback_mode` before `regions`.
BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, ReadbackResolver& readbacks_,
                         PageManager& tracker, const Options& options)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, readbacks{readbacks_},
      readback_mode{options.readback_mode != 0 ? options.readback_mode : ReadbackMode()},
      regions{tracker, readback_mode == 2}, stream_buffer{instance_, scheduler_,
                                                          MemoryUsage::Stream, StreamBufferSize},
      gds_buffer{instance_, 0, GdsBufferSize, MemoryUsage::Stream, "GDS Buffer"},
      geometry{ChooseGeometry(instance_, options)}, sparse_memory_type{SparseMemoryType(
                                                        instance_, geometry,
                                                        AliasedMigrations(instance_, options))},
      chunks{geometry.BlockSize()}, aliased_migrations{AliasedMigrations(instance_, options)},
      memory_piece_size{options.memory_piece_size} {
    ZqCopy::SetStagingFlush(&FlushStagingBytes);
    ArenaMap<Buffer>::Migrator migrator;
    // With aliasing the migrator stays empty, and ArenaMap binds the old memory to the new arena
    // as well. Without it, one memory range must not back two buffers, so the blocks are copied
    // into fresh memory.
    if (!aliased_migrations) {
        migrator = [this](Buffer* arena, u64 first_page, Buffer* first, Buffer* second) {
            MigrateByCopy(*arena, first_page, first, second);
        };
    }
    arena_map = std::make_unique<ArenaMap<Buffer>>(
        geometry,
        [this](u64 address, u64 size) {
            // The slot table and the pending batches keep this pointer, so `arenas` must not move
            // its elements as it grows.
            return &arenas.emplace_back(instance, address, size,
                                        SparseBufferFlags(aliased_migrations));
        },
        chunks, std::move(migrator));
    arena_semaphore = std::make_unique<Vulkan::Semaphore>(instance);
    fault_manager = std::make_unique<FaultManager>(instance, scheduler, *this);
    // One 8-byte entry for each block of the space: 40 space bits with 16 KiB blocks make 2^26
    // entries, or 512 MiB.
    bda_page_table = std::make_unique<Buffer>(instance, 0, geometry.TotalBlocks() * 8,
                                              MemoryUsage::DeviceLocal, "BDA Page Table Buffer");
    // New device memory has undefined contents, so the table is zeroed before entries are written
    // for resident blocks.
    runtime.FillBuffer(*bda_page_table, 0, bda_page_table->SizeBytes(), 0);
}

BufferCache::~BufferCache() {
    // The queue may still be finishing the last bind-sparse batch (its semaphore, the arenas and
    // their memory) even after the submission that waited for it has completed.
    {
        // Vulkan requires access to a queue to be serialised, so the wait takes the same mutex as
        // other users of the queue.
        std::scoped_lock lock{Vulkan::queue_mutex};
        VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueWaitIdle(instance.GetGraphicsQueue());
    }
    // The map holds raw pointers to the arenas and a reference to `chunks`, so it goes before
    // them.
    arena_map.reset();
    arena_semaphore.reset();
    arenas.clear();
    bda_page_table.reset();
    fault_manager.reset();
    // The memory bound to the arenas goes once no buffer refers to it.
    for (const Retirement& retirement : retirements) {
        // ReleaseSparseMemory takes a piece out of `memory_pieces` when it adds it to a
        // retirement, so no handle is freed by both loops.
        for (VkDeviceMemory memory : retirement.memory) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkFreeMemory(instance.GetDevice(), memory, nullptr);
        }
    }
    for (VkDeviceMemory memory : memory_pieces) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkFreeMemory(instance.GetDevice(), memory, nullptr);
    }
}

Buffer* BufferCache::GetArena(u64 first_block, u64 last_block) {
    return arena_map->GetArena(first_block, last_block);
}

bool BufferCache::HasPendingBinds() const {
    for (const auto& batch : arena_map->Batches()) {
        // A batch can be empty: ArenaMap::GetArena creates it before it looks for chunks, and the
        // range may hold none.
        if (!batch.binds.empty()) {
            return true;
        }
    }
    return false;
}

// Turns the queued binds into one vkQueueBindSparse call that signals the arena semaphore, and
// makes the submission described by `info` wait for that signal. Work in it, such as the copies of
// a migration, therefore finds its blocks bound. No lock is taken here, so the caller must already
// hold the queue.
void BufferCache::SubmitPendingArenaBinds(Vulkan::SubmitInfo& info) {
    if (!retirements.empty()) {
        // Runs before the check for pending binds, because it can queue unbinds that belong in
        // this submission.
        RetireMigratedMemory();
    }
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
        // `binds` may reallocate as it grows, but moving an inner vector keeps its storage, so the
        // data pointers saved in `buffer_binds` stay valid. Each list is complete before its
        // pointer is taken.
        std::vector<VkSparseMemoryBind>& list = binds.emplace_back();
        for (const SparseBind& bind : batch.binds) {
            list.push_back({bind.resource_offset, bind.size, bind.memory, bind.memory_offset, 0});
        }
        buffer_binds.push_back({batch.arena->Handle(), static_cast<u32>(list.size()), list.data()});
    }
    const u64 tick = arena_semaphore->NextTick();
    ASSERT(info.num_wait_semas < Vulkan::SubmitInfo::MaxWaits);
    // The wait names the exact tick the bind will signal, so a tick signalled by an earlier bind
    // does not satisfy it.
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

// Hands out memory by advancing through the newest piece. If the rest is too small, it is left
// unused and a new piece begins: with 64 MiB pieces and 60 MiB used, a request for 8 MiB gets
// offset 0 of a new piece. Sizes must be multiples of the sparse block size, or later slices would
// start at offsets that cannot be bound.
BufferCache::MemorySlice BufferCache::AllocateSparseMemory(u64 size) {
    if (current_piece == VK_NULL_HANDLE || piece_size - piece_used < size) {
        VkMemoryAllocateInfo info =
            Vulkan::MakeStruct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        // A request larger than the usual piece gets a piece of exactly its own size.
        info.allocationSize = std::max(size, memory_piece_size);
        info.memoryTypeIndex = sparse_memory_type;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateMemory(
            instance.GetDevice(), &info, nullptr, &memory);
        Vulkan::Check(static_cast<vk::Result>(result));
        memory_pieces.push_back(memory);
        // `piece_live` runs parallel to `memory_pieces` and counts the bytes handed out and not
        // yet released, so both lists must grow and shrink together.
        piece_live.push_back(0);
        current_piece = memory;
        piece_size = info.allocationSize;
        piece_used = 0;
    }
    const MemorySlice slice{current_piece, piece_used};
    piece_used += size;
    // Slices only come from the newest piece.
    piece_live.back() += size;
    return slice;
}

// Gives back `bytes` of a piece. A piece whose count reaches zero is moved to `retired` instead of
// being freed, because the GPU may still read it through the old bindings.
void BufferCache::ReleaseSparseMemory(VkDeviceMemory memory, u64 bytes,
                                      std::vector<VkDeviceMemory>& retired) {
    const auto it = std::find(memory_pieces.begin(), memory_pieces.end(), memory);
    ASSERT_MSG(it != memory_pieces.end(), "Released memory is not a residency piece");
    const auto index = static_cast<std::size_t>(it - memory_pieces.begin());
    ASSERT_MSG(piece_live[index] >= bytes, "Released more memory than a piece holds");
    piece_live[index] -= bytes;
    // The current piece stays even at zero: it still hands out slices, and AllocateSparseMemory
    // relies on it being the last entry.
    if (piece_live[index] != 0 || memory == current_piece) {
        return;
    }
    retired.push_back(memory);
    memory_pieces.erase(it);
    piece_live.erase(piece_live.begin() + static_cast<std::ptrdiff_t>(index));
}

// Moves the resident blocks of two pages into new memory for a joined arena: it allocates one
// contiguous slice, updates the chunks, queues the new binds, records the copies and redirects the
// page table. The old bindings and memory are left to a Retirement, as recorded GPU work may still
// use them.
void BufferCache::MigrateByCopy(Buffer& arena, u64 first_page, Buffer* first, Buffer* second) {
    const u32 shift = geometry.BlocksPerArenaBits();
    const u64 start = first_page << shift;
    const u64 boundary = (first_page + 1) << shift;
    const u64 end = (first_page + 2) << shift;
    const u64 block_size = geometry.BlockSize();
    const u64 resident = chunks.ResidentBlocks(start, end);
    // With nothing resident there is no data to copy and nothing to bind; blocks that become
    // resident later get their memory then.
    if (resident == 0) {
        return;
    }
    copy_migrations += 1;
    const MemorySlice memory = AllocateSparseMemory(resident * block_size);
    // Rehome packs the parts into the slice in block order. The loop below advances
    // `memory_offset` in that same order, so the binds agree with the offsets now stored in
    // `chunks`.
    const std::vector<MemoryChunk> moved = chunks.Rehome(start, end, memory.memory, memory.offset);
    auto& batch = arena_map->BatchFor(&arena);
    Retirement retirement;
    std::vector<VkBufferCopy> copies[2];
    std::vector<PageTableRun> entries;
    u64 memory_offset = memory.offset;
    for (const MemoryChunk& part : moved) {
        ReleaseSparseMemory(part.memory, (part.end - part.first) * block_size, retirement.memory);
        // A part reaching over the page boundary has a source on each side of it.
        const u64 cuts[3] = {part.first, std::clamp(boundary, part.first, part.end), part.end};
        for (u32 side = 0; side < 2; ++side) {
            if (cuts[side] == cuts[side + 1]) {
                continue;
            }
            Buffer* const source = side == 0 ? first : second;
            ASSERT_MSG(source != nullptr, "Resident blocks {:#x}..{:#x} in no arena", cuts[side],
                       cuts[side + 1]);
            const u64 bytes = (cuts[side + 1] - cuts[side]) * block_size;
            // Offsets count from each arena's own start, and a source may begin one page earlier.
            // With 4 GiB pages, a source over pages 3 and 4 holds the start of page 4 at offset 4
            // GiB, while a new arena over pages 4 and 5 holds it at 0.
            const u64 source_offset = cuts[side] * block_size - source->GuestAddress();
            const u64 offset = cuts[side] * block_size - arena.GuestAddress();
            copies[side].push_back({source_offset, offset, bytes});
            batch.binds.push_back({offset, bytes, memory.memory, memory_offset});
            // A null memory handle unbinds the range. It is only stored here; queuing it now would
            // take the data away before the copy reads it.
            retirement.unbinds.push_back({source, {source_offset, bytes, VK_NULL_HANDLE, 0}});
            entries.push_back({cuts[side], cuts[side + 1], arena.BufferDeviceAddress() + offset});
            memory_offset += bytes;
        }
    }
    // A copy has a single source buffer, so each side is recorded on its own, and a side without
    // blocks may have a null source.
    if (!copies[0].empty()) {
        runtime.CopyBuffer(*first, arena, copies[0]);
    }
    if (!copies[1].empty()) {
        runtime.CopyBuffer(*second, arena, copies[1]);
    }
    WritePageTable(entries);
    // The copies are in the command buffer of the current tick, after the work recorded before
    // them; the old ranges stay bound until the GPU has passed it.
    retirement.copy_tick = scheduler.CurrentTick();
    retirements.push_back(std::move(retirement));
}

// Finds the arena that now holds a range bound earlier, and the range's offset in it. An empty
// result means the existing binding is to be kept: the buffer is not sparse, still holds the
// range, or no single arena covers both ends.
std::optional<std::pair<Buffer*, u64>> BufferCache::Relocated(const Buffer& buffer, u64 offset,
                                                              u64 size) {
    if (buffer.Usage() != MemoryUsage::Sparse) {
        return std::nullopt;
    }
    const VAddr address = buffer.GuestAddress() + offset;
    // A size of zero counts as one byte, so that `last` does not fall below `address`.
    const VAddr last = address + std::max<u64>(size, 1) - 1;
    Buffer* const holder = arena_map->Slot(address >> geometry.arena_bits);
    if (holder != nullptr && arena_map->Slot(last >> geometry.arena_bits) == holder) {
        if (holder == &buffer) {
            return std::nullopt;
        }
        // Arenas start at multiples of the arena size: the offset keeps its alignment, and a
        // binding's offset split (aligned start, misalignment) stays as it was.
        return std::pair{holder, address - holder->GuestAddress()};
    }
    static bool warned = false;
    if (!warned) {
        warned = true;
        LOG_WARNING(Render,
                    "Buffer range {:#x}+{:#x} of one GPU work lies in two arenas after a migration "
                    "by copy (another range of the work straddles the other end of its arena "
                    "page); its old binding is kept",
                    address, size);
    }
    return std::nullopt;
}

// Looks up the arena behind a raw handle. A null handle, or one that belongs to no arena, gives an
// empty result.
std::optional<std::pair<Buffer*, u64>> BufferCache::Relocated(VkBuffer handle, u64 offset,
                                                              u64 size) {
    if (handle == VK_NULL_HANDLE) {
        return std::nullopt;
    }
    // Only after a migration by copy: a walk over the arenas made so far is cheap enough.
    for (const Buffer& arena : arenas) {
        if (static_cast<VkBuffer>(arena.Handle()) == handle) {
            return Relocated(arena, offset, size);
        }
    }
    return std::nullopt;
}

// Takes each retirement through two stages. While `free_tick` is 0 it waits for the copy to
// finish, then queues the unbinds; after that it waits for `free_tick` and frees the memory. If
// tick 7 made the copy and its end is seen at tick 9, the memory is freed by a later call that
// finds 9 done.
void BufferCache::RetireMigratedMemory() {
    const Vulkan::Semaphore& master = scheduler.GetMasterSemaphore();
    // Inside a submission: the one under way waits for the binds queued now and signals a tick
    // below this one.
    const u64 submitted_by = scheduler.CurrentTick();
    for (auto it = retirements.begin(); it != retirements.end();) {
        // Tested before the unbind stage, so an entry whose unbinds are queued in this pass is not
        // freed in the same pass.
        if (it->free_tick != 0 && master.IsDone(it->free_tick)) {
            for (VkDeviceMemory memory : it->memory) {
                VULKAN_HPP_DEFAULT_DISPATCHER.vkFreeMemory(instance.GetDevice(), memory, nullptr);
            }
            it = retirements.erase(it);
            continue;
        }
        if (it->free_tick == 0 && master.IsDone(it->copy_tick)) {
            for (const auto& [source, unbind] : it->unbinds) {
                // The unbinds go through the ordinary batches, so the caller submits them together
                // with any new binds.
                arena_map->BatchFor(source).binds.push_back(unbind);
            }
            it->free_tick = submitted_by;
        }
        ++it;
    }
}

void BufferCache::SmallGuestCopy(const ZqCopy::Item& item) {
    // The recorder lives only for this call and connects the copy to this cache's scheduler.
    ZqCopy::SchedulerCopyRecorder recorder{scheduler};
    ZqCopy::SmallGuestCopy(ZqCopy::GetPool(), &recorder, item);
}

} // namespace VideoCore
