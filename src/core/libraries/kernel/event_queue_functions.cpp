/*
 * Turns the game's event-queue calls into operations on shared EventQueue objects, and their
 * outcomes into one of two error styles: a kEqueueError* result, or -1 with the guest errno set.
 * Calls that take a queue handle look it up first and hold the queue through a shared_ptr until
 * they return; adding, removing, triggering and waiting are left to common functions such as
 * AddEqueueEvent. posix_kevent applies its change list before it waits, and sceKernelWaitEqueue
 * can feed a process-wide wait statistic.
 */
#include "core/libraries/kernel/event_queue_functions.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/kernel/guest_errno_seam.h"

namespace Kernel {

namespace {

constexpr std::size_t kMaxQueueName = 32;

// The guest errno numbers kevent reports.
constexpr s32 kErrnoNoEntry = 2;
constexpr s32 kErrnoBadHandle = 9;
constexpr s32 kErrnoNoMemory = 12;
constexpr s32 kErrnoFault = 14;
constexpr s32 kErrnoInvalid = 22;

// Widening with the sign makes -1 the ident 0xFFFFFFFFFFFFFFFF. posix_kevent takes idents as full
// 64-bit values, so a change there matches an event added here only if it carries the
// sign-extended form.
u64 WideIdent(int ident) {
    return static_cast<u64>(static_cast<s64>(ident));
}

// The returned share keeps the queue object alive for the caller even if another thread deletes
// the queue meanwhile.
std::shared_ptr<EventQueue> FindQueue(s64 queue) {
    return FindEqueue(static_cast<s32>(queue));
}

int KeventFail(s32 error) {
    *GuestErrnoLocation() = error;
    return -1;
}

// Guest wait times per key, printed every five seconds; only when ZQ_FRAME_STATS is set.
class EqueueWaitStatistics {
public:
    static bool Enabled() {
        // The environment is read once, on the first call; setting the variable later has no
        // effect.
        static const bool enabled = std::getenv("ZQ_FRAME_STATS") != nullptr;
        return enabled;
    }

    static EqueueWaitStatistics& Instance() {
        static EqueueWaitStatistics statistics;
        return statistics;
    }

    // Files one finished wait under the queue name, filter and hex ident of the first event
    // returned, so a batch of several events counts as a single wait. The whole time since t0 is
    // charged to that key.
    void Record(const EventQueue& queue, const GuestEvent* events, int count,
                std::chrono::steady_clock::time_point t0) {
        const auto t1 = std::chrono::steady_clock::now();
        // A wait that returned nothing has no first event to read, so it is filed under filter -99
        // and ident 0, as in "name/-99:0".
        const int filter = count > 0 ? static_cast<int>(events[0].filter) : -99;
        const u64 ident = count > 0 ? events[0].ident : 0;
        std::string key = fmt::format("{}/{}:{:x}", queue.name, filter, ident);
        std::scoped_lock guard{mutex_};
        if (!window_started_) {
            // The window opens when the first wait is recorded, not when it began: a long first
            // wait does not make a report of its own.
            window_started_ = true;
            window_start_ = t1;
        }
        Entry& entry = entries_[std::move(key)];
        entry.total_ms +=
            static_cast<double>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) /
            1'000'000.0;
        ++entry.count;
        const auto window =
            std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - window_start_);
        // Tested only when a wait is recorded, so a window can run well past five seconds.
        // Dividing by its real length keeps the figures per second: 600 waits totalling 3,000 ms
        // in a 6 s window print as 500.0/100.
        if (window.count() > 4'999'999'999) {
            const double seconds = static_cast<double>(window.count()) / 1'000'000'000.0;
            std::string line = "Guest equeue waits (ms/s, waits/s):";
            for (const auto& [name, e] : entries_) {
                line += fmt::format(" {}={:.1f}/{:.0f}", name, e.total_ms / seconds,
                                    static_cast<double>(e.count) / seconds);
            }
            line += '\n';
            std::fputs(line.c_str(), stdout);
            entries_.clear();
            window_start_ = t1;
        }
    }

private:
    struct Entry {
        double total_ms = 0;
        u64 count = 0;
    };
    // Guards the entries and the window fields, which all recording threads share.
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    bool window_started_ = false;
    std::chrono::steady_clock::time_point window_start_;
};

