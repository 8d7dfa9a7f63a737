// The game window under an X server (Xvfb in CTest, screen 1280x720): its creation, its display
// modes, the routing of pushed SDL events (with a real Dear ImGui 1.86 context as the judge of
// what the menu received) and the end of the process when the window is closed.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <imgui.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "common/ui_state.h"
#include "core/libraries/videoout/frame_statistics.h"
#include "gpu/shim/input_routing.h"
#include "gpu/shim/window.h"
#include "gpu/shim/zqgpu.h"
#include "support/ci.h"
#include "ui/ui_input.h"
#include "video_core/renderer_vulkan/frame_capture_note.h"

namespace {

using TestSupport::SetEnv;
using ::testing::ExitedWithCode;

// A macro, so that ZQ_SKIP_OUTSIDE_CI expands inside the test body itself. The do/while (0) makes
// it a single statement that takes a semicolon.
#define REQUIRE_X_DISPLAY()                                                                        \
    do {                                                                                           \
        if (std::getenv("DISPLAY") == nullptr) {                                                   \
            ZQ_SKIP_OUTSIDE_CI("no X display (DISPLAY is not set)");                               \
        }                                                                                          \
    } while (0)

// Ends a child process: status 0 when no expectation failed.
[[noreturn]] void EndChild() {
    // _Exit does not flush stdio buffers, so pending output of all streams is written here first.
    std::fflush(nullptr);
    // A failed expectation in the child is not seen by the parent's test result; status 1 carries
    // it over, because the parent expects status 0.
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// In a child: standard output joins standard error unbuffered, so one pattern sees both in order.
void JoinOutputs() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Death tests match their pattern against standard error, so printf output must go there to be
    // matched at all.
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Records what the window thread asks of the settings and the menu.
class RecordingServices final : public Ui::UiServices {
public:
    std::vector<bool> menu_changes;
    std::vector<std::string> bindings;
    int stores = 0;
    int picture_releases = 0;

    void LoadSettings() override {}
    std::string GetSettingValue(const std::string& key) override {
        // One key has a value and the others read as empty, which gives the settings lookup both a
        // hit and a miss.
        return key == "key_map" ? "cross=Space" : "";
    }
    // Besides recording the call, this sets the shared flag that the routing goes by, so later
    // events in a test meet the menu state the earlier ones left.
    void SetMenuOpen(bool open) override {
        menu_changes.push_back(open);
        Ui::GetUiInputCapture().menu_open.store(open);
    }
    // Formats a binding as one comparable string: controller button code 2 bound to pad button 5
    // becomes "button 5=2".
    void SetPadBinding(bool keyboard, s32 button, u32 code) override {
        bindings.push_back(std::string{keyboard ? "key " : "button "} + std::to_string(button) +
                           "=" + std::to_string(code));
    }
    void StoreBindingSettings() override { ++stores; }
    void ReleaseChoicePictures() override { ++picture_releases; }
};

// The scancode is derived from the key symbol through SDL's current layout, so both fields of the
// event agree, as they would for a real key press.
SDL_Event KeyEvent(SDL_Keycode key, bool down, Uint16 mod = KMOD_NONE, bool repeat = false) {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.repeat = repeat ? 1 : 0;
    event.key.keysym.sym = key;
    event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    event.key.keysym.mod = mod;
    return event;
}

SDL_Event ButtonEvent(u8 button, bool down) {
    SDL_Event event{};
    event.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    event.cbutton.button = button;
    event.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
    return event;
}

// The axis value is a position, not a change: each event replaces the trigger's previous position.
SDL_Event TriggerEvent(Sint16 value) {
    SDL_Event event{};
    event.type = SDL_CONTROLLERAXISMOTION;
    event.caxis.axis = SDL_CONTROLLER_AXIS_TRIGGERLEFT;
    event.caxis.value = value;
    return event;
}

SDL_Event TextEvent(const char* text) {
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    // SDL's event holds the text in a fixed array; snprintf cuts longer text to fit and terminates
    // it.
    std::snprintf(event.text.text, sizeof(event.text.text), "%s", text);
    return event;
}

// A window with an initialised overlay whose Dear ImGui context takes the routed input.
struct RoutedWindow {
    // Both pointers stay null until Open runs, which does not happen for the suite when there is
    // no display.
    Frontend::WindowSDL* window = nullptr;
    ImGuiContext* context = nullptr;

    void Open(const char* title) {
        window = Frontend::CreateGameWindow(title, 1920, 1080);
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // NewFrame rejects Dear ImGui's default display size of -1 by -1, so a size is set
        // although nothing is drawn.
        io.DisplaySize = ImVec2{800.0f, 600.0f};
        // A null name keeps Dear ImGui from reading or writing its ini file, so no layout carries
        // over between runs.
        io.IniFilename = nullptr;
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        // Fetching the pixels builds the font atlas, which NewFrame requires. The pixels
        // themselves are not used, as there is no renderer.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        Ui::ConfigureImGuiInput(io);
        Ui::UiState& ui = Ui::GetUiState();
        // The overlay fields are shared state guarded by this mutex, so both are set under one
        // lock.
        std::scoped_lock lock{ui.mutex};
        ui.overlay_initialized = true;
        ui.imgui_io = &io;
    }

    // Pushes the events and lets the window loop route them.
    void Route(std::initializer_list<SDL_Event> events) {
        // Copies each event, because the elements of an initializer list are const and
        // SDL_PushEvent takes a non-const pointer.
        for (SDL_Event event : events) {
            // A fatal failure here leaves Route alone, not the calling test, and skips the pump
            // below.
            ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
        }
        // One pump handles the whole queue in order, so events of one call can build on each
        // other. An empty list still pumps once, which lets a test have changed state picked up.
        EXPECT_TRUE(Frontend::PumpWindow(*window));
    }
};

// Routing in this process: one window for the suite, the shared state reset per test.
class WindowRouting : public ::testing::Test {
protected:
    // Does not skip by itself without a display; it leaves the window unopened and SetUp skips
    // each test.
    static void SetUpTestSuite() {
        if (std::getenv("DISPLAY") != nullptr) {
            routed_.Open("Routing");
        }
    }

    void SetUp() override {
        // Must come before the window is used below, since without a display routed_.window is
        // null.
        REQUIRE_X_DISPLAY();
        Ui::SetUiServices(&services_);
        Ui::UiInputCapture& capture = Ui::GetUiInputCapture();
        capture.menu_open = false;
        capture.choice_dialog_active = false;
        capture.text_entry_active = false;
        Ui::UiState& ui = Ui::GetUiState();
        ui.remap_target = -1;
        ui.choice_entries.clear();
        ui.choice_selected = 0;
        ui.choice_answer = -1;
        ui.held_buttons = {};
        // Drops what the routing remembers between events, such as a held stick or trigger, so one
        // test's unreleased buttons do not affect the next.
        routed_.window->routing = {};
        // The first key of the process only starts the keyboard hint: done here once.
        routed_.window->routing.first_key_seen = true;
        // The Dear ImGui context lives as long as the suite, so keys and modifiers left down by an
        // earlier test are cleared by hand.
        ImGuiIO& io = ImGui::GetIO();
        std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
        io.KeyCtrl = io.KeyShift = io.KeyAlt = false;
    }

    // services_ is part of the fixture object and dies with it, so the global pointer is withdrawn
    // first.
    void TearDown() override { Ui::SetUiServices(nullptr); }

    Frontend::WindowSDL& Window() { return *routed_.window; }

    // Static because the window is shared by the suite, while services_ is new for each test and
    // so starts with empty records.
    static RoutedWindow routed_;
    RecordingServices services_;
};

RoutedWindow WindowRouting::routed_;

TEST_F(WindowRouting, TextEntryEditsAndEndsWithTheKeysAndButtons) {
    Frontend::WindowSDL& window = Window();
    {
        // The request is filled in under the window's mutex, with the flag last; the result is
        // reset to 0 so that a later 1 or 2 must come from this entry.
        std::scoped_lock lock{window.text_entry_mutex};
        window.text_entry_prompt = "Name";
        window.text_entry_text.clear();
        window.text_entry_result = 0;
        window.text_entry_requested = true;
    }
    // No events are needed: the pump itself notices the request and makes the entry active.
    routed_.Route({});
    EXPECT_TRUE(Ui::GetUiInputCapture().text_entry_active);
    routed_.Route({TextEvent("a\xC3\xA9")});
    EXPECT_EQ(window.text_entry_text, "a\xC3\xA9");
    // While the entry is active, the window title shows the prompt and the text with an underscore
    // as cursor; ending the entry restores the plain title.
    EXPECT_STREQ(SDL_GetWindowTitle(window.handle),
                 "Routing \xE2\x80\x94 Name: a\xC3\xA9_  (Enter = OK, Esc = cancel)");
    {
        // The overlay reads its own copy of the prompt and text, so edits must reach the UI state
        // as well as the window.
        std::scoped_lock lock{Ui::GetUiState().mutex};
        EXPECT_EQ(Ui::GetUiState().text_entry_prompt, "Name");
        EXPECT_EQ(Ui::GetUiState().text_entry_text, "a\xC3\xA9");
    }
    // Backspace takes the whole two-byte character, then the 'a'; on empty text it does nothing.
    routed_.Route({KeyEvent(SDLK_BACKSPACE, true)});
    EXPECT_EQ(window.text_entry_text, "a");
    // The second press is marked as a key repeat; it arrives on empty text and must leave it
    // empty.
    routed_.Route({KeyEvent(SDLK_BACKSPACE, true), KeyEvent(SDLK_BACKSPACE, true, 0, true)});
    EXPECT_EQ(window.text_entry_text, "");
    // Result 1 means accepted; the cancel further down gives 2.
    routed_.Route({TextEvent("ok"), KeyEvent(SDLK_RETURN, true)});
    EXPECT_EQ(window.text_entry_result, 1u);
    EXPECT_FALSE(window.text_entry_active);
    EXPECT_FALSE(Ui::GetUiInputCapture().text_entry_active);
    EXPECT_STREQ(SDL_GetWindowTitle(window.handle), "Routing");

    {
        std::scoped_lock lock{window.text_entry_mutex};
        window.text_entry_result = 0;
        window.text_entry_requested = true;
    }
    // The controller can end the entry too: button B cancels, as Escape does.
    routed_.Route({ButtonEvent(SDL_CONTROLLER_BUTTON_B, true)});
    EXPECT_EQ(window.text_entry_result, 2u);
    EXPECT_FALSE(window.text_entry_active);
    EXPECT_TRUE(services_.menu_changes.empty()); // the entry kept every key from the menu
}

TEST_F(WindowRouting, InsertTogglesTheMenuAndEscapeClosesIt) {
    // Only the press toggles. If the release did too, the menu would be closed again by the end of
    // this call.
    routed_.Route({KeyEvent(SDLK_INSERT, true), KeyEvent(SDLK_INSERT, false)});
    EXPECT_TRUE(Ui::GetUiInputCapture().menu_open);
    routed_.Route({KeyEvent(SDLK_INSERT, true)});
    EXPECT_FALSE(Ui::GetUiInputCapture().menu_open);
    // With the menu closed, Escape neither opens it nor is recorded as a change, so Insert finds
    // it closed and opens it.
    routed_.Route({KeyEvent(SDLK_ESCAPE, true), KeyEvent(SDLK_INSERT, true)});
    EXPECT_TRUE(Ui::GetUiInputCapture().menu_open);
    routed_.Route({KeyEvent(SDLK_ESCAPE, true), KeyEvent(SDLK_ESCAPE, true)});
    EXPECT_FALSE(Ui::GetUiInputCapture().menu_open);
    // Six presses give four changes: the Escape on a closed menu and the second Escape of the last
    // pair leave no entry.
    EXPECT_EQ(services_.menu_changes, (std::vector<bool>{true, false, true, false}));
}

TEST_F(WindowRouting, FirstKeyStartsTheHintAndOnlyInsertOpensTheMenu) {
    // Undoes the fixture's setting, so that the next key counts as the first one of the process.
    Window().routing.first_key_seen = false;
    routed_.Route({KeyEvent(SDLK_a, true)});
    EXPECT_FALSE(Ui::GetUiInputCapture().menu_open);
    EXPECT_NE(Ui::GetUiState().keyboard_hint_deadline, 0u);
    // F1 ends the hint by setting its deadline to 0 and also toggles the key legend. The second F1
    // below switches the legend off again, which matters because SetUp does not reset it.
    routed_.Route({KeyEvent(SDLK_F1, true)});
    EXPECT_EQ(Ui::GetUiState().keyboard_hint_deadline, 0u);
    EXPECT_TRUE(Ui::GetUiState().key_legend);
    routed_.Route({KeyEvent(SDLK_F1, true)});
    EXPECT_FALSE(Ui::GetUiState().key_legend);
}

TEST_F(WindowRouting, RemapCaptureBindsAKeyButNeverEscapeOrInsert) {
    Ui::UiState& ui = Ui::GetUiState();
    // Captures bind only while the menu is open. The change recorded by this call is removed so
    // that it does not count as one made by the routing.
    services_.SetMenuOpen(true);
    services_.menu_changes.clear();
    // Arms a capture as the menu would: the target is the pad button to bind, -1 means none, and
    // the flag selects a keyboard key or a controller button.
    const auto capture = [&](s32 target, bool keyboard) {
        std::scoped_lock lock{ui.mutex};
        ui.remap_target = target;
        ui.remap_keyboard = keyboard;
    };

    capture(3, true);
    routed_.Route({KeyEvent(SDLK_ESCAPE, true)});
    EXPECT_EQ(ui.remap_target, -1);
    capture(3, true);
    routed_.Route({KeyEvent(SDLK_INSERT, true)});
    EXPECT_EQ(ui.remap_target, -1);
    EXPECT_TRUE(Ui::GetUiInputCapture().menu_open); // neither closed the menu
    EXPECT_TRUE(services_.bindings.empty());
    EXPECT_EQ(services_.stores, 0);

    capture(3, true);
    // The press binds and ends the capture, so the release that follows finds no target and adds
    // no second binding.
    routed_.Route({KeyEvent(SDLK_k, true), KeyEvent(SDLK_k, false)});
    capture(5, false);
    routed_.Route({ButtonEvent(SDL_CONTROLLER_BUTTON_X, true)});
    capture(6, false); // a key in controller mode ends the capture unbound
    routed_.Route({KeyEvent(SDLK_j, true)});
    EXPECT_EQ(ui.remap_target, -1);
    EXPECT_EQ(services_.bindings,
              (std::vector<std::string>{"key 3=" + std::to_string(SDL_SCANCODE_K), "button 5=2"}));
    // Settings are stored once for each successful binding; the three captures that ended unbound
    // stored nothing.
    EXPECT_EQ(services_.stores, 2);

    // With the menu closed a pending capture is dropped and the key goes on: Insert opens.
    services_.SetMenuOpen(false);
    capture(3, true);
    routed_.Route({KeyEvent(SDLK_INSERT, true)});
    EXPECT_EQ(ui.remap_target, -1);
    EXPECT_TRUE(Ui::GetUiInputCapture().menu_open);
    EXPECT_EQ(services_.bindings.size(), 2u);
}

TEST_F(WindowRouting, TriggerThenRightStickOpensOnceAndTheStickTogglesAgain) {
    // The chord needs both parts: the trigger is past its threshold when the stick is pressed, and
    // that press opens the menu.
    routed_.Route({TriggerEvent(20000), ButtonEvent(SDL_CONTROLLER_BUTTON_RIGHTSTICK, true)});
    EXPECT_TRUE(Ui::GetUiInputCapture().menu_open);
    // The trigger pressed further with the stick held opens nothing more.
    routed_.Route({TriggerEvent(30000), TriggerEvent(32000)});
    EXPECT_EQ(services_.menu_changes, (std::vector<bool>{true}));
    // The trigger is still at 32000, so letting the stick go and pressing it again completes the
    // chord anew and closes the menu.
    routed_.Route({ButtonEvent(SDL_CONTROLLER_BUTTON_RIGHTSTICK, false),
                   ButtonEvent(SDL_CONTROLLER_BUTTON_RIGHTSTICK, true)});
    EXPECT_FALSE(Ui::GetUiInputCapture().menu_open);
    // Released trigger: the stick alone does nothing; stick held, then the trigger, opens.
    routed_.Route({ButtonEvent(SDL_CONTROLLER_BUTTON_RIGHTSTICK, false), TriggerEvent(100),
                   ButtonEvent(SDL_CONTROLLER_BUTTON_RIGHTSTICK, true)});
    EXPECT_FALSE(Ui::GetUiInputCapture().menu_open);
    // The stick is still held from the step before, so from here the trigger's movement alone
    // decides.
    routed_.Route({TriggerEvent(16000)});
    EXPECT_FALSE(Ui::GetUiInputCapture().menu_open); // 16000 is not above the threshold
    routed_.Route({TriggerEvent(16001)});
    EXPECT_TRUE(Ui::GetUiInputCapture().menu_open);
    EXPECT_EQ(services_.menu_changes, (std::vector<bool>{true, false, true}));
}

TEST_F(WindowRouting, ChoiceMovesWrapAndAnswer) {
    Ui::UiState& ui = Ui::GetUiState();
    Ui::UiInputCapture& capture = Ui::GetUiInputCapture();
    // Sets up the dialog by writing the shared state directly. Selection and answer are reset each
    // time, so an earlier dialog's values cannot satisfy a later check; -1 stands for not answered
    // yet.
    const auto open_choice = [&](std::vector<std::string> entries) {
        std::scoped_lock lock{ui.mutex};
        ui.choice_entries = std::move(entries);
        ui.choice_selected = 0;
        ui.choice_answer = -1;
        capture.choice_dialog_active = true;
    };

    open_choice({"one", "two", "three"});
    // Up from entry 0 of three wraps to the last entry, 2.
    routed_.Route({KeyEvent(SDLK_UP, true)});
    EXPECT_EQ(ui.choice_selected, 2);
    // Starting at 2, the repeated Down key wraps to 0 and the pad's Down moves on to 1. Key
    // repeats therefore count as moves.
    routed_.Route({KeyEvent(SDLK_DOWN, true, 0, true),
                   ButtonEvent(SDL_CONTROLLER_BUTTON_DPAD_DOWN, true)});
    EXPECT_EQ(ui.choice_selected, 1);
    routed_.Route({KeyEvent(SDLK_INSERT, true), KeyEvent(SDLK_ESCAPE, true)});
    // Cancelling answers -2, which differs from both -1 for a pending dialog and the entry indexes
    // from 0 up.
    EXPECT_EQ(ui.choice_answer, -2);
    EXPECT_FALSE(capture.choice_dialog_active);
    EXPECT_FALSE(capture.menu_open); // the dialog took Insert too
    EXPECT_EQ(services_.picture_releases, 1);

    open_choice({"one", "two", "three"});
    // S moves down like the arrow key, from 0 to 1, and controller button A answers with that
    // index.
    routed_.Route({KeyEvent(SDLK_s, true), ButtonEvent(SDL_CONTROLLER_BUTTON_A, true)});
    EXPECT_EQ(ui.choice_answer, 1);

    open_choice({});
    // With no entries, Down has nothing to wrap around and Return has nothing to choose, so the
    // answer is the same -2 as for a cancel.
    routed_.Route({KeyEvent(SDLK_DOWN, true), KeyEvent(SDLK_RETURN, true)});
    EXPECT_EQ(ui.choice_answer, -2);
    // Each of the three dialogs released its pictures once, whether it was cancelled, answered or
    // empty.
    EXPECT_EQ(services_.picture_releases, 3);
}

TEST_F(WindowRouting, TheOpenMenuGetsKeysTextMouseAndHeldButtons) {
    ImGuiIO& io = ImGui::GetIO();
    // A closed menu gets nothing.
    routed_.Route({KeyEvent(SDLK_TAB, true), TextEvent("x")});
    EXPECT_FALSE(io.KeysDown[Ui::MenuKeyTab]);
    EXPECT_EQ(io.InputQueueCharacters.Size, 0);

    services_.SetMenuOpen(true);
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    // The motion event names the game window by its id, as real mouse events from SDL do.
    motion.motion.windowID = SDL_GetWindowID(Window().handle);
    motion.motion.x = 10;
    motion.motion.y = 20;
    SDL_Event right{};
    right.type = SDL_MOUSEBUTTONDOWN;
    right.button.button = SDL_BUTTON_RIGHT;
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = 1;
    wheel.wheel.preciseY = 1.0f;
    // Each key sends the modifier state first: the Ctrl of the last key stays.
    routed_.Route({KeyEvent(SDLK_e, true), KeyEvent(SDLK_TAB, true, KMOD_LCTRL),
                   TextEvent("a\xC3\xA9"), motion, right, wheel,
                   ButtonEvent(SDL_CONTROLLER_BUTTON_A, true)});
    // Three bytes of UTF-8 become two characters, since C3 A9 is the single code point E9. This is
    // checked before EndFrame, which empties the queue.
    ASSERT_EQ(io.InputQueueCharacters.Size, 2);
    EXPECT_EQ(io.InputQueueCharacters[0], u'a');
    EXPECT_EQ(io.InputQueueCharacters[1], 0xE9);
    EXPECT_EQ(io.MouseWheel, 1.0f);
    EXPECT_TRUE(io.KeysDown[Ui::MenuKeyE]);
    {
        std::scoped_lock lock{Ui::GetUiState().mutex};
        // Held controller buttons are kept in the UI state and copied into Dear ImGui's inputs
        // under the lock; this has to happen before NewFrame to count for that frame.
        Ui::RefillNavInputs(Ui::GetUiState(), io);
    }
    ImGui::NewFrame();
    EXPECT_TRUE(ImGui::IsKeyDown(ImGui::GetKeyIndex(ImGuiKey_Tab)));
    EXPECT_TRUE(io.KeyCtrl);
    EXPECT_EQ(ImGui::GetMousePos().x, 10.0f);
    EXPECT_EQ(ImGui::GetMousePos().y, 20.0f);
    EXPECT_TRUE(ImGui::IsMouseDown(ImGuiMouseButton_Right));
    EXPECT_EQ(io.NavInputs[ImGuiNavInput_Activate], 1.0f);
    ImGui::EndFrame();
    // Dear ImGui clears the navigation inputs each frame; the held button is refilled until its
    // release.
    EXPECT_EQ(io.NavInputs[ImGuiNavInput_Activate], 0.0f);
    // After the release the button is no longer held, so the refill below leaves the input at the
    // zero EndFrame gave it.
    routed_.Route({KeyEvent(SDLK_TAB, false), ButtonEvent(SDL_CONTROLLER_BUTTON_A, false)});
    {
        std::scoped_lock lock{Ui::GetUiState().mutex};
        Ui::RefillNavInputs(Ui::GetUiState(), io);
    }
    EXPECT_EQ(io.NavInputs[ImGuiNavInput_Activate], 0.0f);
    EXPECT_FALSE(io.KeysDown[Ui::MenuKeyTab]);
    // The menu flag is shared by the process, so it is put back.
    services_.SetMenuOpen(false);
}

TEST_F(WindowRouting, SettingStringsComeFromTheSettingsEntries) {
    char buffer[8] = "keep";
    // An empty value counts as not set: the call returns false and leaves the caller's buffer as
    // it was, so a default placed there survives.
    EXPECT_FALSE(GetSettingString("pad_map", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "keep");
    // "cross=Space" has 11 characters, and the 8-byte buffer keeps 7 of them plus the terminator.
    // A cut value still returns true.
    EXPECT_TRUE(GetSettingString("key_map", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "cross=S"); // truncated to the buffer, terminated
}

// The erase steps back over continuation bytes (80 to BF) and then removes the byte before them.
// The Euro sign E2 82 AC thus goes as one unit, and in "a\x80" the stray byte takes the 'a' with
// it.
TEST(TextEntryBackspace, RemovesOneWholeCharacter) {
    const struct {
        const char* before;
        const char* after;
    } cases[] = {{"", ""},
                 {"ab", "a"},
                 {"a\xC3\xA9", "a"},
                 {"a\xE2\x82\xAC", "a"},
                 {"\xF0\x9F\x98\x80", ""},
                 {"\x80\x80", ""}, // only continuation bytes: stops at the start
                 {"a\x80", ""}};
    for (const auto& c : cases) {
        std::string text = c.before;
        Frontend::EraseLastUtf8Character(text);
        EXPECT_EQ(text, c.after) << c.before;
    }
}

// The 1920x1080 passed in does not set the size: on the 1280x720 screen the window gets 90 percent
// of each side, 1152x648.
TEST(GameWindow, OpensAtTheAutoSizeOfTheScreen) {
    REQUIRE_X_DISPLAY();
    TestSupport::FreshProcess fresh;
    // Set before EXPECT_EXIT, because the child takes its environment from this process.
    SetEnv("ZQ_GPU_LOG", "info");
    SetEnv("ZQ_FULLSCREEN", nullptr);
    EXPECT_EXIT(
        {
            JoinOutputs();
            Frontend::WindowSDL* window = Frontend::CreateGameWindow("zqport", 1920, 1080);
            EXPECT_EQ(window->kind, Frontend::WindowSystemType::X11);
            EXPECT_EQ(window->applied_display_mode, 0);
            EXPECT_STREQ(SDL_GetWindowTitle(window->handle), "zqport");
            EndChild();
        },
        ExitedWithCode(0), "Window: Windowed\n.*Window 1152x648 on x11");
}

TEST(GameWindow, FullscreenSwitchMakesAWindowedSettingBorderless) {
    REQUIRE_X_DISPLAY();
    TestSupport::FreshProcess fresh;
    SetEnv("ZQ_FULLSCREEN", "1");
    // The switch rewrites the setting itself from 0 (windowed) to 1 (borderless), so the settings
    // and the applied mode agree afterwards.
    EXPECT_EXIT(
        {
            JoinOutputs();
            Frontend::WindowSDL* window = Frontend::CreateGameWindow("zqport", 1920, 1080);
            EXPECT_EQ(Ui::GetSettings().display_mode, 1);
            EXPECT_EQ(window->applied_display_mode, 1);
            EndChild();
        },
        ExitedWithCode(0), "Window: Borderless\n");
    // An exclusive-fullscreen setting stays as it is.
    EXPECT_EXIT(
        {
            JoinOutputs();
            Ui::GetSettings().display_mode = 2;
            Frontend::CreateGameWindow("zqport", 1920, 1080);
            EXPECT_EQ(Ui::GetSettings().display_mode, 2);
            EndChild();
        },
        ExitedWithCode(0), "Window: Fullscreen\n");
    SetEnv("ZQ_FULLSCREEN", nullptr);
}

// The child first changes the size while windowed, which prints a resize line, then goes
// borderless, then changes the size again. "end" directly after "Borderless" in the pattern shows
// that the last change resized nothing, although applied_window_size still follows the setting to
// 2.
TEST(GameWindow, SizeSettingChangesResizeOnlyAWindowedWindow) {
    REQUIRE_X_DISPLAY();
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(
        {
            JoinOutputs();
            Frontend::WindowSDL* window = Frontend::CreateGameWindow("zqport", 1920, 1080);
            Ui::GetSettings().window_size = 1;
            Frontend::PumpWindow(*window);
            Ui::GetSettings().display_mode = 1;
            Frontend::PumpWindow(*window);
            Ui::GetSettings().window_size = 2;
            Frontend::PumpWindow(*window);
            EXPECT_EQ(window->applied_window_size, 2);
            std::printf("end\n");
            EndChild();
        },
        ExitedWithCode(0), "Window: size 720p, 1152x648\nWindow: Borderless\nend\n");
}

// F11 reads ZQ_FRAME_CAPTURE_KEY once per process: each setting gets a process of its own.
TEST(GameWindow, FrameCaptureKeyActsOnlyWhenEnabled) {
    REQUIRE_X_DISPLAY();
    TestSupport::FreshProcess fresh;
    // The cast gives all three list elements the type const char*; a bare nullptr would keep the
    // list's type from being deduced.
    for (const char* value : {"1", "0", static_cast<const char*>(nullptr)}) {
        SetEnv("ZQ_FRAME_CAPTURE_KEY", value);
        // A missing variable counts as disabled, the same as "0".
        const bool enabled = value != nullptr && value[0] == '1';
        // For the disabled cases the pattern asks just for "end"; that no capture was requested or
        // noted is checked by the expectations inside the child, through its exit status.
        EXPECT_EXIT(
            {
                JoinOutputs();
                RoutedWindow routed;
                routed.Open("zqport");
                routed.Route({KeyEvent(SDLK_F11, true)});
                const auto& display = Libraries::VideoOut::GetDisplayState();
                EXPECT_EQ(display.capture_requested.load(), enabled ? 1 : 0);
                EXPECT_EQ(FrameCapture::GetCaptureNote(),
                          enabled ? "Capturing the next frame..." : "");
                std::printf("end\n");
                EndChild();
            },
            ExitedWithCode(0),
            enabled ? "Frame capture: Capturing the next frame...\nend\n" : "end\n");
    }
    SetEnv("ZQ_FRAME_CAPTURE_KEY", nullptr);
}

TEST(GameWindow, QuitEventEndsTheProcessWithStatusZero) {
    REQUIRE_X_DISPLAY();
    TestSupport::FreshProcess fresh;
    SetEnv("ZQ_GPU_LOG", "info");
    // The main thread only pushes the quit event and sleeps; the window thread has to end the
    // whole process. Status 3 after the sleep tells a missed quit apart from the expected 0.
    EXPECT_EXIT(
        {
            Zqgpu::ProcessParts().StartWindowThread("zqport", 1920, 1080);
            Frontend::WaitForWindow();
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
            // Hang guard: the window thread ends the process long before this.
            std::this_thread::sleep_for(std::chrono::seconds(60));
            std::_Exit(3);
        },
        ExitedWithCode(0), "Window closed by user");
    SetEnv("ZQ_GPU_LOG", nullptr);
}

} // namespace
