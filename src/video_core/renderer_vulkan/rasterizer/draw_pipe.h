#pragma once

// Vulkan::DrawPipe: a single-producer, single-consumer ring of packets between the
// command-processor thread, which queues the recording work of draws, dispatches and in-order
// callbacks (stage A), and the record thread "zq:DrawRec", which runs them in order (stage B).
//
// A packet is built in place: Begin reserves a 64-byte aligned block and writes its reserved size
// into the first word, the producer fills it, Commit writes the body length and advances the write
// position. Publication is batched (every `batch` packets, or whenever the producer publishes);
// the consumer spins for a while when it runs dry and then sleeps on the publication's wake word.
// A packet never crosses the ring's end: a zero size word there sends the consumer to the next
// lap. The producer never sleeps on a full ring, it spins until the consumer has made room.
//
// Packet header (little-endian): u32 reserved size (a multiple of 64; 0 ends the lap), u32 body
// length (bytes used from offset 8), then the body, whose first u32 is the packet kind. The
// callback gets the body and its length.
//
// Drain is the entry check: it publishes and waits until the consumer has run everything queued
// (spinning briefly, then asleep until the consumer reaches the position it waits for),
// counting the wait under one of 262 reason slots (0-255 type-3 opcodes, then "ConstRam",
// "commands", "compute", "submission end", "draw", "rasterizer"). It waits on whatever thread
// calls it: the rasterizer calls it only on the command-processor thread.
//
// Destruction runs everything queued, then stops and joins the record thread.

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "common/types.h"
#include "video_core/amdgpu/draw_pipe_publication.h"

namespace Vulkan {

/// What a packet asks of the record thread (the u32 at body offset 0).
enum class DrawPacketKind : u32 {
    Draw = 0,             ///< a direct draw
    InOrderCall = 1,      ///< a callback queued in order with the draws
    Dispatch = 2,         ///< a direct dispatch
    FilterOnly = 3,       ///< a draw without a pipeline: only the draw filter runs
    DrawIndirect = 4,     ///< an indirect draw
    DispatchIndirect = 5, ///< an indirect dispatch
};

/// The pipe's tuning.
struct DrawPipeOptions {
    u32 batch = 16;   ///< committed packets per publication
    u32 spin_us = 50; ///< how long the consumer spins before it sleeps
    /// Whether the consumer times each packet for the statistics' busy share (ZQ_FRAME_STATS):
    /// without the report nothing reads the ticks, and two clock reads a packet are saved.
    bool time_packets = false;
};

// The pipe's switches, read from the environment at the call (GetEnvInt: decimal; unset gives
// the default, empty or not a number gives 0).
/// ZQ_PIPE_BATCH: values below 1 give 1; default 16.
u32 PipeBatchSize();
/// ZQ_PIPE_SPIN_US, microseconds: negative values give 0; default 50 with fewer than 12 usable
/// CPUs, else 200.
u32 PipeSpinMicros(u32 usable_cpus);
/// ZQ_PIPE_VERIFY: N, every Nth draw packet carries a register copy to check; below 1 (the
/// default) is off.
u32 PipeVerifyInterval();
/// The options from ZQ_PIPE_BATCH, ZQ_PIPE_SPIN_US and ZQ_FRAME_STATS, read once per process.
const DrawPipeOptions& DrawPipeOptionsFromEnvironment();

namespace Detail {
/// Set once by a draw pipe's record thread when it starts. Read inline: the recording code asks
/// for it many times per draw.
inline constinit thread_local bool on_draw_pipe_record_thread = false;
} // namespace Detail

/// Whether the calling thread is a draw pipe's record thread. Any thread.
inline bool IsDrawPipeRecordThread() {
    return Detail::on_draw_pipe_record_thread;
}

class alignas(64) DrawPipe {
public:
    static constexpr u64 RingBytes = 0x1000000;     ///< 16 MiB
    static constexpr u32 MaxPacketBytes = 0x400000; ///< 4 MiB
    static constexpr u32 PacketAlignment = 64;
    static constexpr u32 HeaderBytes = 8;
    static constexpr u32 NumDrainSlots = 262;
    static constexpr u32 RasterizerSlot = 261; ///< the last slot; higher slots count here

    /// Runs one packet on the record thread: the user data, the body (packet start + 8) and the
    /// body length.
    using Callback = void (*)(void* user, const u8* body, u32 length);

    /// Creates the zero-filled ring and starts the record thread.
    DrawPipe(Callback callback, void* user, const DrawPipeOptions& options);
    /// Publishes, waits until every queued packet has run, then stops and joins the record thread.
    ~DrawPipe();

    DrawPipe(const DrawPipe&) = delete;
    DrawPipe& operator=(const DrawPipe&) = delete;

    // ---- Producer (one thread) ----

