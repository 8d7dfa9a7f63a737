#pragma once

// The guest errno: one i32 per host thread. The POSIX-style console functions store their console
// error number here and return -1; `__error` hands its address to the game. It lives in the host
// thread's own storage, so it exists before (and without) a guest thread record.

#include "common/types.h"

namespace Libraries::Kernel {

/// Address of the calling host thread's guest errno; valid for the life of that thread.
s32* GuestErrnoAddress();

inline void SetGuestErrno(s32 value) {
    *GuestErrnoAddress() = value;
}

inline s32 GetGuestErrno() {
    return *GuestErrnoAddress();
}

} // namespace Libraries::Kernel
