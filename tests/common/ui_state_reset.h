#pragma once

// Puts the process's UI flags, the loading and warm-up progress and the overlay's switch, items
// and corner back to their start values, for tests that set them.

#include "common/ui_state.h"

namespace UiFlagsTest {

inline void ResetUiFlags() {
    Ui::UiState& ui = Ui::GetUiState();
    ui.picture_release_pending = false;
    ui.key_legend = false;
    ui.keyboard_hint_deadline = 0;
    Ui::UiInputCapture& capture = Ui::GetUiInputCapture();
    capture.menu_open = false;
    capture.text_entry_active = false;
    capture.choice_dialog_active = false;
    Ui::SetLoadingProgress(false, 0, 0);
    Ui::GetWarmupProgress().done = 0;
    Ui::GetWarmupProgress().total = 0;
    const Ui::Settings defaults;
    Ui::Settings& settings = Ui::GetSettings();
    settings.show_fps = defaults.show_fps.load();
    settings.overlay_items = defaults.overlay_items.load();
    settings.overlay_corner = defaults.overlay_corner.load();
}

} // namespace UiFlagsTest
