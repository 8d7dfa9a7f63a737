#pragma once

// Console kernel results: 0 or 0x80020000 plus a console error number. A POSIX twin of a console
// function returns the same result cut to its low 16 bits, which is the bare error number.

#include "common/types.h"

namespace Libraries::Kernel {

constexpr s32 KernelError(u32 console_errno) {
    return static_cast<s32>(0x80020000u | console_errno);
}

constexpr s32 kOk = 0;
constexpr s32 kErrorPerm = KernelError(1);      // EPERM
constexpr s32 kErrorSrch = KernelError(3);      // ESRCH
constexpr s32 kErrorDeadlock = KernelError(11); // EDEADLK
constexpr s32 kErrorNoMemory = KernelError(12); // ENOMEM
constexpr s32 kErrorAccess = KernelError(13);   // EACCES
constexpr s32 kErrorBusy = KernelError(16);     // EBUSY
constexpr s32 kErrorInvalid = KernelError(22);  // EINVAL
constexpr s32 kErrorNoSpace = KernelError(28);  // ENOSPC
constexpr s32 kErrorAgain = KernelError(35);    // EAGAIN
constexpr s32 kErrorTimedOut = KernelError(60); // ETIMEDOUT
constexpr s32 kErrorCanceled = KernelError(85); // ECANCELED
constexpr s32 kErrorEventFlagCanceled = KernelError(89);

/// The POSIX twin's result for a console result.
constexpr s32 PosixResult(s32 console_result) {
    return static_cast<s32>(static_cast<u32>(console_result) & 0xFFFFu);
}

} // namespace Libraries::Kernel
