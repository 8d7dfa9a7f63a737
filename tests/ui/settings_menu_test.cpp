// The settings menu through the input adapter, on the process's UI context without a GPU: tab
// switching with E, Q and the shoulder buttons (wrapping, one step per press, none while a text
// field has the keyboard), the save that every open-and-close ends with, the restart count's
// wording, the launcher buttons that stay disabled without their variable and work with an empty
// one (the restart reports it), the real restart running ZQ_RESTART_COMMAND, and the quit dialog
// posting SDL's quit event.

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <SDL.h>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "common/ui_state.h"
#include "common/ui_state_reset.h"
#include "support/scoped_env.h"
#include "ui/settings_menu.h"
#include "ui/ui_frame_driver.h"
#include "ui/ui_input.h"

namespace {

using namespace UiFrameDriver;

class SettingsMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Ui::CreateOverlayContext());
        FillAppInfo();
        UiFlagsTest::ResetUiFlags();
        Ui::Settings& settings = Ui::GetSettings();
        settings.menu_tab = 0;
        settings.settings_changed = false;
        settings.render_resolution = settings.applied_render_resolution;
        settings.aspect_ratio = settings.applied_aspect_ratio;
        settings.text_language = settings.applied_text_language;
        settings.renderer = settings.applied_renderer;
        settings.stale_readback = settings.applied_stale_readback;
        settings.deferred_readback = settings.applied_deferred_readback;
        settings.restart_unconfirmed = false;
        std::scoped_lock lock{Ui::GetUiState().mutex};
        Ui::ReleaseMenuInput(Ui::GetUiState());
    }
    void TearDown() override {
        Ui::SetMenuOpen(false);
        Frame();
        UiFlagsTest::ResetUiFlags();
    }

    bool SettingsFileExists() const { return std::filesystem::exists(config_path_); }

    TestSupport::TempDir dir_;
    std::string config_path_ = (dir_.Path() / "zq.ini").string();
    TestSupport::ScopedEnv config_{"ZQ_CONFIG", config_path_.c_str()};
};

TEST_F(SettingsMenuTest, EQAndTheShouldersSwitchTabsWrappingOneStepPerPress) {
    Ui::Settings& settings = Ui::GetSettings();
    Ui::UiState& ui = Ui::GetUiState();
    settings.menu_tab = 3;
    Ui::SetMenuOpen(true);
    Frame(); // the saved tab comes back selected
    EXPECT_EQ(settings.menu_tab.load(), 3);
    TapKey(Ui::MenuKeyE);
    EXPECT_EQ(settings.menu_tab.load(), 0); // Overlay -> Image
    TapKey(Ui::MenuKeyQ);
    EXPECT_EQ(settings.menu_tab.load(), 3); // Image -> Overlay

    // A held key moves one tab only.
    {
        std::scoped_lock lock{ui.mutex};
        Ui::SendMenuKey(ui, Ui::MenuKeyE, true, {});
    }
    for (int frame = 0; frame < 40; ++frame) {
        Frame();
    }
    EXPECT_EQ(settings.menu_tab.load(), 0);
    {
        std::scoped_lock lock{ui.mutex};
        Ui::SendMenuKey(ui, Ui::MenuKeyE, false, {});
    }
    Frame();

    // R1 and L1 (controller buttons 10 and 9) step the same way.
    TapButton(10);
    EXPECT_EQ(settings.menu_tab.load(), 1);
    TapButton(9);
    TapButton(9);
    EXPECT_EQ(settings.menu_tab.load(), 3);

    // Closed, the keys switch nothing.
    Ui::SetMenuOpen(false);
    TapKey(Ui::MenuKeyE);
    EXPECT_EQ(settings.menu_tab.load(), 3);
}

