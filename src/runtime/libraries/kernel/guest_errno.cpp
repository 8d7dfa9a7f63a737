/*
 * Keeps the guest errno in thread-local storage, starting at 0.
 */
#include "runtime/libraries/kernel/guest_errno.h"

namespace Libraries::Kernel {

namespace {
thread_local s32 guest_errno = 0;
} // namespace

s32* GuestErrnoAddress() {
    return &guest_errno;
}

} // namespace Libraries::Kernel
