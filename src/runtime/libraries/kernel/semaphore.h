#pragma once

// The console's counting semaphores, implemented here: a registry of counted records with FIFO
// waiter lists. Each waiter blocks on a word of its own, so a signal hands counts to
// exactly the waiters it grants (a later waiter with a smaller need may be granted before an
// earlier one with a larger need). Ids come from a counter starting at 1 and are never reused.
//
// Results are console codes (0 or 0x8002xxxx); there are no POSIX twins. Timeouts are relative
// microseconds on the monotonic clock.

#include "common/types.h"

namespace Libraries::Kernel {

using SceKernelSema = u32;

s32 sceKernelCreateSema(SceKernelSema* id, const char* name, u32 attribute, s32 initial,
                        s32 maximum, const void* options);
/// Waiters still blocked return 0x8002000D.
s32 sceKernelDeleteSema(SceKernelSema id);
/// Blocks until `need` counts are granted. With `timeout`, waits at most *timeout µs and stores
/// the time left (0 after a timeout); a *timeout of 0 fails at once with 0x8002003C.
s32 sceKernelWaitSema(SceKernelSema id, s32 need, u32* timeout);
s32 sceKernelPollSema(SceKernelSema id, s32 need);
s32 sceKernelSignalSema(SceKernelSema id, s32 count);
/// Wakes every waiter with 0x80020055; the count becomes `new_count`, or the initial count when
/// `new_count` is negative.
s32 sceKernelCancelSema(SceKernelSema id, s32 new_count, s32* woken);

struct SemaphoreStatistics {
    u64 created;
    u64 deleted;
    u64 acquired;
    u64 signals;
    u64 timeouts;
};
/// Read under the semaphore registry mutex.
SemaphoreStatistics GetSemaphoreStatistics();

} // namespace Libraries::Kernel
