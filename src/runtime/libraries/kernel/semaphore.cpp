#include "runtime/libraries/kernel/semaphore.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

#include "common/store_unlock_mutex.h"
#include "common/futex.h"
#include "runtime/libraries/kernel/deadline.h"
#include "runtime/libraries/kernel/kernel_error.h"
#include "runtime/libraries/kernel/stop.h"
#include "runtime/libraries/kernel/waiter_list.h"

namespace Libraries::Kernel {

namespace {

constexpr u32 kLastId = 0xFFFFFFFFu; // never handed out

// Everything of every semaphore (counts, waiter lists, results, the registry, the statistics) is
// decided under the one registry mutex, which is held only while they change: records are
// allocated and freed, lines printed, deadlines taken and woken waiters woken outside it. The
// mutex is a Common::StoreUnlockMutex: uncontended, taking it is one compare-and-swap and
// releasing it a plain store, and a thread sleeps on it only while another holds it.
//
// A blocked waiter sleeps on a word of its own (WakeWord). The thread that grants, deletes or
// cancels hands the waiter its result under the mutex and wakes it after releasing the mutex; the
// wake is its last touch of the waiter, so a woken waiter leaves only once its word says so.

/// The parking place of one blocked waiter: queued, parked (asleep on the word) or woken. The
/// waking thread makes a system call only when the waiter is asleep. A failing wait (other than
/// its deadline passing) cannot be reported to the game and stops the process with
/// "STOP: semaphore host error <code>".
class WakeWord {
public:
    /// Waiting thread, without the registry mutex: returns true once woken, false when the
    /// monotonic `deadline` (none when null) passed first.
    bool Wait(const timespec* deadline) {
        u32 state = state_.load(std::memory_order_acquire);
        while (state != kWoken) {
            if (state == kQueued &&
                !state_.compare_exchange_weak(state, kParked, std::memory_order_acquire)) {
                continue; // woken meanwhile, or a spurious failure: `state` holds the word again
            }
            if (const int rc = Common::FutexWait(state_, kParked, deadline); rc == ETIMEDOUT) {
                return state_.load(std::memory_order_acquire) == kWoken;
            } else if (rc != 0) {
                StopProcess("STOP: semaphore host error {}\n", rc);
            }
            state = state_.load(std::memory_order_acquire);
        }
        return true;
    }

    /// Waking thread, after the waiter's result was decided under the registry mutex and the
    /// mutex released. The exchange is the last access to the waiter: it may leave right after
    /// it, and the wake system call only names the word's address.
    void Wake() {
        const std::atomic<u32>* const word = &state_;
        if (state_.exchange(kWoken, std::memory_order_release) == kParked) {
            Common::FutexWake(word, 1);
        }
    }

private:
    static constexpr u32 kQueued = 0;
    static constexpr u32 kParked = 1;
    static constexpr u32 kWoken = 2;
    std::atomic<u32> state_{kQueued};
};

struct SemaWaiter {
    explicit SemaWaiter(s32 need_) : need{need_} {}

    s32 need;
    s32 result = kOk;
    bool woken = false; // handed its result (granted, deleted or cancelled); under the mutex
    WakeWord wake;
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

/// The live semaphores by id, the id counter and the statistics, all under `mutex`. Ids count
/// from 1 and are never reused; a deleted semaphore leaves `live` at once (its record may outlive
/// that while its waiters leave).
struct SemaRegistry {
    using Map = std::unordered_map<u32, Semaphore*>;

    Common::StoreUnlockMutex mutex;
    Map live;
    u32 next_id = 1;
    SemaphoreStatistics statistics{};

    Semaphore* Find(u32 id) {
        // A game signals and waits on the same semaphore many times in a row: the last one found
        // answers without hashing (id 0 is never handed out, so an empty memo never matches).
        if (id == memo_id_) {
            return memo_;
        }
        const auto it = live.find(id);
        if (it == live.end()) {
            return nullptr;
        }
        memo_id_ = id;
        memo_ = it->second;
        return memo_;
    }

    Map::node_type Extract(u32 id) {
        if (id == memo_id_) {
            memo_id_ = 0;
            memo_ = nullptr;
        }
        return live.extract(id);
    }

private:
    u32 memo_id_ = 0;
    Semaphore* memo_ = nullptr;
};

using SemaLock = std::lock_guard<Common::StoreUnlockMutex>;

/// Never destroyed: guest threads may still wait while the process exits.
SemaRegistry& Semaphores() {
    static SemaRegistry* const registry = [] {
        auto* created = new SemaRegistry;
        // Room for this many live semaphores before the id table grows under the mutex.
        created->live.reserve(4096);
        return created;
    }();
    return *registry;
}

/// Waiters handed their result under the registry mutex, woken once it is released. Declared
/// before the scope's SemaLock, so that it runs after the unlock.
class WakeList {
public:
    WakeList() = default;
    WakeList(const WakeList&) = delete;
    WakeList& operator=(const WakeList&) = delete;

    ~WakeList() {
        // The walk reads a waiter's link before waking it and never touches it afterwards.
        woken_.RemoveIf([](SemaWaiter* waiter) {
            waiter->wake.Wake();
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

bool IsValidNeed(const Semaphore& sema, s32 need) {
    return need > 0 && need <= sema.maximum;
}

} // namespace

SemaphoreStatistics GetSemaphoreStatistics() {
    SemaRegistry& registry = Semaphores();
    SemaLock lock{registry.mutex};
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
        SemaLock lock{registry.mutex};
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
    SemaLock lock{registry.mutex};
    Semaphore* const sema = registry.Find(id);
    if (sema == nullptr) {
        return kErrorSrch;
    }
    entry = registry.Extract(id);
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
    std::optional<SemaWaiter> waiter;
    Semaphore* sema = nullptr;
    s32 count = 0;
    {
        SemaLock lock{registry.mutex};
        sema = registry.Find(id);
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
        ++sema->waiter_refs; // keeps the record alive until this wait leaves
        count = sema->current;
    }

    // Queued, so no grant is missed while the deadline is taken and the trace printed.
    timespec deadline{};
    if (timeout != nullptr) {
        deadline = MonotonicDeadlineAfterMicros(*timeout);
    }
    if (std::getenv("ZQ_TRACE_SEMA") != nullptr) {
        std::fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n", id,
                     need, count);
    }
    const bool woken_in_time = waiter->wake.Wait(timeout != nullptr ? &deadline : nullptr);

    std::unique_ptr<Semaphore> doomed; // a deleted record this waiter was the last to hold
    s32 result = kOk;
    bool handed_result = false;
    {
        SemaLock lock{registry.mutex};
        handed_result = waiter->woken;
        if (!handed_result) {
            // Still queued when the deadline passed: nothing was granted to it.
            sema->waiters.Remove(&*waiter);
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
    if (handed_result && !woken_in_time) {
        // Handed its result just as the deadline passed: the waking thread still has to touch
        // the word, which lives in this frame.
        waiter->wake.Wait(nullptr);
    }
    if (timeout != nullptr) {
        *timeout = result == kOk ? MicrosUntilMonotonic(deadline) : 0;
    }
    return result;
}

s32 sceKernelPollSema(SceKernelSema id, s32 need) {
    SemaRegistry& registry = Semaphores();
    SemaLock lock{registry.mutex};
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
    SemaLock lock{registry.mutex};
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
    SemaLock lock{registry.mutex};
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
