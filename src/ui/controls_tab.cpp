/*
 * Draws the settings tab for button icons, the stick dead zone and the button bindings, and turns
 * bindings into display text and stored text. The tab keeps no state of its own: each frame reads
 * the settings, the pad's current tables and the remap fields of UiState again. Clicking a binding
 * box only marks it as the capture target, while clearing or resetting changes the pad first and
 * then writes the result to the settings. Changes to settings end by raising settings_changed.
 * Table rows, labels and the pad's button list share one index.
 */
#include "ui/controls_tab.h"

#include <array>
#include <cfloat>

#include <imgui.h>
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

// Chooses the menu's own label first, then the pad's name for the code, and finally "?" so that a
// binding is never shown as blank. Controller code 0 gives "A / Cross", while code 30 lies past
// the label array and goes to GamepadButtonName.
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

// The rows' labels, in the pad's button order.
constexpr std::array<const char*, 16> RowLabels{
    "Cross",    "Circle",     "Square",     "Triangle",   "L1",      "R1",
    "L2",       "R2",         "L3",         "R3",         "Options", "Touchpad",
    "D-pad up", "D-pad down", "D-pad left", "D-pad right"};
// Only the number of rows is checked here. The row index is also used to look up and set bindings,
// so a change of order must be made in both lists or a label will stand beside another button's
// binding.
static_assert(RowLabels.size() == Libraries::Pad::kConsoleButtons.size());

// The button-icon choices: the item texts and the stored texts.
constexpr std::array<const char*, 4> IconItems{"Auto (the controller in use)", "PlayStation",
                                               "Xbox", "Nintendo"};
// Entry i is the text stored when item i is picked, so both arrays must keep the same order.
constexpr std::array<const char*, 4> IconValues{"", "playstation", "xbox", "nintendo"};

void DrawButtonIcons() {
    // The selection is derived from the stored text on each frame, so a change made elsewhere
    // shows up here without extra work.
    int selected = ButtonIconIndex(GetSettingValue("button_icons"));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Button icons");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(16.0f * ImGui::GetFontSize());
    if (ImGui::Combo("##button_icons", &selected, IconItems.data(),
                     static_cast<int>(IconItems.size()))) {
        // The index needs no check, because Combo picks from the items given and both arrays have
        // four entries.
        SetSettingValue("button_icons", IconValues[static_cast<std::size_t>(selected)]);
        GetSettings().settings_changed.store(true);
    }
}

void DrawStickDeadZone() {
    std::atomic<s32>& field = GetSettings().stick_dead_zone;
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Stick dead zone");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(16.0f * ImGui::GetFontSize());
    // The slider edits a plain int, so the atomic is copied out and written back only after a
    // change.
    int value = field.load();
    if (ImGui::SliderInt("##stick_dead_zone", &value, 0, 40, "%d%%")) {
        // ImGui lets the user type a number into a slider with Ctrl+click, and that may lie
        // outside its range: typing 75 stores 40. The old value that exchange returns is not
        // needed.
        field.exchange(std::clamp(value, 0, 40));
        GetSettings().settings_changed.store(true);
    }
    if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("How far a stick moves before the game sees it. Raise it if the cursor "
                          "or camera drifts by itself.");
    }
}

// One cell of a button's row: a click starts a capture for it, a right click clears it.
void DrawBindingCell(UiState& ui, s32 row, bool keyboard) {
    std::string text;
    // Both fields must match, because the keyboard and controller cells of a row share the same
    // row number.
    if (ui.remap_target == row && ui.remap_keyboard == keyboard) {
        text = keyboard ? "press a key..." : "press a button...";
    } else {
        text = DescribeBinding(keyboard, row);
        if (text.empty()) {
            text = "(none)";
        }
    }
    // ImGui derives a button's identity from its label, and several cells can show "(none)". The
    // pushed number separates them: row 3 gives 7 for the keyboard and 6 for the controller.
    ImGui::PushID(2 * row + (keyboard ? 1 : 0));
    // The negative width stretches the button to the right edge of its column. Clicking another
    // cell during a capture moves the capture there.
    if (ImGui::Button(text.c_str(), {-FLT_MIN, 0.0f})) {
        ui.remap_target = row;
        ui.remap_keyboard = keyboard;
    }
    // Button reacts to the left mouse button only, so the right click is tested separately against
    // the item just drawn.
    if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
        Libraries::Pad::SetPadBinding(keyboard, row, -1);
        StoreBindingSettings();
    }
    ImGui::PopID();
}

} // namespace

