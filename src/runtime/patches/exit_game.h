#pragma once

// An "Exit Game" entry in the game's title menu and in its two System menus. In the title menu it
// saves the settings and quits at once; in a System menu it shows its own description, asks
// through the game's confirmation and quits when the player confirms. Quitting saves the settings
// file and asks the window thread to close. Menu items are built with the game's own functions;
// small generated pieces divert the game's menu code while the Exit item is selected.

#include "common/types.h"
#include "runtime/guest_image.h"

namespace Runtime::Patches {

/// The tag that marks the Exit item of a System menu.
inline constexpr u32 ExitItemMarker = 0x45584954;

/// Verifies the game's menu code and functions, then writes all of the patch or nothing. The code
/// page must be a fresh read/write page; the caller protects it afterwards.
bool AddExitGameMenu(const GuestImage& image, u8* code_page);

/// Start-up step, right after the options rows were added: takes the page, adds the entry and
/// prints the outcome.
void InstallExitGameMenu(const GuestImage& image);

/// Hooks and handlers, all on the game's menu thread.
void TitleMenuHook(void* title_menu);
void TitleMenuDestroyHook(void* object);
void SystemMenuHookA(void* object);
void SystemMenuHookB(void* object);
/// Adds the Exit item to a System-menu list of 1 to 19 items that has none yet.
void AddSystemMenuExitItem(u8* list);
void ExitFromTitleMenu(void* object);
/// Saves the settings, then asks the window thread to close.
void ExitAfterConfirmation();

/// How the quit request reaches the window thread: SDL's quit event unless a test hands in
/// another (null: back to SDL's).
void SetQuitRequest(void (*request)());

} // namespace Runtime::Patches
