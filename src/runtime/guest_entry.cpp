#include "runtime/guest_entry.h"

#include <cstdio>

#include "core/memory/guest_reservation.h"
#include "runtime/fatal_stop.h"
#include "runtime/startup_state.h"

namespace Runtime {

namespace {
// The game's argument block: one argument, its executable's console path. Lives for the whole
// process because the game keeps pointers into it.
const char GuestProgramPath[] = "/app0/eboot.bin";
const u64 GuestArgumentBlock[3] = {1, reinterpret_cast<u64>(GuestProgramPath), 0};
} // namespace

extern "C" void ProcessFinalizerCallback() {
    std::puts("Runtime: process finalizer callback reached");
}

void EnterGameEntry(VAddr entry) {
    GetStartupState().guest_entered.store(true, std::memory_order_release);
    auto* const stack = static_cast<u8*>(GuestMemory::ReserveAnonymous(GuestMainStackSize));
    if (stack == nullptr) {
        FatalStop("cannot allocate guest main stack");
    }
    EnterGuest(entry, reinterpret_cast<u64>(GuestArgumentBlock),
               reinterpret_cast<u64>(&ProcessFinalizerCallback),
               reinterpret_cast<u64>(stack + GuestMainStackTopOffset));
    FatalStop("entry unexpectedly returned");
}

} // namespace Runtime
