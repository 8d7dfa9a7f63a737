#pragma once

// The one way input reaches the overlay's Dear ImGui 1.86 context. The window thread translates
// its events through its key and controller tables and hands them over here: keys land in
// KeysDown (with the modifier flags), text as characters, the mouse as position, buttons and
// wheel, and controller buttons as held navigation inputs that are refilled before every frame.
// The shoulder buttons are also kept as keys, so that the menu can switch tabs with them.
//
// Every function is called holding the UI mutex; the feeders do nothing while no context exists.

#include "common/types.h"

struct ImGuiIO;

namespace Ui {

struct UiState;

/// Where the routed keys land in Dear ImGui's KeysDown array. Keys Dear ImGui 1.86 has no name
/// for (E, Q, the single modifier keys and the shoulder buttons) are read by these indices.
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
    MenuKeyGamepadL1,
    MenuKeyGamepadR1,
};

/// The modifier keys held with a key event.
struct MenuModifiers {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
};

/// Fills Dear ImGui's key map with the MenuKey indices and enables keyboard and gamepad
/// navigation. The overlay calls it once after creating its context.
void ConfigureImGuiInput(ImGuiIO& io);

/// Writes the held controller buttons into the navigation inputs, which Dear ImGui clears every
/// frame. The overlay calls it before each frame.
void RefillNavInputs(const UiState& ui, ImGuiIO& io);

/// A key of the window's key table went down or up: the modifiers first, then the key (MenuKeyNone
/// sends only the modifiers).
void SendMenuKey(UiState& ui, MenuKey key, bool down, MenuModifiers modifiers);

/// Typed UTF-8 text: one character event per code point.
void SendMenuText(UiState& ui, const char* utf8);

/// The mouse moved to (`x`, `y`) in window pixels; whole pixels, and a position equal to the
/// latest queued one is not sent again.
void SendMenuMousePosition(UiState& ui, float x, float y);

/// Mouse button `button` in the window system's numbering (1 left, 2 middle, 3 right; others are
/// ignored) went down or up.
void SendMenuMouseButton(UiState& ui, int button, bool down);

/// The mouse wheel turned by (`x`, `y`); a zero turn is not sent.
void SendMenuMouseWheel(UiState& ui, float x, float y);

/// Controller button `button` (0 south ... 14 D-pad right, the window system's numbering) went
/// down or up. Guide and the stick buttons are not taken.
void SendMenuControllerButton(UiState& ui, u32 button, bool down);

/// Whether the open menu has a text field that wants typed text (the window then turns its text
/// input on): the overlay exists, the menu is open and Dear ImGui asked for text on its last
/// frame.
bool MenuWantsText(const UiState& ui);

/// A key pressed (not a repeat) while a remap capture is pending: in keyboard mode a `bindable`
/// key (one with a name that a map can hold, neither Escape nor Insert) is bound to the awaited
/// button through the services and the maps are stored. The capture ends either way; the key is
/// consumed (true).
bool CaptureRemapKey(UiState& ui, u32 scancode, bool bindable);

/// A controller button pressed while a remap capture is pending: bound in controller mode; the
/// capture ends either way and the button is consumed (true).
bool CaptureRemapButton(UiState& ui, u32 button);

/// The tab step asked for on the current frame: +1 for R1 or E, -1 for L1 or Q (tested in that
/// order, presses of this frame only, no key repeat), 0 for none or while a text field wants the
/// keyboard. Inside a UI frame.
s32 MenuTabStep();

/// Releases every held key, mouse button and controller button; tests call it between cases.
void ReleaseMenuInput(UiState& ui);

} // namespace Ui
