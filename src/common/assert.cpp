/*
 * Ends the process after a failed GPU-layer assertion, writing straight to the descriptor and
 * leaving without destructors or exit handlers.
 */
#include "common/assert.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace Common {

void GpuAssertFail() {
    std::fflush(stdout);
    static constexpr char stop_line[] = "STOP: GPU library assertion failed (see GPU log above)\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, stop_line, sizeof(stop_line) - 1);
    std::_Exit(23);
}

void GpuUnreachable() {
    GpuAssertFail();
}

} // namespace Common
