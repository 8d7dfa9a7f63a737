#pragma once

// The game's condition variables: host pthread condition variables (default attributes, so timed
// waits measure the realtime clock) behind a 64-bit handle word in guest memory.
//
// Handle word: 0 or 1 = statically initialised (created by the first wait, timed wait, signal or
// broadcast); any other value = address of the host condition variable owned here. Destroy sets
// the word back to 0. A wait needs a mutex that exists (word above 2): a static mutex must have
// been locked once, which creates it.

#include <ctime>

#include "common/types.h"
#include "runtime/libraries/kernel/mutex.h"

namespace Libraries::Kernel {

using ScePthreadCond = u64;
/// The object behind a condition attribute handle: 16 bytes that nothing reads.
using ScePthreadCondattr = void*;

s32 scePthreadCondattrInit(ScePthreadCondattr* attr);
s32 scePthreadCondattrDestroy(ScePthreadCondattr* attr);
s32 scePthreadCondInit(ScePthreadCond* cond, const ScePthreadCondattr* attr, const char* name);
s32 scePthreadCondDestroy(ScePthreadCond* cond);
s32 scePthreadCondWait(ScePthreadCond* cond, ScePthreadMutex* mutex);
/// Waits at most `micros` microseconds (realtime clock); 0x8002003C on timeout.
s32 scePthreadCondTimedwait(ScePthreadCond* cond, ScePthreadMutex* mutex, u32 micros);
s32 scePthreadCondSignal(ScePthreadCond* cond);
s32 scePthreadCondBroadcast(ScePthreadCond* cond);

s32 pthread_cond_init(ScePthreadCond* cond, const ScePthreadCondattr* attr);
s32 pthread_cond_destroy(ScePthreadCond* cond);
s32 pthread_cond_wait(ScePthreadCond* cond, ScePthreadMutex* mutex);
/// `deadline` is an absolute realtime; 60 (ETIMEDOUT) when it passes.
s32 pthread_cond_timedwait(ScePthreadCond* cond, ScePthreadMutex* mutex, const timespec* deadline);
s32 pthread_cond_signal(ScePthreadCond* cond);
s32 pthread_cond_broadcast(ScePthreadCond* cond);

/// Counters of the statistics dump; waits and wakeups count calls that reach the host.
struct CondStatistics {
    u64 created;
    u64 waits;
    u64 wakeups;
};
CondStatistics GetCondStatistics();

} // namespace Libraries::Kernel
