#pragma once

// The settings-and-overlay side of the services the window thread and the game's libraries call
// (common/ui_state.h).

namespace Ui {

/// Installs this layer's services as the process's. Once, on the main thread, before the GPU
/// layer starts.
void InstallUiServices();

} // namespace Ui
