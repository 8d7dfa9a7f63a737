#pragma once

// The Controls tab's side of the key and controller remapping: the names the tab and the key
// legend show for a button's bindings, and the stored texts (key_map, pad_map) the pad reads back
// at the next start.

#include <string>
#include <string_view>

#include "common/types.h"

namespace Ui {

/// The names of the host keys (`keyboard`) or controller buttons bound to console button `index`
/// (0 to 15, the pad's button order), in table order, joined by ", "; "?" stands for a code
/// without a name; empty when nothing is bound. Any thread that holds no pad lock.
std::string DescribeBinding(bool keyboard, s32 index);

/// The keyboard or controller table as its stored text: one entry per button whose bindings differ
/// from the built-in ones, in button order ("cross=K,circle=none"); empty when none differs. Any
/// thread that holds no pad lock.
std::string FormatBindingList(bool keyboard);

/// Stores FormatBindingList of the keyboard table as key_map, then that of the controller table as
/// pad_map, and marks the settings changed. Any thread that holds no pad lock.
void StoreBindingSettings();

/// Puts the built-in keyboard or controller table back and stores the settings.
void ResetBindings(bool keyboard);

/// The button-icon choice a stored button_icons text selects: 1 "playstation", 2 "xbox",
/// 3 "nintendo" (exact bytes), 0 (automatic) for anything else.
s32 ButtonIconIndex(std::string_view stored);

/// Draws the Controls tab of the settings menu: the button icons, the stick dead zone and one
/// row per console button whose keyboard and controller cells start a capture on a click and clear
/// the binding on a right click; the window thread completes a capture. Inside the menu's frame,
/// under the UI mutex.
void DrawControlsTab();

} // namespace Ui
