#pragma once

// The game's mutexes: host pthread mutexes behind a 64-bit handle word in guest memory.
//
// Handle word: 0 or 1 = statically initialised (created as type 1 by the first lock, trylock or
// timed lock); 2 = destroyed; any other value = address of the host mutex owned here.
// Console mutex types: 1 and 4 error-checking (EDEADLK on a relock by the owner, EPERM on an
// unlock by another thread), 2 recursive, 3 normal (see host_mutex.h for the host objects).
//
// Console functions return 0 or a 0x8002xxxx code; the POSIX twins return the bare error number.
// Every function may be called from any guest thread.

#include <mutex>

#include "common/types.h"

namespace Libraries::Kernel {

using ScePthreadMutex = u64;

/// The object behind a mutex attribute handle: the console mutex type.
struct PthreadMutexAttr {
    u32 type;
};
using ScePthreadMutexattr = PthreadMutexAttr*;

constexpr u64 kMutexWordDestroyed = 2;

s32 scePthreadMutexattrInit(ScePthreadMutexattr* attr);
s32 scePthreadMutexattrDestroy(ScePthreadMutexattr* attr);
s32 scePthreadMutexattrSettype(ScePthreadMutexattr* attr, u32 type);
s32 scePthreadMutexattrSetprotocol(ScePthreadMutexattr* attr, u32 protocol);
s32 scePthreadMutexInit(ScePthreadMutex* mutex, const ScePthreadMutexattr* attr, const char* name);
s32 scePthreadMutexDestroy(ScePthreadMutex* mutex);
s32 scePthreadMutexLock(ScePthreadMutex* mutex);
s32 scePthreadMutexTrylock(ScePthreadMutex* mutex);
/// Waits at most `micros` microseconds (measured on the realtime clock); 0x8002003C on timeout.
s32 scePthreadMutexTimedlock(ScePthreadMutex* mutex, u32 micros);
s32 scePthreadMutexUnlock(ScePthreadMutex* mutex);

s32 pthread_mutexattr_init(ScePthreadMutexattr* attr);
s32 pthread_mutexattr_destroy(ScePthreadMutexattr* attr);
s32 pthread_mutexattr_settype(ScePthreadMutexattr* attr, u32 type);
s32 pthread_mutex_init(ScePthreadMutex* mutex, const ScePthreadMutexattr* attr);
s32 pthread_mutex_destroy(ScePthreadMutex* mutex);
s32 pthread_mutex_lock(ScePthreadMutex* mutex);
s32 pthread_mutex_trylock(ScePthreadMutex* mutex);
s32 pthread_mutex_unlock(ScePthreadMutex* mutex);

/// Serialises the creation of mutexes and condition variables from static handle words.
std::mutex& StaticInitLock();

/// Counters of the statistics dump. Plain increments: they may undercount under contention.
struct MutexStatistics {
    u64 created;
    u64 locks;
    u64 unlocks;
};
MutexStatistics GetMutexStatistics();

} // namespace Libraries::Kernel