TEST_F(SettingsMenuTest, OpeningAndClosingSavesOnceAndTheCursorFollows) {
    Ui::SetMenuOpen(true);
    EXPECT_TRUE(ImGui::GetIO().MouseDrawCursor);
    Frame();
    EXPECT_FALSE(SettingsFileExists()); // nothing is written while the menu is open
    Ui::SetMenuOpen(false);
    EXPECT_FALSE(ImGui::GetIO().MouseDrawCursor);
    EXPECT_TRUE(SettingsFileExists());
    std::filesystem::remove(config_path_);
    Ui::SetMenuOpen(false);
    EXPECT_FALSE(SettingsFileExists());

    // The menu's own Close button closes and saves the same way.
    Ui::SetMenuOpen(true);
    const std::optional<ImVec2> close =
        FindControl(MenuTitle, WindowControlId(MenuTitle, "Close"), 0.25f);
    ASSERT_TRUE(close.has_value());
    Click();
    EXPECT_FALSE(Ui::GetUiInputCapture().menu_open.load());
    EXPECT_TRUE(SettingsFileExists());
}

// One UI frame with the menu open and, in a window of its own, a text field that asks for the
// keyboard focus when `focus` is set: what a text row of the menu would be.
void FrameWithTextField(bool focus) {
    Ui::UiState& ui = Ui::GetUiState();
    std::scoped_lock lock{ui.mutex};
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {static_cast<float>(Width), static_cast<float>(Height)};
    Ui::RefillNavInputs(ui, io);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0.0f, 0.0f});
    ImGui::Begin("text field", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
    if (focus) {
        ImGui::SetKeyboardFocusHere();
    }
    static std::array<char, 32> text{};
    ImGui::InputText("##name", text.data(), text.size());
    ImGui::End();
    Ui::DrawSettingsMenu();
    ImGui::Render();
}

/// `key` pressed for one frame and released on the next, with the text field drawn.
void TapKeyBesideTextField(Ui::MenuKey key) {
    for (const bool down : {true, false}) {
        {
            std::scoped_lock lock{Ui::GetUiState().mutex};
            Ui::SendMenuKey(Ui::GetUiState(), key, down, {});
        }
        FrameWithTextField(false);
    }
}

TEST_F(SettingsMenuTest, TabKeysSwitchNothingWhileATextFieldHasTheKeyboard) {
    Ui::Settings& settings = Ui::GetSettings();
    Ui::UiState& ui = Ui::GetUiState();
    ui.overlay_initialized = true;
    settings.menu_tab = 1;
    Ui::SetMenuOpen(true);
    FrameWithTextField(false); // the menu takes the focus as it appears
    FrameWithTextField(true);
    FrameWithTextField(false);
    FrameWithTextField(false);
    ASSERT_TRUE(Ui::MenuWantsText(ui)); // the window turns its text input on
    for (const Ui::MenuKey key : {Ui::MenuKeyE, Ui::MenuKeyQ}) {
        TapKeyBesideTextField(key);
        EXPECT_EQ(settings.menu_tab.load(), 1) << key;
    }
    for (const u32 shoulder : {9u, 10u}) {
        for (const bool down : {true, false}) {
            {
                std::scoped_lock lock{ui.mutex};
                Ui::SendMenuControllerButton(ui, shoulder, down);
            }
            FrameWithTextField(false);
        }
        EXPECT_EQ(settings.menu_tab.load(), 1) << shoulder;
    }

    // Escape leaves the field: the keys switch tabs again.
    TapKeyBesideTextField(Ui::MenuKeyEscape);
    FrameWithTextField(false);
    ASSERT_FALSE(Ui::MenuWantsText(ui));
    TapKeyBesideTextField(Ui::MenuKeyE);
    EXPECT_EQ(settings.menu_tab.load(), 2);
    ui.overlay_initialized = false;
}

// The id of the widget of row `label` in the settings table `table` of the open tab.
ImGuiID RowWidgetId(const char* table, const char* label) {
    const ImGuiWindow* body = ActiveChild(MenuTitle, "##body");
    if (body == nullptr) {
        return 0;
    }
    return ImHashStr("##value", 0, ImHashStr(label, 0, ImHashStr(table, 0, body->ID)));
}

