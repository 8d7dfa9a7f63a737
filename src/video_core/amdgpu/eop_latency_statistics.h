#pragma once

// End-of-pipe latency statistics (on when ZQ_FRAME_STATS is set): how long after the last
// graphics submission end-of-pipe packets are decoded, and how long from decode until their fence
// is signalled, reported every 5 seconds. Decode times wait in a ring written by the CP thread
// and taken by whichever thread signals the fence; the totals are atomics for the same reason.

#include <array>
#include <atomic>
#include <string>

#include "common/types.h"

namespace AmdGpu {

class EopLatencyStatistics {
public:
    /// Monotonic nanoseconds.
    using Clock = u64 (*)();
    static constexpr u64 RingSize = 256;
    static constexpr u64 ReportPeriodNs = 5'000'000'000;

    explicit EopLatencyStatistics(Clock clock) : clock_(clock) {}

    /// A graphics submission was queued (the submitting thread).
    void NoteSubmission();
    /// An end-of-pipe packet was decoded (the CP thread). A decode finding 256 times queued is
    /// not timed.
    void NoteDecoded();
    /// An end-of-pipe fence was signalled (any one thread at a time). Returns the report line
    /// when one is due, else an empty text. The first signal only starts the report period.
    std::string NoteSignalled();

private:
    Clock clock_;
    std::array<std::atomic<u64>, RingSize> decode_times_{};
    std::atomic<u64> write_{0};
    std::atomic<u64> read_{0};
    std::atomic<u64> last_submit_{0};
    std::atomic<u64> after_submit_total_{0};
    std::atomic<u64> decode_to_signal_total_{0};
    std::atomic<u64> decode_to_signal_max_{0};
    std::atomic<u64> signals_{0};
    std::atomic<u64> last_report_{0};
};

/// The process's statistics, on the monotonic clock.
EopLatencyStatistics& GetEopLatencyStatistics();

} // namespace AmdGpu
