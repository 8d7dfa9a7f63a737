#pragma once

// The event-queue functions of the console kernel library that the game calls through its bound
// imports: create, delete and wait, the event accessors, user events, and the POSIX-style kqueue
// and kevent. Queue handles arrive as 64 bits; their low 32 bits are used. Idents passed as int
// are widened with their sign. Results are the console's codes (kEqueueError*).

#include "common/types.h"
#include "core/libraries/kernel/event_queue.h"
#include "core/libraries/kernel/event_queue_timers.h"

namespace Kernel {

s32 sceKernelCreateEqueue(s64* out_queue, const char* name);
s32 sceKernelDeleteEqueue(s64 queue);
/// `out_count` must be valid (it is used without a test, as the console does).
s32 sceKernelWaitEqueue(s64 queue, GuestEvent* events, int count, int* out_count,
                        const u32* timeout_us);
/// A null event is an assertion stop.
u64 sceKernelGetEventUserData(const GuestEvent* event);

u64 EqueueGetEventIdent(const GuestEvent* event);
int EqueueGetEventFilter(const GuestEvent* event);
s64 EqueueGetEventData(const GuestEvent* event);

/// A level-triggered user event: once triggered it is returned by every wait until deleted.
s32 EqueueAddUserEvent(s64 queue, int ident);
/// A user event reset each time a wait returns it.
s32 EqueueAddClearingUserEvent(s64 queue, int ident);
s32 EqueueDeleteUserEvent(s64 queue, int ident);
/// Triggers the user event; `udata` replaces its user data.
s32 EqueueTriggerUserEvent(s64 queue, int ident, u64 udata);

/// A new queue named "kqueue<handle>"; returns its handle.
int posix_kqueue();
/// Applies the changes in order, then waits for up to `nevents` events. Returns the number of
/// events written, or -1 with the guest errno set: 9 no such queue, 12 an add failed, 2 nothing to
/// delete or trigger, 14 a null array with a positive count, 22 a negative event count.
int posix_kevent(int queue, const GuestEvent* changes, s64 nchanges, GuestEvent* events,
                 s64 nevents, const GuestTimespec* timeout);

} // namespace Kernel
