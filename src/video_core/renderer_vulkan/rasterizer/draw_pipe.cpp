/*
 * Carries packets from one producer thread to one record thread through a ring of bytes. Positions
 * keep growing, and their remainder by the ring size gives the place in the ring. The producer
 * calls Begin, fills the packet and calls Commit, which makes packets visible a batch at a time.
 * The record thread hands each packet to the callback in order, then stores the consumed position,
 * which gives the room back to Begin. Drain publishes what is pending and waits until the two
 * positions meet.
 */
#include "video_core/renderer_vulkan/rasterizer/draw_pipe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <immintrin.h>
#include <x86intrin.h>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/env.h"
#include "common/prefetch.h"
#include "common/startup_switches.h"
#include "common/thread.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/copy_pool.h"

namespace Vulkan {

namespace {

/// Pause rounds of a waiting producer before it sleeps until the record thread catches up.
constexpr u32 PauseRounds = 4096;
/// Bytes past the write position that the producer keeps loaded for writing: the next packets'
/// lines, which the record thread read a lap ago. Each line is asked for once, when it enters
/// this window.
constexpr u64 WritePrefetchBytes = 2048;
/// Consumer spin rounds between two clock reads.
constexpr u32 ClockCheckRounds = 256;

// Clamps instead of wrapping: -5 becomes 0, and a value above 0xFFFFFFFF becomes 0xFFFFFFFF.
u32 ToU32(s64 value) {
    return static_cast<u32>(std::clamp<s64>(value, 0, 0xFFFFFFFF));
}

u32 LoadU32(const u8* at) {
    u32 value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

} // namespace

// At least 1, so a setting of 0 or less publishes every packet as it is committed.
u32 PipeBatchSize() {
    return ToU32(std::max<s64>(GetEnvInt("ZQ_PIPE_BATCH", 16), 1));
}

// A setting of 0 still spins 256 rounds, because the record loop reads the clock only that often.
u32 PipeSpinMicros(u32 usable_cpus) {
    return ToU32(GetEnvInt("ZQ_PIPE_SPIN_US", usable_cpus < 12 ? 50 : 200));
}

u32 PipeVerifyInterval() {
    return ToU32(GetEnvInt("ZQ_PIPE_VERIFY", 0));
}

// The environment is read on the first call only; later changes to it have no effect on the
// returned options.
const DrawPipeOptions& DrawPipeOptionsFromEnvironment() {
    static const DrawPipeOptions options{
        PipeBatchSize(), PipeSpinMicros(Common::GetUsableCpuCount()), Common::FrameStatsEnabled()};
    return options;
}

// The ring comes from aligned_alloc, so it must go back through free and not through delete.
void DrawPipe::RingDeleter::operator()(u8* ring_bytes) const {
    std::free(ring_bytes);
}

DrawPipe::DrawPipe(Callback callback_, void* user_, const DrawPipeOptions& options_)
    : callback{callback_}, user{user_}, options{options_} {
    options.batch = std::max<u32>(options.batch, 1);
    u8* bytes = static_cast<u8*>(std::aligned_alloc(PacketAlignment, RingBytes));
    ASSERT(bytes != nullptr);
    std::memset(bytes, 0, RingBytes);
    ring.reset(bytes);
    // Started last, since the loop reads the ring and the options as soon as it runs.
    record_thread = std::jthread{[this](std::stop_token stop) { RecordLoop(std::move(stop)); }};
}

// Runs every packet still in the ring before stopping. The stop is requested before the wake, so a
// record thread that was asleep finds the request when it next runs dry.
DrawPipe::~DrawPipe() {
    PublishWrites();
    if (ConsumedPosition() != WritePosition()) {
        waited_drains.fetch_add(1, std::memory_order_relaxed);
        drain_counts[RasterizerSlot] += 1;
        const u64 ticks = WaitConsumed();
        stage_a_wait_ticks += ticks;
        drain_ticks[RasterizerSlot] += ticks;
    }
    record_thread.request_stop();
    publication.ForceWakeConsumer();
    record_thread.join();
}

// Reserves `size` contiguous bytes and returns the packet's start; nothing is visible to the
// record thread until Commit. `size` must not be 0, which marks the end of a lap. A packet never
// straddles the ring's end: with a ring of 1024 bytes, position 2944 is offset 896, so 256 bytes
// do not fit, the last 128 are skipped and the packet starts at 3072.
u8* DrawPipe::Begin(u32 size) {
    ASSERT_MSG(size <= MaxPacketBytes, "Draw pipe packet of {} bytes", size);
    u64 position = publication.WritePosition();
    const u64 offset = position % RingBytes;
    if (offset + size > RingBytes) {
        const u64 next_lap = position - offset + RingBytes;
        // `cached_consumed` may lag behind the real position, which only makes this test stricter.
        // The shared position is loaded again only when the ring looks full.
        if (next_lap - cached_consumed > RingBytes) {
            WaitForRoom(next_lap);
        }
        std::memset(ring.get() + offset, 0, sizeof(u32)); // the end of this lap
        publication.NoteAppended(next_lap - position);
        PublishWrites();
        position = next_lap;
    }
    if (position + size - cached_consumed > RingBytes) {
        WaitForRoom(position + size);
    }
    building = ring.get() + position % RingBytes;
    building_size = size;
    // The first header word is the reserved size, by which the record thread steps to the next
    // packet; Commit fills the second.
    std::memcpy(building, &size, sizeof(size));
    return building;
}

// Publishes first, because unpublished packets may hold the very room awaited and the record
// thread would never reach them. The acquire load ensures that it has finished reading the old
// bytes before they are overwritten.
void DrawPipe::WaitForRoom(u64 end) {
    PublishWrites();
    while (end - cached_consumed > RingBytes) {
        _mm_pause();
        cached_consumed = consumed_position.load(std::memory_order_acquire);
    }
}

// `end` is where the written body stops, at least a header past the start. The position still
// advances by the whole reservation: with 256 bytes reserved and `end` at 200, the 8-byte header
// leaves a body of 192, and the next packet starts 256 further on.
void DrawPipe::Commit(const u8* end) {
    const u32 body = static_cast<u32>(end - building - HeaderBytes);
    std::memcpy(building + 4, &body, sizeof(body));
    packets_enqueued += 1;
    publication.NoteAppended(building_size);
    // A smaller batch stays invisible until a later Commit fills it, or until Begin ends a lap or
    // waits for room, or a drain publishes it.
    if (publication.UnpublishedCount() >= options.batch) {
        PublishWrites();
    }
    Common::PrefetchRingAheadForWrite(ring.get(), RingBytes, publication.WritePosition(),
                                      WritePrefetchBytes, prefetched_until);
}

void DrawPipe::PublishWrites() {
    publication.PublishWrites();
}

// Returns the time stamp counter ticks spent waiting. The caller must have published everything,
// or the target is never reached. Testing for equality is enough, since only the waiting thread
// moves the write position.
u64 DrawPipe::WaitConsumed() {
    const u64 start = __rdtsc();
    const u64 target = WritePosition();
    u32 rounds = 0;
    while (consumed_position.load(std::memory_order_acquire) != target) {
        if (rounds < PauseRounds) {
            ++rounds;
            _mm_pause();
            continue;
        }
        // A long backlog: sleep until the record thread reaches the target instead of taking a
        // processor from it. The record thread tests the target after each position store, and
        // both sides order their store before their load, so one of them sees the other.
        drain_target.store(target, std::memory_order_seq_cst);
        u64 seen = consumed_position.load(std::memory_order_seq_cst);
        while (seen != target) {
            consumed_position.wait(seen, std::memory_order_acquire);
            seen = consumed_position.load(std::memory_order_seq_cst);
        }
        drain_target.store(0, std::memory_order_relaxed);
    }
    // The record thread has caught up, so the next Begin sees the whole ring as free.
    cached_consumed = target;
    return __rdtsc() - start;
}

// Notifies only when a sleeping producer's target is reached, so packets before it cost no
// wake-up. A target of 0 means that nobody sleeps.
void DrawPipe::StoreConsumed(u64 position) {
    consumed_position.store(position, std::memory_order_seq_cst);
    const u64 awaited = drain_target.load(std::memory_order_seq_cst);
    if (awaited != 0 && position >= awaited) {
        consumed_position.notify_one();
    }
}

// Must not be called from the packet callback: the consumed position moves only after the callback
// returns, so the wait would never end. A drain that finds the ring already consumed is not
// counted.
void DrawPipe::Drain(u32 slot, u32 line, const char* label) {
    PublishWrites();
    if (ConsumedPosition() == WritePosition()) {
        return;
    }
    slot = std::min(slot, RasterizerSlot);
    waited_drains.fetch_add(1, std::memory_order_relaxed);
    drain_counts[slot] += 1;
    const u64 ticks = WaitConsumed();
    stage_a_wait_ticks += ticks;
    drain_ticks[slot] += ticks;
    if (Common::FrameStatsEnabled()) {
        // A null label is counted as an empty one, because a string_view cannot be built from a
        // null pointer.
        site_ticks[{label != nullptr ? std::string_view{label} : std::string_view{}, line}] +=
            ticks;
    }
}

void DrawPipe::PrefetchPacketHead(u64 position) const {
    // The producer wrote the packet on another processor: its lines come in while the packet
    // before it runs.
    const u8* const head = ring.get() + position % RingBytes;
    // Stops at the ring's end, as a packet does not continue at the ring's start.
    for (u64 offset = 0; offset < PrefetchBytes && position % RingBytes + offset < RingBytes;
         offset += 64) {
        __builtin_prefetch(head + offset);
    }
}

// Runs published packets until it catches up, then spins, then sleeps. The stop request is tested
// only while dry, so it does not cut a published run short.
void DrawPipe::RecordLoop(std::stop_token stop) {
    Common::SetCurrentThreadName("zq:DrawRec");
    Detail::on_draw_pipe_record_thread = true;
    record_thread_id.store(static_cast<s32>(gettid()), std::memory_order_release);
    u64 position = 0;
    while (true) {
        u64 published = publication.PublishedPosition();
        while (position != published) {
            const u8* packet = ring.get() + position % RingBytes;
            const u32 size = LoadU32(packet);
            if (size == 0) {
                // End of the lap: in a 1024-byte ring, position 2944 moves to 2944 - 896 + 1024 =
                // 3072. The skipped bytes are stored as consumed below, like a packet.
                position = position - position % RingBytes + RingBytes;
            } else {
                // True only when something published follows this packet.
                if (published - position > size) {
                    PrefetchPacketHead(position + size);
                }
                const u64 start = options.time_packets ? __rdtsc() : 0;
                callback(user, packet + HeaderBytes, LoadU32(packet + 4));
                if (options.time_packets) {
                    // This thread is the counter's one writer: no locked addition.
                    stage_b_busy_ticks.store(stage_b_busy_ticks.load(std::memory_order_relaxed) +
                                                 (__rdtsc() - start),
                                             std::memory_order_relaxed);
                }
                position += size;
            }
            // Small guest copies that the packet batched on this thread go to the copy pool before
            // the position says the packet ran: a drain that sees the position may write a fence,
            // which waits only for the copies the pool holds.
            ZqCopy::FlushThreadBatch();
            StoreConsumed(position);
        }
        // Dry: spin, reading the clock every 256 rounds, then sleep until the next publication.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::microseconds{options.spin_us};
        for (u32 round = 1;; ++round) {
            if (stop.stop_requested()) {
                return;
            }
            _mm_pause();
            if (publication.PublishedPosition() != position) {
                break;
            }
            if (round % ClockCheckRounds == 0 && std::chrono::steady_clock::now() >= deadline) {
                // After a publication or a forced wake the outer loop reads the published position
                // again; a stop is then seen in the first round of the next dry spin.
                publication.WaitForPublication(position, stop);
                break;
            }
        }
    }
}

// Slots below 256 are PM4 opcodes; the others index the names from 256 on, so 258 is "compute".
// Larger slots share the last label.
std::string_view DrawPipe::SlotLabel(u32 slot) {
    static constexpr std::array<std::string_view, 6> named{
        "ConstRam", "commands", "compute", "submission end", "draw", "rasterizer"};
    if (slot < 256) {
        return AmdGpu::Pm4OpcodeName(static_cast<AmdGpu::Pm4ItOpcode>(slot));
    }
    return named[std::min(slot, RasterizerSlot) - 256];
}

// Looks at the clock only when the packet count is a multiple of 1024, and prints once at least 5
// seconds have passed since the baseline. The first call that gets through only takes the
// baseline. As an example, 10000 packets in 5 seconds print as 2000 draws/s.
void DrawPipe::ReportStatistics(std::size_t constant_dump_targets) {
    if (!Common::FrameStatsEnabled() || packets_enqueued % 1024 != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const u64 tsc = __rdtsc();
    // Loaded once, so that the printed share and the next baseline use the same value and no ticks
    // fall between two reports.
    const u64 busy = stage_b_busy_ticks.load(std::memory_order_relaxed);
    if (!baseline.taken) {
        baseline = {true, now, tsc, packets_enqueued, WaitedDrains(), stage_a_wait_ticks, busy};
        return;
    }
    const double seconds = std::chrono::duration<double>(now - baseline.time).count();
    if (seconds < 5.0) {
        return;
    }
    const double ticks = static_cast<double>(std::max<u64>(tsc - baseline.tsc, 1));
    const auto percent = [ticks](u64 part) { return 100.0 * static_cast<double>(part) / ticks; };
    std::string text = fmt::format(
        "Draw pipe: {:.0f} draws/s pipelined, {:.0f} drains/s that waited, stage A waited "
        "{:.1f}%, stage B busy {:.1f}%\n  drains by reason/s:",
        static_cast<double>(packets_enqueued - baseline.packets) / seconds,
        static_cast<double>(WaitedDrains() - baseline.waited_drains) / seconds,
        percent(stage_a_wait_ticks - baseline.stage_a_ticks),
        percent(busy - baseline.stage_b_ticks));
    for (u32 slot = 0; slot < NumDrainSlots; ++slot) {
        if (drain_counts[slot] != 0) {
            text += fmt::format(" {}={:.0f} ({:.1f}%)", SlotLabel(slot),
                                static_cast<double>(drain_counts[slot]) / seconds,
                                percent(drain_ticks[slot]));
        }
    }
    text += fmt::format(" const RAM targets={}\n  stage A waits over 0.5%:", constant_dump_targets);
    for (const auto& [site, site_wait] : site_ticks) {
        // One 200th of the elapsed ticks is the 0.5% named in the heading.
        if (static_cast<double>(site_wait) > ticks / 200.0) {
            text += fmt::format(" {}:{} {:.1f}%", site.first, site.second, percent(site_wait));
        }
    }
    text += '\n';
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    // These tables restart from zero for each report, while the running totals are kept and
    // compared with the new baseline.
    site_ticks.clear();
    drain_counts.fill(0);
    drain_ticks.fill(0);
    baseline = {true, now, tsc, packets_enqueued, WaitedDrains(), stage_a_wait_ticks, busy};
}

} // namespace Vulkan
