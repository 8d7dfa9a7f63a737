#pragma once

// The choice dialog: a list over the game image, each entry optionally with a picture, whose
// selection the window thread moves and ends. The save list installs it from a game thread; the
// UI frame turns its decoded pictures into UI textures, draws it, and frees the textures once the
// renderer has destroyed their GPU side. All state is under the UI mutex.

#include <string>
#include <vector>

#include "common/types.h"
#include "gpu/shim/choice_list.h"

namespace Ui {

/// Releases the previous list's pictures, installs the title, the labels and the decoded pictures
/// (one per label, empty for none), puts the selection on entry 0, sets the answer to -1 and raises
/// the dialog flag. Any thread; takes the UI mutex.
void InstallChoiceList(std::string title, std::vector<std::string> labels,
                       std::vector<Zqgpu::ChoicePicture> pictures);

/// Turns waiting decoded pictures into textures the renderer creates on its next frame, and frees
/// the released textures whose GPU side is destroyed. Returns whether released textures are still
/// pending. Once per UI frame, before the frame begins; under the UI mutex.
bool UpdateChoicePictures();

/// Asks the renderer to destroy every current picture texture (they stay pending until it has)
/// and drops the decoded pictures not yet turned into textures. Returns whether releases are
/// pending. Under the UI mutex.
bool ReleaseChoicePictures();

/// Draws the dialog; inside the UI frame while the dialog is up and the menu is not, under the UI
/// mutex.
void DrawChoicePopup();

/// The save list's way in (installed by InstallUiServices).
Zqgpu::ChoiceUiState& GetChoiceUiState();

} // namespace Ui
