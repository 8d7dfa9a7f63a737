/*
 * Serves the game's reader-writer locks with host rwlocks, plus a record per thread of what it
 * holds. Each call takes the registry mutex, looks the guest word up among the live nodes and
 * consults the caller's record before touching the host lock. Acquiring drops the registry mutex
 * around the host call, which may block, and counts itself as pending so that the node cannot be
 * destroyed meanwhile. Unlock and destroy keep the mutex throughout. The pthread_ functions only
 * convert the result of their scePthread twins.
 */
#include "runtime/libraries/kernel/rwlock.h"

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_set>

#include <pthread.h>

#include "runtime/libraries/kernel/deadline.h"
#include "runtime/libraries/kernel/kernel_error.h"
#include "runtime/libraries/kernel/pthread_error.h"
#include "runtime/libraries/kernel/stop.h"

namespace Libraries::Kernel {

namespace {

/// One per host thread that holds the lock or is acquiring it; freed once all three counts are 0.
struct OwnerRecord {
    pthread_t thread;
    // Counts recursive read locks: after two read locks it is 2, and the second unlock brings it
    // back to 0 and frees the record.
    u32 read_count;
    // 0 or 1, since a second write lock by the holder is refused.
    u32 write_held;
    u32 pending; // this thread's lock calls between registration and the end of the host call
    OwnerRecord* next;
};

struct RwlockNode {
    pthread_rwlock_t host;
    // Singly linked, new records at the head, and at most one per thread; changed only under the
    // registry mutex.
    OwnerRecord* owners;
    s32 pending; // callers between registration and the end of their host lock call
};

/// Everything below is guarded by `mutex`. The registry is never destroyed: guest threads may
/// still take locks while the process exits.
struct RwlockRegistry {
    std::mutex mutex;
    // Decides whether a guest word may be dereferenced: a node is in here from its creation until
    // its destruction.
    std::unordered_set<RwlockNode*> live;
    RwlockStatistics statistics{};
};

RwlockRegistry& Rwlocks() {
    static RwlockRegistry* const registry = new RwlockRegistry;
    return *registry;
}

std::atomic_ref<u64> RwlockWord(ScePthreadRwlock* rwlock) {
    return std::atomic_ref<u64>(*rwlock);
}

// Kept apart from TranslatePthreadResultOrStop so that the stop line names the rwlock as the
// source.
s32 TranslateRwlockResult(int host_result, bool timed) {
    if (const auto result = TranslatePthreadResult(host_result, timed)) {
        return *result;
    }
    StopProcess("STOP: unmapped rwlock error {}\n", host_result);
}

/// A new node stored in the word. Registry mutex held.
s32 CreateNodeLocked(RwlockRegistry& registry, ScePthreadRwlock* rwlock) {
    auto* node = new (std::nothrow) RwlockNode{};
    if (node == nullptr) {
        return kErrorNoMemory;
    }
    if (const int rc = ::pthread_rwlock_init(&node->host, nullptr); rc != 0) {
        delete node;
        return TranslateRwlockResult(rc, false);
    }
    try {
        // Registered before the word is stored, so a failed insertion can be undone without the
        // guest ever seeing the node.
        registry.live.insert(node);
    } catch (const std::bad_alloc&) {
        ::pthread_rwlock_destroy(&node->host);
        delete node;
        return kErrorNoMemory;
    }
    RwlockWord(rwlock).store(reinterpret_cast<u64>(node), std::memory_order_release);
    ++registry.statistics.created;
    return kOk;
}

/// The live node behind the word, or null. Registry mutex held.
RwlockNode* FindNodeLocked(RwlockRegistry& registry, ScePthreadRwlock* rwlock) {
    auto* node = reinterpret_cast<RwlockNode*>(RwlockWord(rwlock).load(std::memory_order_acquire));
    // The set compares the pointer value without following it, so the words 0 and 1 or a stale
    // address give null instead of a bad read.
    return registry.live.contains(node) ? node : nullptr;
}

OwnerRecord* FindOwner(RwlockNode* node, pthread_t self) {
    for (OwnerRecord* record = node->owners; record != nullptr; record = record->next) {
        if (::pthread_equal(record->thread, self)) {
            return record;
        }
    }
    return nullptr;
}

// Called after a failed acquire and after each unlock. A record left behind with all counts at 0
// would make destroy answer kErrorBusy for good.
void FreeOwnerIfEmpty(RwlockNode* node, OwnerRecord* record) {
    if (record->read_count != 0 || record->write_held != 0 || record->pending != 0) {
        return;
    }
    // Walks the links rather than the records, so removing the head needs no special case.
    for (OwnerRecord** link = &node->owners; *link != nullptr; link = &(*link)->next) {
        if (*link == record) {
            *link = record->next;
            delete record;
            return;
        }
    }
}

enum class Access { Read, Write };
enum class Wait { Blocking, Try, Timed };

// Runs without the registry mutex and returns the raw host error number. The timed kind tries
// first and waits only on EBUSY, so a free lock is granted even with a null or malformed deadline.
int HostLock(RwlockNode* node, Access access, Wait wait, const timespec* deadline) {
    pthread_rwlock_t* host = &node->host;
    const bool read = access == Access::Read;
    switch (wait) {
    case Wait::Blocking:
        return read ? ::pthread_rwlock_rdlock(host) : ::pthread_rwlock_wrlock(host);
    case Wait::Try:
        return read ? ::pthread_rwlock_tryrdlock(host) : ::pthread_rwlock_trywrlock(host);
    case Wait::Timed:
        break;
    }
    // The deadline only matters once the lock turns out to be busy.
    const int rc = read ? ::pthread_rwlock_tryrdlock(host) : ::pthread_rwlock_trywrlock(host);
    if (rc != EBUSY) {
        return rc;
    }
    if (deadline == nullptr || !IsValidNanoseconds(*deadline)) {
        // A host error number like the others returned here; the caller turns it into
        // kErrorInvalid.
        return EINVAL;
    }
    return read ? ::pthread_rwlock_timedrdlock(host, deadline)
                : ::pthread_rwlock_timedwrlock(host, deadline);
}

s32 AcquireRwlock(ScePthreadRwlock* rwlock, Access access, Wait wait, const timespec* deadline) {
    if (rwlock == nullptr) {
        return kErrorInvalid;
    }
    RwlockRegistry& registry = Rwlocks();
    std::unique_lock lock{registry.mutex};
    // The check and the creation share one hold of the registry mutex, so two threads making the
    // first lock end up with the same node.
    if (RwlockWord(rwlock).load(std::memory_order_acquire) == 0) {
        if (const s32 result = CreateNodeLocked(registry, rwlock); result != kOk) {
            return result;
        }
    }
    RwlockNode* const node = FindNodeLocked(registry, rwlock);
    if (node == nullptr) {
        return kErrorInvalid;
    }
    const pthread_t self = ::pthread_self();
    OwnerRecord* record = FindOwner(node, self);
    if (record != nullptr) {
        // A writer may not lock again in either mode, and a reader may not upgrade. A reader
        // asking for another read lock passes and goes on to the host.
        const bool held_against_request =
            record->write_held != 0 || (access == Access::Write && record->read_count != 0);
        if (held_against_request) {
            return wait == Wait::Try ? kErrorBusy : kErrorDeadlock;
        }
        // One more read would wrap the count to 0, and the thread would look as if it held
        // nothing.
        if (access == Access::Read && record->read_count == 0xFFFFFFFFu) {
            return kErrorAgain;
        }
    } else {
        record = new (std::nothrow) OwnerRecord{self, 0, 0, 0, node->owners};
        if (record == nullptr) {
            return kErrorNoMemory;
        }
        node->owners = record;
    }
    // Both counts go up before the mutex is dropped: they make destroy answer kErrorBusy, so node
    // and record stay valid during the host call.
    ++node->pending;
    ++record->pending;
    // The host call may wait for a holder whose unlock needs the registry mutex, so keeping it
    // here would deadlock them.
    lock.unlock();

    const int rc = HostLock(node, access, wait, deadline);

    lock.lock();
    --node->pending;
    --record->pending;
    if (rc == 0) {
        if (access == Access::Write) {
            record->write_held = 1;
            ++registry.statistics.writes;
        } else {
            ++record->read_count;
            ++registry.statistics.reads;
        }
        return kOk;
    }
    // Removes the record if this call added it for nothing; a thread that still holds read locks
    // keeps its own.
    FreeOwnerIfEmpty(node, record);
    return TranslateRwlockResult(rc, wait == Wait::Timed);
}

} // namespace

// Copied under the mutex, so the four counts belong to the same moment.
RwlockStatistics GetRwlockStatistics() {
    RwlockRegistry& registry = Rwlocks();
    std::scoped_lock lock{registry.mutex};
    return registry.statistics;
}

s32 scePthreadRwlockInit(ScePthreadRwlock* rwlock, const ScePthreadRwlockattr* attr,
                         const char* /*name*/) {
    if (rwlock == nullptr) {
        return kErrorInvalid;
    }
    if (attr != nullptr) {
        if (*attr != nullptr) {
            StopProcess("STOP: non-default PS4 rwlock attributes are not implemented\n");
        }
        return kErrorInvalid;
    }
    RwlockRegistry& registry = Rwlocks();
    std::scoped_lock lock{registry.mutex};
    return CreateNodeLocked(registry, rwlock);
}

s32 scePthreadRwlockDestroy(ScePthreadRwlock* rwlock) {
    if (rwlock == nullptr) {
        return kErrorInvalid;
    }
    RwlockRegistry& registry = Rwlocks();
    std::scoped_lock lock{registry.mutex};
    // Never locked, so there is nothing to free. The word stays 0 and a later lock still creates a
    // node.
    if (RwlockWord(rwlock).load(std::memory_order_acquire) == 0) {
        return kOk;
    }
    RwlockNode* const node = FindNodeLocked(registry, rwlock);
    if (node == nullptr) {
        return kErrorInvalid;
    }
    // Covers threads that hold the lock as well as those still inside the host call.
    if (node->pending != 0 || node->owners != nullptr) {
        return kErrorBusy;
    }
    if (const int rc = ::pthread_rwlock_destroy(&node->host); rc != 0) {
        return TranslateRwlockResult(rc, false);
    }
    // Leaves the registry before the memory is freed, so a copy of the old word is no longer
    // found.
    registry.live.erase(node);
    delete node;
    RwlockWord(rwlock).store(kRwlockWordDestroyed, std::memory_order_release);
    return kOk;
}

s32 scePthreadRwlockRdlock(ScePthreadRwlock* rwlock) {
    return AcquireRwlock(rwlock, Access::Read, Wait::Blocking, nullptr);
}

s32 scePthreadRwlockWrlock(ScePthreadRwlock* rwlock) {
    return AcquireRwlock(rwlock, Access::Write, Wait::Blocking, nullptr);
}

s32 scePthreadRwlockTryrdlock(ScePthreadRwlock* rwlock) {
    return AcquireRwlock(rwlock, Access::Read, Wait::Try, nullptr);
}

s32 scePthreadRwlockTrywrlock(ScePthreadRwlock* rwlock) {
    return AcquireRwlock(rwlock, Access::Write, Wait::Try, nullptr);
}

s32 scePthreadRwlockTimedrdlock(ScePthreadRwlock* rwlock, const timespec* deadline) {
    return AcquireRwlock(rwlock, Access::Read, Wait::Timed, deadline);
}

s32 scePthreadRwlockTimedwrlock(ScePthreadRwlock* rwlock, const timespec* deadline) {
    return AcquireRwlock(rwlock, Access::Write, Wait::Timed, deadline);
}

s32 scePthreadRwlockUnlock(ScePthreadRwlock* rwlock) {
    if (rwlock == nullptr) {
        return kErrorInvalid;
    }
    RwlockRegistry& registry = Rwlocks();
    std::scoped_lock lock{registry.mutex};
    RwlockNode* const node = FindNodeLocked(registry, rwlock);
    if (node == nullptr) {
        return kErrorInvalid;
    }
    OwnerRecord* const record = FindOwner(node, ::pthread_self());
    // A record may exist with nothing held, while its lock call is still pending, so the counts
    // are checked too.
    if (record == nullptr || (record->write_held == 0 && record->read_count == 0)) {
        return kErrorPerm;
    }
    // Releasing never blocks, so the registry mutex may stay held across the host call.
    const int rc = ::pthread_rwlock_unlock(&node->host);
    if (rc == 0) {
        // The two kinds of hold exclude each other within one record, so write_held alone tells
        // which one the host has just released.
        if (record->write_held != 0) {
            record->write_held = 0;
        } else {
            --record->read_count;
        }
        ++registry.statistics.unlocks;
    }
    // Also reached when the host unlock fails; the counts are then unchanged and the record stays.
    FreeOwnerIfEmpty(node, record);
    return TranslateRwlockResult(rc, false);
}

s32 pthread_rwlock_init(ScePthreadRwlock* rwlock, const ScePthreadRwlockattr* attr) {
    // POSIX has no name argument, and the console function does not use it.
    return PosixResult(scePthreadRwlockInit(rwlock, attr, nullptr));
}

s32 pthread_rwlock_destroy(ScePthreadRwlock* rwlock) {
    return PosixResult(scePthreadRwlockDestroy(rwlock));
}

s32 pthread_rwlock_rdlock(ScePthreadRwlock* rwlock) {
    return PosixResult(scePthreadRwlockRdlock(rwlock));
}

s32 pthread_rwlock_wrlock(ScePthreadRwlock* rwlock) {
    return PosixResult(scePthreadRwlockWrlock(rwlock));
}

s32 pthread_rwlock_tryrdlock(ScePthreadRwlock* rwlock) {
    return PosixResult(scePthreadRwlockTryrdlock(rwlock));
}

s32 pthread_rwlock_trywrlock(ScePthreadRwlock* rwlock) {
    return PosixResult(scePthreadRwlockTrywrlock(rwlock));
}

s32 pthread_rwlock_unlock(ScePthreadRwlock* rwlock) {
    return PosixResult(scePthreadRwlockUnlock(rwlock));
}

} // namespace Libraries::Kernel
