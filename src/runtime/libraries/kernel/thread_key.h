#pragma once

// Thread-specific keys and once-initialisation for the game.
//
// Keys run 1..255 (0 is never handed out); each host thread has its own 256 value slots, all 0 at
// first. A key's destructor runs when a created guest thread ends, for every non-null value of
// that thread (see RunKeyDestructors). Console functions return 0 or 0x8002xxxx, the POSIX twins
// the bare errno. Any thread may call.

#include "common/types.h"

namespace Libraries::Kernel {

using GuestKeyDestructor = void (*)(u64 value);

inline constexpr u32 kGuestKeyCount = 256;
/// Destructor passes at a thread's end.
inline constexpr int kGuestKeyDestructorPasses = 4;

s32 scePthreadKeyCreate(u32* key, GuestKeyDestructor destructor);
s32 pthread_key_create(u32* key, GuestKeyDestructor destructor);
/// Clears the entry (destructor null, not in use) for any key within range.
s32 scePthreadKeyDelete(u32 key);
s32 pthread_key_delete(u32 key);
s32 scePthreadSetspecific(u32 key, u64 value);
s32 pthread_setspecific(u32 key, u64 value);
/// The caller's slot value; 0 for a key outside 1..255 (the in-use flag is not tested).
u64 scePthreadGetspecific(u32 key);
inline constexpr auto& pthread_getspecific = scePthreadGetspecific;

/// Once word: 0 not run, 2 running, 1 done. The first caller runs `routine`; the others yield
/// until it is done.
s32 scePthreadOnce(s32* once, void (*routine)());
s32 pthread_once(s32* once, void (*routine)());

/// Runs the calling thread's key destructors: up to 4 passes over keys 1..255; in each, a
/// non-null slot of an in-use key with a destructor is cleared and the destructor called with
/// the old value. A pass runs only if the one before called a destructor.
void RunKeyDestructors();

} // namespace Libraries::Kernel
