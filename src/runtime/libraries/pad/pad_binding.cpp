/*
 * Edits tables that map host inputs to console button bits, and turns such edits into text and
 * back. ApplyPadMap cuts a map text at its commas and lets ApplyEntry change a growable copy of
 * the table, then writes the result back within the table's capacity. FormatPadMap goes the other
 * way and writes only the buttons whose codes differ from a second table. Scancode names come from
 * the device header's functions, controller names from the list below. The functions keep no state
 * of their own, so the caller has to guard a table it shares.
 */
#include "runtime/libraries/pad/pad_binding.h"

#include <algorithm>
#include <cstdio>
#include <strings.h>
#include <vector>

#include <fmt/format.h>

#include "runtime/libraries/pad/pad_device.h"

namespace Libraries::Pad {

namespace {

// Bytes of one entry's right-hand side. Reading cuts there and writing stays within it, so a value
// FormatPadMap wrote is never shortened on the way back in.
constexpr std::size_t kNamesLimit = 255;
constexpr std::size_t kNamesKept = 8;
// Stored map texts stay within 1,023 bytes; the entries after the last that fits are dropped.
constexpr std::size_t kMapTextLimit = 1023;

// SDL 3's controller button names, which saved pad maps use; numbered as SDL 2 numbers them.
constexpr std::array<std::string_view, 21> kGamepadButtonNames{
    "south",     "east",       "west",         "north",         "back",    "guide",   "start",
    "leftstick", "rightstick", "leftshoulder", "rightshoulder", "dpup",    "dpdown",  "dpleft",
    "dpright",   "misc1",      "paddle1",      "paddle2",       "paddle3", "paddle4", "touchpad",
};

// Folds only A to Z, so the result does not depend on the locale. The size test comes first
// because std::equal takes no end for `b` and would read past a shorter one.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) ==
                      (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
           });
}

// Leading blanks (space, tab) and trailing white space go.
std::string_view Trim(std::string_view part) {
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) {
        part.remove_prefix(1);
    }
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t' || part.back() == '\n' ||
                             part.back() == '\r' || part.back() == '\v' || part.back() == '\f')) {
        part.remove_suffix(1);
    }
    return part;
}

// Failure is -1 for both kinds because 0 means different things: no scancode for a keyboard name,
// but a real button ("south") on a controller.
s32 HostCode(std::string_view name, bool keyboard) {
    if (keyboard) {
        const u32 code = ScancodeFromName(std::string{name});
        return code > 0 ? static_cast<s32>(code) : -1;
    }
    return GamepadButtonFromName(name);
}

std::string HostName(u32 code, bool keyboard) {
    return keyboard ? ScancodeName(code) : std::string{GamepadButtonName(code)};
}

// The result points into the constant button list and stays valid for the whole run; null means an
// unknown name.
const ConsoleButton* FindConsoleButton(std::string_view name) {
    for (const ConsoleButton& button : kConsoleButtons) {
        if (EqualsIgnoringCase(button.name, name)) {
            return &button;
        }
    }
    return nullptr;
}

// Removes every entry of `bit`, keeping the others in order.
template <typename Entries>
auto RemoveEntries(Entries first, Entries last, u32 bit) {
    // Only moves the kept entries forward and returns their new end. The caller still has to
    // shorten the table, by erase on a vector or by setting `count`.
    return std::remove_if(first, last, [bit](const PadBinding& entry) { return entry.bit == bit; });
}

