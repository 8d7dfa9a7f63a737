/*
 * Serves the game's mutex calls by tying a 64-bit word in guest memory to a heap-allocated host
 * mutex. Init or the first lock creates that object and publishes its address in the word; later
 * calls load the word and go to the host mutex, until destroy frees it and leaves the destroyed
 * mark. Error-checking types keep their owner beside the host mutex, stored after a successful
 * lock and cleared before the host unlock. Host failures become console codes through
 * TranslatePthreadResultOrStop, and the pthread_ functions wrap their scePthread twins.
 */
#include "runtime/libraries/kernel/mutex.h"

#include <atomic>
#include <ctime>
#include <new>

#include <pthread.h>

#include "runtime/libraries/kernel/deadline.h"
#include "runtime/libraries/kernel/host_mutex.h"
#include "runtime/libraries/kernel/kernel_error.h"
#include "runtime/libraries/kernel/pthread_error.h"
#include "runtime/libraries/kernel/relaxed_counter.h"

namespace Libraries::Kernel {

namespace {

// Type 1 is error-checking, so a static mutex, a fresh attribute and an Init without an attribute
// all refuse a relock by the owner.
constexpr u32 kDefaultMutexType = 1;

// Bumped only after an operation has succeeded, so failed and timed-out locks do not show up here.
struct MutexCounters {
    RelaxedCounter created;
    RelaxedCounter locks;
    RelaxedCounter unlocks;
};

// constinit rules out a run-time constructor, so locks taken during static initialisation already
// find valid counters.
constinit MutexCounters mutex_counters;

bool IsValidMutexType(u32 type) {
    return type >= 1 && type <= 4;
}

// Guest memory holds a plain u64, so atomicity is layered on at each access.
std::atomic_ref<u64> MutexWord(ScePthreadMutex* mutex) {
    return std::atomic_ref<u64>(*mutex);
}

bool IsErrorChecking(u32 console_type) {
    return console_type == 1 || console_type == 4;
}

// Types 1 and 4 also get a normal host mutex, because the lock and unlock functions here do the
// owner check themselves. Only type 2 relies on the host to count relocks.
int HostMutexType(u32 console_type) {
    return console_type == 2 ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL;
}

/// A new host mutex of the console type, its address stored in the word. Result: console code.
s32 CreateMutex(ScePthreadMutex* mutex, u32 console_type) {
    auto* created = new (std::nothrow) HostMutex{};
    if (created == nullptr) {
        return kErrorNoMemory;
    }
    created->error_checking = IsErrorChecking(console_type);
    pthread_mutexattr_t host_attr;
    int rc = ::pthread_mutexattr_init(&host_attr);
    if (rc == 0) {
        rc = ::pthread_mutexattr_settype(&host_attr, HostMutexType(console_type));
        if (rc == 0) {
            rc = ::pthread_mutex_init(&created->host, &host_attr);
        }
        ::pthread_mutexattr_destroy(&host_attr);
    }
    // The word has not been written yet: after a failure a static word is still 0 or 1, and the
    // next lock tries again.
    if (rc != 0) {
        delete created;
        return TranslatePthreadResultOrStop(rc, false);
    }
    // Pairs with the acquire loads of the word: a thread that sees the address also sees the
    // initialised host mutex and its error_checking flag.
    MutexWord(mutex).store(reinterpret_cast<u64>(created), std::memory_order_release);
    mutex_counters.created.Bump();
    return kOk;
}

/// The slow road to the host mutex: a null pointer, a destroyed word, or a static word whose
/// mutex is created here. Result: console code.
[[gnu::noinline]] s32 ResolveUncreatedMutex(ScePthreadMutex* mutex, HostMutex** host) {
    if (mutex == nullptr) {
        return kErrorInvalid;
    }
    std::scoped_lock lock{StaticInitLock()};
    // Read again under the lock, since another thread may have created the mutex after the
    // caller's load. Without this, two first lockers could each create an object and both enter
    // the critical section.
    u64 word = MutexWord(mutex).load(std::memory_order_acquire);
    if (word == kMutexWordDestroyed) {
        return kErrorInvalid;
    }
    if (word <= 1) {
        if (const s32 result = CreateMutex(mutex, kDefaultMutexType); result != kOk) {
            return result;
        }
        // Relaxed is enough, as this thread stored the word itself a moment ago.
        word = MutexWord(mutex).load(std::memory_order_relaxed);
    }
    *host = HostMutexOf(word);
    return kOk;
}

enum class LockKind { Blocking, Try, Timed };

// Inlined into each lock function: the game's threads spend their lives here, so the usual road
// (a created mutex, free or held by someone else) is a word load, the owner test and the host call.
template <LockKind kind>
inline s32 AcquireMutex(ScePthreadMutex* mutex, const timespec* deadline) {
    HostMutex* host = nullptr;
    // A null pointer is treated as word 0, so one comparison sends null, 0, 1 and 2 to the slow
    // path, which tells them apart.
    const u64 word = mutex != nullptr ? MutexWord(mutex).load(std::memory_order_acquire) : 0;
    if (word > kMutexWordDestroyed) [[likely]] {
        host = HostMutexOf(word);
    } else if (const s32 result = ResolveUncreatedMutex(mutex, &host); result != kOk) {
        return result;
    }
    // Types 2 and 3 skip the owner test: the host counts a relock of type 2, while a blocking
    // relock of type 3 hangs the caller.
    const void* const self = CurrentThreadTag();
    if (host->error_checking && host->owner.load(std::memory_order_relaxed) == self) {
        // A try lock of a held mutex is busy, whoever holds it.
        return kind == LockKind::Try ? kErrorBusy : kErrorDeadlock;
    }
    int rc = 0;
    if constexpr (kind == LockKind::Blocking) {
        rc = ::pthread_mutex_lock(&host->host);
    } else if constexpr (kind == LockKind::Try) {
        rc = ::pthread_mutex_trylock(&host->host);
    } else {
        rc = ::pthread_mutex_timedlock(&host->host, deadline);
    }
    if (rc == 0) [[likely]] {
        if (host->error_checking) {
            // Written only while the host mutex is held, so two lockers never store an owner at
            // once. Relaxed order suffices because a thread only asks whether the tag is its own,
            // and it alone stores that tag.
            host->owner.store(self, std::memory_order_relaxed);
        }
        mutex_counters.locks.Bump();
        return kOk;
    }
    // ETIMEDOUT has a console code only for the timed kind; from the other two it would stop the
    // process.
    return TranslatePthreadResultOrStop(rc, kind == LockKind::Timed);
}

} // namespace

std::mutex& StaticInitLock() {
    static std::mutex lock;
    return lock;
}

// The three reads are independent, so a snapshot taken while threads run need not add up.
MutexStatistics GetMutexStatistics() {
    return {mutex_counters.created.Read(), mutex_counters.locks.Read(),
            mutex_counters.unlocks.Read()};
}

s32 scePthreadMutexattrInit(ScePthreadMutexattr* attr) {
    if (attr == nullptr) {
        return kErrorInvalid;
    }
    auto* cell = new (std::nothrow) PthreadMutexAttr{kDefaultMutexType};
    if (cell == nullptr) {
        return kErrorNoMemory;
    }
    *attr = cell;
    return kOk;
}

s32 scePthreadMutexattrDestroy(ScePthreadMutexattr* attr) {
    if (attr == nullptr || *attr == nullptr) {
        return kErrorInvalid;
    }
    // Mutexes created from this attribute are unaffected, because Init copied the type out of it.
    delete *attr;
    *attr = nullptr;
    return kOk;
}

s32 scePthreadMutexattrSettype(ScePthreadMutexattr* attr, u32 type) {
    if (attr == nullptr || *attr == nullptr || !IsValidMutexType(type)) {
        return kErrorInvalid;
    }
    (*attr)->type = type;
    return kOk;
}

s32 scePthreadMutexattrSetprotocol(ScePthreadMutexattr* attr, u32 protocol) {
    if (attr == nullptr || *attr == nullptr || protocol > 2) {
        return kErrorInvalid;
    }
    return kOk; // Priority protocols have no meaning for host threads.
}

s32 scePthreadMutexInit(ScePthreadMutex* mutex, const ScePthreadMutexattr* attr,
                        const char* /*name*/) {
    if (mutex == nullptr) {
        return kErrorInvalid;
    }
    u32 type = kDefaultMutexType;
    if (attr != nullptr) {
        if (*attr == nullptr) {
            return kErrorInvalid;
        }
        type = (*attr)->type;
        if (!IsValidMutexType(type)) {
            return kErrorInvalid;
        }
    }
    return CreateMutex(mutex, type);
}

s32 scePthreadMutexDestroy(ScePthreadMutex* mutex) {
    if (mutex == nullptr) {
        return kErrorInvalid;
    }
    const u64 word = MutexWord(mutex).load(std::memory_order_acquire);
    // No host object exists yet. The word is left alone, so a later lock still creates the mutex.
    if (word <= 1) {
        return kOk;
    }
    if (word == kMutexWordDestroyed) {
        return kErrorInvalid;
    }
    HostMutex* const host = HostMutexOf(word);
    const int rc = ::pthread_mutex_destroy(&host->host);
    // The object and the word are kept on failure, for instance when the host answers EBUSY for a
    // held mutex.
    if (rc != 0) {
        return TranslatePthreadResultOrStop(rc, false);
    }
    delete host;
    MutexWord(mutex).store(kMutexWordDestroyed, std::memory_order_release);
    return kOk;
}

s32 scePthreadMutexLock(ScePthreadMutex* mutex) {
    return AcquireMutex<LockKind::Blocking>(mutex, nullptr);
}

s32 scePthreadMutexTrylock(ScePthreadMutex* mutex) {
    return AcquireMutex<LockKind::Try>(mutex, nullptr);
}

s32 scePthreadMutexTimedlock(ScePthreadMutex* mutex, u32 micros) {
    timespec deadline{};
    // The deadline is fixed before the word is looked at, so time spent creating a static mutex
    // counts against it. pthread_mutex_timedlock measures against CLOCK_REALTIME, so the clock
    // here must match.
    if (!DeadlineAfterMicros(CLOCK_REALTIME, micros, &deadline)) {
        return kErrorInvalid;
    }
    return AcquireMutex<LockKind::Timed>(mutex, &deadline);
}

s32 scePthreadMutexUnlock(ScePthreadMutex* mutex) {
    if (mutex == nullptr) {
        return kErrorInvalid;
    }
    const u64 word = MutexWord(mutex).load(std::memory_order_acquire);
    if (word == kMutexWordDestroyed) {
        return kErrorInvalid;
    }
    if (word <= 1) {
        return kErrorPerm; // Never locked, so it has no owner.
    }
    HostMutex* const host = HostMutexOf(word);
    if (host->error_checking) {
        if (host->owner.load(std::memory_order_relaxed) != CurrentThreadTag()) {
            return kErrorPerm;
        }
        // Cleared while the mutex is still held: after the host unlock another thread may already
        // have stored its tag, and a late clear would wipe it.
        host->owner.store(nullptr, std::memory_order_relaxed);
    }
    const int rc = ::pthread_mutex_unlock(&host->host);
    if (rc == 0) [[likely]] {
        mutex_counters.unlocks.Bump();
        return kOk;
    }
    return TranslatePthreadResultOrStop(rc, false);
}

s32 pthread_mutexattr_init(ScePthreadMutexattr* attr) {
    return PosixResult(scePthreadMutexattrInit(attr));
}

s32 pthread_mutexattr_destroy(ScePthreadMutexattr* attr) {
    return PosixResult(scePthreadMutexattrDestroy(attr));
}

s32 pthread_mutexattr_settype(ScePthreadMutexattr* attr, u32 type) {
    return PosixResult(scePthreadMutexattrSettype(attr, type));
}

s32 pthread_mutex_init(ScePthreadMutex* mutex, const ScePthreadMutexattr* attr) {
    // The POSIX call has no name argument; the console function ignores it, so null will do.
    return PosixResult(scePthreadMutexInit(mutex, attr, nullptr));
}

s32 pthread_mutex_destroy(ScePthreadMutex* mutex) {
    return PosixResult(scePthreadMutexDestroy(mutex));
}

s32 pthread_mutex_lock(ScePthreadMutex* mutex) {
    return PosixResult(scePthreadMutexLock(mutex));
}

s32 pthread_mutex_trylock(ScePthreadMutex* mutex) {
    return PosixResult(scePthreadMutexTrylock(mutex));
}

s32 pthread_mutex_unlock(ScePthreadMutex* mutex) {
    return PosixResult(scePthreadMutexUnlock(mutex));
}

} // namespace Libraries::Kernel
