#pragma once

// The process-wide values that every layer reads: the frame-statistics switch, the user data
// directories, the kernel-service timer context, the mask of disabled optimisations and the
// process start time.

namespace Runtime {

/// Sets the values up in their fixed order. Called once on the main thread at the start of a game
/// run, before any other thread exists. A user data directory that cannot be created stops the run
/// ("ERROR: cannot create the user data directories", status 1): every layer expects them.
void InitProcessState();

} // namespace Runtime
