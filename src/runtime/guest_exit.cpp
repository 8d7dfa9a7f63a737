#include "runtime/guest_exit.h"

#include <atomic>
#include <cstdio>

#include <unistd.h>

#include "runtime/runtime_stats.h"

namespace Runtime {

namespace {

std::atomic<GuestExitHandlerRunner>& ExitHandlerRunner() {
    static std::atomic<GuestExitHandlerRunner> runner{nullptr};
    return runner;
}

} // namespace

void SetGuestExitHandlerRunner(GuestExitHandlerRunner runner) {
    ExitHandlerRunner().store(runner);
}

void GuestExit(s32 status) {
    std::printf("Runtime: guest requested exit(%d)\n", status);
    if (const GuestExitHandlerRunner runner = ExitHandlerRunner().load(); runner != nullptr) {
        runner();
    }
    PrintRuntimeStats();
    std::fflush(nullptr);
    _exit(status);
}

} // namespace Runtime
