#pragma once

// The common dialogs that the PC does not show: the message, error, sign-in, online-profile,
// commerce and invitation dialogs complete at once (a progress-bar message runs until the game
// closes it), print a "Runtime: " line and report fixed results, so that a game waiting for them
// goes on. Their state is process-wide without a lock: the game drives them from one thread.

#include "common/types.h"

namespace Libraries::CommonDialog {

constexpr s32 kErrorNotInitialized = static_cast<s32>(0x80B80003);
constexpr s32 kErrorAlreadyInitialized = static_cast<s32>(0x80B80004);
constexpr s32 kErrorNotFinished = static_cast<s32>(0x80B80005);
constexpr s32 kErrorInvalidTarget = static_cast<s32>(0x80B8000A);
constexpr s32 kErrorNotRunning = static_cast<s32>(0x80B8000B);
constexpr s32 kErrorNullArgument = static_cast<s32>(0x80B8000D);
constexpr s32 kErrorServiceUnavailable = static_cast<s32>(0x80550006);
constexpr s32 kErrorSigninNotInitialized = static_cast<s32>(0x81350001);
constexpr s32 kErrorSigninNullResult = static_cast<s32>(0x81350003);

/// Dialog status values.
constexpr s32 kStatusNone = 0;
constexpr s32 kStatusInitialized = 1;
constexpr s32 kStatusRunning = 2;
constexpr s32 kStatusFinished = 3;

s32 sceCommonDialogInitialize();
s32 sceCommonDialogIsUsed();

s32 sceMsgDialogInitialize();
s32 sceMsgDialogOpen(const void* parameters);
/// Also serves sceMsgDialogGetStatus.
s32 sceMsgDialogUpdateStatus();
s32 sceMsgDialogClose();
s32 sceMsgDialogProgressBarSetValue(s32 target, u32 value);
s32 sceMsgDialogGetResult(void* result);
s32 sceMsgDialogTerminate();

s32 sceNpProfileDialogInitialize();
s32 sceNpProfileDialogUpdateStatus();
s32 sceNpProfileDialogTerminate();
s32 sceNpProfileDialogOpen(const void* parameters);
s32 sceNpProfileDialogGetResult(void* result);

s32 sceNpCommerceDialogInitialize();
s32 sceNpCommerceDialogUpdateStatus();
s32 sceNpCommerceDialogTerminate();
s32 sceNpCommerceDialogOpen(const void* parameters);

s32 sceInvitationDialogInitialize();
s32 sceInvitationDialogTerminate();

s32 sceErrorDialogInitialize();
s32 sceErrorDialogOpen(const void* parameters);
/// Also serves sceErrorDialogGetStatus.
s32 sceErrorDialogUpdateStatus();
s32 sceErrorDialogTerminate();

s32 sceSigninDialogInitialize();
s32 sceSigninDialogOpen(const void* parameters);
s32 sceSigninDialogUpdateStatus();
s32 sceSigninDialogTerminate();
s32 sceSigninDialogGetResult(void* result);

} // namespace Libraries::CommonDialog
