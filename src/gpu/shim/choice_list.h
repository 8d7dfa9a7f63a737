#pragma once

// The save list's way onto the system's choice screen. The screen itself (its list, cursor and
// answer, drawn by the overlay and driven by the window thread) and the PNG decoder belong to the
// settings and overlay code; they are reached through `ChoiceUiState`, which the GPU layer
// installs once the window exists and tests replace with a fake.

#include <string>
#include <vector>

#include "common/types.h"

namespace Zqgpu {

/// A decoded picture: RGBA bytes, 4 per pixel, rows top to bottom.
struct ChoicePicture {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> pixels;
};

/// The settings-and-UI-state services the save list needs.
class ChoiceUiState {
public:
    virtual ~ChoiceUiState() = default;
    /// True once the game window exists.
    virtual bool WindowExists() = 0;
    /// Decodes a PNG file; false with an empty picture when it cannot be read or decoded.
    virtual bool DecodePngFile(const char* path, ChoicePicture& out) = 0;
    /// Under the choice screen's mutex: releases the previous list's pictures, installs the new
    /// title, labels and pictures (one per label, empty for none), puts the cursor on entry 0,
    /// sets the answer to -1 and the choice-dialog-active flag.
    virtual void InstallChoiceList(std::string title, std::vector<std::string> labels,
                                   std::vector<ChoicePicture> pictures) = 0;
    /// The screen's answer (atomic): -1 while open, the chosen index, or -2 after a cancel.
    virtual s32 ChoiceAnswer() = 0;
};

/// Installs (or with null removes) the UI state; not owned.
void SetChoiceUiState(ChoiceUiState* state);

} // namespace Zqgpu

/// Shows a list on the choice screen: the title, `count` labels and, per entry, an icon path or
/// null. False when no game window exists yet (nothing is shown).
bool zqgpu_choice_begin(const char* title, const char* const* labels, const char* const* icons,
                        s32 count);

/// The choice screen's answer: -1 while open, the chosen index, -2 after a cancel (also when no
/// UI state exists).
s32 zqgpu_choice_answer();
