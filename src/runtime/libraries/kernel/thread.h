#pragma once

// The console's thread functions: threads, thread attributes, the thread-exit hook. Thread
// handles are `GuestThread` pointers, attribute handles `GuestThreadAttr` pointers; both are
// checked against their registry before anything is dereferenced.
//
// Console functions return 0 or 0x80020000 plus the console errno (ESRCH 3, EDEADLK 11,
// ENOMEM 12, EINVAL 22, EAGAIN 35); the POSIX twins return the bare errno. Scheduling attributes
// are stored and reported back but never applied to the host thread. Any guest thread may call.

#include "common/types.h"
#include "runtime/libraries/kernel/guest_thread.h"

namespace Libraries::Kernel {

using ScePthread = GuestThread*;
using ScePthreadAttr = GuestThreadAttr*;

// ---- threads ----

/// The caller's record, adopting the caller when it has none. Also `pthread_self`.
ScePthread scePthreadSelf();
inline constexpr auto& pthread_self = scePthreadSelf;
/// Address of the caller's guest errno.
s32* __error();

s32 scePthreadCreate(ScePthread* thread, const ScePthreadAttr* attr, GuestThreadEntry entry,
                     u64 argument, const char* name);
/// Named "posix".
s32 pthread_create(ScePthread* thread, const ScePthreadAttr* attr, GuestThreadEntry entry,
                   u64 argument);
s32 pthread_create_name_np(ScePthread* thread, const ScePthreadAttr* attr, GuestThreadEntry entry,
                           u64 argument, const char* name);
/// Waits for the thread's end; the check and the claim of the join are one step, so of two
/// joiners of one thread the second gets EINVAL.
s32 scePthreadJoin(ScePthread thread, u64* value);
s32 pthread_join(ScePthread thread, u64* value);
s32 scePthreadDetach(ScePthread thread);
/// Ends the calling guest thread with `value`; on an adopted thread (the main thread among them)
/// ends the process with status 21.
[[noreturn]] void scePthreadExit(u64 value);
inline constexpr auto& pthread_exit = scePthreadExit;
s32 scePthreadYield();
s32 scePthreadGetprio(ScePthread thread, s32* priority);
s32 scePthreadSetprio(ScePthread thread, s32 priority);
s32 scePthreadSetaffinity(ScePthread thread, u64 mask);
s32 scePthreadGetaffinity(ScePthread thread, u64* mask);
s32 scePthreadRename(ScePthread thread, const char* name);
/// Copies all 32 bytes of the name.
s32 scePthreadGetname(ScePthread thread, char* out);
s32 scePthreadEqual(ScePthread a, ScePthread b);
/// Serial of the caller (adopting it when needed).
s32 scePthreadGetthreadid();
/// Prints that the cancel request is ignored; returns 0.
s32 scePthreadCancel(ScePthread thread);

/// Stores the thread-exit hook, called at the end of every created thread.
s32 _sceKernelSetThreadDtors(void (*hook)());
/// The thread-atexit bookkeeping functions: they do nothing and return 0.
s32 _sceKernelSetThreadAtexitCount();
inline constexpr auto& _sceKernelSetThreadAtexitReport = _sceKernelSetThreadAtexitCount;
inline constexpr auto& _sceKernelRtldThreadAtexitIncrement = _sceKernelSetThreadAtexitCount;
inline constexpr auto& _sceKernelRtldThreadAtexitDecrement = _sceKernelSetThreadAtexitCount;

// ---- attributes ----

s32 scePthreadAttrInit(ScePthreadAttr* attr);
s32 scePthreadAttrDestroy(ScePthreadAttr* attr);
/// Fills the attribute object from the thread, with its real host stack when it can be queried.
s32 scePthreadAttrGet(ScePthread thread, ScePthreadAttr* attr);
s32 scePthreadAttrGetaffinity(const ScePthreadAttr* attr, u64* mask);
s32 scePthreadAttrSetstacksize(ScePthreadAttr* attr, u64 size);
s32 scePthreadAttrGetstacksize(const ScePthreadAttr* attr, u64* size);
s32 scePthreadAttrSetdetachstate(ScePthreadAttr* attr, u32 state);
s32 scePthreadAttrGetdetachstate(const ScePthreadAttr* attr, s32* state);
s32 scePthreadAttrSetschedpolicy(ScePthreadAttr* attr, u32 policy);
s32 scePthreadAttrSetschedparam(ScePthreadAttr* attr, const s32* param);
s32 scePthreadAttrGetschedparam(const ScePthreadAttr* attr, s32* param);
s32 scePthreadAttrSetaffinity(ScePthreadAttr* attr, u64 mask);
s32 scePthreadAttrSetinheritsched(ScePthreadAttr* attr, u32 inherit);
s32 scePthreadAttrSetguardsize(ScePthreadAttr* attr, u64 size);
s32 scePthreadAttrGetstack(const ScePthreadAttr* attr, void** address, u64* size);

s32 pthread_attr_init(ScePthreadAttr* attr);
s32 pthread_attr_destroy(ScePthreadAttr* attr);
s32 pthread_attr_setdetachstate(ScePthreadAttr* attr, u32 state);
s32 pthread_attr_setstacksize(ScePthreadAttr* attr, u64 size);
s32 pthread_attr_setschedparam(ScePthreadAttr* attr, const s32* param);

} // namespace Libraries::Kernel