TEST_F(SettingsMenuTest, GreyedRowsKeepTheirValueAndStillShowTheirHelp) {
    Ui::Settings& settings = Ui::GetSettings();
    settings.display_mode = 1; // borderless: the window size does not apply
    settings.window_size = 2;
    // RCAS on without FSR 1 over a game image smaller than the window: no sharpening happens.
    settings.rcas = true;
    settings.fsr1 = false;
    settings.sharpening_applied = false;
    settings.game_image_width = 1280;
    settings.game_image_height = 720;
    settings.window_width = 1920;
    settings.window_height = 1080;
    Ui::SetMenuOpen(true);
    Frame();
    Frame();
    struct Case {
        const char* table;
        const char* label;
        std::string_view help;
    };
    for (const Case& c : {Case{"##display", "Window size", "The window's size in Windowed mode."},
                          Case{"##scaling", "Sharpening (RCAS)",
                               "Needs FSR 1: the game's image is smaller than the window."},
                          Case{"##scaling", "Sharpening strength", "How strong the sharpening is."},
                          Case{"##display", "VSync", "Waits for the monitor"}}) {
        const std::optional<ImVec2> at =
            FindControl(MenuTitle, RowWidgetId(c.table, c.label), 0.8f, true);
        ASSERT_TRUE(at.has_value()) << c.label;
        ASSERT_NE(Ui::MenuHelpText(), nullptr) << c.label;
        EXPECT_TRUE(std::string_view{Ui::MenuHelpText()}.starts_with(c.help)) << c.label;
    }
    // The greyed controls take no clicks.
    const std::optional<ImVec2> rcas =
        FindControl(MenuTitle, RowWidgetId("##scaling", "Sharpening (RCAS)"), 0.8f, true);
    ASSERT_TRUE(rcas.has_value());
    Click();
    EXPECT_TRUE(settings.rcas.load());
    // Away from every row the footer shows the tab keys.
    MoveMouse(1.0f, 1.0f);
    Frame();
    EXPECT_EQ(Ui::MenuHelpText(), nullptr);
    settings.display_mode = 0;
    settings.window_size = 0;
    settings.sharpening_applied = false;
    settings.game_image_width = 0;
    settings.game_image_height = 0;
    settings.window_width = 0;
    settings.window_height = 0;
}

TEST_F(SettingsMenuTest, RestartCountIsSingularForOneChangeAndPluralForMore) {
    Ui::Settings& settings = Ui::GetSettings();
    EXPECT_EQ(Ui::PendingRestartChanges(settings), 0);
    settings.render_resolution = settings.applied_render_resolution + 1;
    EXPECT_EQ(Ui::PendingRestartChanges(settings), 1);
    std::array<char, 96> line{};
    Ui::FormatRestartCount(1, line);
    EXPECT_STREQ(line.data(), "1 change needs a restart (unsaved progress is lost).");
    // The renderer counts even while its row is hidden.
    settings.renderer = settings.applied_renderer + 1;
    settings.stale_readback = !settings.applied_stale_readback;
    EXPECT_EQ(Ui::PendingRestartChanges(settings), 3);
    Ui::FormatRestartCount(3, line);
    EXPECT_STREQ(line.data(), "3 changes need a restart (unsaved progress is lost).");
    settings.render_resolution = settings.applied_render_resolution;
    EXPECT_EQ(Ui::PendingRestartChanges(settings), 2);
}

TEST_F(SettingsMenuTest, WindowTitleTakesOnlyAPlainAsciiGameTitle) {
    EXPECT_EQ(Ui::MenuWindowTitle("Halcyon"), std::string{MenuTitle});
    EXPECT_EQ(Ui::MenuWindowTitle(""), "PC settings  (Insert / R3+L2)");
    EXPECT_EQ(Ui::MenuWindowTitle("Halcy\xC3\xB3n"), "PC settings  (Insert / R3+L2)");
}

TEST_F(SettingsMenuTest, LauncherButtonsAreEnabledWhenTheirVariableIsSetEvenIfEmpty) {
    for (const char* variable : {"ZQ_RESTART_COMMAND", "ZQ_CHOOSE_GAME_COMMAND"}) {
        {
            TestSupport::ScopedEnv unset{variable, nullptr};
            EXPECT_FALSE(Ui::LauncherCommandAvailable(variable)) << variable;
        }
        {
            TestSupport::ScopedEnv empty{variable, ""};
            EXPECT_TRUE(Ui::LauncherCommandAvailable(variable)) << variable;
        }
        TestSupport::ScopedEnv set{variable, "true"};
        EXPECT_TRUE(Ui::LauncherCommandAvailable(variable)) << variable;
    }
}

