#include "ui/controls_tab.h"

#include <array>
#include <string_view>

#include "common/ui_state.h"
#include "runtime/libraries/pad/pad.h"
#include "runtime/libraries/pad/pad_binding.h"
#include "runtime/libraries/pad/pad_device.h"
#include "ui/settings_file.h"

namespace Ui {

namespace {

using Libraries::Pad::PadBindingTable;

// The controller buttons as the menu names them (SDL's numbers); the others take the pad's name.
constexpr std::array<std::string_view, 21> GamepadLabels{"A / Cross",
                                                         "B / Circle",
                                                         "X / Square",
                                                         "Y / Triangle",
                                                         "Back / Share",
                                                         "",
                                                         "Start / Options",
                                                         "LS / L3",
                                                         "RS / R3",
                                                         "LB / L1",
                                                         "RB / R1",
                                                         "D-pad up",
                                                         "D-pad down",
                                                         "D-pad left",
                                                         "D-pad right",
                                                         "",
                                                         "",
                                                         "",
                                                         "",
                                                         "",
                                                         "Touchpad"};

std::string HostLabel(u32 code, bool keyboard) {
    std::string name;
    if (keyboard) {
        name = Libraries::Pad::ScancodeName(code);
    } else if (code < GamepadLabels.size() && !GamepadLabels[code].empty()) {
        name = GamepadLabels[code];
    } else {
        name = Libraries::Pad::GamepadButtonName(code);
    }
    return name.empty() ? std::string{"?"} : name;
}

// The table's stored text: empty while it binds every button as the built-in table does.
std::string StoredText(const PadBindingTable& table, const PadBindingTable& built_in,
                       bool keyboard) {
    std::string text = Libraries::Pad::FormatPadMap(table, keyboard);
    return text == Libraries::Pad::FormatPadMap(built_in, keyboard) ? std::string{} : text;
}

} // namespace

std::string DescribeBinding(bool keyboard, s32 index) {
    if (index < 0 || index >= static_cast<s32>(Libraries::Pad::kConsoleButtons.size())) {
        return {};
    }
    const auto [gamepad, keys] = Libraries::Pad::GetPad().CurrentTables();
    const PadBindingTable& table = keyboard ? keys : gamepad;
    const u32 bit = Libraries::Pad::kConsoleButtons[static_cast<std::size_t>(index)].bit;
    std::string text;
    for (u64 i = 0; i < std::min(table.count, PadBindingTable::kCapacity); ++i) {
        if (table.entries[i].bit == bit) {
            text += text.empty() ? "" : ", ";
            text += HostLabel(table.entries[i].host_code, keyboard);
        }
    }
    return text;
}

void StoreBindingSettings() {
    Libraries::Pad::PadService& pad = Libraries::Pad::GetPad();
    const auto [gamepad, keyboard] = pad.CurrentTables();
    const auto [built_in_gamepad, built_in_keyboard] = pad.PristineTables();
    SetSettingValue("key_map", StoredText(keyboard, built_in_keyboard, true));
    SetSettingValue("pad_map", StoredText(gamepad, built_in_gamepad, false));
    GetSettings().settings_changed.store(true);
}

void ResetBindings(bool keyboard) {
    Libraries::Pad::GetPad().ResetBindings(keyboard);
    StoreBindingSettings();
}

} // namespace Ui
