/*
 * Keeps event queues in a map from handle to shared queue, and carries events from the sources
 * that trigger them to the threads that wait. Adding stores an event in its queue and, for timers,
 * schedules it; triggering marks it under the queue's mutex and signals the condition variable; a
 * wait then copies the marked events out and resets or removes them. Small timers bypass this
 * path: the waiting thread polls them itself. The registry's mutex is released before a queue's
 * mutex is taken, so the two are not nested here.
 */
#include "core/libraries/kernel/event_queue.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <shared_mutex>

#include <sched.h>
#include <x86intrin.h>

#include <fmt/format.h>

#include "common/assert.h"
#include "core/libraries/kernel/event_queue_timers.h"

namespace Kernel {

namespace {

// Longest timeout a wait honours (about 35 years): the deadline in nanoseconds stays far from the
// end of the clock's range, whatever the game passes.
constexpr u64 kMaxTimeoutUs = u64{1} << 50;

// Maps handles to queues. Lookups share the lock, while adding and removing take it exclusively.
// Callers get their own reference, so a queue can outlive its entry.
class Registry {
public:
    std::shared_ptr<EventQueue> Create(std::optional<std::string_view> name) {
        // The atomic counter gives concurrent callers different handles without the lock. The
        // first is 0x40000, so an unnamed first queue is called "kqueue262144".
        const int handle = next_handle_.fetch_add(1);
        std::string queue_name = name ? std::string{*name} : fmt::format("kqueue{}", handle);
        auto queue = std::make_shared<EventQueue>(handle, std::move(queue_name));
        std::unique_lock guard{mutex_};
        queues_.emplace(handle, queue);
        return queue;
    }

    std::shared_ptr<EventQueue> Find(int handle) {
        std::shared_lock guard{mutex_};
        const auto it = queues_.find(handle);
        return it == queues_.end() ? nullptr : it->second;
    }

