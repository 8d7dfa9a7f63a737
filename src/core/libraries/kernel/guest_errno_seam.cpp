/*
 * Sends each errno lookup through one atomic function pointer, which null never reaches because
 * the setter swaps in the per-thread fallback.
 */
#include "core/libraries/kernel/guest_errno_seam.h"

#include <atomic>

namespace Kernel {

namespace {

s32* StandInErrno() {
    thread_local s32 value = 0;
    return &value;
}

std::atomic<GuestErrnoLocator> locator{StandInErrno};

} // namespace

void SetGuestErrnoLocator(GuestErrnoLocator new_locator) {
    locator.store(new_locator != nullptr ? new_locator : StandInErrno);
}

s32* GuestErrnoLocation() {
    return locator.load()();
}

} // namespace Kernel
