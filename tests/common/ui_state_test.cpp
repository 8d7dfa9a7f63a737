// The UI state the presenter reads without a lock: when a UI frame has anything to draw, the
// loading screen's progress, and the confirmation of the graphics options after a restart.

#include <string>

#include <gtest/gtest.h>

#include "common/ui_state.h"
#include "common/ui_state_reset.h"

namespace {

// Stands in for the real services and counts the saves; the other calls do nothing.
class SaveCountingServices final : public Ui::UiServices {
public:
    void LoadSettings() override {}
    std::string GetSettingValue(const std::string&) override { return {}; }
    void SaveSettings() override { ++saves; }
    void SetMenuOpen(bool) override {}
    void SetPadBinding(bool, s32, u32) override {}
    void StoreBindingSettings() override {}
    void ReleaseChoicePictures() override {}
    int saves = 0;
};

// The UI state is shared by the whole process, so it is reset on both sides of each test: neither
// an earlier test's leftovers nor this one's can change a result.
class UiStateTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override {
        Reset();
        // A test registers a services object that lives in its own body, so the pointer is cleared
        // before another test can call through it.
        Ui::SetUiServices(nullptr);
    }
    // ResetUiFlags leaves the overlay's initialized flag and the two restart confirmation fields
    // alone, so they are cleared here.
    static void Reset() {
        UiFlagsTest::ResetUiFlags();
        Ui::UiState& ui = Ui::GetUiState();
        ui.overlay_initialized = false;
        ui.confirm_frames = 0;
        Ui::GetSettings().restart_unconfirmed = false;
    }
};

// Each case switches on one reason while the others are off, so a visible result can come from
// that reason alone.
TEST_F(UiStateTest, UiIsVisibleOnlyWithTheOverlayAndOneReasonToDraw) {
    struct Case {
        const char* reason;
        void (*set)(bool on);
    };
    const Case cases[]{
        {"loading", [](bool on) { Ui::GetLoadingProgress().active = on; }},
        {"warm-up", [](bool on) { Ui::GetWarmupProgress().total = on ? 5 : 0; }},
        {"menu", [](bool on) { Ui::GetUiInputCapture().menu_open = on; }},
        {"text entry", [](bool on) { Ui::GetUiInputCapture().text_entry_active = on; }},
        {"choice", [](bool on) { Ui::GetUiInputCapture().choice_dialog_active = on; }},
        {"picture release", [](bool on) { Ui::GetUiState().picture_release_pending = on; }},
        {"overlay", [](bool on) { Ui::GetSettings().show_fps = on; }},
        {"legend", [](bool on) { Ui::GetUiState().key_legend = on; }},
        {"hint",
         [](bool on) {
             // The deadline is 60 seconds ahead, far longer than the case runs; 0 means no hint.
             Ui::GetUiState().keyboard_hint_deadline = on ? Ui::MonotonicNs() + 60'000'000'000 : 0;
         }},
    };
    Ui::UiState& ui = Ui::GetUiState();
    for (const Case& c : cases) {
        c.set(true);
        // The case before left this true, so it has to be cleared again to test the reason without
        // an overlay.
        ui.overlay_initialized = false;
        EXPECT_FALSE(Ui::IsUiVisible()) << c.reason << " before the overlay exists";
        ui.overlay_initialized = true;
        EXPECT_TRUE(Ui::IsUiVisible()) << c.reason;
        c.set(false);
        EXPECT_FALSE(Ui::IsUiVisible()) << c.reason << " cleared";
    }
    // A hint whose deadline has passed draws nothing.
    ui.keyboard_hint_deadline = Ui::MonotonicNs() - 1;
    // The overlay still counts as initialized after the last case, so only the passed deadline can
    // make this false.
    EXPECT_FALSE(Ui::IsUiVisible());
}

