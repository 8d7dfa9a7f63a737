#include "runtime/process_state.h"

#include "common/path_util.h"
#include "common/startup_switches.h"
#include "core/libraries/kernel/kernel_service.h"
#include "runtime/fatal_stop.h"
#include "runtime/libraries/kernel/time.h"

namespace Runtime {

void InitProcessState() {
    static_cast<void>(Common::FrameStatsEnabled());
    if (!Common::InitUserPaths()) {
        FatalStop("cannot create the user data directories");
    }
    static_cast<void>(Kernel::KernelServiceContext());
    static_cast<void>(Common::GetDisabledOptimizationsMask());
    // The start time itself is taken by the kernel library's static initialisation, so that
    // process time counts the whole start-up; touching it here keeps the order visible.
    static_cast<void>(Libraries::Kernel::ProcessStartTime());
}

} // namespace Runtime
