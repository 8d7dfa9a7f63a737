#pragma once

// Start-up registration of the event-queue and media-player functions in the HLE symbol table,
// with the kernel service thread that runs the event-queue timers.

namespace Kernel {

/// Starts the "zq:kernel_service" thread and appends the event-queue records, then the 26
/// media-player records (library and module "libSceAvPlayer"), to the HLE symbol table in the
/// import resolver's order. Called once by the start-up sequence, before the game
/// runs and before the GPU layer starts.
void RegisterEventQueueAndAvPlayer();

} // namespace Kernel
