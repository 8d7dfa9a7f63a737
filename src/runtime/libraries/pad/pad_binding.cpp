#include "runtime/libraries/pad/pad_binding.h"

#include <algorithm>
#include <cstdio>
#include <strings.h>

#include "runtime/libraries/pad/pad_device.h"

namespace Libraries::Pad {

namespace {

constexpr std::size_t kNamesLimit = 255;
constexpr std::size_t kNamesKept = 8;

// SDL 3's controller button names, which saved pad maps use; numbered as SDL 2 numbers them.
constexpr std::array<std::string_view, 21> kGamepadButtonNames{
    "south",     "east",       "west",         "north",         "back",    "guide",   "start",
    "leftstick", "rightstick", "leftshoulder", "rightshoulder", "dpup",    "dpdown",  "dpleft",
    "dpright",   "misc1",      "paddle1",      "paddle2",       "paddle3", "paddle4", "touchpad",
};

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

const ConsoleButton* FindConsoleButton(std::string_view name) {
    for (const ConsoleButton& button : kConsoleButtons) {
        if (EqualsIgnoringCase(button.name, name)) {
            return &button;
        }
    }
    return nullptr;
}

// One "button=name|name" entry; true when the button counts as remapped.
bool ApplyEntry(PadBindingTable& table, std::string_view entry, bool keyboard) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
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
    if (button == nullptr || right.empty()) {
        return ignore();
    }
    if (EqualsIgnoringCase(right, "none")) {
        table.RemoveButton(button->bit);
        return true;
    }
    std::string_view names = right.substr(0, kNamesLimit);
    std::array<u32, kNamesKept> codes{};
    std::size_t kept = 0;
    while (true) {
        const std::size_t bar = names.find('|');
        const s32 code = HostCode(Trim(names.substr(0, bar)), keyboard);
        if (code < 0) {
            return ignore();
        }
        if (kept < kNamesKept) {
            codes[kept++] = static_cast<u32>(code);
        }
        if (bar == std::string_view::npos) {
            break;
        }
        names.remove_prefix(bar + 1);
    }
    table.RemoveButton(button->bit);
    for (std::size_t i = 0; i < kept; ++i) {
        table.Append(codes[i], button->bit);
    }
    return true;
}

} // namespace

void PadBindingTable::RemoveButton(u32 bit) {
    const u64 size = std::min(count, kCapacity);
    const auto end =
        std::remove_if(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(size),
                       [bit](const PadBinding& entry) { return entry.bit == bit; });
    count = static_cast<u64>(end - entries.begin());
}

bool PadBindingTable::Append(u32 host_code, u32 bit) {
    if (count >= kCapacity) {
        return false;
    }
    entries[count++] = {host_code, bit};
    return true;
}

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
    s32 remapped = 0;
    while (true) {
        const std::size_t comma = text.find(',');
        if (ApplyEntry(table, text.substr(0, comma), keyboard)) {
            ++remapped;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return remapped;
}

std::string FormatPadMap(const PadBindingTable& table, bool keyboard) {
    // Read back, the text applies to the built-in table button by button. Buttons that lose
    // entries go first, so the table never holds more than the larger of its start and its end.
    const PadBindingTable start = keyboard ? BuiltInKeyboardTable() : BuiltInGamepadTable();
    const auto count = [](const PadBindingTable& of, u32 bit) {
        const u64 size = std::min(of.count, PadBindingTable::kCapacity);
        return static_cast<s64>(std::count_if(
            of.entries.begin(), of.entries.begin() + static_cast<std::ptrdiff_t>(size),
            [bit](const PadBinding& entry) { return entry.bit == bit; }));
    };
    std::array<const ConsoleButton*, kConsoleButtons.size()> order;
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = &kConsoleButtons[i];
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](const ConsoleButton* a, const ConsoleButton* b) {
                         return count(table, a->bit) - count(start, a->bit) <
                                count(table, b->bit) - count(start, b->bit);
                     });

    std::string text;
    const u64 size = std::min(table.count, PadBindingTable::kCapacity);
    for (const ConsoleButton* button : order) {
        std::string names;
        for (u64 i = 0; i < size; ++i) {
            if (table.entries[i].bit != button->bit) {
                continue;
            }
            const std::string name = HostName(table.entries[i].host_code, keyboard);
            if (!name.empty()) {
                names += names.empty() ? name : "|" + name;
            }
        }
        if (!text.empty()) {
            text += ',';
        }
        text += std::string{button->name} + '=' + (names.empty() ? "none" : names);
    }
    return text;
}

} // namespace Libraries::Pad