TEST_F(SettingsMenuTest, ApplyAndRestartIsDisabledWithoutACommandAndRunsItOtherwise) {
    Ui::Settings& settings = Ui::GetSettings();
    settings.render_resolution = settings.applied_render_resolution + 1;
    const std::string marker = (dir_.Path() / "restarted").string();
    const std::string command = "printf restarted > '" + marker + "'; exit 7";
    Ui::SetMenuOpen(true);
    Frame(); // the menu's window exists, so its controls' ids can be named
    std::optional<ImVec2> button;
    {
        TestSupport::ScopedEnv restart{"ZQ_RESTART_COMMAND", command.c_str()};
        button = FindControl(MenuTitle, WindowControlId(MenuTitle, "Apply and restart"), 0.25f);
    }
    ASSERT_TRUE(button.has_value());
    const auto press = [&] {
        MoveMouse(button->x, button->y);
        Frame();
        Click();
    };

    {
        TestSupport::ScopedEnv restart{"ZQ_RESTART_COMMAND", nullptr};
        press(); // a disabled button: no restart, nothing saved
        EXPECT_FALSE(settings.restart_unconfirmed.load());
        EXPECT_FALSE(SettingsFileExists());
    }

    // Set but empty: the button works and the restart reports the empty command.
    {
        TestSupport::ScopedEnv restart{"ZQ_RESTART_COMMAND", ""};
        EXPECT_EXIT(
            {
                press();
                std::_Exit(0); // not reached when the restart ran
            },
            ::testing::ExitedWithCode(1), "runtime_restart: ZQ_RESTART_COMMAND is not set\n");
    }

    // The real restart: the settings are saved with the restart flag, then the launcher's command
    // replaces the process.
    TestSupport::ScopedEnv restart{"ZQ_RESTART_COMMAND", command.c_str()};
    EXPECT_EXIT(
        {
            press();
            std::_Exit(0); // not reached when the restart ran
        },
        ::testing::ExitedWithCode(7), "");
    std::ifstream in{marker};
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>{in}, {}), "restarted");
    std::ifstream saved{config_path_};
    const std::string text(std::istreambuf_iterator<char>{saved}, {});
    EXPECT_NE(text.find("restart_unconfirmed=1"), std::string::npos) << text;
}

TEST_F(SettingsMenuTest, QuitPostsTheQuitEventAndCancelDoesNot) {
    // SDL's event queue alone, as the window thread's loop would read it.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    const auto quit_events = [] {
        SDL_PumpEvents();
        SDL_Event event{};
        return SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_QUIT, SDL_QUIT);
    };
    constexpr const char* Popup = "Quit the game?";
    const auto popup_shown = [&] {
        const ImGuiWindow* window = ImGui::FindWindowByName(Popup);
        return window != nullptr && window->Active;
    };
    Ui::SetMenuOpen(true);
    Frame();
    const auto open_dialog = [&] {
        const std::optional<ImVec2> quit_game =
            FindControl(MenuTitle, WindowControlId(MenuTitle, "Quit game"), 0.25f);
        ASSERT_TRUE(quit_game.has_value());
        Click();
        Frame();
        ASSERT_TRUE(popup_shown());
    };

    open_dialog();
    EXPECT_EQ(quit_events(), 0);
    const std::optional<ImVec2> cancel = FindControl(Popup, WindowControlId(Popup, "Cancel"));
    ASSERT_TRUE(cancel.has_value());
    Click();
    Frame();
    EXPECT_FALSE(popup_shown());
    EXPECT_EQ(quit_events(), 0);
    EXPECT_FALSE(SettingsFileExists()); // cancelling saves nothing
    EXPECT_TRUE(Ui::GetUiInputCapture().menu_open.load());

    open_dialog();
    const std::optional<ImVec2> quit = FindControl(Popup, WindowControlId(Popup, "Quit"));
    ASSERT_TRUE(quit.has_value());
    EXPECT_EQ(quit_events(), 0); // hovering is not pressing
    Click();
    EXPECT_EQ(quit_events(), 1);
    EXPECT_EQ(quit_events(), 0);       // one event per press
    EXPECT_TRUE(SettingsFileExists()); // saved before the window thread ends the process
    Frame();
    EXPECT_FALSE(popup_shown());
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

} // namespace
