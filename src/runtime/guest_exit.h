#pragma once

// The game's way out: the console C library's exit.

#include "common/types.h"

namespace Runtime {

/// Runs the game's active exit handlers, newest first. Installed once at start-up by the guest C
/// run-time support; until then guest exit has no handlers to run.
using GuestExitHandlerRunner = void (*)();
void SetGuestExitHandlerRunner(GuestExitHandlerRunner runner);

/// Guest `exit` (bound to "uMei1W9uyNo#libc"): prints "Runtime: guest requested exit(S)", runs the
/// exit handlers on the calling thread, prints the statistics block and ends the process with
/// `status`. Any guest thread, while others still run.
///
/// The process ends through _exit after flushing every stream rather than through the host's exit:
/// host static destructors would tear down registries and service threads that the still-running
/// guest threads use, which can crash or hang the end of a run that already said goodbye.
[[noreturn]] void GuestExit(s32 status);

} // namespace Runtime
