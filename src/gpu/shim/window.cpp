/*
 * Creates the game's SDL window, hands it to other threads and runs the passes of the window
 * thread's loop. CreateGameWindow sizes the window, reads its native handles and applies the
 * display mode; PublishWindow then wakes the threads blocked in WaitForWindow. Each PumpWindow
 * pass first brings text input, display mode, size and cursor in line with the shared settings and
 * UI state, then routes the queued events. Text-entry state has its own mutex, which is taken
 * before the UI mutex where both are held.
 */
#include "gpu/shim/window.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include <SDL.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/ui_state.h"
#include "gpu/shim/input_routing.h"
#include "gpu/shim/native_handles.h"
#include "ui/ui_input.h"

namespace Frontend {

namespace {

// 300 ms, the time the cursor stays hidden after the mouse hook last drove the game.
constexpr u64 CursorHideNs = 300'000'000;

// The mutex guards both `ready` and `window`. Waiters test `ready`, so a window published before
// they start waiting is not missed.
struct WindowPublication {
    std::mutex mutex;
    std::condition_variable ready_condition;
    bool ready = false;
    WindowSDL* window = nullptr;
};

// A function-local static is built on first use, and C++ makes that safe whichever thread gets
// here first.
WindowPublication& Publication() {
    static WindowPublication publication;
    return publication;
}

// Step 1 of the loop: a text entry the IME dialog asked for becomes active.
void StartRequestedTextEntry(WindowSDL& window) {
    std::scoped_lock lock{window.text_entry_mutex};
    if (!window.text_entry_requested) {
        return;
    }
    // The request becomes an active entry under one lock, so other threads that take it see one
    // state or the other. UpdateTextEntryTitle below also relies on the lock being held.
    window.text_entry_requested = false;
    window.text_entry_active = true;
    SDL_StartTextInput();
    UpdateTextEntryTitle(window);
}

// Step 2: SDL's text input follows the menu's text fields while no text entry runs.
void FollowMenuTextInput(WindowSDL& window) {
    {
        // An active entry owns SDL's text input, and the menu must not switch it off. The lock
        // ends with this block, so the UI mutex below is taken on its own.
        std::scoped_lock lock{window.text_entry_mutex};
        if (window.text_entry_active) {
            return;
        }
    }
    bool wants_text = false;
    {
        Ui::UiState& ui = Ui::GetUiState();
        std::scoped_lock lock{ui.mutex};
        wants_text = Ui::MenuWantsText(ui);
    }
    // Comparing with SDL's real state limits the calls to actual changes. Input still on after an
    // entry has ended is also switched off here, unless the menu wants it.
    const bool active = SDL_IsTextInputActive() == SDL_TRUE;
    if (wants_text && !active) {
        SDL_StartTextInput();
    } else if (!wants_text && active) {
        SDL_StopTextInput();
    }
}

// Steps 3 and 4: the display mode and the window size follow the settings.
void FollowDisplaySettings(WindowSDL& window) {
    Ui::Settings& settings = Ui::GetSettings();
    const s32 mode = settings.display_mode.load();
    if (mode != window.applied_display_mode) {
        ApplyDisplayMode(window, mode);
    }
    const s32 preset = settings.window_size.load();
    if (preset == window.applied_window_size) {
        return;
    }
    window.applied_window_size = preset;
    if (window.applied_display_mode != 0) {
        return;
    }
    const int display = SDL_GetWindowDisplayIndex(window.handle);
    const WindowSize size = ComputeWindowSize(display, preset);
    SDL_SetWindowSize(window.handle, static_cast<int>(size.width), static_cast<int>(size.height));
    // The SDL macro merges the display index into a marker value, so a failed lookup's negative
    // index is replaced by display 0.
    const int centred = static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(display < 0 ? 0 : display));
    SDL_SetWindowPosition(window.handle, centred, centred);
    std::printf("Window: size %s, %dx%d\n", std::string{WindowSizePresetName(preset)}.c_str(),
                static_cast<int>(size.width), static_cast<int>(size.height));
}

// Step 5: the desktop cursor hides while the mouse hook drives the game and no UI takes input.
void FollowCursor(WindowSDL& window) {
    const Ui::UiInputCapture& capture = Ui::GetUiInputCapture();
    const u64 last_drive = Ui::MouseHookLastDriveTime().load();
    const u64 now = Ui::MonotonicNs();
    // Zero counts as not driving. The drive time is read before the clock, so a drive in between
    // cannot make the unsigned difference wrap. A drive 200 ms ago hides the cursor; one exactly
    // 300 ms ago no longer does.
    const bool driving = last_drive != 0 && now - last_drive < CursorHideNs;
    const bool hide = driving && !capture.menu_open.load() && !capture.text_entry_active.load() &&
                      !capture.choice_dialog_active.load();
    if (hide && !window.cursor_hidden) {
        SDL_ShowCursor(SDL_DISABLE);
        window.cursor_hidden = true;
    } else if (!hide && window.cursor_hidden) {
        SDL_ShowCursor(SDL_ENABLE);
        window.cursor_hidden = false;
    }
}

} // namespace

