#pragma once

// Routing of one SDL event from the window loop: the text entry of the IME dialog, the choice
// dialog, key and button remapping, the keys and controller buttons that open and close the
// settings menu, the frame-capture key, the key legend, and everything the menu needs, handed to
// the UI's input adapter (ui/ui_input.h) through the key and controller tables. Window thread.

#include <string>

#include "common/types.h"

union SDL_Event;

namespace Frontend {

class WindowSDL;

/// Routes one event. Window thread.
void RouteEvent(WindowSDL& window, const SDL_Event& event);

/// Removes the last UTF-8 character: its continuation bytes and its lead byte. Text made only of
/// continuation bytes is emptied; empty text stays empty.
void EraseLastUtf8Character(std::string& text);

} // namespace Frontend
