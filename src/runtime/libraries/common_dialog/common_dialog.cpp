/*
 * Keeps a status for each dialog and moves it forward from the game's own calls, with no work done
 * between them. The message, profile and commerce dialogs share QuickDialog, whose initialized
 * flag must be set before an open or a terminate succeeds; the error and sign-in dialogs keep a
 * bare status without that gate, and the common and invitation calls hold no state. An open
 * normally jumps to finished, so the next status poll ends the game's wait. A message in
 * progress-bar mode stays running until sceMsgDialogClose. All of this state lives in the one
 * object that States() returns.
 */
#include "runtime/libraries/common_dialog/common_dialog.h"

#include <cstdio>
#include <cstring>

namespace Libraries::CommonDialog {

namespace {

// A dialog that completes at once or, as a progress bar, runs until closed.
struct QuickDialog {
    const char* name;
    u32 initialized = 0;
    s32 status = kStatusNone;
    u32 result = 0;

    // A second call without a Terminate in between fails and leaves the status alone, so an open
    // dialog is not reset by it.
    s32 Initialize() {
        if (initialized != 0) {
            return kErrorAlreadyInitialized;
        }
        initialized = 1;
        status = kStatusInitialized;
        return 0;
    }
    // Ends the dialog from any status, a running progress bar included. The old result stays
    // behind, but GetResult needs a finished status, and each way to reach that sets result again
    // first.
    s32 Terminate() {
        if (initialized == 0) {
            return kErrorNotInitialized;
        }
        initialized = 0;
        status = kStatusNone;
        return 0;
    }
    // Checks the flag and not the status, so a dialog can be opened again after it finished
    // without another Initialize. The result of 1 tells a dialog completed here from a closed
    // progress bar, which reports 0.
    s32 OpenCompleted() {
        if (initialized == 0) {
            return kErrorNotInitialized;
        }
        std::printf("Runtime: %s opened; completed immediately (no dialog UI yet)\n", name);
        status = kStatusFinished;
        result = 1;
        return 0;
    }
};

struct DialogStates {
    QuickDialog message{"MsgDialog"};
    QuickDialog profile{"NpProfileDialog"};
    QuickDialog commerce{"NpCommerceDialog"};
    s32 error_status = kStatusNone;
    s32 signin_status = kStatusNone;
};

DialogStates& States() {
    // Built on the first call from whichever dialog function runs first, with every status at
    // none.
    static DialogStates states;
    return states;
}

constexpr std::size_t kMessageModeOffset = 56;
constexpr s32 kMessageModeProgressBar = 2;
constexpr std::size_t kErrorCodeOffset = 8;

} // namespace

s32 sceCommonDialogInitialize() {
    return 0;
}

s32 sceCommonDialogIsUsed() {
    return 0;
}

s32 sceMsgDialogInitialize() {
    return States().message.Initialize();
}

s32 sceMsgDialogOpen(const void* parameters) {
    QuickDialog& dialog = States().message;
    // The null check comes before the initialized check, so a null argument on an uninitialized
    // dialog reports kErrorNullArgument.
    if (parameters == nullptr) {
        return kErrorNullArgument;
    }
    if (dialog.initialized == 0) {
        return kErrorNotInitialized;
    }
    s32 mode = 0;
    // Copied with memcpy because the parameter block has no declared type here and its alignment
    // is unknown. The block must be at least 60 bytes long: offset 56 plus the 4 bytes of the
    // mode.
    std::memcpy(&mode, static_cast<const u8*>(parameters) + kMessageModeOffset, sizeof(mode));
    if (mode != kMessageModeProgressBar) {
        return dialog.OpenCompleted();
    }
    std::printf("Runtime: %s progress bar opened (runs until closed)\n", dialog.name);
    // This is the one place that sets kStatusRunning, so the close and progress calls succeed for
    // a progress bar alone.
    dialog.status = kStatusRunning;
    dialog.result = 0;
    return 0;
}

s32 sceMsgDialogUpdateStatus() {
    return States().message.status;
}

s32 sceMsgDialogClose() {
    QuickDialog& dialog = States().message;
    // A message that completed at once is already finished, so closing it reports
    // kErrorNotRunning, as does closing a bar twice.
    if (dialog.status != kStatusRunning) {
        return kErrorNotRunning;
    }
    dialog.status = kStatusFinished;
    return 0;
}

// The progress value is ignored because nothing is drawn. The running check comes first; after it,
// target 0 is the one accepted.
s32 sceMsgDialogProgressBarSetValue(s32 target, u32) {
    if (States().message.status != kStatusRunning) {
        return kErrorNotRunning;
    }
    return target == 0 ? 0 : kErrorInvalidTarget;
}

s32 sceMsgDialogGetResult(void* result) {
    const QuickDialog& dialog = States().message;
    if (dialog.status != kStatusFinished) {
        return kErrorNotFinished;
    }
    if (result == nullptr) {
        return kErrorNullArgument;
    }
    // The caller's buffer must hold 8 bytes: a zero word, then 1 for a message completed at once
    // or 0 for a closed progress bar.
    const u32 words[2] = {0, dialog.result};
    std::memcpy(result, words, sizeof(words));
    return 0;
}

s32 sceMsgDialogTerminate() {
    return States().message.Terminate();
}

s32 sceNpProfileDialogInitialize() {
    return States().profile.Initialize();
}

s32 sceNpProfileDialogUpdateStatus() {
    return States().profile.status;
}

s32 sceNpProfileDialogTerminate() {
    return States().profile.Terminate();
}

s32 sceNpProfileDialogOpen(const void*) {
    return States().profile.OpenCompleted();
}

// Succeeds in any status, even before Initialize, and a null result is accepted; otherwise 4 zero
// bytes are written.
s32 sceNpProfileDialogGetResult(void* result) {
    if (result != nullptr) {
        const s32 zero = 0;
        std::memcpy(result, &zero, sizeof(zero));
    }
    return 0;
}

s32 sceNpCommerceDialogInitialize() {
    return States().commerce.Initialize();
}

s32 sceNpCommerceDialogUpdateStatus() {
    return States().commerce.status;
}

s32 sceNpCommerceDialogTerminate() {
    return States().commerce.Terminate();
}

s32 sceNpCommerceDialogOpen(const void*) {
    return States().commerce.OpenCompleted();
}

s32 sceInvitationDialogInitialize() {
    return 0;
}

s32 sceInvitationDialogTerminate() {
    return 0;
}

s32 sceErrorDialogInitialize() {
    States().error_status = kStatusInitialized;
    return 0;
}

s32 sceErrorDialogOpen(const void* parameters) {
    // Null parameters skip just the log line; the dialog still finishes, so a waiting game goes
    // on.
    if (parameters != nullptr) {
        s32 code = 0;
        std::memcpy(&code, static_cast<const u8*>(parameters) + kErrorCodeOffset, sizeof(code));
        std::printf("Runtime: error dialog for %#x skipped\n", static_cast<u32>(code));
    }
    States().error_status = kStatusFinished;
    return 0;
}

s32 sceErrorDialogUpdateStatus() {
    return States().error_status;
}

s32 sceErrorDialogTerminate() {
    States().error_status = kStatusNone;
    return 0;
}

s32 sceSigninDialogInitialize() {
    States().signin_status = kStatusInitialized;
    return 0;
}

s32 sceSigninDialogOpen(const void*) {
    States().signin_status = kStatusFinished;
    return 0;
}

s32 sceSigninDialogUpdateStatus() {
    return States().signin_status;
}

s32 sceSigninDialogTerminate() {
    States().signin_status = kStatusNone;
    return 0;
}

s32 sceSigninDialogGetResult(void* result) {
    // Any status but none passes, so the result can be read from Initialize on, before an Open.
    if (States().signin_status == kStatusNone) {
        return kErrorSigninNotInitialized;
    }
    if (result == nullptr) {
        return kErrorSigninNullResult;
    }
    // The whole 16-byte record is written, zeros after the leading word of 1, so the caller's
    // buffer must have room for all of it.
    u8 record[16]{};
    const u32 one = 1;
    std::memcpy(record, &one, sizeof(one));
    std::memcpy(result, record, sizeof(record));
    return 0;
}

} // namespace Libraries::CommonDialog
