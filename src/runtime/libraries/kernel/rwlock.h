#pragma once

// The game's reader-writer locks: host rwlocks with per-thread owner records beside them, so that
// recursive locking, unlocking by a thread that holds nothing and destroying a lock in use get the
// console's answers (EDEADLK, EPERM, EBUSY) instead of the host's undefined behaviour.
//
// Handle word (64 bits, guest memory): 0 = statically initialised (created by the first lock),
// 1 = destroyed, any other value = address of a lock node of this file. A word is only used after
// its node has been found in the registry, so a stale or forged word is refused with EINVAL.
//
// Console functions return 0 or a 0x8002xxxx code; the POSIX twins return the bare error number.

#include <ctime>

#include "common/types.h"

namespace Libraries::Kernel {

using ScePthreadRwlock = u64;
using ScePthreadRwlockattr = void*;

constexpr u64 kRwlockWordDestroyed = 1;

/// A non-null attribute object ends the process: non-default attributes are not served.
s32 scePthreadRwlockInit(ScePthreadRwlock* rwlock, const ScePthreadRwlockattr* attr,
                         const char* name);
s32 scePthreadRwlockDestroy(ScePthreadRwlock* rwlock);
s32 scePthreadRwlockRdlock(ScePthreadRwlock* rwlock);
s32 scePthreadRwlockWrlock(ScePthreadRwlock* rwlock);
s32 scePthreadRwlockTryrdlock(ScePthreadRwlock* rwlock);
s32 scePthreadRwlockTrywrlock(ScePthreadRwlock* rwlock);
/// `deadline`: absolute realtime, examined only when the lock is busy.
s32 scePthreadRwlockTimedrdlock(ScePthreadRwlock* rwlock, const timespec* deadline);
s32 scePthreadRwlockTimedwrlock(ScePthreadRwlock* rwlock, const timespec* deadline);
s32 scePthreadRwlockUnlock(ScePthreadRwlock* rwlock);

s32 pthread_rwlock_init(ScePthreadRwlock* rwlock, const ScePthreadRwlockattr* attr);
s32 pthread_rwlock_destroy(ScePthreadRwlock* rwlock);
s32 pthread_rwlock_rdlock(ScePthreadRwlock* rwlock);
s32 pthread_rwlock_wrlock(ScePthreadRwlock* rwlock);
s32 pthread_rwlock_tryrdlock(ScePthreadRwlock* rwlock);
s32 pthread_rwlock_trywrlock(ScePthreadRwlock* rwlock);
s32 pthread_rwlock_unlock(ScePthreadRwlock* rwlock);

struct RwlockStatistics {
    u64 created;
    u64 reads;
    u64 writes;
    u64 unlocks;
};
/// Read under the registry mutex.
RwlockStatistics GetRwlockStatistics();

} // namespace Libraries::Kernel
