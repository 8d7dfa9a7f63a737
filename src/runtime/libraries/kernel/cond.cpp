/*
 * Runs the guest's condition variables on host ones, reached through the address kept in the
 * guest's 64-bit word. Waits and wakes first pass through ResolveCond, which puts a real object
 * behind a word of 0 or 1, and are counted only once that has succeeded. WaitCond also gives up
 * the guest mutex's ownership record before the host wait and takes it back afterwards. The sce
 * functions return console codes, and the pthread_ functions run the same code and pass its result
 * through PosixResult.
 */
#include "runtime/libraries/kernel/cond.h"

#include <atomic>
#include <cstring>
#include <new>

#include <pthread.h>

#include "runtime/libraries/kernel/deadline.h"
#include "runtime/libraries/kernel/host_mutex.h"
#include "runtime/libraries/kernel/kernel_error.h"
#include "runtime/libraries/kernel/pthread_error.h"
#include "runtime/libraries/kernel/relaxed_counter.h"

namespace Libraries::Kernel {

namespace {

constexpr std::size_t kCondattrSize = 16;

struct CondCounters {
    RelaxedCounter created;
    RelaxedCounter waits;
    RelaxedCounter wakeups;
};

// constinit forces compile-time initialisation, so the counters can be used before dynamic
// initialisers have run.
constinit CondCounters counters;

// Guest words are plain integers in guest memory, so atomic access is laid over them here;
// WaitCond uses it for the mutex word too.
template <typename T>
std::atomic_ref<u64> CondWord(T* word) {
    return std::atomic_ref<u64>(*word);
}

// The word is written last, so a failed allocation or host init leaves it as it was.
s32 CreateCond(ScePthreadCond* cond) {
    auto* host = new (std::nothrow) pthread_cond_t;
    if (host == nullptr) {
        return kErrorNoMemory;
    }
    if (const int rc = ::pthread_cond_init(host, nullptr); rc != 0) {
        delete host;
        return TranslatePthreadResultOrStop(rc, false);
    }
    // This release store pairs with the acquire loads of the word: a thread that sees the address
    // also sees the initialised host object.
    CondWord(cond).store(reinterpret_cast<u64>(host), std::memory_order_release);
    counters.created.Bump();
    return kOk;
}

/// The host condition variable behind the word, created from a static word first.
s32 ResolveCond(ScePthreadCond* cond, pthread_cond_t** host) {
    if (cond == nullptr) {
        return kErrorInvalid;
    }
    u64 word = CondWord(cond).load(std::memory_order_acquire);
    // The first test avoids the lock once the object exists. The second is needed because two
    // threads may both read 0: the first one in stores an address, and the other must then find it
    // instead of creating a second object.
    if (word <= 1) [[unlikely]] {
        std::scoped_lock lock{StaticInitLock()};
        word = CondWord(cond).load(std::memory_order_acquire);
        if (word <= 1) {
            if (const s32 result = CreateCond(cond); result != kOk) {
                return result;
            }
            // Relaxed is enough, since this same thread has just stored the word.
            word = CondWord(cond).load(std::memory_order_relaxed);
        }
    }
    *host = reinterpret_cast<pthread_cond_t*>(word);
    return kOk;
}

/// Blocking wait when `deadline` is null, else a wait until the absolute realtime `deadline`.
s32 WaitCond(ScePthreadCond* cond, ScePthreadMutex* mutex, const timespec* deadline) {
    pthread_cond_t* host = nullptr;
    if (const s32 result = ResolveCond(cond, &host); result != kOk) {
        return result;
    }
    if (mutex == nullptr) {
        return kErrorInvalid;
    }
    const u64 mutex_word = CondWord(mutex).load(std::memory_order_acquire);
    if (mutex_word <= kMutexWordDestroyed) {
        return kErrorInvalid;
    }
    HostMutex* const host_mutex = HostMutexOf(mutex_word);
    // Ownership has to be given up before the host wait, which unlocks the host mutex and lets
    // another thread take it. A failure here returns without waiting or counting.
    if (const int rc = ReleaseOwnershipForWait(host_mutex); rc != 0) {
        return TranslatePthreadResultOrStop(rc, false);
    }
    counters.waits.Bump();
    const int rc = deadline == nullptr
                       ? ::pthread_cond_wait(host, &host_mutex->host)
                       : ::pthread_cond_timedwait(host, &host_mutex->host, deadline);
    // The host wait returns with the mutex held again, timed out or not.
    RestoreOwnershipAfterWait(host_mutex);
    // The flag is true only for waits with a deadline, the one case in which the host wait can
    // report ETIMEDOUT.
    return TranslatePthreadResultOrStop(rc, deadline != nullptr);
}

// Shared by signal and broadcast, which differ only in the host call passed as `wake`. The counter
// goes up once per call, however many threads wake.
template <typename HostWake>
s32 WakeCond(ScePthreadCond* cond, HostWake wake) {
    pthread_cond_t* host = nullptr;
    if (const s32 result = ResolveCond(cond, &host); result != kOk) {
        return result;
    }
    counters.wakeups.Bump();
    return TranslatePthreadResultOrStop(wake(host), false);
}

} // namespace

// The counters are read one after another without a lock, so calls running meanwhile may show in
// one and not in another.
CondStatistics GetCondStatistics() {
    return {counters.created.Read(), counters.waits.Read(), counters.wakeups.Read()};
}

s32 scePthreadCondattrInit(ScePthreadCondattr* attr) {
    if (attr == nullptr) {
        return kErrorInvalid;
    }
    *attr = new (std::nothrow) u8[kCondattrSize]{};
    return *attr == nullptr ? kErrorNoMemory : kOk;
}

// Clearing the handle makes a second destroy return kErrorInvalid instead of freeing the bytes
// twice.
s32 scePthreadCondattrDestroy(ScePthreadCondattr* attr) {
    if (attr == nullptr || *attr == nullptr) {
        return kErrorInvalid;
    }
    delete[] static_cast<u8*>(*attr);
    *attr = nullptr;
    return kOk;
}

s32 scePthreadCondInit(ScePthreadCond* cond, const ScePthreadCondattr* /*attr*/,
                       const char* /*name*/) {
    if (cond == nullptr) {
        return kErrorInvalid;
    }
    return CreateCond(cond);
}

s32 scePthreadCondDestroy(ScePthreadCond* cond) {
    if (cond == nullptr) {
        return kErrorInvalid;
    }
    const u64 word = CondWord(cond).load(std::memory_order_acquire);
    // No host object was ever created, or it is already destroyed, so there is nothing to free and
    // the word keeps its value.
    if (word <= 1) {
        return kOk;
    }
    auto* host = reinterpret_cast<pthread_cond_t*>(word);
    // When the host refuses, both the object and the word stay in place.
    if (const int rc = ::pthread_cond_destroy(host); rc != 0) {
        return TranslatePthreadResultOrStop(rc, false);
    }
    delete host;
    // With 0 in the word, a later wait or wake treats it as statically initialised and creates a
    // new host object.
    CondWord(cond).store(0, std::memory_order_release);
    return kOk;
}

s32 scePthreadCondWait(ScePthreadCond* cond, ScePthreadMutex* mutex) {
    return WaitCond(cond, mutex, nullptr);
}

// A `micros` of 0 has no special case: the deadline is then the current time and the host wait
// still runs.
s32 scePthreadCondTimedwait(ScePthreadCond* cond, ScePthreadMutex* mutex, u32 micros) {
    timespec deadline{};
    if (!DeadlineAfterMicros(CLOCK_REALTIME, micros, &deadline)) {
        return kErrorInvalid;
    }
    return WaitCond(cond, mutex, &deadline);
}

s32 scePthreadCondSignal(ScePthreadCond* cond) {
    return WakeCond(cond, [](pthread_cond_t* host) { return ::pthread_cond_signal(host); });
}

s32 scePthreadCondBroadcast(ScePthreadCond* cond) {
    return WakeCond(cond, [](pthread_cond_t* host) { return ::pthread_cond_broadcast(host); });
}

s32 pthread_cond_init(ScePthreadCond* cond, const ScePthreadCondattr* attr) {
    return PosixResult(scePthreadCondInit(cond, attr, nullptr));
}

s32 pthread_cond_destroy(ScePthreadCond* cond) {
    return PosixResult(scePthreadCondDestroy(cond));
}

s32 pthread_cond_wait(ScePthreadCond* cond, ScePthreadMutex* mutex) {
    return PosixResult(scePthreadCondWait(cond, mutex));
}

s32 pthread_cond_timedwait(ScePthreadCond* cond, ScePthreadMutex* mutex, const timespec* deadline) {
    // Null must be refused here because WaitCond takes a null deadline as a wait without limit.
    if (deadline == nullptr || !IsValidNanoseconds(*deadline)) {
        return PosixResult(kErrorInvalid);
    }
    return PosixResult(WaitCond(cond, mutex, deadline));
}

s32 pthread_cond_signal(ScePthreadCond* cond) {
    return PosixResult(scePthreadCondSignal(cond));
}

s32 pthread_cond_broadcast(ScePthreadCond* cond) {
    return PosixResult(scePthreadCondBroadcast(cond));
}

} // namespace Libraries::Kernel
