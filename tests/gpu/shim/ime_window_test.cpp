// The IME dialog through the real window thread under an X server: the dialog's request becomes
// the window's text entry, typed text and Enter accept it into the game's buffer, Escape cancels.

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <SDL.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "gpu/shim/ime_text_entry.h"
#include "gpu/shim/window.h"
#include "gpu/shim/zqgpu.h"
#include "runtime/libraries/common_dialog/ime_dialog.h"
#include "support/ci.h"
#include "support/hang_guard.h"

namespace {

using namespace Libraries::ImeDialog;

void PushImeKey(SDL_Keycode key) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.state = SDL_PRESSED;
    event.key.keysym.sym = key;
    event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    EXPECT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
}

void PushImeText(const char* text) {
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    std::snprintf(event.text.text, sizeof(event.text.text), "%s", text);
    EXPECT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
}

// Waits until the window thread shows the requested entry.
bool WaitForActiveEntry(Frontend::WindowSDL& window) {
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::scoped_lock lock{window.text_entry_mutex};
            if (window.text_entry_active) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Polls the dialog as a game does until it is no longer running.
s32 PollUntilDone() {
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangGuard;
    s32 status = sceImeDialogGetStatus();
    while (status == 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        status = sceImeDialogGetStatus();
    }
    return status;
}

// The child: a window thread of its own, two dialogs, then the end of the process.
[[noreturn]] void RunImeDialogsInChild() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    Zqgpu::ProcessParts().StartWindowThread("zqport", 1920, 1080);
    Frontend::WindowSDL& window = Frontend::WaitForWindow();
    Zqgpu::InstallImeTextEntry(window);

    std::array<char16_t, 33> buffer{};
    ImeDialogParameters parameters{};
    parameters.text_buffer = buffer.data();
    parameters.max_text_length = 32;
    const std::u16string title = u"Name";
    parameters.title = title.c_str();
    EXPECT_EQ(sceImeDialogInit(&parameters, nullptr), 0);
    EXPECT_TRUE(WaitForActiveEntry(window));
    EXPECT_EQ(sceImeDialogGetStatus(), 1);
    PushImeText("\xC3\xA9");
    PushImeKey(SDLK_RETURN);
    EXPECT_EQ(PollUntilDone(), 2);
    EXPECT_EQ(std::u16string{buffer.data()}, u"Ranger\u00e9");
    s32 result = 7;
    EXPECT_EQ(sceImeDialogGetResult(&result), 0);
    EXPECT_EQ(result, 0);
    sceImeDialogTerm();

    EXPECT_EQ(sceImeDialogInit(&parameters, nullptr), 0);
    EXPECT_TRUE(WaitForActiveEntry(window));
    PushImeKey(SDLK_ESCAPE);
    EXPECT_EQ(PollUntilDone(), 2);
    EXPECT_EQ(sceImeDialogGetResult(&result), 0);
    EXPECT_EQ(result, 1);
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(ImeWindow, EnterAcceptsAndEscapeCancels) {
    if (std::getenv("DISPLAY") == nullptr) {
        ZQ_SKIP_OUTSIDE_CI("no X display (DISPLAY is not set)");
    }
    TestSupport::FreshProcess fresh;
    TestSupport::SetEnv("ZQ_IME_TEXT", nullptr);
    TestSupport::SetEnv("ZQ_USER_NAME", nullptr);
    EXPECT_EXIT(RunImeDialogsInChild(), ::testing::ExitedWithCode(0),
                "ImeDialog opened: shown on screen.*ImeDialog text: Ranger.*ImeDialog opened.*"
                "ImeDialog cancelled");
}

} // namespace
