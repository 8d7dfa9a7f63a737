/*
 * Pairs decode times with fence signals through a single-producer, single-consumer ring and sums
 * the delays until a report is due. Both indices only grow and are reduced modulo the ring size on
 * access, so their difference is the number of times queued. A signal that finds the ring empty is
 * not counted.
 */
#include "video_core/amdgpu/eop_latency_statistics.h"

#include <time.h>

#include <fmt/format.h>

namespace AmdGpu {

namespace {

u64 MonotonicNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1'000'000'000 + static_cast<u64>(now.tv_nsec);
}

} // namespace

EopLatencyStatistics& GetEopLatencyStatistics() {
    static EopLatencyStatistics statistics{&MonotonicNanos};
    return statistics;
}

void EopLatencyStatistics::NoteSubmission() {
    last_submit_.store(clock_(), std::memory_order_relaxed);
}

void EopLatencyStatistics::NoteDecoded() {
    const u64 now = clock_();
    const u64 write = write_.load(std::memory_order_relaxed);
    // Accepts up to 255 queued times, so the new one fills at most the last free slot.
    if (write - read_.load(std::memory_order_acquire) <= RingSize - 1) {
        decode_times_[write % RingSize].store(now, std::memory_order_relaxed);
        // The release store publishes the slot's time before the index that exposes it.
        write_.store(write + 1, std::memory_order_release);
    }
    after_submit_total_.fetch_add(now - last_submit_.load(std::memory_order_relaxed));
}

std::string EopLatencyStatistics::NoteSignalled() {
    const u64 read = read_.load(std::memory_order_relaxed);
    if (read == write_.load(std::memory_order_acquire)) {
        return {};
    }
    const u64 now = clock_();
    const u64 decoded = decode_times_[read % RingSize].load(std::memory_order_relaxed);
    // Frees the slot for the decoder, so the time must be read before this.
    read_.store(read + 1, std::memory_order_release);
    const u64 d = now - decoded;
    decode_to_signal_total_.fetch_add(d);
    u64 max = decode_to_signal_max_.load();
    // A failed exchange reloads `max`, so the loop ends once a larger maximum is stored.
    while (d > max && !decode_to_signal_max_.compare_exchange_weak(max, d)) {
    }
    const u64 n = signals_.fetch_add(1) + 1;
    u64 last = last_report_.load();
    // 0 means that no report period has started yet.
    if (last == 0) {
        last_report_.compare_exchange_strong(last, now);
        return {};
    }
    if (now - last <= ReportPeriodNs || !last_report_.compare_exchange_strong(last, now)) {
        return {};
    }
    // Exchanging reads and resets in one step, so an addition by the decoding thread is not lost
    // in between.
    const u64 taken_max = decode_to_signal_max_.exchange(0);
    const u64 decode_total = decode_to_signal_total_.exchange(0);
    const u64 submit_total = after_submit_total_.exchange(0);
    signals_.store(0);
    const double count = static_cast<double>(n);
    return fmt::format("EOP latency: {} EOPs, after last submit {:.2f} ms, decode->signal avg "
                       "{:.2f} ms max {:.2f} ms\n",
                       n, static_cast<double>(submit_total) / 1e6 / count,
                       static_cast<double>(decode_total) / 1e6 / count,
                       static_cast<double>(taken_max) / 1e6);
}

} // namespace AmdGpu