s32 AddUserEvent(s64 queue, int ident, u16 flags) {
    const std::shared_ptr<EventQueue> eq = FindQueue(queue);
    if (!eq) {
        return kEqueueErrorBadHandle;
    }
    EqueueEvent event;
    event.event = {.ident = WideIdent(ident),
                   .filter = EventFilter::User,
                   .flags = flags,
                   .fflags = 0,
                   .data = 0,
                   .udata = 0};
    return AddEqueueEvent(*eq, std::move(event)) ? 0 : kEqueueErrorNoMemory;
}

// The kevent time-out in microseconds, computed in 64 bits: each part counts with its sign (one
// second less 900 ms is 100 ms), the total saturates, and a negative total counts as 0.
u64 KeventTimeoutUs(const GuestTimespec& timeout) {
    // Nanoseconds are cut to whole microseconds toward zero, so 999 ns adds nothing. If the
    // multiplication overflows, the addition is skipped and the sign of the seconds alone picks 0
    // or the largest value.
    s64 total = 0;
    if (__builtin_mul_overflow(timeout.seconds, s64{1'000'000}, &total) ||
        __builtin_add_overflow(total, timeout.nanoseconds / 1000, &total)) {
        // Both terms have the seconds' sign when the sum overflows.
        return timeout.seconds < 0 ? 0 : std::numeric_limits<u64>::max();
    }
    return total < 0 ? 0 : static_cast<u64>(total);
}

bool IsKeventFilter(EventFilter filter) {
    switch (filter) {
    case EventFilter::HrTimer:
    case EventFilter::GraphicsCore:
    case EventFilter::VideoOut:
    case EventFilter::User:
    case EventFilter::Timer:
        return true;
    default:
        return false;
    }
}

} // namespace

s32 sceKernelCreateEqueue(s64* out_queue, const char* name) {
    if (out_queue == nullptr) {
        LOG_ERROR(Kernel_Event, "Event queue is null!");
        return kEqueueErrorInvalid;
    }
    if (name == nullptr) {
        LOG_ERROR(Kernel_Event, "Event queue name is null!");
        return kEqueueErrorInvalid;
    }
    // Looking at no more than 33 bytes is enough to tell a 32-byte name, which passes, from a
    // longer one, and it bounds the read when no terminator follows.
    const std::size_t length = strnlen(name, kMaxQueueName + 1);
    if (length > kMaxQueueName) {
        LOG_ERROR(Kernel_Event, "Event queue name exceeds 32 bytes!");
        return kEqueueErrorNameTooLong;
    }
    LOG_INFO(Kernel_Event, "name = {}", name);
    const std::shared_ptr<EventQueue> queue = CreateEqueue(std::string_view{name, length});
    *out_queue = queue->handle;
    return 0;
}

s32 sceKernelDeleteEqueue(s64 queue) {
    return DeleteEqueue(static_cast<s32>(queue)) ? 0 : kEqueueErrorBadHandle;
}

s32 sceKernelWaitEqueue(s64 queue, GuestEvent* events, int count, int* out_count,
                        const u32* timeout_us) {
    const std::shared_ptr<EventQueue> eq = FindQueue(queue);
    if (!eq) {
        return kEqueueErrorBadHandle;
    }
    LOG_TRACE(Kernel_Event, "equeue = {} num = {}", eq->name, count);
    if (events == nullptr) {
        return kEqueueErrorFault;
    }
    // The count is written here, but the bad-handle and null-array returns above leave it
    // untouched.
    if (count <= 0) {
        *out_count = 0;
        return kEqueueErrorInvalid;
    }
    const bool statistics = EqueueWaitStatistics::Enabled();
    const auto t0 = std::chrono::steady_clock::now();
    // Without a time-out pointer the optional stays empty, which is distinct from a time-out of 0
    // microseconds.
    std::optional<u64> timeout;
    if (timeout_us != nullptr) {
        timeout = *timeout_us;
    }
    const int n = WaitEqueueEvents(*eq, events, count, timeout);
    *out_count = n;
    if (statistics) {
        EqueueWaitStatistics::Instance().Record(*eq, events, n, t0);
    }
    return n > 0 ? 0 : kEqueueErrorTimedOut;
}

u64 sceKernelGetEventUserData(const GuestEvent* event) {
    ASSERT(event != nullptr);
    return event->udata;
}

u64 EqueueGetEventIdent(const GuestEvent* event) {
    return event->ident;
}

int EqueueGetEventFilter(const GuestEvent* event) {
    return static_cast<int>(event->filter);
}

