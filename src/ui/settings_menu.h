#pragma once

// The in-game settings menu: four tabs of rows, each row editing one field of the settings record
// at once, a footer with the row help, the count of start-only options changed since the start
// (with "Apply and restart"), and the quit dialog. The menu is drawn inside the overlay's UI frame
// while it is open, and saved when it closes.

#include <span>
#include <string>
#include <string_view>

#include "common/types.h"

namespace Ui {

struct Settings;

/// Opens or closes the menu. Nothing happens when the state does not change; otherwise the
/// software mouse cursor follows the menu, opening asks for the saved tab, and closing saves the
/// settings when they changed. Of two threads closing it at once, exactly one saves. Any thread
/// that holds the UI mutex (or none while no UI context exists).
void SetMenuOpen(bool open);

/// Draws one frame of the menu; inside the overlay's UI frame, only while the menu is open, under
/// the UI mutex. It may close the menu, save, restart the program (no return) or post the quit
/// event.
void DrawSettingsMenu();

/// The help of the row under the mouse or the navigation focus on the last drawn frame (what the
/// footer shows); null for none. Under the UI mutex.
const char* MenuHelpText();

/// How many start-only options differ from their values at start.
s32 PendingRestartChanges(const Settings& settings);

/// The footer's line for `changes` pending start-only changes (singular wording for one), into
/// `out` (always terminated).
void FormatRestartCount(s32 changes, std::span<char> out);

/// Whether the launcher command named by `variable` is set (an empty value counts): the buttons
/// that run it are disabled otherwise. An empty command is the restart's to report.
bool LauncherCommandAvailable(const char* variable);

/// The menu window's title: the game's title when it is set and plain ASCII, else "PC settings",
/// then the menu keys.
std::string MenuWindowTitle(std::string_view game_title);

} // namespace Ui
