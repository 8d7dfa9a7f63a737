/*
 * Ends the game's process: exit handlers run first, so the statistics and the final flush include
 * their work.
 */
#include "runtime/guest_exit.h"

#include <cstdio>

#include <unistd.h>

#include "runtime/guest_crt.h"
#include "runtime/runtime_stats.h"

namespace Runtime {

void GuestExit(s32 status) {
    std::printf("Runtime: guest requested exit(%d)\n", status);
    GuestCrt::__cxa_finalize(nullptr);
    PrintRuntimeStats();
    std::fflush(nullptr);
    _exit(status);
}

} // namespace Runtime
