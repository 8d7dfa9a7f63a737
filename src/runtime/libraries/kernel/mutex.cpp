#include "runtime/libraries/kernel/mutex.h"

#include <atomic>
#include <ctime>
#include <new>

#include <pthread.h>

#include "runtime/libraries/kernel/deadline.h"
#include "runtime/libraries/kernel/kernel_error.h"
#include "runtime/libraries/kernel/pthread_error.h"
#include "runtime/libraries/kernel/relaxed_counter.h"

namespace Libraries::Kernel {

namespace {

constexpr u32 kDefaultMutexType = 1;

struct MutexCounters {
    RelaxedCounter created;
    RelaxedCounter locks;
    RelaxedCounter unlocks;
};

constinit MutexCounters counters;

MutexCounters& Counters() {
    return counters;
}

int HostMutexType(u32 console_type) {
    switch (console_type) {
    case 2:
        return PTHREAD_MUTEX_RECURSIVE;
    case 3:
        return PTHREAD_MUTEX_NORMAL;
    default: // 1 and 4
        return PTHREAD_MUTEX_ERRORCHECK;
    }
}

bool IsValidMutexType(u32 type) {
    return type >= 1 && type <= 4;
}

std::atomic_ref<u64> Word(ScePthreadMutex* mutex) {
    return std::atomic_ref<u64>(*mutex);
}

/// A new host mutex of the console type, its address stored in the word. Result: console code.
s32 CreateMutex(ScePthreadMutex* mutex, u32 console_type) {
    auto* host = new (std::nothrow) pthread_mutex_t;
    if (host == nullptr) {
        return kErrorNoMemory;
    }
    pthread_mutexattr_t host_attr;
    int rc = ::pthread_mutexattr_init(&host_attr);
    if (rc == 0) {
        rc = ::pthread_mutexattr_settype(&host_attr, HostMutexType(console_type));
        if (rc == 0) {
            rc = ::pthread_mutex_init(host, &host_attr);
        }
        ::pthread_mutexattr_destroy(&host_attr);
    }
    if (rc != 0) {
        delete host;
        return TranslatePthreadResultOrStop(rc, false);
    }
    Word(mutex).store(reinterpret_cast<u64>(host), std::memory_order_release);
    Counters().created.Bump();
    return kOk;
}

/// The host mutex behind a live word, creating it from a static word first. Result: console code.
s32 ResolveMutex(ScePthreadMutex* mutex, pthread_mutex_t** host) {
    if (mutex == nullptr) {
        return kErrorInvalid;
    }
    u64 word = Word(mutex).load(std::memory_order_acquire);
    if (word == kMutexWordDestroyed) {
        return kErrorInvalid;
    }
    if (word <= 1) [[unlikely]] {
        std::scoped_lock lock{StaticInitLock()};
        word = Word(mutex).load(std::memory_order_acquire);
        if (word == kMutexWordDestroyed) {
            return kErrorInvalid;
        }
        if (word <= 1) {
            if (const s32 result = CreateMutex(mutex, kDefaultMutexType); result != kOk) {
                return result;
            }
            word = Word(mutex).load(std::memory_order_relaxed);
        }
    }
    *host = reinterpret_cast<pthread_mutex_t*>(word);
    return kOk;
}

enum class LockKind { Blocking, Try, Timed };

s32 AcquireMutex(ScePthreadMutex* mutex, LockKind kind, const timespec* deadline) {
    pthread_mutex_t* host = nullptr;
    if (const s32 result = ResolveMutex(mutex, &host); result != kOk) {
        return result;
    }
    int rc = 0;
    switch (kind) {
    case LockKind::Blocking:
        rc = ::pthread_mutex_lock(host);
        break;
    case LockKind::Try:
        rc = ::pthread_mutex_trylock(host);
        break;
    case LockKind::Timed:
        rc = ::pthread_mutex_timedlock(host, deadline);
        break;
    }
    if (rc == 0) [[likely]] {
        Counters().locks.Bump();
        return kOk;
    }
    return TranslatePthreadResultOrStop(rc, kind == LockKind::Timed);
}

} // namespace

std::mutex& StaticInitLock() {
    static std::mutex lock;
    return lock;
}

MutexStatistics GetMutexStatistics() {
    const MutexCounters& counters = Counters();
    return {counters.created.Read(), counters.locks.Read(), counters.unlocks.Read()};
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
    const u64 word = Word(mutex).load(std::memory_order_acquire);
    if (word <= 1) {
        return kOk;
    }
    if (word == kMutexWordDestroyed) {
        return kErrorInvalid;
    }
    auto* host = reinterpret_cast<pthread_mutex_t*>(word);
    const int rc = ::pthread_mutex_destroy(host);
    if (rc != 0) {
        return TranslatePthreadResultOrStop(rc, false);
    }
    delete host;
    Word(mutex).store(kMutexWordDestroyed, std::memory_order_release);
    return kOk;
}

s32 scePthreadMutexLock(ScePthreadMutex* mutex) {
    return AcquireMutex(mutex, LockKind::Blocking, nullptr);
}

s32 scePthreadMutexTrylock(ScePthreadMutex* mutex) {
    return AcquireMutex(mutex, LockKind::Try, nullptr);
}

s32 scePthreadMutexTimedlock(ScePthreadMutex* mutex, u32 micros) {
    timespec deadline{};
    if (!DeadlineAfterMicros(CLOCK_REALTIME, micros, &deadline)) {
        return kErrorInvalid;
    }
    return AcquireMutex(mutex, LockKind::Timed, &deadline);
}

s32 scePthreadMutexUnlock(ScePthreadMutex* mutex) {
    if (mutex == nullptr) {
        return kErrorInvalid;
    }
    const u64 word = Word(mutex).load(std::memory_order_acquire);
    if (word == kMutexWordDestroyed) {
        return kErrorInvalid;
    }
    if (word <= 1) {
        return kErrorPerm; // Never locked, so it has no owner.
    }
    const int rc = ::pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(word));
    if (rc == 0) [[likely]] {
        Counters().unlocks.Bump();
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
