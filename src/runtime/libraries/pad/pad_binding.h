#pragma once

// The console pad's buttons and the binding tables that map host controller buttons and keyboard
// scancodes onto them, with the pad-map text that edits them ("cross=space|return,l2=none") and
// that the settings store them as. Every function here works on the tables it is given; the pad
// layer calls them under the pad mutex.

#include <array>
#include <string>
#include <string_view>

#include "common/types.h"

namespace Libraries::Pad {

/// Console button bits of the pad data record.
constexpr u32 kButtonL3 = 0x2;
constexpr u32 kButtonR3 = 0x4;
constexpr u32 kButtonOptions = 0x8;
constexpr u32 kButtonUp = 0x10;
constexpr u32 kButtonRight = 0x20;
constexpr u32 kButtonDown = 0x40;
constexpr u32 kButtonLeft = 0x80;
constexpr u32 kButtonL2 = 0x100;
constexpr u32 kButtonR2 = 0x200;
constexpr u32 kButtonL1 = 0x400;
constexpr u32 kButtonR1 = 0x800;
constexpr u32 kButtonTriangle = 0x1000;
constexpr u32 kButtonCircle = 0x2000;
constexpr u32 kButtonCross = 0x4000;
constexpr u32 kButtonSquare = 0x8000;
constexpr u32 kButtonTouchpad = 0x100000;

struct ConsoleButton {
    std::string_view name;
    u32 bit;
};

/// The 16 bindable console buttons; the index is what SetPadBinding takes.
inline constexpr std::array<ConsoleButton, 16> kConsoleButtons{{
    {"cross", kButtonCross},
    {"circle", kButtonCircle},
    {"square", kButtonSquare},
    {"triangle", kButtonTriangle},
    {"l1", kButtonL1},
    {"r1", kButtonR1},
    {"l2", kButtonL2},
    {"r2", kButtonR2},
    {"l3", kButtonL3},
    {"r3", kButtonR3},
    {"options", kButtonOptions},
    {"touchpad", kButtonTouchpad},
    {"up", kButtonUp},
    {"down", kButtonDown},
    {"left", kButtonLeft},
    {"right", kButtonRight},
}};

struct PadBinding {
    u32 host_code;
    u32 bit;
};

/// Host codes are controller button numbers (gamepad table) or scancodes (keyboard table). One
/// button may have several entries; a pressed host input sets its entry's bit.
struct PadBindingTable {
    static constexpr u64 kCapacity = 48;
    std::array<PadBinding, kCapacity> entries{};
    u64 count = 0;

    /// Removes every entry of `bit`, keeping the others in order.
    void RemoveButton(u32 bit);
    /// Appends when there is room; false when the table is full.
    bool Append(u32 host_code, u32 bit);
};

PadBindingTable BuiltInGamepadTable();
PadBindingTable BuiltInKeyboardTable();

/// The controller button named `name` (SDL 3's names: "south", "east", ... "touchpad", any case),
/// or -1.
s32 GamepadButtonFromName(std::string_view name);
/// The name of controller button `button` (0 to 20), or "" for another number.
std::string_view GamepadButtonName(u32 button);

/// Applies pad-map `text` to `table` (scancode names when `keyboard`, else controller button
/// names), entry after entry; of the result the first 48 entries are kept. Entries that cannot be
/// applied are printed and skipped. Returns the number of buttons remapped.
s32 ApplyPadMap(PadBindingTable& table, std::string_view text, bool keyboard);

/// The pad-map text that ApplyPadMap turns `defaults` into `table` with: in button order, an entry
/// for each button whose codes differ from its codes in `defaults` (the same codes in another
/// order count as unchanged), "none" for one without codes, "?" for a code without a name. A value
/// keeps the names that fit in 255 bytes; the text ends before the first entry that would take it
/// past 1,023 bytes. Empty when nothing differs.
std::string FormatPadMap(const PadBindingTable& table, const PadBindingTable& defaults,
                         bool keyboard);

} // namespace Libraries::Pad
