#pragma once

// The console kernel's event queues: the 32-byte event record the game reads, the queue object,
// the process-wide registry of queues by handle, and the operations every event source (GPU
// interrupts, video out, timers, user events) and every wait rests on.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/types.h"

namespace Kernel {

/// The filter of an event (BSD kqueue values plus the console's own). -8 has no name.
enum class EventFilter : s16 {
    None = 0,
    Read = -1,
    Write = -2,
    Aio = -3,
    Vnode = -4,
    Proc = -5,
    Signal = -6,
    Timer = -7,
    Fs = -9,
    Lio = -10,
    User = -11,
    Polling = -12,
    VideoOut = -13,
    GraphicsCore = -14,
    HrTimer = -15,
};

/// The name printed in messages; empty for values that have none.
std::string_view EventFilterName(EventFilter filter);

// Flags of an event (the BSD kqueue values).
constexpr u16 kEventFlagAdd = 0x0001;
constexpr u16 kEventFlagDelete = 0x0002;
constexpr u16 kEventFlagOneShot = 0x0010;
constexpr u16 kEventFlagClear = 0x0020;
/// fflags of a kevent change that triggers a User event.
constexpr u32 kUserEventTrigger = 0x01000000;

/// The event record as it lies in guest memory (little-endian, 32 bytes); event arrays handed in
/// and out by the game are arrays of it.
struct GuestEvent {
    u64 ident;          // chosen by the source: interrupt number, timer or user number, 6 flip...
    EventFilter filter; // which source and rule
    u16 flags;          // kEventFlag*
    u32 fflags;         // filter flags
    s64 data;           // filter-specific (see TriggerEqueueEvent)
    u64 udata;          // the source's user data, usually a guest pointer
};
static_assert(sizeof(GuestEvent) == 32);
static_assert(offsetof(GuestEvent, filter) == 8 && offsetof(GuestEvent, flags) == 10 &&
              offsetof(GuestEvent, fflags) == 12 && offsetof(GuestEvent, data) == 16 &&
              offsetof(GuestEvent, udata) == 24);

/// The steady-clock timer of a Timer or HrTimer event on the kernel service's timer context;
/// defined with the timers. Destroying it cancels its pending wait.
class EventTimer;
struct EventTimerDeleter {
    void operator()(EventTimer* timer) const;
};

/// One event held by a queue; (ident, filter) identifies it within its queue.
struct EqueueEvent {
    GuestEvent event{};
    void* owner = nullptr; // set by the source (video out: its port); copied, never read here
    s64 interval = 0;      // nanoseconds: the period of a Timer or HrTimer event, else 0
    std::unique_ptr<EventTimer, EventTimerDeleter> timer; // created when first scheduled
    bool triggered = false;
};

/// A short HrTimer kept outside the event list and returned by the waiting thread itself.
struct SmallTimer {
    GuestEvent event{};
    s64 added = 0;    // steady clock, nanoseconds
    s64 interval = 0; // nanoseconds
};

/// A queue. Everything below `mutex` is guarded by it; no code holds two queue mutexes at once.
/// Queues are shared: the registry holds one reference, and a caller that found a queue keeps it
/// alive while it waits on or triggers it, even if another thread deletes it meanwhile.
struct EventQueue {
    EventQueue(int queue_handle, std::string queue_name)
        : handle{queue_handle}, name{std::move(queue_name)} {}

    const int handle;
    const std::string name; // at most 32 bytes, or "kqueue<handle>"

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<EqueueEvent> events; // in the order they were added
    std::unordered_map<u64, SmallTimer> small_timers;
    bool deleted = false; // set once by DeleteEqueue: the queue holds nothing and takes nothing
    int waiters = 0;      // threads blocked in a wait on `cv`

    /// The event with this ident and filter, or null. The caller holds `mutex`.
    EqueueEvent* FindEventLocked(u64 ident, EventFilter filter);
};

/// Makes a queue with the next handle (262144 onwards, never reused) and enters it in the
/// registry. Without a name it is a kqueue, named "kqueue" followed by its handle.
std::shared_ptr<EventQueue> CreateEqueue(std::optional<std::string_view> name);

/// The registered queue of `handle`, or null. Any thread.
std::shared_ptr<EventQueue> FindEqueue(int handle);

/// Removes the queue from the registry and destroys its events, timers and small timers; waiters
/// still in a wait on it are woken and return with nothing. False when no queue has the handle.
bool DeleteEqueue(int handle);

/// Adds `event` (its `event` field as the source built it), or updates the interval and udata of
/// the existing one with the same ident and filter and returns true. A new event is stored with
/// data 0, without the add flag and, unless it is a User event, with the clear flag. The interval
/// is taken from the data: milliseconds for Timer, the address of a 16-byte time record
/// {s64 seconds; u64 fraction in 2^-64 s} for HrTimer. For a new Timer or HrTimer event the result
/// is that of scheduling its timer.
bool AddEqueueEvent(EventQueue& queue, EqueueEvent event);

/// As AddEqueueEvent, with the timer period given in nanoseconds instead of taken from the data.
bool AddEqueueEventWithInterval(EventQueue& queue, EqueueEvent event, s64 interval);

/// Removes the event with this ident and filter and its timer; false when there was none.
bool RemoveEqueueEvent(EventQueue& queue, u64 ident, EventFilter filter);

/// Marks the matching events triggered and updates their data (or udata) by the filter's rule,
/// then wakes one waiter (also when nothing matched). True when an event matched.
bool TriggerEqueueEvent(EventQueue& queue, u64 ident, EventFilter filter, u64 trigger_data);

/// TriggerEqueueEvent with the VideoOut filter; the video-out driver's flip and vblank trigger.
void TriggerVideoOutEventsLocked(EventQueue& queue, u64 ident, u64 trigger_data);

/// Copies up to `capacity` (at least 1) triggered events to `out` in the order they were added,
/// resetting clear events and removing one-shot ones. The caller holds the queue's mutex.
int GetTriggeredEqueueEvents(EventQueue& queue, GuestEvent* out, int capacity);

/// Waits until events are triggered and returns how many were written (at most `capacity`, at
/// least 1 slot). With a timeout (microseconds) 0 means it passed; a timeout of 0 polls. While the
/// queue holds small timers only those are returned, by polling. Returns 0 at once when the queue
/// is deleted while waiting.
int WaitEqueueEvents(EventQueue& queue, GuestEvent* out, int capacity,
                     std::optional<u64> timeout_us);

// Console results of the event-queue functions: 0x80020000 plus a BSD error number.
constexpr s32 kEqueueErrorNoEntry = static_cast<s32>(0x80020002);     // ENOENT: no such event
constexpr s32 kEqueueErrorBadHandle = static_cast<s32>(0x80020009);   // EBADF: no such queue
constexpr s32 kEqueueErrorNoMemory = static_cast<s32>(0x8002000C);    // ENOMEM: adding failed
constexpr s32 kEqueueErrorFault = static_cast<s32>(0x8002000E);       // EFAULT: null event array
constexpr s32 kEqueueErrorInvalid = static_cast<s32>(0x80020016);     // EINVAL
constexpr s32 kEqueueErrorTimedOut = static_cast<s32>(0x8002003C);    // ETIMEDOUT: no event
constexpr s32 kEqueueErrorNameTooLong = static_cast<s32>(0x8002003F); // ENAMETOOLONG

/// The steady clock in nanoseconds, the time base of small timers.
s64 SteadyNowNs();

} // namespace Kernel

template <>
struct fmt::formatter<Kernel::EventFilter> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Kernel::EventFilter filter, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Kernel::EventFilterName(filter), ctx);
    }
};
