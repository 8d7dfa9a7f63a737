/*
 * Hands out the bytes of a mapped buffer lap by lap without overwriting what the GPU may still
 * use. Map picks an offset and, once the ring has wrapped, waits through WaitPendingOperations; a
 * commit then moves write_offset past the reservation and logs its end and tick in current_lap. At
 * a wrap that log becomes previous_lap, which later reservations wait on. A successful Map must be
 * followed by at most one commit, because a commit advances by mapped_size and does not clear it.
 */
#include "video_core/buffer_cache/stream_buffer.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "common/alignment.h"
#include "common/assert.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace VideoCore {

u64 SchedulerTickSource::CurrentTick() const {
    return scheduler.CurrentTick();
}

u64 SchedulerTickSource::KnownGpuTick() const {
    return scheduler.GetMasterSemaphore().KnownGpuTick();
}

void SchedulerTickSource::Refresh() {
    scheduler.GetMasterSemaphore().Refresh();
}

void SchedulerTickSource::Wait(u64 tick) {
    scheduler.Wait(tick);
}

StreamBuffer::StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                           MemoryUsage usage, u64 size)
    : StreamBuffer(instance, *instance.GetAllocator(),
                   std::make_unique<SchedulerTickSource>(scheduler), nullptr, usage, size) {
}

StreamBuffer::StreamBuffer(const Vulkan::Instance& instance, VkMemory::Allocator& allocator,
                           TickSource& ticks_, MemoryUsage usage, u64 size)
    : StreamBuffer(instance, allocator, nullptr, &ticks_, usage, size) {
}

// Both public constructors end here, with either `owned` or `ticks_` set. owned_ticks is declared
// before ticks, so it already holds the source when ticks takes its pointer. The lap vectors start
// full of blank entries; the counts, not size(), tell how many are in use.
StreamBuffer::StreamBuffer(const Vulkan::Instance& instance, VkMemory::Allocator& allocator,
                           std::unique_ptr<TickSource> owned, TickSource* ticks_, MemoryUsage usage,
                           u64 size)
    : Buffer(instance, allocator, 0, size, usage),
      owned_ticks{std::move(owned)}, ticks{ticks_ != nullptr ? ticks_ : owned_ticks.get()},
      atom_size{std::max<u64>(instance.GetProperties().limits.nonCoherentAtomSize, 1)},
      current_lap(LapGrowth), previous_lap(LapGrowth) {
    Vulkan::SetObjectName(instance.GetDevice(), Handle(), "StreamBuffer({}):{:#x}",
                          MemoryUsageName(usage), size);
}

StreamBuffer::~StreamBuffer() = default;

bool StreamBuffer::NeedsFlush() const {
    const VkMemoryPropertyFlags properties = MemoryProperties();
    return IsMapped() && !IsCoherent() && (properties & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0 &&
           (properties & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) == 0;
}

bool StreamBuffer::Map(u64 size, u64 alignment, bool may_wait) {
    // With an atom of 64, a request for 100 bytes aligned to 16 becomes 128 bytes aligned to 64.
    if (IsMapped() && !IsCoherent()) {
        // Flushes and invalidates work on whole atoms: no two reservations may share one.
        size = RoundUp(size, atom_size);
        alignment = alignment == 0 ? atom_size : std::lcm(alignment, atom_size);
    }
    // Tested after the rounding and before write_offset moves, so an oversized request cannot
    // cause a wrap.
    if (size > SizeBytes()) {
        return false;
    }
    if (alignment != 0) {
        write_offset = RoundUp(write_offset, alignment);
    }
    u64 end = write_offset + size;
    if (end > SizeBytes()) {
        wrapped = true;
        // The finished lap becomes the one to wait on. Swapping keeps both allocations; the stale
        // entries now in current_lap are hidden by the zero count. The wait state restarts too, as
        // it described the lap being replaced.
        std::swap(current_lap, previous_lap);
        previous_count = current_count;
        current_count = 0;
        write_offset = 0;
        wait_cursor = 0;
        wait_bound = 0;
        end = size;
    } else if (!wrapped) {
        // First lap: nothing was handed out before these bytes.
        mapped_size = size;
        return true;
    }
    // A reservation ending at or below wait_bound lies in bytes already waited for during this
    // lap. On failure mapped_size keeps its earlier value, so the caller must not commit.
    if (end > wait_bound && !WaitPendingOperations(end, may_wait)) {
        return false;
    }
    mapped_size = size;
    return true;
}

// Suppose the previous lap holds {tick 5, end 100} and {tick 7, end 300}. An `end` of 150 waits
// for both ticks and leaves wait_bound at 300, so reservations up to 300 then skip this call.
// After a false return wait_cursor still points at the unfinished stretch, and the next call
// resumes there.
bool StreamBuffer::WaitPendingOperations(u64 end, bool may_wait) {
    while (wait_cursor < previous_count) {
        const Range& range = previous_lap[wait_cursor];
        if (ticks->KnownGpuTick() < range.tick) {
            // The device is asked only when the cached tick is too old to answer.
            ticks->Refresh();
            if (ticks->KnownGpuTick() < range.tick) {
                if (!may_wait) {
                    return false;
                }
                ticks->Wait(range.tick);
            }
        }
        wait_cursor += 1;
        wait_bound = range.end_offset;
        if (range.end_offset >= end) {
            break;
        }
    }
    return true;
}

void StreamBuffer::Commit() {
    if (mapped_size != 0 && NeedsFlush()) {
        // Read-back rings take the GPU's writes; every other ring hands the CPU's to the GPU.
        const VkResult result =
            Usage() == MemoryUsage::HostCached
                ? Allocator()->InvalidateAllocation(Allocation(), write_offset, mapped_size)
                : Allocator()->FlushAllocation(Allocation(), write_offset, mapped_size);
        Vulkan::Check(static_cast<vk::Result>(result));
    }
    // Must come after the flush, which needs write_offset still at the start of the reservation.
    CommitUnflushed();
}

void StreamBuffer::CommitUnflushed() {
    write_offset += mapped_size;
    last_tick = ticks->CurrentTick();
    // Commits at one tick share an entry, so a lap grows with ticks rather than commits: three
    // 64-byte commits at tick 9 from offset 0 leave just {9, 192}.
    if (current_count != 0 && current_lap[current_count - 1].tick == last_tick) {
        current_lap[current_count - 1].end_offset = write_offset;
        return;
    }
    if (current_count == current_lap.size()) {
        current_lap.resize(current_lap.size() + LapGrowth);
    }
    current_lap[current_count] = Range{last_tick, write_offset};
    current_count += 1;
}

void StreamBuffer::FlushRange(u64 offset, u64 size) {
    if (size == 0 || !NeedsFlush()) {
        return;
    }
    Vulkan::Check(
        static_cast<vk::Result>(Allocator()->FlushAllocation(Allocation(), offset, size)));
}

u64 StreamBuffer::Copy(const void* data, u64 size, u64 alignment) {
    // As Map may wait here, it fails only for a size above the ring's.
    const bool reserved = Map(size, alignment, true);
    ASSERT_MSG(reserved && IsMapped(), "Failed to copy {:#x} bytes", size);
    // Saved first because Commit moves write_offset on.
    const u64 offset = write_offset;
    std::memcpy(MappedSpan().data() + offset, data, size);
    Commit();
    return offset;
}

} // namespace VideoCore
