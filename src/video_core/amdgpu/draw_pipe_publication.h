#pragma once

// The hand-over of the draw pipe's packets from its producer (the CP thread, which appends
// recording packets for draws, dispatches and in-order callbacks) to its consumer (the pipe's
// record thread). Appending only advances the producer's private write position; PublishWrites
// makes everything appended so far visible to the consumer and wakes it if it has announced that
// it sleeps. The draw pipe holds one of these next to its ring.
//
// The consumer announces its sleep by setting its sleeping flag, then re-reads the published
// position before it waits on the wake word. Both sides use sequentially consistent operations on
// the flag and the position, so a publication racing with the announcement is either seen by the
// consumer's re-read or sees the flag and wakes the consumer. The waking side takes the flag, so
// publications made before the woken consumer runs again do not wake it again.

#include <atomic>
#include <stop_token>

#include "common/types.h"

namespace AmdGpu {

class DrawPipePublication {
public:
    // Producer side (one thread).

    /// Notes one packet of `bytes` bytes, already written into the ring, as appended.
    void NoteAppended(u64 bytes) {
        write_position_ += bytes;
        ++unpublished_count_;
    }

    /// Makes every packet appended so far visible to the consumer and wakes a sleeping consumer.
    /// Resets the unpublished count in every case; publishing the same position again does
    /// nothing else, so callers may publish freely. No system call unless the consumer sleeps.
    void PublishWrites();

    /// Byte position after the last packet appended.
    u64 WritePosition() const { return write_position_; }
    /// Packets appended since the last publication (for the draw path's batching).
    u32 UnpublishedCount() const { return unpublished_count_; }

    // Consumer side (one thread).

    /// The position up to which the consumer may read; every packet byte before it is visible.
    u64 PublishedPosition() const { return published_position_.load(std::memory_order_acquire); }

    /// Sleeps until the published position differs from `seen` or `stop` is requested, and
    /// returns the published position. Whoever requests the stop must also call WakeConsumer.
    u64 WaitForPublication(u64 seen, const std::stop_token& stop);

    // Either side.

    /// Wakes the consumer if it has announced a sleep that no one has woken yet.
    void WakeConsumer();
    /// Changes the wake word and wakes the consumer whether or not it has announced its sleep:
    /// for teardown, after the stop request, which the consumer may have checked before it.
    void ForceWakeConsumer();

    /// The wake word and the sleeping flag, for diagnostics and tests.
    u32 WakeWord() const { return wake_word_.load(); }
    bool ConsumerSleeping() const { return consumer_sleeping_.load() != 0; }

private:
    // Producer-private, then the shared words on a cache line of their own.
    u64 write_position_{};
    u64 last_published_{};
    u32 unpublished_count_{};

    alignas(64) std::atomic<u64> published_position_{0};
    std::atomic<u32> wake_word_{0};
    std::atomic<u8> consumer_sleeping_{0};
};

} // namespace AmdGpu
