/*
 * Lets threads block until a 64-bit pattern meets their condition, with flags looked up by id and
 * changed under one registry mutex. WaitOrPoll grants a request at once if it can; otherwise it
 * queues a record from its own stack and parks. Set, cancel and delete write the outcome into that
 * record and signal it, so the woken thread only passes on what was decided. A count of threads
 * inside a wait keeps a deleted flag allocated until the last of them leaves.
 */
#include "runtime/libraries/kernel/event_flag.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <pthread.h>

#include "runtime/libraries/kernel/deadline.h"
#include "runtime/libraries/kernel/kernel_error.h"
#include "runtime/libraries/kernel/wait_registry.h"

namespace Libraries::Kernel {

namespace {

constexpr u32 kValidAttributes = 0x33;
constexpr u32 kValidModes = 0x33;
constexpr std::size_t kNameSize = 32;

// Lives on the waiting thread's stack, so it must be off the list before that wait returns. The
// waker fills in the result fields under the registry mutex.
struct EventFlagWaiter {
    u64 bits;
    u32 mode;
    u64 result_pattern = 0;
    s32 result = kOk;
    bool woken = false;
    WaiterCond cond{"event flag"};
    EventFlagWaiter* next = nullptr;
};

struct EventFlag {
    u64 id;
    u64 pattern;
    u32 attribute;
    s32 waiter_refs; // waiters inside the wait; the last one frees a deleted record
    bool deleted;
    char name[kNameSize];
    WaiterList<EventFlagWaiter> waiters;
};

/// Never destroyed: guest threads may still wait while the process exits.
using EventFlagRegistry = WaitRegistry<u64, EventFlag, EventFlagStatistics>;

EventFlagRegistry& EventFlags() {
    static EventFlagRegistry* const registry = new EventFlagRegistry;
    return *registry;
}

// For example, 0x11 passes, while 0x10 has no condition, 0x03 has both, 0x31 has both clear modes
// and 0x05 contains an unknown bit.
bool IsValidMode(u32 mode) {
    const u32 condition = mode & (kEventFlagWaitAnd | kEventFlagWaitOr);
    const u32 clear = mode & (kEventFlagWaitClearAll | kEventFlagWaitClearPattern);
    return (mode & ~kValidModes) == 0 &&
           (condition == kEventFlagWaitAnd || condition == kEventFlagWaitOr) &&
           clear != (kEventFlagWaitClearAll | kEventFlagWaitClearPattern);
}

// With pattern 0b0110 and bits 0b0011, AND fails because only 0b0010 is common, while OR succeeds.
bool IsSatisfied(u64 pattern, u64 bits, u32 mode) {
    if ((mode & kEventFlagWaitAnd) != 0) {
        return (pattern & bits) == bits;
    }
    return (pattern & bits) != 0;
}

/// The pattern left after a satisfied wait of `mode` for `bits`.
u64 PatternAfterGrant(u64 pattern, u64 bits, u32 mode) {
    if ((mode & kEventFlagWaitClearAll) != 0) {
        return 0;
    }
    // Clears the requested bits only: pattern 0b1110 with bits 0b0110 leaves 0b1000.
    if ((mode & kEventFlagWaitClearPattern) != 0) {
        return pattern & ~bits;
    }
    return pattern;
}

// Call with the registry mutex held. Every waiter gets the same result and leaves the list, but
// waiter_refs is not touched: each waiter lowers it itself on its way out.
s32 WakeAll(EventFlag& flag, s32 result, u64 result_pattern) {
    s32 woken = 0;
    flag.waiters.RemoveIf([&](EventFlagWaiter* waiter) {
        waiter->result = result;
        waiter->result_pattern = result_pattern;
        waiter->woken = true;
        waiter->cond.Signal();
        ++woken;
        return true;
    });
    return woken;
}

/// Wait and poll. Registry mutex taken here.
s32 WaitOrPoll(SceKernelEventFlag id, u64 bits, u32 mode, u64* result_pattern, u32* timeout,
               bool poll) {
    // Zero bits are refused because an AND wait for them would hold at once and an OR wait could
    // never be satisfied.
    if (bits == 0 || !IsValidMode(mode)) {
        return kErrorInvalid;
    }
    EventFlagRegistry& registry = EventFlags();
    RegistryLock lock{&registry.mutex};
    EventFlag* const flag = registry.Find(id);
    if (flag == nullptr) {
        return kErrorSrch;
    }
    if (IsSatisfied(flag->pattern, bits, mode)) {
        // The caller receives the pattern from before any clearing, so it can see which bits
        // satisfied it.
        if (result_pattern != nullptr) {
            *result_pattern = flag->pattern;
        }
        flag->pattern = PatternAfterGrant(flag->pattern, bits, mode);
        ++registry.statistics.waits;
        return kOk;
    }
    if (poll) {
        if (result_pattern != nullptr) {
            *result_pattern = flag->pattern;
        }
        return kErrorBusy;
    }
    // On a single-waiter flag this comes before the zero-timeout test, so a second caller gets
    // kErrorPerm even with *timeout at 0, and its result_pattern is not written.
    if ((flag->attribute & kEventFlagAttrMultipleWaiters) == 0 && !flag->waiters.Empty()) {
        return kErrorPerm;
    }
    if (timeout != nullptr && *timeout == 0) {
        if (result_pattern != nullptr) {
            *result_pattern = flag->pattern;
        }
        ++registry.statistics.timeouts;
        return kErrorTimedOut;
    }

    EventFlagWaiter waiter{bits, mode};
    flag->waiters.PushBack(&waiter);
    // Counted before parking, under the same hold of the mutex, so a delete that comes in during
    // the wait sees this thread and leaves the record alive.
    ++flag->waiter_refs;
    timespec deadline{};
    if (timeout != nullptr) {
        deadline = MonotonicDeadlineAfterMicros(*timeout);
    }
    // False means no waker decided the result before the deadline, so the timeout result and the
    // current pattern are filled in here.
    if (!ParkWaiter(waiter, flag->waiters, &registry.mutex,
                    timeout != nullptr ? &deadline : nullptr)) {
        waiter.result_pattern = flag->pattern;
        waiter.result = kErrorTimedOut;
        ++registry.statistics.timeouts;
    }

    if (waiter.result == kOk) {
        ++registry.statistics.waits;
    }
    if (result_pattern != nullptr) {
        *result_pattern = waiter.result_pattern;
    }
    if (timeout != nullptr) {
        *timeout = waiter.result == kOk ? MicrosUntilMonotonic(deadline) : 0;
    }
    // The flag may have left the registry during the wait, but this reference kept it allocated.
    // If two threads were waiting at deletion, the first takes the count from 2 to 1 and the
    // second, reaching 0, frees it.
    --flag->waiter_refs;
    if (flag->deleted && flag->waiter_refs == 0) {
        delete flag;
    }
    return waiter.result;
}

} // namespace

// The copy is made under the mutex, so the counters belong to one moment.
EventFlagStatistics GetEventFlagStatistics() {
    EventFlagRegistry& registry = EventFlags();
    RegistryLock lock{&registry.mutex};
    return registry.statistics;
}

s32 sceKernelCreateEventFlag(SceKernelEventFlag* id, const char* name, u32 attribute,
                             u64 initial_pattern, const void* options) {
    if (id == nullptr || name == nullptr || options != nullptr ||
        (attribute & ~kValidAttributes) != 0 || (attribute & 0x30) == 0x30) {
        return kErrorInvalid;
    }
    auto* flag = new (std::nothrow) EventFlag{};
    if (flag == nullptr) {
        return kErrorNoMemory;
    }
    flag->attribute = attribute;
    flag->pattern = initial_pattern;
    // At most 31 bytes are copied into a zeroed 32-byte array, so a longer name is cut and still
    // ends in a zero.
    std::strncpy(flag->name, name, kNameSize - 1);
    EventFlagRegistry& registry = EventFlags();
    RegistryLock lock{&registry.mutex};
    flag->id = registry.next_id;
    try {
        registry.live.emplace(flag->id, flag);
    } catch (const std::bad_alloc&) {
        // The map did not take the record, so it is freed here and the exception becomes an error
        // code.
        delete flag;
        return kErrorNoMemory;
    }
    // Advanced only after the insertion succeeded, so a failed creation uses up no id.
    ++registry.next_id;
    *id = flag->id;
    ++registry.statistics.created;
    std::printf("Runtime: event flag id=%llu \"%s\", attr=%#x, pattern=%#llx\n",
                static_cast<unsigned long long>(flag->id), flag->name, attribute,
                static_cast<unsigned long long>(initial_pattern));
    return kOk;
}

s32 sceKernelDeleteEventFlag(SceKernelEventFlag id) {
    EventFlagRegistry& registry = EventFlags();
    RegistryLock lock{&registry.mutex};
    EventFlag* const flag = registry.Find(id);
    if (flag == nullptr) {
        return kErrorSrch;
    }
    ++registry.statistics.deleted;
    // Set before the mutex is released, because the woken waiters test it to decide who frees the
    // record.
    flag->deleted = true;
    WakeAll(*flag, kErrorAccess, flag->pattern);
    registry.live.erase(id);
    // Without waiters nobody else would free the record; otherwise the last one to leave does.
    if (flag->waiter_refs == 0) {
        delete flag;
    }
    return kOk;
}

s32 sceKernelSetEventFlag(SceKernelEventFlag id, u64 bits) {
    EventFlagRegistry& registry = EventFlags();
    RegistryLock lock{&registry.mutex};
    EventFlag* const flag = registry.Find(id);
    if (flag == nullptr) {
        return kErrorSrch;
    }
    ++registry.statistics.sets;
    flag->pattern |= bits;
    // Each later waiter is tested against the pattern as the earlier grants left it.
    flag->waiters.RemoveIf([&](EventFlagWaiter* waiter) {
        // Say the pattern becomes 0b0011 and two waiters want 0b0001 with the clear-pattern mode.
        // The first is granted and leaves 0b0010, so the second stays queued.
        if (!IsSatisfied(flag->pattern, waiter->bits, waiter->mode)) {
            return false;
        }
        waiter->result_pattern = flag->pattern;
        waiter->result = kOk;
        flag->pattern = PatternAfterGrant(flag->pattern, waiter->bits, waiter->mode);
        waiter->woken = true;
        waiter->cond.Signal();
        return true;
    });
    return kOk;
}

// No waiter is tested here, since removing bits cannot satisfy an AND or an OR condition.
s32 sceKernelClearEventFlag(SceKernelEventFlag id, u64 bits) {
    EventFlagRegistry& registry = EventFlags();
    RegistryLock lock{&registry.mutex};
    EventFlag* const flag = registry.Find(id);
    if (flag == nullptr) {
        return kErrorSrch;
    }
    flag->pattern &= bits;
    return kOk;
}

s32 sceKernelWaitEventFlag(SceKernelEventFlag id, u64 bits, u32 mode, u64* result_pattern,
                           u32* timeout) {
    return WaitOrPoll(id, bits, mode, result_pattern, timeout, false);
}

s32 sceKernelPollEventFlag(SceKernelEventFlag id, u64 bits, u32 mode, u64* result_pattern) {
    return WaitOrPoll(id, bits, mode, result_pattern, nullptr, true);
}

// Waiters are cancelled even if new_pattern would satisfy them; the pattern itself stays for later
// waits. With nobody queued, the reported count is 0.
s32 sceKernelCancelEventFlag(SceKernelEventFlag id, u64 new_pattern, s32* woken) {
    EventFlagRegistry& registry = EventFlags();
    RegistryLock lock{&registry.mutex};
    EventFlag* const flag = registry.Find(id);
    if (flag == nullptr) {
        return kErrorSrch;
    }
    flag->pattern = new_pattern;
    const s32 count = WakeAll(*flag, kErrorEventFlagCanceled, new_pattern);
    if (woken != nullptr) {
        *woken = count;
    }
    return kOk;
}

} // namespace Libraries::Kernel
