#pragma once

// The difficulty unlock: the game's New Game prompt offers the hidden difficulty when the setting
// unlock_true_quillmar is on. The prompt's flags read a cell of ours, which the settings rewrite
// whenever the setting changes; with the cell out of reach, a fixed change at start-up instead.

#include "runtime/guest_image.h"

namespace Runtime::Patches {

/// Start-up step (GPU layer running, supported build). Prints nothing when the game differs.
void ApplyDifficultyUnlockPatch(const GuestImage& image);

} // namespace Runtime::Patches
