#pragma once

// The save-data dialog. List mode shows the game's saves on the system's own choice screen and
// reports the player's pick in the console's result format; the progress bar runs until the game
// closes it; every other mode completes at once. One dialog at a time, its state under one mutex;
// the choice screen's answer is read atomically. Any game thread.

#include "common/types.h"
#include "runtime/libraries/common_dialog/common_dialog.h"

namespace Libraries::SaveDataDialog {

// The common dialogs' result codes.
using CommonDialog::kErrorAlreadyInitialized;
using CommonDialog::kErrorNotFinished;
using CommonDialog::kErrorNotInitialized;
using CommonDialog::kErrorNotRunning;
constexpr s32 kErrorInvalidValue = CommonDialog::kErrorInvalidTarget;
constexpr s32 kErrorMissingArgument = CommonDialog::kErrorNullArgument;

/// The choice screen as the dialog reaches it. `begin` is zqgpu_choice_begin (title, labels,
/// icon paths or null entries, count; false when there is no window); `answer` reads the screen's
/// answer: -1 while open, the chosen entry index, or -2 after a cancel.
struct ChoiceScreen {
    bool (*begin)(const char* title, const char* const* labels, const char* const* icons,
                  s32 count);
    s32 (*answer)();
};

/// Installs (or with null removes) the choice screen; the runtime's start-up installs the GPU
/// layer's once the layer has opened its window. Without one, save lists end as cancelled ("no
/// window").
void SetChoiceScreen(const ChoiceScreen* screen);

s32 sceSaveDataDialogInitialize();
s32 sceSaveDataDialogTerminate();
s32 sceSaveDataDialogOpen(const void* param);
/// Also serves sceSaveDataDialogGetStatus.
s32 sceSaveDataDialogUpdateStatus();
s32 sceSaveDataDialogClose(const void* param);
s32 sceSaveDataDialogProgressBarSetValue(s32 target, u32 rate);
s32 sceSaveDataDialogIsReadyToDisplay();
s32 sceSaveDataDialogGetResult(void* result);

} // namespace Libraries::SaveDataDialog