    /// Reserves a packet of `size` bytes (a multiple of 64, at most 4 MiB: larger is the assertion
    /// stop) and returns its start, with the size word written. Spins while the ring is full.
    u8* Begin(u32 size);
    /// Completes the packet begun last, whose contents end at `end`: its body length is written,
    /// the write position advances by its reserved size and the batch is published when full.
    void Commit(const u8* end);
    /// Makes every committed packet visible to the record thread and wakes it if it sleeps.
    void PublishWrites();
    /// Publishes, then waits until the record thread has run every committed packet; a wait is
    /// counted under `slot` (clamped to 261) and, with ZQ_FRAME_STATS, under (label, line).
    void Drain(u32 slot, u32 line, const char* label);
    /// With ZQ_FRAME_STATS: prints the pipe's statistics when the packet count is a multiple of
    /// 1024 and at least 5 seconds have passed since the last report. Called after draw packets.
    void ReportStatistics(std::size_t constant_dump_targets);

    /// The producer's position after the last committed packet.
    u64 WritePosition() const { return publication.WritePosition(); }
    /// The position up to which the record thread has run packets. Any thread.
    u64 ConsumedPosition() const { return consumed_position.load(std::memory_order_acquire); }
    /// The position the record thread may read up to. Any thread.
    u64 PublishedPosition() const { return publication.PublishedPosition(); }
    /// Whether the record thread has announced that it sleeps. Any thread.
    bool ConsumerSleeping() const { return publication.ConsumerSleeping(); }
    /// Whether a drain has stopped spinning and sleeps until the record thread reaches it. Any
    /// thread.
    bool DrainSleeping() const { return drain_target.load(std::memory_order_acquire) != 0; }
    /// The record thread's kernel thread id (0 until it runs). Any thread.
    s32 RecordThreadId() const { return record_thread_id.load(std::memory_order_acquire); }

    // ---- Statistics (producer thread) ----

    u64 PacketsEnqueued() const { return packets_enqueued; }
    /// Entry checks (and a teardown) that found packets queued and waited. Any thread.
    u64 WaitedDrains() const { return waited_drains.load(std::memory_order_relaxed); }
    u64 DrainCount(u32 slot) const { return drain_counts[slot]; }
    u64 DrainTicks(u32 slot) const { return drain_ticks[slot]; }
    u64 StageAWaitTicks() const { return stage_a_wait_ticks; }
    /// Ticks the record thread spent running packets, counted only with `time_packets`. Any
    /// thread.
    u64 StageBBusyTicks() const { return stage_b_busy_ticks.load(std::memory_order_relaxed); }

    /// The label of a drain reason slot (empty for an opcode without a name).
    static std::string_view SlotLabel(u32 slot);

private:
    void RecordLoop(std::stop_token stop);
    /// Starts loading the first PrefetchBytes of the published packet at `position`.
    void PrefetchPacketHead(u64 position) const;
    /// Bytes of the next packet loaded ahead: its header, register groups and first stage records.
    static constexpr u64 PrefetchBytes = 512;
    /// Spins (publishing first) until the ring holds `needed` bytes past the consumer.
    void WaitForRoom(u64 end);
    /// Waits until the consumer has reached the write position (4096 pause rounds, then asleep
    /// until the consumer gets there); the ticks waited.
    u64 WaitConsumed();
    /// The consumer's store of its position after a packet; wakes a drain that sleeps until it.
    void StoreConsumed(u64 position);

    // Counters of the entry check, touched by the producer only.
    std::array<u64, NumDrainSlots> drain_counts{};
    std::array<u64, NumDrainSlots> drain_ticks{};
    u64 packets_enqueued = 0;
    std::atomic<u64> waited_drains{0}; ///< written by the producer only
    u64 stage_a_wait_ticks = 0;

    // Read by the record thread for every packet and never written after construction: a line
    // of their own, apart from the counters the producer writes for every packet.
    alignas(64) Callback callback;
    void* user;
    DrawPipeOptions options;
    struct RingDeleter {
        void operator()(u8* ring) const;
    };
    std::unique_ptr<u8, RingDeleter> ring;

    // Producer group.
    alignas(64) u64 cached_consumed = 0;
    u8* building = nullptr;
    u32 building_size = 0;
    /// The position up to which the ring's lines were loaded for writing.
    u64 prefetched_until = 0;

    /// Write position, publication and the consumer's wake word.
    AmdGpu::DrawPipePublication publication;

    alignas(64) std::atomic<u64> consumed_position{0};
    /// The position a sleeping drain waits for; 0 when none sleeps. Written by the producer.
    std::atomic<u64> drain_target{0};
    std::atomic<s32> record_thread_id{0};
    /// Written by the record thread only, beside the position it stores after every packet.
    std::atomic<u64> stage_b_busy_ticks{0};

    // Statistics report baselines and the per-site waits (ZQ_FRAME_STATS only).
    struct ReportBaseline {
        bool taken = false;
        std::chrono::steady_clock::time_point time{};
        u64 tsc = 0;
        u64 packets = 0;
        u64 waited_drains = 0;
        u64 stage_a_ticks = 0;
        u64 stage_b_ticks = 0;
    } baseline;
    std::map<std::pair<std::string_view, u32>, u64> site_ticks;

    std::jthread record_thread;
};

} // namespace Vulkan
