#include "runtime/libraries/kernel/semaphore.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include <pthread.h>

#include "runtime/libraries/kernel/deadline.h"
#include "runtime/libraries/kernel/kernel_error.h"
#include "runtime/libraries/kernel/stop.h"
#include "runtime/libraries/kernel/wait_registry.h"

namespace Libraries::Kernel {

namespace {

constexpr u32 kLastId = 0xFFFFFFFFu; // never handed out

struct SemaWaiter {
    s32 need;
    s32 result = kOk;
    bool woken = false;
    WaiterCond cond{"semaphore"};
    SemaWaiter* next = nullptr;
};

struct Semaphore {
    u32 id;
    u32 attribute;
    s32 current;
    s32 initial;
    s32 maximum;
    s32 waiter_refs; // waiters inside sceKernelWaitSema; the last one frees a deleted record
    bool deleted;
    WaiterList<SemaWaiter> waiters;
};

/// Never destroyed: guest threads may still wait while the process exits.
using SemaRegistry = WaitRegistry<u32, Semaphore, SemaphoreStatistics>;

SemaRegistry& Semaphores() {
    static SemaRegistry* const registry = new SemaRegistry;
    return *registry;
}

/// Wakes every waiter with `result`; returns how many there were.
s32 WakeAll(Semaphore& sema, s32 result) {
    s32 woken = 0;
    sema.waiters.RemoveIf([&](SemaWaiter* waiter) {
        waiter->result = result;
        waiter->woken = true;
        waiter->cond.Signal();
        ++woken;
        return true;
    });
    return woken;
}

bool IsValidNeed(const Semaphore& sema, s32 need) {
    return need > 0 && need <= sema.maximum;
}

} // namespace

SemaphoreStatistics GetSemaphoreStatistics() {
    SemaRegistry& registry = Semaphores();
    RegistryLock lock{&registry.mutex};
    return registry.statistics;
}

s32 sceKernelCreateSema(SceKernelSema* id, const char* name, u32 attribute, s32 initial,
                        s32 maximum, const void* options) {
    if (id == nullptr || name == nullptr || attribute > 2 || initial < 0 || maximum <= 0 ||
        maximum < initial) {
        return kErrorInvalid;
    }
    if (options != nullptr) {
        StopProcess("STOP: semaphore options are not implemented\n");
    }
    auto* sema =
        new (std::nothrow) Semaphore{0, attribute, initial, initial, maximum, 0, false, {}};
    if (sema == nullptr) {
        return kErrorNoMemory;
    }
    SemaRegistry& registry = Semaphores();
    RegistryLock lock{&registry.mutex};
    if (registry.next_id == kLastId) {
        delete sema;
        return kErrorNoSpace;
    }
    sema->id = registry.next_id;
    try {
        registry.live.emplace(sema->id, sema);
    } catch (const std::bad_alloc&) {
        delete sema;
        return kErrorNoMemory;
    }
    ++registry.next_id;
    *id = sema->id;
    ++registry.statistics.created;
    std::printf("Runtime: semaphore id=%u, attr=%u, initial=%d, max=%d\n", sema->id, attribute,
                initial, maximum);
    return kOk;
}

s32 sceKernelDeleteSema(SceKernelSema id) {
    SemaRegistry& registry = Semaphores();
    RegistryLock lock{&registry.mutex};
    Semaphore* const sema = registry.Find(id);
    if (sema == nullptr) {
        return kErrorSrch;
    }
    registry.live.erase(id);
    ++registry.statistics.deleted;
    sema->deleted = true;
    WakeAll(*sema, kErrorAccess);
    if (sema->waiter_refs == 0) {
        delete sema;
    }
    return kOk;
}

s32 sceKernelWaitSema(SceKernelSema id, s32 need, u32* timeout) {
    SemaRegistry& registry = Semaphores();
    RegistryLock lock{&registry.mutex};
    Semaphore* const sema = registry.Find(id);
    if (sema == nullptr) {
        return kErrorSrch;
    }
    if (!IsValidNeed(*sema, need)) {
        return kErrorInvalid;
    }
    if (sema->current >= need) {
        sema->current -= need;
        ++registry.statistics.acquired;
        return kOk;
    }
    if (timeout != nullptr && *timeout == 0) {
        ++registry.statistics.timeouts;
        return kErrorTimedOut;
    }
    if (std::getenv("ZQ_TRACE_SEMA") != nullptr) {
        std::fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n", id,
                     need, sema->current);
    }

    SemaWaiter waiter{need};
    sema->waiters.PushBack(&waiter);
    ++sema->waiter_refs;
    timespec deadline{};
    if (timeout != nullptr) {
        deadline = MonotonicDeadlineAfterMicros(*timeout);
    }
    if (!ParkWaiter(waiter, sema->waiters, &registry.mutex,
                    timeout != nullptr ? &deadline : nullptr)) {
        waiter.result = kErrorTimedOut;
        ++registry.statistics.timeouts;
    }

    const s32 result = waiter.result;
    if (result == kOk) {
        ++registry.statistics.acquired;
    }
    if (timeout != nullptr) {
        *timeout = result == kOk ? MicrosUntilMonotonic(deadline) : 0;
    }
    --sema->waiter_refs;
    if (sema->deleted && sema->waiter_refs == 0) {
        delete sema;
    }
    return result;
}

s32 sceKernelPollSema(SceKernelSema id, s32 need) {
    SemaRegistry& registry = Semaphores();
    RegistryLock lock{&registry.mutex};
    Semaphore* const sema = registry.Find(id);
    if (sema == nullptr) {
        return kErrorSrch;
    }
    if (!IsValidNeed(*sema, need)) {
        return kErrorInvalid;
    }
    if (sema->current < need) {
        return kErrorBusy;
    }
    sema->current -= need;
    ++registry.statistics.acquired;
    return kOk;
}

s32 sceKernelSignalSema(SceKernelSema id, s32 count) {
    SemaRegistry& registry = Semaphores();
    RegistryLock lock{&registry.mutex};
    Semaphore* const sema = registry.Find(id);
    if (sema == nullptr) {
        return kErrorSrch;
    }
    if (count <= 0 || sema->maximum - sema->current < count) {
        return kErrorInvalid;
    }
    sema->current += count;
    ++registry.statistics.signals;
    // Grants in queue order, skipping waiters whose need is larger than what is left.
    sema->waiters.RemoveIf([&](SemaWaiter* waiter) {
        if (waiter->need > sema->current) {
            return false;
        }
        sema->current -= waiter->need;
        waiter->result = kOk;
        waiter->woken = true;
        waiter->cond.Signal();
        return true;
    });
    return kOk;
}

s32 sceKernelCancelSema(SceKernelSema id, s32 new_count, s32* woken) {
    SemaRegistry& registry = Semaphores();
    RegistryLock lock{&registry.mutex};
    Semaphore* const sema = registry.Find(id);
    if (sema == nullptr) {
        return kErrorSrch;
    }
    if (new_count > sema->maximum) {
        return kErrorInvalid;
    }
    const s32 count = WakeAll(*sema, kErrorCanceled);
    if (woken != nullptr) {
        *woken = count;
    }
    sema->current = new_count < 0 ? sema->initial : new_count;
    return kOk;
}

} // namespace Libraries::Kernel
