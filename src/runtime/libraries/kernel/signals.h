#pragma once

// Signal bookkeeping. Handlers and masks are only recorded: host signals are never delivered to
// the game. Any thread; the mask is per host thread.

#include "common/types.h"

namespace Libraries::Kernel {

/// The console's 128-bit signal set; signal n is bit n - 1.
struct SignalMask {
    u64 bits[2];
};
static_assert(sizeof(SignalMask) == 16);

using GuestSignalHandler = void*;

/// Records `handler` for `signal_number` (1 to 127) and returns the previous entry; outside that
/// range guest errno 22 and -1.
GuestSignalHandler signal(s32 signal_number, GuestSignalHandler handler);
/// `old` (when given) receives the thread's mask first; `how` 1 adds, 2 removes, 3 replaces.
s32 _sigprocmask(s32 how, const SignalMask* set, SignalMask* old);
s32 sigfillset(SignalMask* set);
s32 sigemptyset(SignalMask* set);

} // namespace Libraries::Kernel
