/*
 * Offers each SDL event to the text entry, then to the UI, then to the window, and stops at the
 * first that consumes it. Within the UI, an open choice list comes before a pending key remap, and
 * that before the menu and its shortcuts. The text-entry mutex is released before the UI mutex is
 * taken, so the two are not nested here. Quit and window events are consumed by neither of the
 * first two stages, so closing and resizing work during a dialog.
 */
#include "gpu/shim/input_routing.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/ui_state.h"
#include "core/libraries/videoout/frame_statistics.h"
#include "gpu/shim/window.h"
#include "ui/ui_input.h"
#include "video_core/renderer_vulkan/frame_capture_note.h"
#include <SDL.h>

namespace Frontend {

namespace {

// SDL reports triggers from 0 to 32767, so this is a little under half of the travel.
constexpr Sint16 TriggerPressed = 16000;
// Eight seconds, in the nanoseconds that the monotonic clock of the hint deadline uses.
constexpr u64 KeyboardHintNs = 8'000'000'000;
constexpr const char* CaptureNote = "Capturing the next frame...";

// Maps by key code, which follows the keyboard layout, not by physical position. Typed characters
// reach the menu separately as text events, so most letters need no entry here.
Ui::MenuKey MenuKeyOf(SDL_Keycode key) {
    using namespace Ui;
    switch (key) {
    case SDLK_BACKSPACE:
        return MenuKeyBackspace;
    case SDLK_TAB:
        return MenuKeyTab;
    case SDLK_RETURN:
        return MenuKeyEnter;
    case SDLK_ESCAPE:
        return MenuKeyEscape;
    case SDLK_SPACE:
        return MenuKeySpace;
    case SDLK_e:
        return MenuKeyE;
    case SDLK_q:
        return MenuKeyQ;
    case SDLK_DELETE:
        return MenuKeyDelete;
    case SDLK_HOME:
        return MenuKeyHome;
    case SDLK_PAGEUP:
        return MenuKeyPageUp;
    case SDLK_END:
        return MenuKeyEnd;
    case SDLK_PAGEDOWN:
        return MenuKeyPageDown;
    case SDLK_RIGHT:
        return MenuKeyRightArrow;
    case SDLK_LEFT:
        return MenuKeyLeftArrow;
    case SDLK_DOWN:
        return MenuKeyDownArrow;
    case SDLK_UP:
        return MenuKeyUpArrow;
    case SDLK_KP_ENTER:
        return MenuKeyKeypadEnter;
    case SDLK_LCTRL:
        return MenuKeyLeftCtrl;
    case SDLK_LSHIFT:
        return MenuKeyLeftShift;
    case SDLK_LALT:
        return MenuKeyLeftAlt;
    case SDLK_RCTRL:
        return MenuKeyRightCtrl;
    case SDLK_RSHIFT:
        return MenuKeyRightShift;
    case SDLK_RALT:
        return MenuKeyRightAlt;
    default:
        return MenuKeyNone;
    }
}

bool IsKeyDown(const SDL_Event& event) {
    // Automatic repeats are left out, so holding a key triggers a shortcut once.
    return event.type == SDL_KEYDOWN && event.key.repeat == 0;
}

bool FrameCaptureKeyEnabled() {
    // The environment is read on the first call and the result kept, so later changes have no
    // effect. Only the first character is compared: "1" and "10" both enable the key.
    static const bool enabled = [] {
        const char* value = std::getenv("ZQ_FRAME_CAPTURE_KEY");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

// Ends the text entry with `result`. Caller holds the text-entry mutex.
void FinishTextEntry(WindowSDL& window, u32 result) {
    // The result is 1 for accepted and 2 for cancelled. The caller's lock makes result and active
    // flag change together for a reader that holds the same mutex.
    window.text_entry_result = result;
    window.text_entry_active = false;
    SDL_StopTextInput();
}

// The text entry of the IME dialog takes text, keys and the south and east buttons.
bool RouteTextEntry(WindowSDL& window, const SDL_Event& event) {
    std::scoped_lock lock{window.text_entry_mutex};
    if (!window.text_entry_active) {
        return false;
    }
    switch (event.type) {
    case SDL_TEXTINPUT:
        window.text_entry_text += event.text.text;
        break;
    case SDL_KEYDOWN:
        switch (event.key.keysym.sym) {
        case SDLK_BACKSPACE:
            // Repeats are not filtered here, so holding backspace goes on erasing.
            EraseLastUtf8Character(window.text_entry_text);
            break;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            FinishTextEntry(window, 1);
            break;
        case SDLK_ESCAPE:
            FinishTextEntry(window, 2);
            break;
        default:
            // Other key presses are still consumed, so typing a letter does not also trigger a
            // menu shortcut; the letter itself arrives as a text event.
            break;
        }
        break;
    case SDL_CONTROLLERBUTTONDOWN:
        // SDL numbers A as 0 and B as 1, so this lets button 2 and above pass to the next stage.
        if (event.cbutton.button > SDL_CONTROLLER_BUTTON_B) {
            return false;
        }
        FinishTextEntry(window, event.cbutton.button == SDL_CONTROLLER_BUTTON_A ? 1 : 2);
        break;
    default:
        return false;
    }
    UpdateTextEntryTitle(window);
    return true;
}

// The choice dialog takes every key and button; other events go on to the window.
bool RouteChoice(Ui::UiState& ui, const SDL_Event& event) {
    int delta = 0;
    bool accept = false;
    bool cancel = false;
    switch (event.type) {
    case SDL_KEYDOWN:
        switch (event.key.keysym.sym) {
        case SDLK_UP:
        case SDLK_w:
            delta = -1;
            break;
        case SDLK_DOWN:
        case SDLK_s:
            delta = 1;
            break;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
        case SDLK_SPACE:
            accept = true;
            break;
        case SDLK_ESCAPE:
        case SDLK_BACKSPACE:
            cancel = true;
            break;
        default:
            break;
        }
        break;
    case SDL_CONTROLLERBUTTONDOWN:
        switch (event.cbutton.button) {
        case SDL_CONTROLLER_BUTTON_DPAD_UP:
            delta = -1;
            break;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
            delta = 1;
            break;
        case SDL_CONTROLLER_BUTTON_A:
            accept = true;
            break;
        case SDL_CONTROLLER_BUTTON_B:
            cancel = true;
            break;
        default:
            break;
        }
        break;
    // Releases are consumed as well, so the later stages do not see the release of a press that
    // was taken here.
    case SDL_KEYUP:
    case SDL_CONTROLLERBUTTONUP:
        return true;
    default:
        return false;
    }
    const s32 count = static_cast<s32>(ui.choice_entries.size());
    // An empty list is skipped because the remainder by 0 is undefined.
    if (delta != 0 && count != 0) {
        // In C++ the remainder of a negative number is negative, hence the added count. With 3
        // entries, moving up from 0 gives -1, then 2, the last entry; moving down from 2 gives 3,
        // then 0.
        ui.choice_selected = ((ui.choice_selected + delta) % count + count) % count;
    }
    if (accept || cancel) {
        // Accepting an empty list answers -2, like a cancel, since there is no index to return.
        ui.choice_answer.store(accept && count > 0 ? ui.choice_selected : -2);
        Ui::GetUiInputCapture().choice_dialog_active.store(false);
        Ui::GetUiServices().ReleaseChoicePictures();
    }
    return true;
}

bool BindableScancode(SDL_Scancode scancode) {
    // Escape and Insert control the menu in RouteGeneral, so they cannot be bound to anything
    // else.
    if (scancode == SDL_SCANCODE_ESCAPE || scancode == SDL_SCANCODE_INSERT) {
        return false;
    }
    const std::string name = SDL_GetScancodeName(scancode);
    // Refuses keys without a name and keys whose name holds one of these three characters, such as
    // the comma key, which SDL names ",".
    return !name.empty() && name.find_first_of(",|=") == std::string::npos;
}

// A pending remap takes the next key or button while the menu is open. Returns true when the
// event was consumed.
bool RouteRemap(Ui::UiState& ui, const SDL_Event& event) {
    if (IsKeyDown(event)) {
        const SDL_Scancode scancode = event.key.keysym.scancode;
        // An unsuitable key is passed on with a false flag instead of being dropped here;
        // CaptureRemapKey decides whether the event counts as consumed.
        return Ui::CaptureRemapKey(ui, static_cast<u32>(scancode), BindableScancode(scancode));
    }
    if (event.type == SDL_CONTROLLERBUTTONDOWN) {
        return Ui::CaptureRemapButton(ui, event.cbutton.button);
    }
    return event.type == SDL_KEYUP || event.type == SDL_CONTROLLERBUTTONUP;
}

void ToggleMenu() {
    // Reached from RouteGeneral, so the UI mutex is already held during this call.
    Ui::GetUiServices().SetMenuOpen(!Ui::GetUiInputCapture().menu_open.load());
}

void SendKey(Ui::UiState& ui, const SDL_Event& event) {
    const Uint16 mod = event.key.keysym.mod;
    // Tests the event type and not IsKeyDown, which is false for repeats: a held key would
    // otherwise be reported to the menu as released.
    Ui::SendMenuKey(ui, MenuKeyOf(event.key.keysym.sym), event.type == SDL_KEYDOWN,
                    {.ctrl = (mod & KMOD_CTRL) != 0,
                     .shift = (mod & KMOD_SHIFT) != 0,
                     .alt = (mod & KMOD_ALT) != 0});
}

void SendMousePosition(Ui::UiState& ui, const SDL_Event& event) {
    // Mouse events come in window units, the menu takes pixels. For a window 1280 units and 2560
    // pixels wide the density is 2, so x = 100 becomes 200. The horizontal ratio serves both axes,
    // and 1 is kept when the window or its size is unavailable.
    float density = 1.0f;
    if (SDL_Window* window = SDL_GetWindowFromID(event.motion.windowID)) {
        int width = 0;
        int height = 0;
        int pixel_width = 0;
        int pixel_height = 0;
        SDL_GetWindowSize(window, &width, &height);
        SDL_GetWindowSizeInPixels(window, &pixel_width, &pixel_height);
        if (width > 0 && pixel_width > 0) {
            density = static_cast<float>(pixel_width) / static_cast<float>(width);
        }
    }
    Ui::SendMenuMousePosition(ui, static_cast<float>(event.motion.x) * density,
                              static_cast<float>(event.motion.y) * density);
}

// General routing: the menu's keys and buttons, the capture key, the legend and Dear ImGui's
// input. Returns true when the event was consumed.
bool RouteGeneral(WindowSDL& window, Ui::UiState& ui, const SDL_Event& event) {
    Ui::UiInputCapture& capture = Ui::GetUiInputCapture();
    const bool menu_open = capture.menu_open.load();
    switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const bool down = IsKeyDown(event);
        const SDL_Keycode key = event.key.keysym.sym;
        const bool capture_key = FrameCaptureKeyEnabled();
        if (down && key == SDLK_F11 && capture_key) {
            std::printf("Frame capture: %s\n", CaptureNote);
            FrameCapture::SetCaptureNote(CaptureNote);
            Libraries::VideoOut::GetDisplayState().capture_requested.store(1);
            return true;
        }
        // Stands before the first-key branch, so F1 does not use up the first key; the next other
        // key still brings up the hint.
        if (down && key == SDLK_F1 && !menu_open) {
            ui.key_legend = !ui.key_legend;
            ui.keyboard_hint_deadline = 0;
            return true;
        }
        // The first key pressed with the menu closed starts the hint and is swallowed. Insert must
        // open the menu in this branch, because the return keeps it from reaching the toggle
        // below.
        if (down && !menu_open && !window.routing.first_key_seen) {
            window.routing.first_key_seen = true;
            ui.keyboard_hint_deadline = Ui::MonotonicNs() + KeyboardHintNs;
            if (key == SDLK_INSERT) {
                Ui::GetUiServices().SetMenuOpen(true);
            }
            return true;
        }
        if (down && key == SDLK_INSERT) {
            ToggleMenu();
            return true;
        }
        if (down && key == SDLK_ESCAPE && menu_open) {
            Ui::GetUiServices().SetMenuOpen(false);
            return true;
        }
        // Feeding the menu does not consume the event: false is returned and RouteWindowEvent then
        // ignores it, as it does any key.
        if (menu_open) {
            SendKey(ui, event);
        }
        return false;
    }
    case SDL_TEXTINPUT:
        if (menu_open) {
            Ui::SendMenuText(ui, event.text.text);
        }
        return false;
    case SDL_MOUSEMOTION:
        if (menu_open) {
            SendMousePosition(ui, event);
        }
        return false;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (menu_open) {
            Ui::SendMenuMouseButton(ui, event.button.button, event.type == SDL_MOUSEBUTTONDOWN);
        }
        return false;
    case SDL_MOUSEWHEEL:
        if (menu_open) {
            Ui::SendMenuMouseWheel(ui, event.wheel.preciseX, event.wheel.preciseY);
        }
        return false;
    case SDL_CONTROLLERAXISMOTION:
        if (event.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT) {
            const bool pressed = event.caxis.value > TriggerPressed;
            // The latch makes one pull toggle once, although the axis sends many events. With the
            // stick held, 15000, 17000 and 20000 toggle at 17000 alone; falling to 16000 or below
            // clears the latch for the next pull.
            if (pressed && !window.routing.trigger_latched && window.routing.right_stick_held) {
                window.routing.trigger_latched = true;
                ToggleMenu();
                return true;
            }
            window.routing.trigger_latched = pressed;
        }
        return false;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
        const bool down = event.type == SDL_CONTROLLERBUTTONDOWN;
        const u32 button = event.cbutton.button;
        if (button == SDL_CONTROLLER_BUTTON_RIGHTSTICK) {
            window.routing.right_stick_held = down;
            // Covers the opposite order: a trigger pulled first has set the latch, so pressing the
            // stick now completes the combination.
            if (down && window.routing.trigger_latched) {
                ToggleMenu();
                return true;
            }
            // The stick button is not forwarded to the menu, but is withheld from the next stage
            // while the menu is open.
            return menu_open;
        }
        if (menu_open) {
            Ui::SendMenuControllerButton(ui, button, down);
        }
        return false;
    }
    default:
        return false;
    }
}

// The UI's share of the event, under the UI mutex. Returns true when the event was consumed.
bool RouteUi(WindowSDL& window, const SDL_Event& event) {
    Ui::UiState& ui = Ui::GetUiState();
    std::scoped_lock lock{ui.mutex};
    if (!ui.overlay_initialized) {
        return false;
    }
    Ui::UiInputCapture& capture = Ui::GetUiInputCapture();
    // An open menu takes precedence over the choice list, which gets input again once the menu
    // closes. What RouteChoice declines skips the menu code and goes straight to the window stage.
    if (capture.choice_dialog_active.load() && !capture.menu_open.load()) {
        return RouteChoice(ui, event);
    }
    if (ui.remap_target >= 0) {
        if (!capture.menu_open.load()) {
            // A negative target means that no remap is pending. Closing the menu cancels one at
            // the next event, and that event is then routed normally.
            ui.remap_target = -1;
        } else if (RouteRemap(ui, event)) {
            return true;
        }
    }
    return RouteGeneral(window, ui, event);
}

void RouteWindowEvent(WindowSDL& window, const SDL_Event& event) {
    if (event.type == SDL_QUIT) {
        window.open.store(false);
        return;
    }
    if (event.type != SDL_WINDOWEVENT) {
        return;
    }
    switch (event.window.event) {
    case SDL_WINDOWEVENT_RESIZED:
    // SDL can send both events for one resize; the size is then simply refreshed twice.
    case SDL_WINDOWEVENT_SIZE_CHANGED:
        RefreshPixelSize(window);
        break;
    case SDL_WINDOWEVENT_CLOSE:
        window.open.store(false);
        break;
    default:
        break;
    }
}

} // namespace

void RouteEvent(WindowSDL& window, const SDL_Event& event) {
    if (RouteTextEntry(window, event)) {
        return;
    }
    if (RouteUi(window, event)) {
        return;
    }
    RouteWindowEvent(window, event);
}

void EraseLastUtf8Character(std::string& text) {
    std::size_t end = text.size();
    // UTF-8 continuation bytes have the top bits 10. For "aé", bytes 61 C3 A9, the loop steps over
    // A9, the step after it removes the lead byte C3, and "a" remains. An empty string stays
    // empty.
    while (end > 0 && (static_cast<u8>(text[end - 1]) & 0xC0) == 0x80) {
        --end;
    }
    if (end > 0) {
        --end;
    }
    text.resize(end);
}

} // namespace Frontend
