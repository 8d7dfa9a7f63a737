// The dialogs that complete at once: their states, result words and error codes, in the order a
// game drives them.

#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/libraries/common_dialog/common_dialog.h"

namespace {

using namespace Libraries::CommonDialog;

// Returns a zeroed 96-byte block with only the 32-bit mode filled in, at byte offset 56. The mode
// is copied as bytes because a u8 array promises no alignment for an s32. The tests pass 1 for a
// dialog that finishes as it opens and 2 for a progress bar that keeps running.
std::array<u8, 96> MessageParameters(s32 mode) {
    std::array<u8, 96> parameters{};
    std::memcpy(parameters.data() + 56, &mode, sizeof(mode));
    return parameters;
}

TEST(MessageDialogTest, ANormalDialogFinishesAtOnceWithResultOne) {
    // The words start as 0xAAAA so that a result of 0 or 1 can only come from a real write.
    std::array<u32, 2> result{0xAAAA, 0xAAAA};
    const auto parameters = MessageParameters(1);
    EXPECT_EQ(sceMsgDialogOpen(parameters.data()), kErrorNotInitialized);
    EXPECT_EQ(sceMsgDialogTerminate(), kErrorNotInitialized);
    ASSERT_EQ(sceMsgDialogInitialize(), 0);
    EXPECT_EQ(sceMsgDialogInitialize(), Libraries::CommonDialog::kErrorAlreadyInitialized);
    EXPECT_EQ(sceMsgDialogUpdateStatus(), kStatusInitialized);
    // Initialized is not enough for a result; the dialog must have been opened and have finished.
    EXPECT_EQ(sceMsgDialogGetResult(result.data()), kErrorNotFinished);
    // The refused null open leaves the state alone, since the open with real parameters below
    // still succeeds.
    EXPECT_EQ(sceMsgDialogOpen(nullptr), kErrorNullArgument);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sceMsgDialogOpen(parameters.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: MsgDialog opened; completed immediately (no dialog UI yet)\n");
    EXPECT_EQ(sceMsgDialogUpdateStatus(), kStatusFinished);
    // Opening went straight to finished, so the calls that need a running dialog are refused from
    // here on.
    EXPECT_EQ(sceMsgDialogClose(), kErrorNotRunning);
    EXPECT_EQ(sceMsgDialogProgressBarSetValue(0, 50), kErrorNotRunning);
    EXPECT_EQ(sceMsgDialogGetResult(nullptr), kErrorNullArgument);
    EXPECT_EQ(sceMsgDialogGetResult(result.data()), 0);
    // The second word is 1 here, while a progress bar closed by the game leaves 0 there.
    EXPECT_EQ(result, (std::array<u32, 2>{0, 1}));
    EXPECT_EQ(sceMsgDialogTerminate(), 0);
    // The status can still be asked after terminating. Ending in this state also matters to the
    // next test, which must be able to initialize the same dialog again.
    EXPECT_EQ(sceMsgDialogUpdateStatus(), kStatusNone);
}

TEST(MessageDialogTest, AProgressBarRunsUntilClosed) {
    ASSERT_EQ(sceMsgDialogInitialize(), 0);
    const auto parameters = MessageParameters(2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sceMsgDialogOpen(parameters.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: MsgDialog progress bar opened (runs until closed)\n");
    std::array<u32, 2> result{0xAAAA, 0xAAAA};
    EXPECT_EQ(sceMsgDialogUpdateStatus(), kStatusRunning);
    EXPECT_EQ(sceMsgDialogGetResult(result.data()), kErrorNotFinished);
    // Bar 0 is the accepted target and bar 1 is refused, even with the same valid value.
    EXPECT_EQ(sceMsgDialogProgressBarSetValue(0, 50), 0);
    EXPECT_EQ(sceMsgDialogProgressBarSetValue(1, 50), kErrorInvalidTarget);
    // Closing is what moves a progress bar from running to finished; until then the result call
    // answers that it is not finished.
    EXPECT_EQ(sceMsgDialogClose(), 0);
    EXPECT_EQ(sceMsgDialogUpdateStatus(), kStatusFinished);
    EXPECT_EQ(sceMsgDialogGetResult(result.data()), 0);
    EXPECT_EQ(result, (std::array<u32, 2>{0, 0}));
    EXPECT_EQ(sceMsgDialogTerminate(), 0);
}

// Both dialogs follow the same state sequence, so one table of function pointers and expected
// lines drives them through a single loop.
TEST(OnlineDialogTest, ProfileAndCommerceDialogsCompleteAtOnce) {
    struct Dialog {
        s32 (*initialize)();
        s32 (*open)(const void*);
        s32 (*status)();
        s32 (*terminate)();
        const char* line;
    };
    const Dialog dialogs[] = {
        {sceNpProfileDialogInitialize, sceNpProfileDialogOpen, sceNpProfileDialogUpdateStatus,
         sceNpProfileDialogTerminate,
         "Runtime: NpProfileDialog opened; completed immediately (no dialog UI yet)\n"},
        {sceNpCommerceDialogInitialize, sceNpCommerceDialogOpen, sceNpCommerceDialogUpdateStatus,
         sceNpCommerceDialogTerminate,
         "Runtime: NpCommerceDialog opened; completed immediately (no dialog UI yet)\n"},
    };
    for (const Dialog& d : dialogs) {
        // The same null argument gives an error before initialization and succeeds after it, so
        // for these dialogs the state decides and null parameters are accepted.
        EXPECT_EQ(d.open(nullptr), kErrorNotInitialized);
        ASSERT_EQ(d.initialize(), 0);
        EXPECT_EQ(d.initialize(), Libraries::CommonDialog::kErrorAlreadyInitialized);
        testing::internal::CaptureStdout();
        EXPECT_EQ(d.open(nullptr), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), d.line);
        EXPECT_EQ(d.status(), kStatusFinished);
        EXPECT_EQ(d.terminate(), 0);
        EXPECT_EQ(d.terminate(), kErrorNotInitialized);
        EXPECT_EQ(d.status(), kStatusNone);
    }
    // The loop has already terminated the profile dialog, yet its result call still succeeds. It
    // overwrites the 7 with 0 when given a pointer and also accepts null.
    s32 result = 7;
    EXPECT_EQ(sceNpProfileDialogGetResult(&result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sceNpProfileDialogGetResult(nullptr), 0);
}

TEST(ErrorAndSigninDialogTest, StatesLinesAndResults) {
    // The error code sits at byte offset 8 of the block, and the line printed on opening shows it
    // in hexadecimal.
    std::array<u8, 16> parameters{};
    const u32 code = 0x80551234;
    std::memcpy(parameters.data() + 8, &code, sizeof(code));
    EXPECT_EQ(sceErrorDialogInitialize(), 0);
    EXPECT_EQ(sceErrorDialogUpdateStatus(), kStatusInitialized);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sceErrorDialogOpen(parameters.data()), 0);
    // A second open with null parameters also returns 0 but prints nothing, because the captured
    // text holds the line of the first open alone.
    EXPECT_EQ(sceErrorDialogOpen(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: error dialog for 0x80551234 skipped\n");
    EXPECT_EQ(sceErrorDialogUpdateStatus(), kStatusFinished);
    EXPECT_EQ(sceErrorDialogTerminate(), 0);
    EXPECT_EQ(sceErrorDialogUpdateStatus(), kStatusNone);

    std::array<u8, 16> result;
    // The expected value is a 1 followed by fifteen zeros, so with this fill the comparison proves
    // that all 16 bytes are written and not just the first.
    result.fill(0xAA);
    EXPECT_EQ(sceSigninDialogGetResult(result.data()), kErrorSigninNotInitialized);
    EXPECT_EQ(sceSigninDialogInitialize(), 0);
    EXPECT_EQ(sceSigninDialogUpdateStatus(), kStatusInitialized);
    // A null result is reported even before the dialog has been opened.
    EXPECT_EQ(sceSigninDialogGetResult(nullptr), kErrorSigninNullResult);
    EXPECT_EQ(sceSigninDialogOpen(nullptr), 0);
    EXPECT_EQ(sceSigninDialogUpdateStatus(), kStatusFinished);
    EXPECT_EQ(sceSigninDialogGetResult(result.data()), 0);
    EXPECT_EQ(result, (std::array<u8, 16>{1}));
    EXPECT_EQ(sceSigninDialogTerminate(), 0);
    // Terminating takes the result away again, with the same error as before initialization.
    EXPECT_EQ(sceSigninDialogGetResult(result.data()), kErrorSigninNotInitialized);
}

} // namespace
