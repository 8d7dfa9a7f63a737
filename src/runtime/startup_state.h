#pragma once

// Process-wide values that start-up writes and later parts of the runtime read.

#include <atomic>
#include <cstddef>

#include "common/types.h"

namespace Runtime {

struct StartupState {
    /// Host page size (sysconf); every rounding and alignment test of the loader uses it.
    u64 page_size = 4096;
    /// The user data directory (--user, else "user"); read by the save-data services.
    char user_directory[512] = "user";
    /// Names the save-data directory; from the game's param.sfo when mounted.
    char save_data_title[16] = "UNKNOWN";
    /// Load address of the program itself (dladdr on main), 0 when unknown; for thread dumps.
    VAddr host_image_base = 0;
    /// Set immediately before the GPU layer starts; read by the patches and the fault report.
    std::atomic<bool> gpu_started{false};
    /// Set immediately before the game's entry is called; read by the unbound-import trap.
    std::atomic<bool> guest_entered{false};
};

/// The one start-up state of the process; written by start-up on the main thread.
StartupState& GetStartupState();

} // namespace Runtime