s64 EqueueGetEventData(const GuestEvent* event) {
    return event->data;
}

s32 EqueueAddUserEvent(s64 queue, int ident) {
    return AddUserEvent(queue, ident, kEventFlagAdd);
}

s32 EqueueAddClearingUserEvent(s64 queue, int ident) {
    return AddUserEvent(queue, ident, kEventFlagAdd | kEventFlagClear);
}

s32 EqueueDeleteUserEvent(s64 queue, int ident) {
    const std::shared_ptr<EventQueue> eq = FindQueue(queue);
    if (!eq) {
        return kEqueueErrorBadHandle;
    }
    return RemoveEqueueEvent(*eq, WideIdent(ident), EventFilter::User) ? 0 : kEqueueErrorNoEntry;
}

s32 EqueueTriggerUserEvent(s64 queue, int ident, u64 udata) {
    const std::shared_ptr<EventQueue> eq = FindQueue(queue);
    if (!eq) {
        return kEqueueErrorBadHandle;
    }
    return TriggerEqueueEvent(*eq, WideIdent(ident), EventFilter::User, udata)
               ? 0
               : kEqueueErrorNoEntry;
}

int posix_kqueue() {
    const std::shared_ptr<EventQueue> queue = CreateEqueue(std::nullopt);
    LOG_INFO(Kernel_Event, "kqueue created with name {}", queue->name);
    return queue->handle;
}

int posix_kevent(int queue, const GuestEvent* changes, s64 nchanges, GuestEvent* events,
                 s64 nevents, const GuestTimespec* timeout) {
    LOG_INFO(Kernel_Event, "called, eq = {}, nchanges = {}, nevents = {}", queue, nchanges,
             nevents);
    const std::shared_ptr<EventQueue> eq = FindEqueue(queue);
    if (!eq) {
        return KeventFail(kErrnoBadHandle);
    }
    if (nchanges > 0 && changes == nullptr) {
        return KeventFail(kErrnoFault);
    }
    // Changes take effect one by one: when one fails, those before it stay applied, and those
    // after it are skipped along with the wait.
    for (s64 i = 0; i < nchanges; ++i) {
        const GuestEvent& change = changes[i];
        // An unsupported filter is logged and passed over without failing the call.
        if (!IsKeventFilter(change.filter)) {
            LOG_ERROR(Kernel_Event, "Unsupported event filter {}", change.filter);
            continue;
        }
        // The add, delete and trigger tests are independent and run in this order, so one change
        // can add a user event and trigger it at once, while a change with both the add and delete
        // flags adds first and then removes.
        if (change.flags & kEventFlagAdd) {
            EqueueEvent event;
            event.event = change;
            if (!AddEqueueEvent(*eq, std::move(event))) {
                return KeventFail(kErrnoNoMemory);
            }
        }
        if (change.flags & kEventFlagDelete) {
            if (!RemoveEqueueEvent(*eq, change.ident, change.filter)) {
                return KeventFail(kErrnoNoEntry);
            }
        }
        // Only an fflags value equal to kUserEventTrigger triggers; other non-zero values are
        // merely logged below.
        if (change.filter == EventFilter::User && change.fflags == kUserEventTrigger) {
            if (!TriggerEqueueEvent(*eq, change.ident, EventFilter::User, change.udata)) {
                return KeventFail(kErrnoNoEntry);
            }
        } else if (change.fflags != 0) {
            LOG_ERROR(Kernel_Event, "Unhandled fflags {:#x} for event filter {}", change.fflags,
                      change.filter);
        }
    }
    // Returning before the array test lets a call that only applies changes pass a null events
    // pointer.
    if (nevents == 0) {
        return 0;
    }
    // A wait needs at least one slot; a count beyond int is served as the largest int.
    if (nevents < 0) {
        return KeventFail(kErrnoInvalid);
    }
    if (events == nullptr) {
        return KeventFail(kErrnoFault);
    }
    const int capacity = static_cast<int>(std::min<s64>(nevents, std::numeric_limits<int>::max()));
    std::optional<u64> timeout_us;
    if (timeout != nullptr) {
        timeout_us = KeventTimeoutUs(*timeout);
    }
    // The count goes back as it is, so a wait that brings 0 events is not turned into an error as
    // in sceKernelWaitEqueue.
    return WaitEqueueEvents(*eq, events, capacity, timeout_us);
}

} // namespace Kernel
