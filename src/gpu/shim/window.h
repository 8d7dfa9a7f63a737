#pragma once

// The game's one desktop window (SDL 2) and the loop of the window thread that serves it: the
// window keeps its pixel size current, follows the display-mode and window-size settings, hides
// the desktop cursor while the mouse hook drives the game, runs the text entry of the IME dialog
// and routes input to the settings menu. The window thread is the only thread that calls SDL's
// window and event functions after the window exists.

#include <atomic>
#include <mutex>
#include <string>

#include "common/types.h"
#include "gpu/shim/window_size.h"
#include "video_core/renderer_vulkan/window_system_type.h"

struct SDL_Window;

namespace Frontend {

/// Created and published by the window thread; never destroyed.
class WindowSDL {
public:
    /// The object only: the pixel size starts as `width` by `height`; no SDL call is made.
    WindowSDL(std::string title, u32 width, u32 height);

    WindowSDL(const WindowSDL&) = delete;
    WindowSDL& operator=(const WindowSDL&) = delete;

    /// The size in pixels; any thread.
    std::atomic<u32> pixel_width;
    std::atomic<u32> pixel_height;
    /// Cleared by a quit or close request.
    std::atomic<bool> open{true};
    /// Whether the loop has hidden the desktop cursor. Window thread.
    bool cursor_hidden = false;

    /// Guards the text-entry fields below against the IME dialog, which runs on game threads.
    std::mutex text_entry_mutex;
    bool text_entry_requested = false;
    bool text_entry_active = false;
    /// 0 while pending, 1 accepted, 2 cancelled.
    u32 text_entry_result = 0;
    std::string text_entry_text;
    std::string text_entry_prompt;

    /// The applied display mode (-1 before the first) and window-size preset. Window thread.
    s32 applied_display_mode = -1;
    s32 applied_window_size = 0;

    /// The title without the text-entry suffix.
    std::string title;
    SDL_Window* handle = nullptr;

    /// Set before the window is published, constant afterwards: the X11 display and window
    /// number, or the Wayland display and surface.
    void* native_display = nullptr;
    void* native_window = nullptr;
    WindowSystemType kind = WindowSystemType::Headless;

    /// What input routing remembers between events. Window thread.
    struct RoutingState {
        bool trigger_latched = false;
        bool right_stick_held = false;
        bool first_key_seen = false;
    } routing;
};

/// Creates the SDL window in the size and display mode the settings ask for and fills its native
/// handles. Stops the process (status 23) when SDL video cannot start, the window cannot be made
/// or the video driver is neither X11 nor Wayland. Window thread.
WindowSDL* CreateGameWindow(std::string title, u32 width, u32 height);

/// Stores the window's current size in pixels (a size of 0 is not stored). Window thread.
void RefreshPixelSize(WindowSDL& window);

/// Applies display mode 0 (windowed), 1 (borderless, desktop-sized) or 2 (exclusive fullscreen at
/// the desktop mode) and records it; prints "Window: <mode>". Window thread.
void ApplyDisplayMode(WindowSDL& window, s32 mode);

/// The windowed size of `preset` on SDL display `display_index` at the start-up aspect ratio;
/// an invalid index or failed bounds query sizes as if no display were known.
WindowSize ComputeWindowSize(int display_index, s32 preset);

/// One pass of the window loop: starts a requested text entry, follows the settings, updates
/// the cursor and routes every queued event. False once the window was asked to close.
/// Window thread.
bool PumpWindow(WindowSDL& window);

/// Sets the window title from the text-entry state (prompt, text and the key hint while an entry
/// is active) and mirrors that state to the overlay. Caller holds the text-entry mutex; the UI
/// mutex is taken inside (the text-entry mutex always comes first).
void UpdateTextEntryTitle(WindowSDL& window);

/// Publishes the window: wakes every WaitForWindow. Once per process (tests: once per process
/// too).
void PublishWindow(WindowSDL* window);
/// Blocks until the window is published, then returns it.
WindowSDL& WaitForWindow();
/// The published window, or null before.
WindowSDL* GetWindow();

/// The refresh rate of the primary display's current mode in Hz; 0 when unknown.
double PrimaryDisplayRefreshRate();

} // namespace Frontend

/// Copies the settings entry `key` into `buffer` (truncated, always terminated). True when the
/// entry is present and not empty; otherwise false with the buffer untouched.
bool GetSettingString(const char* key, char* buffer, std::size_t size);
