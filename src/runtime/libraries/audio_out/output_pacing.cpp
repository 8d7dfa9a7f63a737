/*
 * Keeps one port on schedule: PaceBuffer sets the next deadline, then PlanQueue compares the
 * device queue with the buffer size and shifts that deadline.
 */
#include "runtime/libraries/audio_out/output_pacing.h"

#include <algorithm>

namespace Libraries::AudioOut {

std::optional<u64> PaceBuffer(OutputSchedule& schedule, u64 now, u64 period) {
    std::optional<u64> sleep_until;
    u64 base = now;
    // Building on the old deadline rather than on now keeps late wake-ups from adding up.
    if (schedule.next_deadline != 0 && now <= schedule.next_deadline + kMaxLatePeriods * period) {
        sleep_until = schedule.next_deadline;
        base = schedule.next_deadline;
    }
    schedule.next_deadline = base + period;
    return sleep_until;
}

u32 PlanQueue(OutputSchedule& schedule, u32 queued, u32 buffer_bytes, u64 period) {
    const s64 b = buffer_bytes;
    s64 q = queued;
    u32 silence = 0;
    if (q < b) {
        // With q below b the minimum is b, one full buffer. Counting q as 2b afterwards means a
        // refill alone does not shorten the period.
        silence = static_cast<u32>(std::min(b, 2 * b - q));
        q = 2 * b;
    }
    const s32 window_q = static_cast<s32>(std::min<s64>(q, 0x7FFFFFFF));
    if (schedule.drift_count == 0) {
        schedule.drift_minimum_queued = window_q;
        schedule.drift_count = 1;
    } else {
        schedule.drift_minimum_queued = std::min(schedule.drift_minimum_queued, window_q);
        ++schedule.drift_count;
    }
    if (schedule.drift_count >= kDriftWindow) {
        // For 256 frames the period is 5,333,333 ns and the step 166,666 ns, applied per buffer
        // until the next window ends.
        const s64 step = static_cast<s64>(period / kDriftWindow);
        if (schedule.drift_minimum_queued > 4 * b) {
            schedule.drift_adjustment = step;
        } else if (schedule.drift_minimum_queued < 2 * b) {
            schedule.drift_adjustment = -step;
        } else {
            schedule.drift_adjustment = 0;
        }
        schedule.drift_count = 0;
    }
    // A port that has never been paced has no deadline to move (and moving 0 back would put the
    // next one at the end of time).
    if (schedule.next_deadline != 0) {
        schedule.next_deadline += static_cast<u64>(schedule.drift_adjustment);
    }
    return silence;
}

} // namespace Libraries::AudioOut
