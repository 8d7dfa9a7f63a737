/*
 * Arms the timers behind Timer and HrTimer events and handles their expiry. ScheduleEvent attaches
 * an asio timer on TimerClock to an event already in its queue; when the wait completes, the
 * callback finds the queue again by handle, triggers the event and re-arms it if it is periodic.
 * HrTimers below kSmallTimerLimitNs bypass this and go into the queue's small_timers under its
 * mutex. Interval sums saturate, because a wrapped expiry would lie in the past and fire at once.
 */
#include "core/libraries/kernel/event_queue_timers.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/kernel/kernel_service.h"

namespace Kernel {

namespace {

// The smallest s64 marks a clock that is not held, so 0 and every other reading remain usable as
// held values.
constexpr s64 kClockNotHeld = std::numeric_limits<s64>::min();

// The reading of a held timer clock in nanoseconds, or kClockNotHeld. Process-wide like the steady
// clock it stands in for; only tests hold it.
std::atomic<s64> held_clock_ns{kClockNotHeld};

} // namespace

// How long the timer context sleeps before looking at the clock again: the whole way to the next
// expiry, but at most a millisecond while a test holds the clock (it cannot wake the context when
// it moves the clock on). Outside the anonymous namespace: EventTimer, declared in a header, holds
// a timer of these traits.
struct TimerWaitTraits {
    static TimerClock::duration to_wait_duration(const TimerClock::duration& d) {
        if (held_clock_ns.load(std::memory_order_acquire) == kClockNotHeld) {
            return d;
        }
        return std::min<TimerClock::duration>(d, std::chrono::milliseconds{1});
    }
    static TimerClock::duration to_wait_duration(const TimerClock::time_point& t) {
        TimerClock::rep left = 0;
        // A difference overflows only when the two times have opposite signs, so the sign of the
        // expiry tells which limit to use.
        if (__builtin_sub_overflow(t.time_since_epoch().count(),
                                   TimerClock::now().time_since_epoch().count(), &left)) {
            left = t.time_since_epoch().count() < 0 ? std::numeric_limits<TimerClock::rep>::min()
                                                    : std::numeric_limits<TimerClock::rep>::max();
        }
        return to_wait_duration(TimerClock::duration{left});
    }
};

TimerClock::time_point TimerClock::now() noexcept {
    const s64 held = held_clock_ns.load(std::memory_order_acquire);
    if (held != kClockNotHeld) {
        return time_point{std::chrono::nanoseconds{held}};
    }
    return time_point{std::chrono::steady_clock::now().time_since_epoch()};
}

void HoldTimerClock() {
    const s64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    s64 expected = kClockNotHeld;
    // Stores the reading only if the clock is not held yet; a second call leaves the first held
    // reading in place.
    held_clock_ns.compare_exchange_strong(expected, now, std::memory_order_acq_rel);
}

void AdvanceTimerClock(s64 ns) {
    s64 held = held_clock_ns.load(std::memory_order_acquire);
    // A failed exchange reloads held, so concurrent advances add up, and a release in the meantime
    // ends the loop.
    while (held != kClockNotHeld &&
           !held_clock_ns.compare_exchange_weak(held, held + ns, std::memory_order_acq_rel)) {
    }
}

void ReleaseTimerClock() {
    held_clock_ns.store(kClockNotHeld, std::memory_order_release);
}

class EventTimer {
public:
    explicit EventTimer(boost::asio::io_context& context) : timer{context} {}
    boost::asio::basic_waitable_timer<TimerClock, TimerWaitTraits> timer;
};

void EventTimerDeleter::operator()(EventTimer* timer) const {
    delete timer;
}

namespace {

constexpr s64 kNsPerSecond = 1'000'000'000;
constexpr u64 kNsToFraction = 18'446'744'073; // 2^64 / 10^9, rounded down

using TimerTime = TimerClock::time_point;

TimerTime SaturatingAdd(TimerTime base, s64 interval_ns) {
    s64 sum = 0;
    const s64 base_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(base.time_since_epoch()).count();
    if (__builtin_add_overflow(base_ns, interval_ns, &sum)) {
        sum = interval_ns < 0 ? std::numeric_limits<s64>::min() : std::numeric_limits<s64>::max();
    }
    return TimerTime{std::chrono::nanoseconds{sum}};
}

// Seconds and nanoseconds with the nanoseconds carried into 0 to 999,999,999; a negative time-out
// becomes 0.
GuestTimespec Normalize(const GuestTimespec& timeout) {
    s64 seconds = timeout.seconds;
    s64 nanoseconds = timeout.nanoseconds % kNsPerSecond;
    s64 carry = timeout.nanoseconds / kNsPerSecond;
    // Division truncates toward zero, so a negative remainder borrows a second: {2, -1} gives
    // remainder -1 and carry 0, then 999,999,999 and -1, hence {1, 999,999,999}. In the same way
    // {0, -1} reaches -1 seconds and ends as {0, 0}.
    if (nanoseconds < 0) {
        nanoseconds += kNsPerSecond;
        --carry;
    }
    if (__builtin_add_overflow(seconds, carry, &seconds)) {
        seconds = carry < 0 ? std::numeric_limits<s64>::min() : std::numeric_limits<s64>::max();
    }
    if (seconds < 0) {
        return {0, 0};
    }
    return {seconds, nanoseconds};
}

// Expects a normalised, non-negative record, which is why an overflow can only mean the upper
// limit.
s64 TotalNs(const GuestTimespec& normalized) {
    s64 total = 0;
    if (__builtin_mul_overflow(normalized.seconds, kNsPerSecond, &total) ||
        __builtin_add_overflow(total, normalized.nanoseconds, &total)) {
        return std::numeric_limits<s64>::max();
    }
    return total;
}

} // namespace

HrTimerTime MakeHrTimerTime(const GuestTimespec& timeout) {
    const GuestTimespec normalized = Normalize(timeout);
    // The rounded-down factor keeps the product inside 64 bits: even 999,999,999 * 18,446,744,073
    // stays below 2^64. Half a second becomes 9,223,372,036,500,000,000, slightly under 2^63.
    return {normalized.seconds, static_cast<u64>(normalized.nanoseconds) * kNsToFraction};
}

s64 HrTimerTimeToNs(const HrTimerTime& time) {
    if (time.seconds < 0) {
        return 0;
    }
    // Only the upper 32 bits of the fraction are used, so that the product with 10^9 fits in a
    // u64. Both shifts round down: a fraction made from 500,000,000 ns comes back as 499,999,999.
    const s64 fraction_ns = static_cast<s64>(((time.fraction >> 32) * u64{kNsPerSecond}) >> 32);
    return TotalNs({time.seconds, fraction_ns});
}

bool ScheduleEvent(EventQueue& queue, u64 ident, EventFilter filter, TimerCallback callback) {
    std::scoped_lock guard{queue.mutex};
    EqueueEvent* event = queue.FindEventLocked(ident, filter);
    if (event == nullptr) {
        return false;
    }
    ASSERT(filter == EventFilter::Timer || filter == EventFilter::HrTimer);
    if (event->timer) {
        // Setting the expiry cancels a wait that may still be pending. The grid is the first
        // schedule's: the period does not drift with the time the expiry callbacks take.
        auto& timer = event->timer->timer;
        // Counts from the old expiry: with a 10 ms interval first due at 100 ms, the next expiries
        // are 110 and 120 ms even if a callback ran at 103.
        timer.expires_at(SaturatingAdd(timer.expiry(), event->interval));
    } else {
        event->timer.reset(new EventTimer{KernelServiceContext()});
        event->timer->timer.expires_at(SaturatingAdd(TimerClock::now(), event->interval));
    }
    // The handler owns a copy of the event and only the handle of the queue, so it holds no
    // pointer that a deletion could leave dangling. The copy keeps the flags and user data as they
    // were at scheduling.
    event->timer->timer.async_wait([handle = queue.handle, copy = event->event,
                                    callback](const boost::system::error_code& error) {
        if (!error) {
            callback(handle, &copy);
        } else if (error == boost::asio::error::operation_aborted) {
            // Re-arming or destroying a timer ends its pending wait with this code, so it is no
            // error.
            LOG_DEBUG(Kernel_Event, "Timer cancelled");
        } else {
            LOG_ERROR(Kernel_Event, "Timer callback error: {}", error.message());
        }
    });
    NotifyKernelServiceWork();
    return true;
}

void TimerEventCallback(int handle, const GuestEvent* event) {
    const std::shared_ptr<EventQueue> queue = FindEqueue(handle);
    if (!queue) {
        return;
    }
    {
        std::scoped_lock guard{queue->mutex};
        // A completion already queued can no longer be cancelled, so the event may have been
        // deleted by the time this runs.
        if (queue->FindEventLocked(event->ident, event->filter) == nullptr) {
            return;
        }
    }
    TriggerEqueueEvent(*queue, event->ident, EventFilter::Timer, event->udata);
    if ((event->flags & kEventFlagOneShot) == 0) {
        // ScheduleEvent locks the same mutex, hence the closed block above. It looks the event up
        // again and arms nothing if a deletion came in between.
        ScheduleEvent(*queue, event->ident, event->filter, TimerEventCallback);
    }
}

void HrTimerEventCallback(int handle, const GuestEvent* event) {
    if (const std::shared_ptr<EventQueue> queue = FindEqueue(handle)) {
        TriggerEqueueEvent(*queue, event->ident, EventFilter::HrTimer, event->udata);
    }
}

s32 EqueueAddTimerEvent(s64 queue, int ident, u32 period_us, u64 udata) {
    const std::shared_ptr<EventQueue> eq = FindEqueue(static_cast<s32>(queue));
    if (!eq) {
        return kEqueueErrorBadHandle;
    }
    EqueueEvent event;
    // The event's data is the period in whole milliseconds, rounded down: 16,667 us gives 16. The
    // timer itself runs on the interval computed below, 16,667,000 ns.
    event.event = {.ident = static_cast<u64>(static_cast<s64>(ident)),
                   .filter = EventFilter::Timer,
                   .flags = kEventFlagAdd,
                   .fflags = 0,
                   .data = period_us / 1000,
                   .udata = udata};
    // The period keeps its microseconds: 16,667 us is 60 expiries a second, not 62.5.
    const s64 interval = s64{period_us} * 1000;
    return AddEqueueEventWithInterval(*eq, std::move(event), interval) ? 0 : kEqueueErrorNoMemory;
}

s32 EqueueDeleteTimerEvent(s64 queue, int ident) {
    const std::shared_ptr<EventQueue> eq = FindEqueue(static_cast<s32>(queue));
    if (!eq) {
        return kEqueueErrorBadHandle;
    }
    return RemoveEqueueEvent(*eq, static_cast<u64>(static_cast<s64>(ident)), EventFilter::Timer)
               ? 0
               : kEqueueErrorNoEntry;
}

s32 EqueueAddHrTimerEvent(s64 queue, int ident, const GuestTimespec* timeout, u64 udata) {
    const std::shared_ptr<EventQueue> eq = FindEqueue(static_cast<s32>(queue));
    if (!eq) {
        return kEqueueErrorBadHandle;
    }
    if (timeout == nullptr) {
        return kEqueueErrorInvalid;
    }
    const GuestTimespec normalized = Normalize(*timeout);
    const HrTimerTime time = MakeHrTimerTime(normalized);
    const u64 wide_ident = static_cast<u64>(static_cast<s64>(ident));
    EqueueEvent event;
    // The data field holds the address of the local time record, so it may be read as a record
    // only until this function returns.
    event.event = {.ident = wide_ident,
                   .filter = EventFilter::HrTimer,
                   .flags = static_cast<u16>(kEventFlagAdd | kEventFlagOneShot),
                   .fflags = 0,
                   .data = static_cast<s64>(reinterpret_cast<std::uintptr_t>(&time)),
                   .udata = udata};
    // Compared in exact nanoseconds, because the record rounds down: 1,200,000 ns would come back
    // from it as 1,199,999 and miss the limit.
    if (TotalNs(normalized) >= kSmallTimerLimitNs) {
        return AddEqueueEvent(*eq, std::move(event)) ? 0 : kEqueueErrorNoMemory;
    }

    // A small timer: returned by the waiting thread once its interval has passed. It reports one
    // expiry, as a regular HrTimer does (the time record it was made from is gone by then).
    SmallTimer small{.event = event.event, .added = 0, .interval = HrTimerTimeToNs(time)};
    small.event.data = 1;
    // Read before the lock is taken, so time spent waiting for the mutex counts toward the
    // interval.
    small.added = SteadyNowNs();
    std::scoped_lock guard{eq->mutex};
    // The queue may have been deleted between the lookup and the lock; the shared_ptr only keeps
    // the object itself alive.
    if (eq->deleted) {
        return kEqueueErrorBadHandle;
    }
    // Adding an ident again replaces its small timer and restarts the interval, so there is at
    // most one per ident.
    eq->small_timers.insert_or_assign(wide_ident, small);
    return 0;
}

s32 EqueueDeleteHrTimerEvent(s64 queue, int ident) {
    const std::shared_ptr<EventQueue> eq = FindEqueue(static_cast<s32>(queue));
    if (!eq) {
        return kEqueueErrorBadHandle;
    }
    const u64 wide_ident = static_cast<u64>(static_cast<s64>(ident));
    {
        std::scoped_lock guard{eq->mutex};
        if (!eq->small_timers.empty()) {
            return eq->small_timers.erase(wide_ident) != 0 ? 0 : kEqueueErrorNoEntry;
        }
    }
    return RemoveEqueueEvent(*eq, wide_ident, EventFilter::HrTimer) ? 0 : kEqueueErrorNoEntry;
}

} // namespace Kernel