// The values set here differ from the defaults of 7, 1 and false, so a field the reset skipped
// would show.
TEST_F(UiStateTest, TheTestResetPutsTheOverlaysItemsAndCornerBack) {
    Ui::Settings& settings = Ui::GetSettings();
    settings.overlay_items = 0x40;
    settings.overlay_corner = 3;
    settings.show_fps = true;
    UiFlagsTest::ResetUiFlags();
    EXPECT_EQ(settings.overlay_items.load(), 7u);
    EXPECT_EQ(settings.overlay_corner.load(), 1);
    EXPECT_FALSE(settings.show_fps.load());
}

// Needs no fixture, because the table and both textures are locals. The second texture stays
// registered throughout, to show that dropping one leaves the other's entry and count alone.
TEST(UiTextureTable, EachRegistrationHoldsOneReferenceUntilItIsUnregistered) {
    Ui::UiTextureTable table;
    Ui::UiTexture texture;
    Ui::UiTexture other;
    EXPECT_FALSE(table.Unregister(&texture)); // never registered: nothing dropped
    EXPECT_EQ(texture.ref_count, 0u);
    table.Register(&texture);
    table.Register(&other);
    EXPECT_EQ(texture.ref_count, 1u);
    EXPECT_TRUE(table.Unregister(&texture)); // the last reference
    EXPECT_EQ(texture.ref_count, 0u);
    EXPECT_FALSE(table.Contains(&texture));
    // The count is already 0 here, so a further decrement would show in the next check.
    EXPECT_FALSE(table.Unregister(&texture)); // a second call drops nothing more
    EXPECT_EQ(texture.ref_count, 0u);
    EXPECT_TRUE(table.Contains(&other));
    EXPECT_EQ(other.ref_count, 1u);
}

TEST_F(UiStateTest, LoadingProgressIsStoredWhole) {
    Ui::SetLoadingProgress(true, 3, 12);
    // Bound once and read again after the second call, so the stored values must change in place.
    const Ui::LoadingProgress& progress = Ui::GetLoadingProgress();
    EXPECT_TRUE(progress.active);
    EXPECT_EQ(progress.done, 3u);
    EXPECT_EQ(progress.total, 12u);
    Ui::SetLoadingProgress(false, 0, 0);
    EXPECT_FALSE(progress.active);
    EXPECT_EQ(progress.total, 0u);
}

// Runs the count in three stretches: 700 frames behind the loading screen, the 600 that count, and
// 700 more afterwards.
TEST_F(UiStateTest, RestartIsConfirmedOnTheSixHundredthFrameWithoutALoadingScreen) {
    SaveCountingServices services;
    Ui::SetUiServices(&services);
    Ui::Settings& settings = Ui::GetSettings();
    settings.restart_unconfirmed = true;
    // Frames behind the loading screen do not count.
    Ui::SetLoadingProgress(true, 0, 0);
    // 700 is more than the 600 needed, so if these frames counted, the option would be confirmed
    // before the checks below.
    for (int frame = 0; frame < 700; ++frame) {
        Ui::CountRestartConfirmation();
    }
    Ui::SetLoadingProgress(false, 0, 0);
    testing::internal::CaptureStdout();
    // Starting at 1 gives 599 calls, one short of the confirmation; the single call after the
    // checks is the 600th.
    for (int frame = 1; frame < 600; ++frame) {
        Ui::CountRestartConfirmation();
    }
    EXPECT_TRUE(settings.restart_unconfirmed);
    EXPECT_EQ(services.saves, 0);
    Ui::CountRestartConfirmation();
    EXPECT_FALSE(settings.restart_unconfirmed);
    EXPECT_EQ(services.saves, 1);
    // Enough frames to reach 600 again: a second confirmation would raise the save count to 2 and
    // print the line twice.
    for (int frame = 0; frame < 700; ++frame) {
        Ui::CountRestartConfirmation();
    }
    EXPECT_EQ(services.saves, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: graphics options confirmed after restart\n");
}

} // namespace
