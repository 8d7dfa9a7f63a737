#pragma once

// Vulkan::ConstantRing: a 32 MiB host-mapped ring that receives, on the command-processor thread,
// the small read-only buffers and vertex ranges of draws queued in the draw pipe, so that the
// record thread binds the bytes the draw saw rather than whatever guest memory holds later.
//
// Positions only grow; the ring offset is the position modulo 32 MiB and a reservation never
// crosses the ring's end. Space is given back by GPU tick: the record thread notes, per recorded
// packet, the ring position the packet was built at and the scheduler tick it was recorded under
// (MarkPosition); the producer frees up to a noted position once the GPU has passed its tick. The
// producer never waits for the GPU: when the ring is full a reservation fails and the caller binds
// the guest memory live.
//
// Threads: Reserve on the producer (command-processor thread), MarkPosition on the record thread;
// the pending queue between them has one producer and one consumer.

#include <array>
#include <atomic>
#include <optional>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {

class Instance;
class Scheduler;

class alignas(64) ConstantRing {
public:
    static constexpr u64 RingBytes = 0x2000000; ///< 32 MiB
    static constexpr u32 PendingEntries = 1024;

    /// Creates the ring's buffer in stream memory; a buffer without a host mapping is the
    /// assertion stop.
    ConstantRing(const Instance& instance, Scheduler& scheduler);
    /// Submits and waits for everything recorded, which may read the ring. Call when nothing
    /// records any more.
    ~ConstantRing();

    ConstantRing(const ConstantRing&) = delete;
    ConstantRing& operator=(const ConstantRing&) = delete;

    /// Reserves `size` bytes (1 to 32 MiB) at `alignment` (a power of two, 0 or 1: none): the
    /// ring offset of the reservation, or none when the ring has no room. Producer thread.
    std::optional<u64> Reserve(u64 size, u64 alignment);
    /// Writes `size` bytes at ring offset `offset` from host memory and flushes them when the
    /// memory is not coherent. Producer thread.
    void Write(u64 offset, const void* data, u64 size);
    /// The same from guest memory at `address`.
    void WriteGuest(u64 offset, VAddr address, u64 size);

    /// The record thread has recorded a packet built when the write position was `position`,
    /// under the scheduler's tick `tick`.
    void MarkPosition(u64 position, u64 tick);

    /// The producer's position after the last reservation.
    u64 WritePosition() const { return write_position; }
    const VideoCore::Buffer& Buffer() const { return buffer; }
    vk::Buffer Handle() const { return buffer.Handle(); }

private:
    /// Frees up to every noted position the GPU has passed.
    void Retire();

    Scheduler& scheduler;
    VideoCore::Buffer buffer;

    // Producer.
    u64 write_position = 0;
    u64 free_limit = 0;
    /// The position up to which the ring's lines were loaded for writing.
    u64 prefetched_until = 0;

    // Record thread.
    alignas(64) u64 last_seen_position = 0;
    u64 last_seen_tick = 0;
    u64 last_queued_position = 0;

    struct Pending {
        u64 position = 0;
        u64 tick = 0;
    };
    std::array<Pending, PendingEntries> pending{};
    alignas(64) std::atomic<u64> pending_end{0};   ///< written by the record thread
    alignas(64) std::atomic<u64> pending_begin{0}; ///< written by the producer
};

} // namespace Vulkan
