#pragma once

// The game's way out: the console C library's exit.

#include "common/types.h"

namespace Runtime {

/// Guest `exit` (bound to "uMei1W9uyNo#libc"): prints "Runtime: guest requested exit(S)", runs the
/// game's active exit handlers newest first on the calling thread, prints the statistics block and
/// ends the process with `status`. Any guest thread, while others still run.
///
/// The process ends through _exit after flushing every stream rather than through the host's exit:
/// host static destructors would tear down registries and service threads that the still-running
/// guest threads use, which can crash or hang the end of a run that already said goodbye.
[[noreturn]] void GuestExit(s32 status);

} // namespace Runtime
