// EnsureResident: the one way GPU work gets a buffer for a guest range. Small read-only ranges
// without GPU-written pages are copied into the stream buffer; all others are served from their
// arena, whose missing blocks get memory, queued sparse binds and BDA page-table entries before
// the range is brought up to date with guest memory.

#include <cstdio>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/scope_timers.h"
#include "common/startup_switches.h"
#include "core/memory/guest_access.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_statistics.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {

// One total for both public entries, EnsureResident and EnsureResidentInArena. ArenaPath has no
// timer of its own on it, so a request is not timed twice.
Common::StatCounter& BufferCache::ResidentTime() {
    static Common::StatCounter total{0};
    return total;
}

// Returns the buffer that holds the range and the offset of `address` inside it. The offset is
// relative to whichever buffer was chosen, so callers must use the two together.
std::pair<Buffer*, u64> BufferCache::EnsureResident(VAddr address, u32 size, bool is_written,
                                                    bool is_texel_buffer) {
    const Common::GatedStatTimer timer{ResidentTime()};
    readbacks.ResolveReadbacks(address, size, true, ReadbackResolver::SourceEnsureResident);
    BufferStatistics* const statistics = BufferStatistics::Process();
    if (statistics != nullptr) {
        const std::string report = statistics->NoteRequest(
            address, size, AmdGpu::Liverpool::FlipCount(), Common::SteadyNanoClock::Now());
        if (!report.empty()) {
            std::fputs(report.c_str(), stdout);
            std::fflush(stdout);
        }
    }
    // A written range must go to its arena, because a stream slice is only a copy and GPU writes
    // to it would never reach the arena. A range with GPU-modified pages must too, since its
    // newest bytes are in the arena and a copy of guest memory would be stale.
    if (!is_written && size <= MaxStreamSize && !IsRegionGpuModified(address, size)) {
        if (statistics != nullptr) {
            statistics->NoteStream(address, size);
        }
        return StreamCopy(address, size);
    }
    if (statistics == nullptr) {
        return ArenaPath(address, size, is_written, is_texel_buffer);
    }
    // ReuploadedBytes is a running total, so the difference across the call is what this request
    // uploaded. This holds only while no other request runs in between.
    const u64 uploaded_before = ReuploadedBytes();
    const auto served = ArenaPath(address, size, is_written, is_texel_buffer);
    statistics->NoteArena(address, size, ReuploadedBytes() - uploaded_before);
    return served;
}

Common::StatCounter& BufferCache::ResidentAllocationTime() {
    static Common::StatCounter total{0};
    return total;
}

// Skips the stream buffer even for small read-only ranges. The fault parser depends on this: only
// the arena path fills page-table entries, so a stream copy would leave the faulting block without
// memory. Requests entering here are not counted in the buffer statistics.
std::pair<Buffer*, u64> BufferCache::EnsureResidentInArena(VAddr address, u32 size, bool is_written,
                                                           bool is_texel_buffer) {
    const Common::GatedStatTimer timer{ResidentTime()};
    readbacks.ResolveReadbacks(address, size, true, ReadbackResolver::SourceEnsureResident);
    return ArenaPath(address, size, is_written, is_texel_buffer);
}

// The order matters: find the arena, give its missing blocks memory, upload into them, then note
// the GPU write.
std::pair<Buffer*, u64> BufferCache::ArenaPath(VAddr address, u32 size, bool is_written,
                                               bool is_texel_buffer) {
    const u32 block_bits = geometry.block_bits;
    const u64 first_block = address >> block_bits;
    if (size == 0) {
        // Nothing to make resident or upload; any offset into the covering arena serves.
        Buffer* arena = GetArena(first_block, first_block);
        return {arena, address - arena->GuestAddress()};
    }
    // A request can reach past the second arena page only with arenas smaller than 4 GiB; it is
    // cut there, since no buffer may span more than two pages.
    const u64 limit = ((address >> geometry.arena_bits) + 2) << geometry.arena_bits;
    // If arena_bits were 30, a request at 0x7FFFF000 would have its limit at 0xC0000000. With size
    // 0x60000000 it would end at 0xDFFFF000 and be cut to 0x40001000 bytes. The new size is
    // smaller than the old one, so it fits in 32 bits.
    if (address + size > limit) {
        static bool warned = false;
        if (!warned) {
            warned = true;
            LOG_WARNING(Render,
                        "Buffer request {:#x}+{:#x} spans more than two arena pages; "
                        "cut at {:#x}",
                        address, size, limit);
        }
        size = static_cast<u32>(limit - address);
    }
    const u64 last_block = (address + size - 1) >> block_bits;
    Buffer* arena = GetArena(first_block, last_block);
    // The end block is exclusive here, while GetArena takes an inclusive last block.
    MakeResident(*arena, first_block, last_block + 1);
    SyncBufferRange(*arena, address, size, is_written, is_texel_buffer);
    // DownloadMemory copies back only bytes that are both in GPU-modified pages and in this set,
    // so a write left out here would not be returned to guest memory.
    if (is_written) {
        written_ranges.add(boost::icl::interval<u64>::right_open(address, address + size));
    }
    return {arena, address - arena->GuestAddress()};
}