WindowSDL::WindowSDL(std::string title_, u32 width, u32 height)
    : pixel_width{width}, pixel_height{height}, title{std::move(title_)} {
}

// Turns the display index into optional bounds and leaves the arithmetic to the overload that
// needs no SDL.
WindowSize ComputeWindowSize(int display_index, s32 preset) {
    std::optional<UsableBounds> bounds;
    SDL_Rect rect{};
    if (display_index >= 0 && SDL_GetDisplayUsableBounds(display_index, &rect) == 0) {
        bounds = UsableBounds{rect.w, rect.h};
    }
    return ComputeWindowSize(bounds, preset, Ui::GetSettings().applied_aspect_ratio);
}

WindowSDL* CreateGameWindow(std::string title, u32 width, u32 height) {
    auto* window = new WindowSDL(std::move(title), width, height);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
        UNREACHABLE_MSG("Failed to initialize SDL video: {}", SDL_GetError());
    }
    Ui::Settings& settings = Ui::GetSettings();
    // Recorded now so that the first loop pass finds the preset already applied and resizes only
    // if the setting has changed since.
    window->applied_window_size = settings.window_size.load();
    const WindowSize size = ComputeWindowSize(0, window->applied_window_size);
    window->handle =
        SDL_CreateWindow(window->title.c_str(), SDL_WINDOWPOS_CENTERED_DISPLAY(0),
                         SDL_WINDOWPOS_CENTERED_DISPLAY(0), static_cast<int>(size.width),
                         static_cast<int>(size.height), SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE);
    ASSERT_MSG(window->handle != nullptr, "Failed to create window: {}", SDL_GetError());

    if (const char* icon_path = std::getenv("ZQ_WINDOW_ICON")) {
        if (SDL_Surface* icon = SDL_LoadBMP(icon_path)) {
            // SDL keeps its own copy of the icon, so the surface can be freed at once. An icon
            // that fails to load is skipped.
            SDL_SetWindowIcon(window->handle, icon);
            SDL_FreeSurface(icon);
        }
    }

    const char* driver = SDL_GetCurrentVideoDriver();
    const std::string driver_name = driver != nullptr ? driver : "(none)";
    const NativeHandles handles = GetNativeHandles(window->handle, driver_name);
    if (handles.kind == WindowSystemType::Headless) {
        UNREACHABLE_MSG("Unsupported SDL video driver {}", driver_name);
    }
    window->kind = handles.kind;
    window->native_display = handles.display;
    window->native_window = handles.window;

    const char* fullscreen = std::getenv("ZQ_FULLSCREEN");
    if (fullscreen != nullptr && fullscreen[0] == '1') {
        // The exchange succeeds only if the setting is 0, so a stored borderless or fullscreen
        // mode stays. Writing to the setting itself keeps FollowDisplaySettings from going back to
        // windowed on its first pass.
        s32 windowed = 0;
        settings.display_mode.compare_exchange_strong(windowed, 1);
    }
    ApplyDisplayMode(*window, settings.display_mode.load());

    // Comes after the display mode is applied, and replaces the size given to the constructor with
    // the real one.
    RefreshPixelSize(*window);
    LOG_INFO(Frontend, "Window {}x{} on {}", window->pixel_width.load(),
             window->pixel_height.load(), driver_name);
    return window;
}

void RefreshPixelSize(WindowSDL& window) {
    int width = 0;
    int height = 0;
    SDL_GetWindowSizeInPixels(window.handle, &width, &height);
    // If either side is 0, both stored values stay, so readers keep the last usable size.
    if (width > 0 && height > 0) {
        window.pixel_width.store(static_cast<u32>(width));
        window.pixel_height.store(static_cast<u32>(height));
    }
}

