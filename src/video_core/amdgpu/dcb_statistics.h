#pragma once

// Statistics of the draw command buffers the CP thread parses (ZQ_DCB_STATS): per class of
// buffer (submitted ones and indirect ones), how many there are, their draws, dispatches,
// indirect buffers and size, what they set before their first draw, and a histogram of draws per
// buffer; reported as rates every 5 seconds. Diagnostics only, written by the CP thread alone.

#include <array>
#include <chrono>
#include <span>
#include <string>

#include "common/types.h"

namespace AmdGpu {

class DcbStatistics {
public:
    using Clock = std::chrono::steady_clock;
    /// Upper bounds (exclusive) of the draws-per-buffer buckets; the last bucket is open.
    static constexpr std::array<u64, 5> BucketLimits{1, 10, 100, 500, 2000};
    static constexpr Clock::duration ReportPeriod = std::chrono::seconds{5};

    struct Counters {
        u64 buffers{};
        u64 buffers_with_draws{};
        u64 draws{};
        u64 dispatches{};
        u64 max_draws{};
        u64 clear_state_buffers{}; // buffers with draws whose CLEAR_STATE came first
        u64 context_values{};      // context-register values before the first draw
        u64 sh_values{};           // SH-register values before the first draw
        u64 indirect_buffers{};
        u64 dwords{};
        std::array<u64, BucketLimits.size() + 1> histogram{};
    };

    /// The period of the first report starts at `start`.
    explicit DcbStatistics(Clock::time_point start) : last_report_(start) {}

    /// Accounts one buffer parsed at nesting depth `depth` (0 a submitted buffer, above 0 an
    /// indirect one). At depth 0, once a report period has passed at `now`, returns the report
    /// (a line per class) and starts a new period; otherwise returns an empty text. The walk
    /// reads only inside `dcb` and stops at a type-0 or type-1 header.
    std::string Account(std::span<const u32> dcb, u32 depth, Clock::time_point now);

    const Counters& Submitted() const { return classes_[0]; }
    const Counters& Indirect() const { return classes_[1]; }

private:
    std::string Report(double seconds) const;

    std::array<Counters, 2> classes_{};
    Clock::time_point last_report_;
};

} // namespace AmdGpu