// The offset is aligned for use as a uniform buffer binding. The first path commits the space and
// hands the copy to SmallGuestCopy; if it is not available, the bytes are read directly before the
// commit.
std::pair<Buffer*, u64> BufferCache::StreamCopy(VAddr address, u32 size) {
    const u64 alignment = instance.GetProperties().limits.minUniformBufferOffsetAlignment;
    if (stream_buffer.IsMapped() && !Common::OptimizationDisabled(14)) {
        if (stream_buffer.Map(size, alignment, true)) {
            const u64 offset = stream_buffer.WriteOffset();
            stream_buffer.CommitUnflushed();
            SmallGuestCopy({&ZqCopy::CopyGuestToStaging, this, address,
                            stream_buffer.MappedSpan().data() + offset, size, &stream_buffer});
            return {&stream_buffer, offset};
        }
    }
    ASSERT(stream_buffer.Map(size, alignment, true));
    const u64 offset = stream_buffer.WriteOffset();
    GuestMemory::Read(address, stream_buffer.MappedSpan().data() + offset, size);
    stream_buffer.Commit();
    return {&stream_buffer, offset};
}

// Blocks that already have memory are left alone, so a fully resident range returns at once
// without an allocation or a page-table write.
void BufferCache::MakeResident(Buffer& arena, u64 first_block, u64 end_block) {
    const BlockRuns runs = chunks.MissingRuns(first_block, end_block);
    if (runs.empty()) {
        return;
    }
    // With the frame statistics on, the time spent giving the missing blocks memory, binds and
    // page-table entries.
    const Common::GatedStatTimer timer{ResidentAllocationTime()};
    u64 missing = 0;
    for (const auto& [start, end] : runs) {
        missing += end - start;
    }
    const u64 block_size = geometry.BlockSize();
    // One allocation covers all runs and is handed out in order. With runs [4, 6) and [9, 10),
    // three blocks are allocated: the first run starts at memory.offset and the second two block
    // sizes later.
    const MemorySlice memory = AllocateSparseMemory(missing * block_size);
    auto& batch = arena_map->BatchFor(&arena);
    std::vector<PageTableRun> entries;
    u64 memory_offset = memory.offset;
    for (const auto& [start, end] : runs) {
        chunks.Insert({start, end, memory.memory, memory_offset});
        LOG_INFO(Render, "Making range start={}, end={} resident", start, end);
        // Block numbers count from guest address 0, but a bind is relative to its buffer, so the
        // arena's start is subtracted.
        const u64 resource_offset = start * block_size - arena.GuestAddress();
        const u64 bytes = (end - start) * block_size;
        batch.binds.push_back({resource_offset, bytes, memory.memory, memory_offset});
        memory_offset += bytes;
        entries.push_back({start, end, arena.BufferDeviceAddress() + resource_offset});
    }
    WritePageTable(entries);
}

// The table has one 8-byte entry per block, indexed by block number, holding the device address of
// the block's first byte.
void BufferCache::WritePageTable(const std::vector<PageTableRun>& runs) {
    u64 count = 0;
    for (const PageTableRun& run : runs) {
        count += run.end - run.first;
    }
    const auto staging =
        runtime.GetStagingPool().Obtain(count * 8, MemoryUsage::HostUncached, 8, false);
    ASSERT(staging.mapped != nullptr);
    const u64 block_size = geometry.BlockSize();
    std::vector<VkBufferCopy> copies;
    u64 written = 0;
    for (const PageTableRun& run : runs) {
        for (u64 k = 0; k < run.end - run.first; ++k) {
            const u64 entry = run.device_address + k * block_size;
            std::memcpy(staging.mapped + written + k * 8, &entry, 8);
        }
        // Runs are packed back to back in staging but land apart in the table. A run [4, 6) fills
        // 16 staging bytes and is copied to table bytes 32 to 47.
        copies.push_back({staging.offset + written, run.first * 8, (run.end - run.first) * 8});
        written += (run.end - run.first) * 8;
    }
    // The host writes are flushed before the copy that reads them is recorded, for memory that is
    // not coherent.
    FlushStagingBytes(*staging.buffer, staging.mapped, written);
    runtime.CopyBuffer(*staging.buffer, *bda_page_table, copies);
}

} // namespace VideoCore
