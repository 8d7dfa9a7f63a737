#pragma once

// The settings-and-overlay side of the services the window thread and the game's libraries call
// (common/ui_state.h).

namespace Ui {

/// Installs this layer's services as the process's. Once, on the main thread, before the GPU
/// layer starts.
void InstallUiServices();

/// Opens or closes the settings menu. Closing it saves the settings when they changed; of two
/// threads closing it at once, exactly one saves. Any thread.
void SetMenuOpen(bool open);

/// Stores the pad's binding tables as the key_map and pad_map settings and marks the settings
/// changed. Any thread that holds no pad lock.
void StoreBindingSettings();

} // namespace Ui
