#pragma once

// VideoCore::StreamBuffer: a mapped buffer used as a ring. A caller reserves bytes with Map, writes
// them through the mapping at WriteOffset() and commits them; the ring stamps each committed
// stretch with the scheduler's current tick and, from its first wrap on, waits for the GPU to pass
// the stamps of the previous lap before handing the same bytes out again. Bytes written after Map
// stay valid until the GPU passes the tick of their Commit.
//
// Threads: no lock; each ring has one user at a time (its owner serialises). Waiting in Map blocks
// the caller in the scheduler's wait.

#include <memory>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {
class Scheduler;
}

namespace VideoCore {

/// What a ring needs of the scheduler that consumes its bytes.
class TickSource {
public:
    virtual ~TickSource() = default;
    /// The tick that work recorded now is submitted with.
    virtual u64 CurrentTick() const = 0;
    /// The highest tick the GPU is known to have passed (no device call).
    virtual u64 KnownGpuTick() const = 0;
    /// Reads the device's progress, raising the known GPU tick.
    virtual void Refresh() = 0;
    /// Returns once the GPU has passed `tick`, submitting first when it has not been submitted.
    virtual void Wait(u64 tick) = 0;
};

/// A scheduler's master timeline as a tick source.
class SchedulerTickSource final : public TickSource {
public:
    explicit SchedulerTickSource(Vulkan::Scheduler& scheduler_) : scheduler{scheduler_} {}
    u64 CurrentTick() const override;
    u64 KnownGpuTick() const override;
    void Refresh() override;
    void Wait(u64 tick) override;

private:
    Vulkan::Scheduler& scheduler;
};

class StreamBuffer : public Buffer {
public:
    /// One stretch of a lap: committed at `tick`, ending at ring offset `end_offset`.
    struct Range {
        u64 tick = 0;
        u64 end_offset = 0;
        bool operator==(const Range&) const = default;
    };

    /// A ring of `size` bytes consumed by `scheduler`'s submissions, with memory from the device's
    /// allocator; named "StreamBuffer(<usage>):<size:#x>".
    StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, MemoryUsage usage,
                 u64 size);
    /// The same with ticks from `ticks` and memory from `allocator`; both outlive the ring.
    StreamBuffer(const Vulkan::Instance& instance, VkMemory::Allocator& allocator,
                 TickSource& ticks, MemoryUsage usage, u64 size);
    ~StreamBuffer();

    /// Reserves `size` bytes aligned to `alignment` (0: none) at WriteOffset(). On a mapped,
    /// non-coherent buffer the size is rounded up to the non-coherent atom size and the alignment
    /// becomes a multiple of it. False when the size exceeds the buffer, or when `may_wait` is
    /// false and the GPU has not yet passed a tick the reservation would have to wait for (a wrap
    /// made on the way stays made).
    bool Map(u64 size, u64 alignment, bool may_wait);
    /// Makes the reserved bytes visible to the GPU (flushes, or for HostCached invalidates, a
    /// non-coherent mapping) and records them at the current tick.
    void Commit();
    /// Commit without the flush or invalidate.
    void CommitUnflushed();
    /// Flushes `size` bytes at `offset` of a mapped, non-coherent buffer; nothing otherwise.
    void FlushRange(u64 offset, u64 size);
    /// Maps (waiting if need be), copies `size` bytes of `data` and commits; returns the offset the
    /// data was written at. A copy larger than the ring or into an unmapped ring stops the process
    /// with "Failed to copy <size:#x> bytes".
    u64 Copy(const void* data, u64 size, u64 alignment);
    /// The wait step of Map: waits, in commit order, for the previous lap's stretches until one
    /// ends at or beyond `end`. False when `may_wait` is false and the GPU is behind a stretch.
    bool WaitPendingOperations(u64 end, bool may_wait);

    /// Next free byte of the ring: where the bytes reserved by a successful Map start.
    u64 WriteOffset() const { return write_offset; }
    /// The size reserved by the last successful Map.
    u64 MappedSize() const { return mapped_size; }
    /// The tick the last commit was recorded at.
    u64 LastTick() const { return last_tick; }
    bool HasWrapped() const { return wrapped; }
    /// The stretches committed in the current lap, in commit order.
    std::span<const Range> CurrentLap() const { return {current_lap.data(), current_count}; }

private:
    /// Lap vectors start with this many entries and grow by as many when full.
    static constexpr std::size_t LapGrowth = 256;

    StreamBuffer(const Vulkan::Instance& instance, VkMemory::Allocator& allocator,
                 std::unique_ptr<TickSource> owned, TickSource* ticks, MemoryUsage usage, u64 size);
    /// Host-visible memory that is not host-coherent needs flushes and invalidates.
    bool NeedsFlush() const;

    std::unique_ptr<TickSource> owned_ticks;
    TickSource* ticks;
    u64 atom_size = 1;
    u64 write_offset = 0;
    u64 mapped_size = 0;
    u64 last_tick = 0;
    std::vector<Range> current_lap;
    std::size_t current_count = 0;
    std::size_t previous_count = 0;
    bool wrapped = false;
    std::vector<Range> previous_lap;
    std::size_t wait_cursor = 0;
    u64 wait_bound = 0;
};

} // namespace VideoCore
