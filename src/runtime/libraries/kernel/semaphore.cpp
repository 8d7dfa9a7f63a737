#include "runtime/libraries/kernel/semaphore.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>

#include <pthread.h>
#include <sched.h>

#include "runtime/libraries/kernel/deadline.h"
#include "runtime/libraries/kernel/kernel_error.h"
#include "runtime/libraries/kernel/stop.h"
#include "runtime/libraries/kernel/wait_registry.h"

namespace Libraries::Kernel {

namespace {

constexpr u32 kLastId = 0xFFFFFFFFu; // never handed out

// The registry mutex is held only while counts, waiter lists and the registry change: records are
// allocated and freed, lines printed and woken waiters signalled outside it. A waiter that was
// granted or released is signalled after the granting thread has let go of the mutex, so its
// condition variable must outlive that signal: the granter sets `signalled` once its signal has
// returned and touches the waiter no more, and a woken waiter leaves only after seeing it.

struct SemaWaiter {
    explicit SemaWaiter(s32 need_) : need{need_} {}

    s32 need;
    s32 result = kOk;
    bool woken = false;
    WaiterCond cond{"semaphore"};
    SemaWaiter* next = nullptr;
    std::atomic<bool> signalled{false};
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
    static SemaRegistry* const registry = [] {
        auto* created = new SemaRegistry;
        // Room for this many live semaphores before the id table grows under the mutex.
        created->live.reserve(4096);
        return created;
    }();
    return *registry;
}

/// Waiters handed their result under the registry mutex, signalled once it is released. Declared
/// before the scope's RegistryLock, so that it runs after the unlock.
class WakeList {
public:
    WakeList() = default;
    WakeList(const WakeList&) = delete;
    WakeList& operator=(const WakeList&) = delete;

    ~WakeList() {
        // The walk reads a waiter's link before signalling it and never touches it afterwards.
        woken_.RemoveIf([](SemaWaiter* waiter) {
            waiter->cond.Signal();
            waiter->signalled.store(true, std::memory_order_release); // last touch
            return true;
        });
    }

    /// Under the registry mutex, for a waiter just unlinked from its semaphore.
    void Add(SemaWaiter* waiter, s32 result) {
        waiter->result = result;
        waiter->woken = true;
        woken_.PushBack(waiter);
    }

private:
    WaiterList<SemaWaiter> woken_;
};

/// A woken waiter's last step before its condition variable goes: the granter's signal has
/// returned. It is normally already the case (the signal is what woke the waiter).
void AwaitSignalled(const SemaWaiter& waiter) {
    for (u32 spins = 0; !waiter.signalled.load(std::memory_order_acquire); ++spins) {
        if (spins >= 64) {
            sched_yield();
        }
    }
}

/// Releases every waiter with `result`; returns how many there were.
s32 WakeAll(Semaphore& sema, s32 result, WakeList& wake) {
    s32 woken = 0;
    sema.waiters.RemoveIf([&](SemaWaiter* waiter) {
        wake.Add(waiter, result);
        ++woken;
        return true;
    });
    return woken;
}

/// Releases the registry mutex for a scope and takes it back at its end.
class RegistryUnlock {
public:
    explicit RegistryUnlock(pthread_mutex_t* mutex) : mutex_{mutex} {
        ::pthread_mutex_unlock(mutex_);
    }
    ~RegistryUnlock() { ::pthread_mutex_lock(mutex_); }
    RegistryUnlock(const RegistryUnlock&) = delete;
    RegistryUnlock& operator=(const RegistryUnlock&) = delete;

private:
    pthread_mutex_t* mutex_;
};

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
    // The registry entry is allocated here and only linked in under the mutex.
    SemaRegistry::Map staging;
    SemaRegistry::Map::node_type entry;
    try {
        entry = staging.extract(staging.emplace(0, sema).first);
    } catch (const std::bad_alloc&) {
        delete sema;
        return kErrorNoMemory;
    }
    u32 new_id = 0;
    {
        SemaRegistry& registry = Semaphores();
        RegistryLock lock{&registry.mutex};
        if (registry.next_id != kLastId) {
            new_id = registry.next_id++;
            sema->id = new_id;
            entry.key() = new_id;
            registry.live.insert(std::move(entry));
            ++registry.statistics.created;
        }
    }
    if (new_id == 0) {
        delete sema;
        return kErrorNoSpace;
    }
    *id = new_id;
    std::printf("Runtime: semaphore id=%u, attr=%u, initial=%d, max=%d\n", new_id, attribute,
                initial, maximum);
    return kOk;
}

s32 sceKernelDeleteSema(SceKernelSema id) {
    SemaRegistry& registry = Semaphores();
    // Freed after the unlock: the record when no waiter holds it, and the registry entry.
    std::unique_ptr<Semaphore> doomed;
    SemaRegistry::Map::node_type entry;
    WakeList wake;
    RegistryLock lock{&registry.mutex};
    Semaphore* const sema = registry.Find(id);
    if (sema == nullptr) {
        return kErrorSrch;
    }
    entry = registry.live.extract(id);
    ++registry.statistics.deleted;
    sema->deleted = true;
    WakeAll(*sema, kErrorAccess, wake);
    if (sema->waiter_refs == 0) {
        doomed.reset(sema);
    }
    return kOk;
}

s32 sceKernelWaitSema(SceKernelSema id, s32 need, u32* timeout) {
    SemaRegistry& registry = Semaphores();
    std::unique_ptr<Semaphore> doomed; // a deleted record this waiter was the last to hold
    std::optional<SemaWaiter> waiter;
    timespec deadline{};
    s32 result = kOk;
    {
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

        waiter.emplace(need);
        sema->waiters.PushBack(&*waiter);
        ++sema->waiter_refs;
        {
            // Queued, so no grant is missed while the deadline is taken and the trace printed.
            const s32 count = sema->current;
            RegistryUnlock unlocked{&registry.mutex};
            if (timeout != nullptr) {
                deadline = MonotonicDeadlineAfterMicros(*timeout);
            }
            if (std::getenv("ZQ_TRACE_SEMA") != nullptr) {
                std::fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n",
                             id, need, count);
            }
        }
        if (!ParkWaiter(*waiter, sema->waiters, &registry.mutex,
                        timeout != nullptr ? &deadline : nullptr)) {
            waiter->result = kErrorTimedOut;
            ++registry.statistics.timeouts;
        }
        result = waiter->result;
        if (result == kOk) {
            ++registry.statistics.acquired;
        }
        --sema->waiter_refs;
        if (sema->deleted && sema->waiter_refs == 0) {
            doomed.reset(sema);
        }
    }
    if (waiter->woken) {
        AwaitSignalled(*waiter);
    }
    if (timeout != nullptr) {
        *timeout = result == kOk ? MicrosUntilMonotonic(deadline) : 0;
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
    WakeList wake;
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
        wake.Add(waiter, kOk);
        return true;
    });
    return kOk;
}

s32 sceKernelCancelSema(SceKernelSema id, s32 new_count, s32* woken) {
    SemaRegistry& registry = Semaphores();
    WakeList wake;
    RegistryLock lock{&registry.mutex};
    Semaphore* const sema = registry.Find(id);
    if (sema == nullptr) {
        return kErrorSrch;
    }
    if (new_count > sema->maximum) {
        return kErrorInvalid;
    }
    const s32 count = WakeAll(*sema, kErrorCanceled, wake);
    if (woken != nullptr) {
        *woken = count;
    }
    sema->current = new_count < 0 ? sema->initial : new_count;
    return kOk;
}

} // namespace Libraries::Kernel
