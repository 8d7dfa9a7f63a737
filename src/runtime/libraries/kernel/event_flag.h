#pragma once

// The console's event flags: a 64-bit pattern per flag that threads set, clear and wait on with
// AND or OR conditions, optionally clearing bits when a wait is satisfied. Set, cancel and delete
// decide each waiter's result under the registry mutex and hand it the exact pattern it was
// satisfied with, so a woken waiter never re-tests the pattern. Ids count from 1.
//
// Attribute bits: 0x01, 0x02, 0x10 stored only; 0x20 admits several blocked waiters (without it at
// most one). 0x10 and 0x20 exclude each other.
// Wait modes: exactly one of 0x01 (AND) and 0x02 (OR), optionally one of 0x10 (clear the whole
// pattern when satisfied) and 0x20 (clear the requested bits).
//
// Results are console codes; timeouts are relative microseconds on the monotonic clock.

#include "common/types.h"

namespace Libraries::Kernel {

using SceKernelEventFlag = u64;

constexpr u32 kEventFlagAttrMultipleWaiters = 0x20;
constexpr u32 kEventFlagWaitAnd = 0x01;
constexpr u32 kEventFlagWaitOr = 0x02;
constexpr u32 kEventFlagWaitClearAll = 0x10;
constexpr u32 kEventFlagWaitClearPattern = 0x20;

s32 sceKernelCreateEventFlag(SceKernelEventFlag* id, const char* name, u32 attribute,
                             u64 initial_pattern, const void* options);
/// Blocked waiters return 0x8002000D with the pattern of the moment of deletion.
s32 sceKernelDeleteEventFlag(SceKernelEventFlag id);
s32 sceKernelSetEventFlag(SceKernelEventFlag id, u64 bits);
/// pattern &= bits: the bits given are the bits kept.
s32 sceKernelClearEventFlag(SceKernelEventFlag id, u64 bits);
/// With `timeout`, waits at most *timeout µs and stores the time left (0 unless satisfied in
/// time); a *timeout of 0 fails at once with 0x8002003C.
s32 sceKernelWaitEventFlag(SceKernelEventFlag id, u64 bits, u32 mode, u64* result_pattern,
                           u32* timeout);
s32 sceKernelPollEventFlag(SceKernelEventFlag id, u64 bits, u32 mode, u64* result_pattern);
/// Wakes every waiter with 0x80020059 and `new_pattern` as its result pattern.
s32 sceKernelCancelEventFlag(SceKernelEventFlag id, u64 new_pattern, s32* woken);

struct EventFlagStatistics {
    u64 created;
    u64 deleted;
    u64 sets;
    u64 waits;
    u64 timeouts;
};
/// Read under the event-flag registry mutex.
EventFlagStatistics GetEventFlagStatistics();

} // namespace Libraries::Kernel
