#pragma once

// The real-time schedule of one output port. Each buffer is due one period after the previous
// one; the caller sleeps until it is due, so the game's audio thread runs at the device's speed.
// With a device, the schedule also follows the device queue: a queue that runs dry gets a buffer
// of silence first, and every 32 buffers the period is stretched or shortened by 1/32 when the
// queue stayed above 4 or below 2 buffers. Pure arithmetic; the caller holds the port's lock.

#include <optional>

#include "common/types.h"

namespace Libraries::AudioOut {

constexpr u32 kSampleRate = 48000;
/// Buffers more than this many periods late restart the schedule instead of catching up.
constexpr u64 kMaxLatePeriods = 8;
/// Buffers per drift window.
constexpr s32 kDriftWindow = 32;

/// A buffer's duration in nanoseconds.
constexpr u64 BufferPeriodNs(u32 frames) {
    return u64{frames} * 1'000'000'000ull / kSampleRate;
}

struct OutputSchedule {
    u64 next_deadline = 0; ///< monotonic ns at which the next buffer is due; 0 = none yet
    s64 drift_adjustment = 0;
    s32 drift_minimum_queued = 0;
    s32 drift_count = 0;
};

/// Advances the schedule for a buffer output at `now`; returns the deadline to sleep until, or
/// nothing when the buffer goes at once (first buffer, or more than 8 periods late).
std::optional<u64> PaceBuffer(OutputSchedule& schedule, u64 now, u64 period);

/// Bytes of silence to queue before a buffer of `buffer_bytes` when the device holds `queued`
/// bytes, and the drift bookkeeping for it; the drift adjustment is applied to the next deadline.
u32 PlanQueue(OutputSchedule& schedule, u32 queued, u32 buffer_bytes, u64 period);

} // namespace Libraries::AudioOut
