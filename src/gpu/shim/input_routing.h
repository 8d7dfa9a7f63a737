#pragma once

// Routing of one SDL event from the window loop: the text entry of the IME dialog, the choice
// dialog, key and button remapping, the keys and controller buttons that open and close the
// settings menu, the frame-capture key, the key legend, and everything the menu needs to Dear
// ImGui 1.86 (keys through KeysDown and KeyMap, modifiers, characters, mouse, and controller
// buttons through the navigation inputs). Window thread.

#include <string>

#include "common/types.h"

union SDL_Event;
struct ImGuiIO;

namespace Ui {
struct UiState;
}

namespace Frontend {

class WindowSDL;

/// Where the routed keys land in Dear ImGui's KeysDown array. Keys Dear ImGui 1.86 has no name
/// for (E, Q and the single modifier keys) are read by these indices.
enum MenuKey : int {
    MenuKeyNone = 0,
    MenuKeyBackspace,
    MenuKeyTab,
    MenuKeyEnter,
    MenuKeyEscape,
    MenuKeySpace,
    MenuKeyE,
    MenuKeyQ,
    MenuKeyDelete,
    MenuKeyHome,
    MenuKeyPageUp,
    MenuKeyEnd,
    MenuKeyPageDown,
    MenuKeyRightArrow,
    MenuKeyLeftArrow,
    MenuKeyDownArrow,
    MenuKeyUpArrow,
    MenuKeyKeypadEnter,
    MenuKeyLeftCtrl,
    MenuKeyLeftShift,
    MenuKeyLeftAlt,
    MenuKeyRightCtrl,
    MenuKeyRightShift,
    MenuKeyRightAlt,
};

/// Fills Dear ImGui's key map with the MenuKey indices and enables keyboard and gamepad
/// navigation. The overlay calls it once after creating its context.
void ConfigureImGuiInput(ImGuiIO& io);

/// Writes the held controller buttons into the navigation inputs, which Dear ImGui clears every
/// frame. The overlay calls it before each frame, holding the UI mutex.
void RefillNavInputs(const Ui::UiState& ui, ImGuiIO& io);

/// Routes one event. Window thread.
void RouteEvent(WindowSDL& window, const SDL_Event& event);

/// Removes the last UTF-8 character: its continuation bytes and its lead byte. Text made only of
/// continuation bytes is emptied; empty text stays empty.
void EraseLastUtf8Character(std::string& text);

} // namespace Frontend
