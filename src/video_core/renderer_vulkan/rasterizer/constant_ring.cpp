/*
 * Hands out space in a mapped buffer used as a ring and takes it back as the GPU finishes. Reserve
 * advances a position that never wraps, and Write or WriteGuest then fills the offset it returned.
 * MarkPosition queues pairs of position and tick on the record thread; Retire, which Reserve calls
 * only when space looks short, consumes them and raises free_limit.
 */
#include "video_core/renderer_vulkan/rasterizer/constant_ring.h"

#include <cstring>

#include "adapters/vk_memory/vk_memory.h"
#include "common/assert.h"
#include "common/prefetch.h"
#include "core/memory/guest_access.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

/// Bytes past the write position that the producer keeps loaded for writing.
constexpr u64 WritePrefetchBytes = 2048;

} // namespace

ConstantRing::ConstantRing(const Instance& instance, Scheduler& scheduler_)
    : scheduler{scheduler_}, buffer{instance, 0, RingBytes, VideoCore::MemoryUsage::Stream,
                                    "zq constant ring"} {
    ASSERT_MSG(buffer.IsMapped(), "The constant ring's buffer has no host mapping");
}

ConstantRing::~ConstantRing() {
    // Recorded draws bind the ring: its memory goes only once the GPU has run them.
    scheduler.Finish();
}

std::optional<u64> ConstantRing::Reserve(u64 size, u64 alignment) {
    if (size == 0 || size > RingBytes) {
        return std::nullopt;
    }
    u64 position = write_position;
    if (alignment > 1) {
        // Rounds up to the alignment: position 100 at alignment 64 gives 163 & ~63 = 128.
        position = (position + alignment - 1) & ~(alignment - 1);
    }
    if (position % RingBytes + size > RingBytes) {
        position = position - position % RingBytes + RingBytes; // the next lap starts at 0
    }
    const u64 end = position + size;
    // The new bytes replace those one lap back, so end - RingBytes must not pass free_limit. With
    // 0x100 bytes left in the first lap, a 0x200 reservation starts at 0x2000000 and ends at
    // 0x2000200, which needs a free_limit of at least 0x200. A failure leaves write_position
    // unchanged.
    if (end > RingBytes && end - RingBytes > free_limit) {
        Retire();
        if (end - RingBytes > free_limit) {
            return std::nullopt;
        }
    }
    write_position = end;
    // The next reservations' lines, last written a lap ago, come in while this draw goes on.
    Common::PrefetchRingAheadForWrite(buffer.MappedSpan().data(), RingBytes, end,
                                      WritePrefetchBytes, prefetched_until);
    return position % RingBytes;
}

void ConstantRing::Retire() {
    scheduler.GetMasterSemaphore().Refresh();
    const u64 gpu_tick = scheduler.GetMasterSemaphore().KnownGpuTick();
    u64 begin = pending_begin.load(std::memory_order_relaxed);
    const u64 end = pending_end.load(std::memory_order_acquire);
    // The acquire load above makes the entries' contents visible here. The release store below
    // follows the last read, so the record thread cannot refill a slot still being read.
    while (begin != end && pending[begin % PendingEntries].tick <= gpu_tick) {
        free_limit = pending[begin % PendingEntries].position;
        ++begin;
    }
    pending_begin.store(begin, std::memory_order_release);
}

void ConstantRing::Write(u64 offset, const void* data, u64 size) {
    std::memcpy(buffer.MappedSpan().data() + offset, data, size);
    if (!buffer.IsCoherent() && buffer.Allocation() != nullptr) {
        buffer.Allocator()->FlushAllocation(buffer.Allocation(), offset, size);
    }
}

void ConstantRing::WriteGuest(u64 offset, VAddr address, u64 size) {
    GuestMemory::Read(address, buffer.MappedSpan().data() + offset, size);
    if (!buffer.IsCoherent() && buffer.Allocation() != nullptr) {
        buffer.Allocator()->FlushAllocation(buffer.Allocation(), offset, size);
    }
}

void ConstantRing::MarkPosition(u64 position, u64 tick) {
    if (position == last_seen_position) {
        return;
    }
    // Marks 100 and 200 under tick 5, then 300 under tick 6, queue the single entry {200, 5}.
    if (tick != last_seen_tick && last_seen_position != last_queued_position) {
        const u64 end = pending_end.load(std::memory_order_relaxed);
        // A full queue drops the entry; since positions grow, a later entry covers the same bytes
        // and they are merely freed later.
        if (end - pending_begin.load(std::memory_order_acquire) < PendingEntries) {
            pending[end % PendingEntries] = {last_seen_position, last_seen_tick};
            pending_end.store(end + 1, std::memory_order_release);
            last_queued_position = last_seen_position;
        }
    }
    last_seen_position = position;
    last_seen_tick = tick;
}

} // namespace Vulkan