void ApplyDisplayMode(WindowSDL& window, s32 mode) {
    // Recorded even if SDL refuses the mode below; otherwise the loop would retry and log the
    // failure on every pass.
    window.applied_display_mode = mode;
    if (mode == 0) {
        SDL_SetWindowFullscreen(window.handle, 0);
    } else {
        SDL_DisplayMode desktop{};
        const int display = SDL_GetWindowDisplayIndex(window.handle);
        const bool found = display >= 0 && SDL_GetDesktopDisplayMode(display, &desktop) == 0;
        // Borderless is also the fallback for mode 2 when the desktop mode cannot be read.
        Uint32 flags = SDL_WINDOW_FULLSCREEN_DESKTOP;
        if (mode == 2 && found) {
            // Must come before the switch to fullscreen, because SDL uses this mode for exclusive
            // fullscreen.
            if (SDL_SetWindowDisplayMode(window.handle, &desktop) != 0) {
                LOG_WARNING(Frontend, "Fullscreen mode: {}", SDL_GetError());
            }
            flags = SDL_WINDOW_FULLSCREEN;
        }
        if (SDL_SetWindowFullscreen(window.handle, flags) != 0) {
            LOG_WARNING(Frontend, "Fullscreen mode: {}", SDL_GetError());
        }
    }
    // SDL 2 applies the change asynchronously and has no call that waits for it: let it see the
    // window system's answer before anything reads the window's size.
    SDL_PumpEvents();
    std::printf("Window: %s\n", std::string{DisplayModeName(mode)}.c_str());
}

bool PumpWindow(WindowSDL& window) {
    StartRequestedTextEntry(window);
    FollowMenuTextInput(window);
    FollowDisplaySettings(window);
    FollowCursor(window);
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
        RouteEvent(window, event);
    }
    // Read after the queue is drained, so a close request routed in this pass ends the loop at
    // once.
    return window.open.load();
}

void UpdateTextEntryTitle(WindowSDL& window) {
    std::string title = window.title;
    // With title "Game", prompt "Name" and text "Ann", the bar reads "Game — Name: Ann_  (Enter =
    // OK, Esc = cancel)".
    if (window.text_entry_active) {
        title += " \u2014 " + window.text_entry_prompt + ": " + window.text_entry_text +
                 "_  (Enter = OK, Esc = cancel)";
    }
    SDL_SetWindowTitle(window.handle, title.c_str());
    Ui::UiState& ui = Ui::GetUiState();
    // Prompt and text change together for readers holding this mutex. The flag is atomic because
    // FollowCursor reads it without the lock.
    std::scoped_lock lock{ui.mutex};
    Ui::GetUiInputCapture().text_entry_active.store(window.text_entry_active);
    ui.text_entry_prompt = window.text_entry_prompt;
    ui.text_entry_text = window.text_entry_text;
}

void PublishWindow(WindowSDL* window) {
    WindowPublication& publication = Publication();
    {
        std::scoped_lock lock{publication.mutex};
        publication.window = window;
        publication.ready = true;
    }
    // Notified after the lock is released, so woken threads do not immediately block on it.
    publication.ready_condition.notify_all();
}

WindowSDL& WaitForWindow() {
    WindowPublication& publication = Publication();
    std::unique_lock lock{publication.mutex};
    // Returns at once if the window is already published; the predicate also absorbs spurious
    // wake-ups.
    publication.ready_condition.wait(lock, [&] { return publication.ready; });
    return *publication.window;
}

WindowSDL* GetWindow() {
    WindowPublication& publication = Publication();
    std::scoped_lock lock{publication.mutex};
    return publication.window;
}

double PrimaryDisplayRefreshRate() {
    SDL_DisplayMode mode{};
    if (SDL_GetCurrentDisplayMode(0, &mode) != 0) {
        return 0.0;
    }
    // SDL reports 0 for an unspecified rate, which matches the failure value above.
    return mode.refresh_rate;
}

} // namespace Frontend

bool GetSettingString(const char* key, char* buffer, std::size_t size) {
    const std::string value = Ui::GetUiServices().GetSettingValue(key);
    if (value.empty()) {
        return false;
    }
    // The "%s" keeps percent signs in the value from being read as a format. A truncated copy
    // still returns true.
    std::snprintf(buffer, size, "%s", value.c_str());
    return true;
}
