#pragma once

// The host object behind a live console mutex word, shared by the mutex and condition-variable
// functions.
//
// Console types 1 and 4 (error-checking) run on a plain host mutex with the owner kept here. The
// console's answers for them (EDEADLK for a relock by the owner, EPERM for an unlock or a
// condition wait by a thread that does not hold it) only need the owner, and the host's own
// error-checking mutexes take a slower path on every lock and unlock. Recursive and normal types
// use the host types directly and keep no owner.

#include <atomic>
#include <cerrno>

#include <pthread.h>

#include "common/types.h"

namespace Libraries::Kernel {

struct HostMutex {
    pthread_mutex_t host;
    /// Error-checking types: the holding thread's tag, null while free. Only the holder writes
    /// its own tag, so a relaxed comparison with the caller's tag is exact.
    std::atomic<const void*> owner;
    bool error_checking;
};

/// A value unique to each live host thread, cheap to read.
inline const void* CurrentThreadTag() {
    static thread_local const char tag = 0;
    return &tag;
}

inline HostMutex* HostMutexOf(u64 word) {
    return reinterpret_cast<HostMutex*>(word);
}

/// Before a host condition wait releases `mutex`: 0, or EPERM when an error-checking mutex is
/// not held by the caller (the wait must not happen then).
inline int ReleaseOwnershipForWait(HostMutex* mutex) {
    if (mutex->error_checking) {
        if (mutex->owner.load(std::memory_order_relaxed) != CurrentThreadTag()) {
            return EPERM;
        }
        mutex->owner.store(nullptr, std::memory_order_relaxed);
    }
    return 0;
}

/// After the host condition wait has taken `mutex` back (also after a timeout).
inline void RestoreOwnershipAfterWait(HostMutex* mutex) {
    if (mutex->error_checking) {
        mutex->owner.store(CurrentThreadTag(), std::memory_order_relaxed);
    }
}

} // namespace Libraries::Kernel