    std::shared_ptr<EventQueue> Remove(int handle) {
        std::unique_lock guard{mutex_};
        const auto it = queues_.find(handle);
        if (it == queues_.end()) {
            return nullptr;
        }
        // Moved out before the erase, so the queue stays alive for the caller, who still has to
        // empty it and wake its waiters.
        auto queue = std::move(it->second);
        queues_.erase(it);
        return queue;
    }

private:
    std::shared_mutex mutex_;
    std::unordered_map<int, std::shared_ptr<EventQueue>> queues_;
    std::atomic<int> next_handle_{0x40000};
};

// Never destroyed: timer completions on the kernel service thread may look queues up until the
// very end of the process.
Registry& GetRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// Computes a * factor + b, clamped to the s64 range instead of overflowing. The sign of `a` picks
// the end, which is right only for a positive factor: 10^13 ms times 10^6 exceeds about 9.22 *
// 10^18 and gives the maximum.
s64 SaturatingMulAdd(s64 a, s64 factor, s64 b) {
    s64 product = 0;
    s64 sum = 0;
    if (__builtin_mul_overflow(a, factor, &product) || __builtin_add_overflow(product, b, &sum)) {
        return a < 0 ? std::numeric_limits<s64>::min() : std::numeric_limits<s64>::max();
    }
    return sum;
}

// The clamp comes before the cast: a timeout of all one bits would otherwise become -1 and put the
// deadline in the past. 2^50 us is about 1.13 * 10^18 ns, well inside s64.
std::chrono::steady_clock::time_point DeadlineAfter(u64 timeout_us) {
    const u64 us = std::min(timeout_us, kMaxTimeoutUs);
    return std::chrono::steady_clock::now() + std::chrono::microseconds{static_cast<s64>(us)};
}

// Short-timer mode: polls the small timers, yielding between polls. nullopt when the queue no
// longer holds any (they were deleted meanwhile): the caller goes on with an ordinary wait.
std::optional<int> WaitForSmallTimer(EventQueue& queue, GuestEvent* out, int capacity,
                                     std::optional<s64> deadline_ns) {
    ASSERT(capacity >= 1);
    for (;;) {
        const s64 now = SteadyNowNs();
        {
            // Locked anew for each poll and released before the yield, so other threads can add
            // timers, remove them or delete the queue between polls.
            std::scoped_lock guard{queue.mutex};
            if (queue.deleted) {
                return 0;
            }
            if (queue.small_timers.empty()) {
                return std::nullopt;
            }
            int count = 0;
            for (auto it = queue.small_timers.begin();
                 it != queue.small_timers.end() && count < capacity;) {
                // A due timer is erased as it is delivered, so it fires once. The map has no fixed
                // order; when more are due than fit in `out`, the rest wait for a later call.
                if (now - it->second.added >= it->second.interval) {
                    out[count++] = it->second.event;
                    it = queue.small_timers.erase(it);
                } else {
                    ++it;
                }
            }
            if (count > 0) {
                return count;
            }
        }
        sched_yield();
        // `now` was read before the scan, so by the time this gives up, the timers have been
        // checked against a time at or past the deadline. One that falls due exactly at the
        // deadline is still delivered.
        if (deadline_ns && now >= *deadline_ns) {
            return 0;
        }
    }
}

} // namespace

std::string_view EventFilterName(EventFilter filter) {
    switch (filter) {
    case EventFilter::None:
        return "None";
    case EventFilter::Read:
        return "Read";
    case EventFilter::Write:
        return "Write";
    case EventFilter::Aio:
        return "Aio";
    case EventFilter::Vnode:
        return "Vnode";
    case EventFilter::Proc:
        return "Proc";
    case EventFilter::Signal:
        return "Signal";
    case EventFilter::Timer:
        return "Timer";
    case EventFilter::Fs:
        return "Fs";
    case EventFilter::Lio:
        return "Lio";
    case EventFilter::User:
        return "User";
    case EventFilter::Polling:
        return "Polling";
    case EventFilter::VideoOut:
        return "VideoOut";
    case EventFilter::GraphicsCore:
        return "GraphicsCore";
    case EventFilter::HrTimer:
        return "HrTimer";
    }
    return "";
}

s64 SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The pointer leads into the `events` vector: adding or erasing an event can invalidate it, so use
// it only while the mutex stays held.
EqueueEvent* EventQueue::FindEventLocked(u64 ident, EventFilter filter) {
    const auto it = std::find_if(events.begin(), events.end(), [&](const EqueueEvent& e) {
        return e.event.ident == ident && e.event.filter == filter;
    });
    return it == events.end() ? nullptr : &*it;
}

std::shared_ptr<EventQueue> CreateEqueue(std::optional<std::string_view> name) {
    return GetRegistry().Create(name);
}

std::shared_ptr<EventQueue> FindEqueue(int handle) {
    return GetRegistry().Find(handle);
}

bool DeleteEqueue(int handle) {
    // Leaving the registry comes first: new lookups fail from here on, and of two threads deleting
    // the same handle only one gets the queue, the other returns false.
    const std::shared_ptr<EventQueue> queue = GetRegistry().Remove(handle);
    if (!queue) {
        return false;
    }
    {
        std::scoped_lock guard{queue->mutex};
        // Set under the mutex, so a waiter either sees it before it blocks or is already blocked
        // and gets the notification below.
        queue->deleted = true;
        // Destroying the timers cancels their waits; the completions find no queue by the handle.
        queue->events.clear();
        queue->small_timers.clear();
    }
    // Every waiter has to leave; waking only one could leave the others blocked forever when they
    // have no timeout.
    queue->cv.notify_all();
    return true;
}

bool AddEqueueEvent(EventQueue& queue, EqueueEvent event) {
    s64 interval = 0;
    if (event.event.filter == EventFilter::Timer) {
        // Milliseconds to nanoseconds: 16 becomes 16,000,000. A huge value saturates instead of
        // wrapping to a negative period.
        interval = SaturatingMulAdd(event.event.data, 1'000'000, 0);
    } else if (event.event.filter == EventFilter::HrTimer) {
        // For this filter `data` holds an address, read now because the stored event has its data
        // reset to 0. A null address gives an interval of 0.
        const auto* time = reinterpret_cast<const HrTimerTime*>(event.event.data);
        interval = time != nullptr ? HrTimerTimeToNs(*time) : 0;
    }
    return AddEqueueEventWithInterval(queue, std::move(event), interval);
}

// Normalises the interval first: a Timer is raised to the minimum period, a negative HrTimer
// becomes 0, and other filters carry none.
bool AddEqueueEventWithInterval(EventQueue& queue, EqueueEvent event, s64 interval) {
    const EventFilter filter = event.event.filter;
    if (filter == EventFilter::Timer) {
        interval = std::max(interval, kMinTimerIntervalNs);
    } else if (filter == EventFilter::HrTimer) {
        interval = std::max<s64>(interval, 0);
    } else {
        interval = 0;
    }
    const u64 ident = event.event.ident;
    {
        std::scoped_lock guard{queue.mutex};
        if (queue.deleted) {
            return false;
        }
        // An update touches only interval and udata. The trigger state, accumulated data and
        // existing timer stay as they are, and nothing is scheduled on this path.
        if (EqueueEvent* existing = queue.FindEventLocked(ident, filter)) {
            existing->interval = interval;
            existing->event.udata = event.event.udata;
            return true;
        }
        event.interval = interval;
        event.event.data = 0;
        event.event.flags &= static_cast<u16>(~kEventFlagAdd);
        // With the clear flag, delivery resets the event. A User event whose source did not set
        // the flag stays triggered, so later waits return it again until it is removed.
        if (filter != EventFilter::User) {
            event.event.flags |= kEventFlagClear;
        }
        event.timer.reset();
        event.triggered = false;
        queue.events.push_back(std::move(event));
    }
    // Scheduling runs after the mutex is released and names the event by ident and filter, not by
    // pointer, since another thread may have moved or removed it by then.
    if (filter == EventFilter::Timer) {
        return ScheduleEvent(queue, ident, filter, TimerEventCallback);
    }
    if (filter == EventFilter::HrTimer) {
        return ScheduleEvent(queue, ident, filter, HrTimerEventCallback);
    }
    return true;
}

bool RemoveEqueueEvent(EventQueue& queue, u64 ident, EventFilter filter) {
    std::scoped_lock guard{queue.mutex};
    const auto it = std::find_if(queue.events.begin(), queue.events.end(), [&](const auto& e) {
        return e.event.ident == ident && e.event.filter == filter;
    });
    if (it == queue.events.end()) {
        return false;
    }
    queue.events.erase(it);
    return true;
}

bool TriggerEqueueEvent(EventQueue& queue, u64 ident, EventFilter filter, u64 trigger_data) {
    bool matched = false;
    {
        std::scoped_lock guard{queue.mutex};
        for (EqueueEvent& e : queue.events) {
            if (e.event.ident != ident || e.event.filter != filter) {
                continue;
            }
            matched = true;
            e.triggered = true;
            switch (filter) {
            case EventFilter::VideoOut:
                // Packs the data as trigger bits from 16 up, a count in bits 12 to 15 and a time
                // stamp in the low 12. For ident 6 and trigger data 0x50006, the first trigger
                // gives 0x51000 plus the stamp, a second before collection 0x52000 plus a new
                // stamp. The count stops at 15. If the condition fails, the event is still
                // triggered but keeps its old data.
                if (trigger_data != 0 && (trigger_data & 0xFF) == ident && ident != 254) {
                    const u64 previous = static_cast<u64>(e.event.data);
                    const u64 count = std::min<u64>(((previous >> 12) & 0xF) + 1, 15);
                    const u64 stamp = __rdtsc() & 0xFFF;
                    e.event.data =
                        static_cast<s64>((trigger_data & ~u64{0xFFFF}) | (count << 12) | stamp);
                }
                break;
            case EventFilter::User:
                // The trigger value travels in udata here and replaces what was registered; data
                // is left alone.
                e.event.udata = trigger_data;
                break;
            case EventFilter::Timer:
            case EventFilter::HrTimer:
                // Counts expiries since the last collection: three before a wait are delivered as
                // one event with data 3. The trigger value is not used.
                ++e.event.data;
                break;
            default:
                // Only the latest value is kept when several triggers come before a collection.
                e.event.data = static_cast<s64>(trigger_data);
                break;
            }
        }
    }
    queue.cv.notify_one();
    return matched;
}

// Takes the queue's mutex itself through TriggerEqueueEvent, so the caller must not hold it:
// std::mutex is not recursive.
void TriggerVideoOutEventsLocked(EventQueue& queue, u64 ident, u64 trigger_data) {
    TriggerEqueueEvent(queue, ident, EventFilter::VideoOut, trigger_data);
}

int GetTriggeredEqueueEvents(EventQueue& queue, GuestEvent* out, int capacity) {
    int count = 0;
    auto& events = queue.events;
    for (auto it = events.begin(); it != events.end() && count < capacity;) {
        if (!it->triggered) {
            ++it;
            continue;
        }
        // Copied before the reset below, so the caller sees the data gathered so far. Triggered
        // events beyond `capacity` stay marked for the next call.
        out[count++] = it->event;
        if (it->event.flags & kEventFlagClear) {
            it->triggered = false;
            it->event.fflags = 0;
            it->event.data = 0;
        }
        if (it->event.flags & kEventFlagOneShot) {
            it = events.erase(it);
        } else {
            ++it;
        }
    }
    return count;
}

int WaitEqueueEvents(EventQueue& queue, GuestEvent* out, int capacity,
                     std::optional<u64> timeout_us) {
    if (timeout_us && *timeout_us == 0) {
        std::scoped_lock guard{queue.mutex};
        return GetTriggeredEqueueEvents(queue, out, capacity);
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout_us) {
        // Fixed once, so early wakeups and time spent polling small timers do not lengthen the
        // wait.
        deadline = DeadlineAfter(*timeout_us);
    }

    bool has_small_timers = false;
    {
        std::scoped_lock guard{queue.mutex};
        has_small_timers = !queue.small_timers.empty();
    }
    if (has_small_timers) {
        std::optional<s64> deadline_ns;
        if (deadline) {
            deadline_ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch())
                    .count();
        }
        // An engaged optional holding 0 means timeout or deletion and ends the wait; only nullopt
        // falls through to the ordinary wait, which keeps the same deadline.
        if (const std::optional<int> count = WaitForSmallTimer(queue, out, capacity, deadline_ns)) {
            return *count;
        }
    }

    std::unique_lock lock{queue.mutex};
    int count = 0;
    // Collects before blocking, so an event triggered earlier is not missed, and again after each
    // wakeup, since the wakeup may be spurious or another waiter may have taken the event.
    while ((count = GetTriggeredEqueueEvents(queue, out, capacity)) == 0 && !queue.deleted) {
        ++queue.waiters;
        if (!deadline) {
            queue.cv.wait(lock);
            --queue.waiters;
            continue;
        }
        queue.cv.wait_until(lock, *deadline);
        --queue.waiters;
        // One last collection at the deadline, so an event triggered just as the time ran out is
        // returned rather than reported as a timeout.
        if (std::chrono::steady_clock::now() >= *deadline) {
            return GetTriggeredEqueueEvents(queue, out, capacity);
        }
    }
    return count;
}

} // namespace Kernel
