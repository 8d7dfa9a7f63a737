#pragma once

// Timer (periodic, milliseconds) and HrTimer (one-shot, seconds and nanoseconds) events of the
// kernel event queues. Their steady-clock timers complete on the kernel service thread; HrTimers
// shorter than 1.2 ms become small timers that the waiting thread polls itself.

#include <chrono>

#include "common/types.h"
#include "core/libraries/kernel/event_queue.h"

namespace Kernel {

/// The clock on which Timer and HrTimer expiries are measured: the steady clock, unless a test has
/// held it (HoldTimerClock). Small timers are measured on the steady clock itself.
struct TimerClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<TimerClock, duration>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

/// Test seam: stops the timer clock at its present reading, so that expiries happen only when
/// AdvanceTimerClock moves it on. While it is held, the service thread looks at the clock at least
/// every millisecond instead of sleeping until the next expiry.
void HoldTimerClock();
/// Moves a held timer clock on by `ns` nanoseconds (no effect unless it is held).
void AdvanceTimerClock(s64 ns);
/// Lets the timer clock follow the steady clock again. It may jump back: timers armed while it was
/// held should be deleted first.
void ReleaseTimerClock();

/// Called on the kernel service thread when a wait completes without error.
using TimerCallback = void (*)(int handle, const GuestEvent* event);

/// Shortest period a Timer runs with. A shorter one (0 included) would re-arm at once after every
/// expiry and keep the single service thread busy for ever.
constexpr s64 kMinTimerIntervalNs = 100'000;

/// HrTimers of at least this many nanoseconds get a timer; shorter ones become small timers.
constexpr s64 kSmallTimerLimitNs = 1'200'000;

/// The game's time-out record {seconds; nanoseconds}.
struct GuestTimespec {
    s64 seconds;
    s64 nanoseconds;
};
static_assert(sizeof(GuestTimespec) == 16);

/// The HrTimer time record: {seconds; fraction of a second in units of 2^-64}.
struct HrTimerTime {
    s64 seconds;
    u64 fraction;
};
static_assert(sizeof(HrTimerTime) == 16);

/// The time record of a time-out: nanoseconds are carried into whole seconds first, so an
/// unnormalised record cannot overflow the fraction; a negative time-out becomes 0.
HrTimerTime MakeHrTimerTime(const GuestTimespec& timeout);

/// Nanoseconds of a time record, saturating at the largest s64; never negative.
s64 HrTimerTimeToNs(const HrTimerTime& time);

/// Starts (or, when its timer exists, re-arms on its previous expiry plus its interval) a wait for
/// the event with this ident and filter, which must be Timer or HrTimer (else an assertion stop).
/// False when the queue holds no such event.
bool ScheduleEvent(EventQueue& queue, u64 ident, EventFilter filter, TimerCallback callback);

/// Expiry of a Timer: counts the expiry and re-arms unless the event is one-shot.
void TimerEventCallback(int handle, const GuestEvent* event);
/// Expiry of an HrTimer: counts the expiry; never re-armed.
void HrTimerEventCallback(int handle, const GuestEvent* event);

// Library functions (libkernel). The queue handle arrives as 64 bits; its low 32 bits are used.

/// A periodic Timer with the period in microseconds (kept to the microsecond).
s32 EqueueAddTimerEvent(s64 queue, int ident, u32 period_us, u64 udata);
s32 EqueueDeleteTimerEvent(s64 queue, int ident);
s32 EqueueAddHrTimerEvent(s64 queue, int ident, const GuestTimespec* timeout, u64 udata);
s32 EqueueDeleteHrTimerEvent(s64 queue, int ident);

} // namespace Kernel