// The search starts at 1 because entry 0 is also the fallback: "xbox" gives 2, while an unknown
// text, or "Xbox" with a capital, gives 0 and shows as automatic.
s32 ButtonIconIndex(std::string_view stored) {
    for (s32 i = 1; i < static_cast<s32>(IconValues.size()); ++i) {
        if (stored == IconValues[static_cast<std::size_t>(i)]) {
            return i;
        }
    }
    return 0;
}

void DrawControlsTab() {
    UiState& ui = GetUiState();
    DrawButtonIcons();
    DrawStickDeadZone();
    ImGui::TextWrapped("Choose a box, then press the new key or controller button (Esc cancels). "
                       "Applied at once. Sticks and triggers stay as they are; keyboard sticks: "
                       "WASD and the arrow keys.");
    // EndTable may be called only when BeginTable returned true, so it stays inside this block.
    if (ImGui::BeginTable("##controls", 3,
                          ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) {
        // The weights share out the width in the ratio 0.8 to 1.0 to 1.2: 600 pixels become about
        // 160, 200 and 240, leaving padding aside.
        ImGui::TableSetupColumn("PS4 button", ImGuiTableColumnFlags_WidthStretch, 0.8f);
        ImGui::TableSetupColumn("Keyboard", ImGuiTableColumnFlags_WidthStretch, 1.0f);
        ImGui::TableSetupColumn("Controller", ImGuiTableColumnFlags_WidthStretch, 1.2f);
        ImGui::TableHeadersRow();
        for (s32 row = 0; row < static_cast<s32>(RowLabels.size()); ++row) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(RowLabels[static_cast<std::size_t>(row)]);
            ImGui::TableNextColumn();
            DrawBindingCell(ui, row, true);
            ImGui::TableNextColumn();
            DrawBindingCell(ui, row, false);
        }
        ImGui::EndTable();
    }
    ImGui::TextDisabled("Right click a box to clear it.");
    // Each reset affects one device's bindings and leaves the other column as it is.
    if (ImGui::Button("Reset keyboard")) {
        ResetBindings(true);
    }
    ImGui::SameLine();
    if (ImGui::Button("Reset controller")) {
        ResetBindings(false);
    }
}

std::string DescribeBinding(bool keyboard, s32 index) {
    // An index outside the button list gives an empty text, the same result as a button with no
    // binding.
    if (index < 0 || index >= static_cast<s32>(Libraries::Pad::kConsoleButtons.size())) {
        return {};
    }
    // The tables come as controller first and keyboard second, and the names here depend on that
    // order.
    const auto [gamepad, keys] = Libraries::Pad::GetPad().CurrentTables();
    const PadBindingTable& table = keyboard ? keys : gamepad;
    const u32 bit = Libraries::Pad::kConsoleButtons[static_cast<std::size_t>(index)].bit;
    std::string text;
    // The count is limited to the capacity so that the loop cannot read past the entries.
    for (u64 i = 0; i < std::min(table.count, PadBindingTable::kCapacity); ++i) {
        // Several host codes can map to one button, so the loop does not stop at the first match:
        // two keys named X and Space are shown as "X, Space".
        if (table.entries[i].bit == bit) {
            text += text.empty() ? "" : ", ";
            text += HostLabel(table.entries[i].host_code, keyboard);
        }
    }
    return text;
}

std::string FormatBindingList(bool keyboard) {
    return Libraries::Pad::GetPad().BindingText(keyboard);
}

// Both lists are written even if only one changed, and the flag is raised after them so that the
// new texts are already in the settings.
void StoreBindingSettings() {
    SetSettingValue("key_map", FormatBindingList(true));
    SetSettingValue("pad_map", FormatBindingList(false));
    GetSettings().settings_changed.store(true);
}

void ResetBindings(bool keyboard) {
    // The pad must be reset first, since the store reads the bindings back from it; in the
    // opposite order the old ones would be saved.
    Libraries::Pad::GetPad().ResetBindings(keyboard);
    StoreBindingSettings();
}

} // namespace Ui