// One "button=name|name" entry; true when the button counts as remapped.
bool ApplyEntry(std::vector<PadBinding>& table, std::string_view entry, bool keyboard) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
        // An entry without '=' is reported only if something is left after trimming, so an empty
        // map text or a trailing comma prints nothing.
        const std::string_view blank = Trim(entry);
        if (!blank.empty()) {
            std::printf("Runtime: pad map: ignored '%.*s' (expected button=name)\n",
                        static_cast<int>(blank.size()), blank.data());
        }
        return false;
    }
    const std::string_view left = Trim(entry.substr(0, equals));
    const std::string_view right = Trim(entry.substr(equals + 1));
    const auto ignore = [&] {
        std::printf("Runtime: pad map: ignored '%.*s=%.*s'\n", static_cast<int>(left.size()),
                    left.data(), static_cast<int>(right.size()), right.data());
        return false;
    };
    const ConsoleButton* button = FindConsoleButton(left);
    // "cross=" is rejected and keeps the old bindings; clearing a button takes the word "none".
    if (button == nullptr || right.empty()) {
        return ignore();
    }
    if (EqualsIgnoringCase(right, "none")) {
        table.erase(RemoveEntries(table.begin(), table.end(), button->bit), table.end());
        return true;
    }
    std::string_view names = right.substr(0, kNamesLimit);
    std::array<u32, kNamesKept> codes{};
    std::size_t kept = 0;
    while (true) {
        const std::size_t bar = names.find('|');
        // Without a bar, `substr` takes the rest of the names. One unknown name rejects the entire
        // entry, and the table has not been touched yet at this point.
        const s32 code = HostCode(Trim(names.substr(0, bar)), keyboard);
        if (code < 0) {
            return ignore();
        }
        // Names past the eighth are still looked up, so a wrong one among them rejects the entry
        // too, but their codes are dropped.
        if (kept < kNamesKept) {
            codes[kept++] = static_cast<u32>(code);
        }
        if (bar == std::string_view::npos) {
            break;
        }
        names.remove_prefix(bar + 1);
    }
    // Old entries go only once the names have resolved. Removal is by console bit, not by host
    // code: "cross=space|return" on the built-in keyboard table replaces {44, cross} with {44,
    // cross} and {40, cross} at the end, while {40, options} stays, so Return then drives both
    // buttons.
    table.erase(RemoveEntries(table.begin(), table.end(), button->bit), table.end());
    for (std::size_t i = 0; i < kept; ++i) {
        table.push_back({codes[i], button->bit});
    }
    return true;
}

} // namespace

void PadBindingTable::RemoveButton(u32 bit) {
    // `count` is a public field, so it is clamped before it becomes an iterator into the array.
    // Slots past the new count keep leftover values and must not be read.
    const u64 size = std::min(count, kCapacity);
    const auto end =
        RemoveEntries(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(size), bit);
    count = static_cast<u64>(end - entries.begin());
}

bool PadBindingTable::Append(u32 host_code, u32 bit) {
    if (count >= kCapacity) {
        return false;
    }
    entries[count++] = {host_code, bit};
    return true;
}

// The codes are indexes into the controller name list, so 9 ("leftshoulder") gives L1. The
// touchpad has two sources, "back" and "touchpad". L2 and R2 have no entry, since SDL reports
// triggers as axes rather than buttons; a pad map can still bind them to a button.
PadBindingTable BuiltInGamepadTable() {
    PadBindingTable table;
    for (const PadBinding& entry : std::initializer_list<PadBinding>{
             {0, kButtonCross},
             {1, kButtonCircle},
             {2, kButtonSquare},
             {3, kButtonTriangle},
             {9, kButtonL1},
             {10, kButtonR1},
             {7, kButtonL3},
             {8, kButtonR3},
             {6, kButtonOptions},
             {4, kButtonTouchpad},
             {20, kButtonTouchpad},
             {11, kButtonUp},
             {12, kButtonDown},
             {13, kButtonLeft},
             {14, kButtonRight},
         }) {
        table.Append(entry.host_code, entry.bit);
    }
    return table;
}

// Scancodes name key positions, so the letters noted here are those of a US layout. The touchpad
// has no key by default.
PadBindingTable BuiltInKeyboardTable() {
    PadBindingTable table;
    for (const PadBinding& entry : std::initializer_list<PadBinding>{
             {44, kButtonCross},    // Space
             {225, kButtonCircle},  // left Shift
             {8, kButtonSquare},    // E
             {20, kButtonTriangle}, // Q
             {30, kButtonL1},       // 1
             {32, kButtonR1},       // 3
             {21, kButtonL2},       // R
             {9, kButtonR2},        // F
             {29, kButtonL3},       // Z
             {6, kButtonR3},        // C
             {40, kButtonOptions},  // Return
             {12, kButtonUp},       // I
             {14, kButtonDown},     // K
             {13, kButtonLeft},     // J
             {15, kButtonRight},    // L
         }) {
        table.Append(entry.host_code, entry.bit);
    }
    return table;
}

// The position in the list is the button number, so reordering the names would change what saved
// maps mean.
s32 GamepadButtonFromName(std::string_view name) {
    for (std::size_t i = 0; i < kGamepadButtonNames.size(); ++i) {
        if (EqualsIgnoringCase(kGamepadButtonNames[i], name)) {
            return static_cast<s32>(i);
        }
    }
    return -1;
}

std::string_view GamepadButtonName(u32 button) {
    return button < kGamepadButtonNames.size() ? kGamepadButtonNames[button] : std::string_view{};
}

s32 ApplyPadMap(PadBindingTable& table, std::string_view text, bool keyboard) {
    // The entries apply to an unbounded copy, so that a button giving up entries after one that
    // gains some still makes room for them; only the result is cut to the table's capacity. Each
    // entry first drops its button, so the copy never holds more than 16 buttons of 8 codes on top
    // of the table.
    std::vector<PadBinding> work(
        table.entries.begin(),
        table.entries.begin() +
            static_cast<std::ptrdiff_t>(std::min(table.count, PadBindingTable::kCapacity)));
    // Counts applied entries: "cross=space,cross=return" gives 2, although the second entry
    // replaces the first.
    s32 remapped = 0;
    while (true) {
        const std::size_t comma = text.find(',');
        if (ApplyEntry(work, text.substr(0, comma), keyboard)) {
            ++remapped;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    // The cut hits the newest entries, because remapped buttons are appended. Giving six buttons
    // eight keys each on the built-in keyboard table leaves 9 old entries plus 48 new ones, 57 in
    // total; the last nine go, which is the sixth button's eight and one of the fifth's.
    table.count = std::min<u64>(work.size(), PadBindingTable::kCapacity);
    std::copy_n(work.begin(), table.count, table.entries.begin());
    return remapped;
}

std::string FormatPadMap(const PadBindingTable& table, const PadBindingTable& defaults,
                         bool keyboard) {
    const auto codes_of = [](const PadBindingTable& of, u32 bit) {
        std::vector<u32> codes;
        for (u64 i = 0; i < std::min(of.count, PadBindingTable::kCapacity); ++i) {
            if (of.entries[i].bit == bit) {
                codes.push_back(of.entries[i].host_code);
            }
        }
        return codes;
    };
    std::string text;
    for (const ConsoleButton& button : kConsoleButtons) {
        const std::vector<u32> codes = codes_of(table, button.bit);
        // Unchanged: the same codes as the defaults, in any order.
        std::vector<u32> sorted = codes;
        // Sorting works on copies, so `codes` keeps table order and the names are written in that
        // order. Repeats count: a code bound twice differs from the same code bound once.
        std::vector<u32> sorted_defaults = codes_of(defaults, button.bit);
        std::sort(sorted.begin(), sorted.end());
        std::sort(sorted_defaults.begin(), sorted_defaults.end());
        if (sorted == sorted_defaults) {
            continue;
        }
        std::string value;
        for (const u32 code : codes) {
            const std::string name = HostName(code, keyboard);
            const std::string_view shown = name.empty() ? std::string_view{"?"} : name;
            const std::string_view bar = value.empty() ? "" : "|";
            // A name that does not fit is skipped rather than ending the loop, so a shorter one
            // after it may still get in. `shown` can point into `name`, which has to live until
            // the append.
            if (value.size() + bar.size() + shown.size() <= kNamesLimit) {
                value += fmt::format("{}{}", bar, shown);
            }
        }
        const std::string entry = fmt::format("{}{}={}", text.empty() ? "" : ",", button.name,
                                              codes.empty() ? "none" : value);
        // The entry's leading comma is part of its length: after 1,000 bytes an entry of 23 fits
        // and one of 24 does not. Stopping here leaves whole entries only, never half of one.
        if (text.size() + entry.size() > kMapTextLimit) {
            break;
        }
        text += entry;
    }
    return text;
}

} // namespace Libraries::Pad
