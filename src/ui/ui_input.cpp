/*
 * Turns window events into the input state Dear ImGui reads, and answers the menu's own input
 * questions. Keys, text and mouse go straight into the ImGuiIO that UiState points to, while
 * controller buttons are first kept in held_buttons and copied into the navigation inputs by
 * RefillNavInputs before a frame. ConfigureImGuiInput has to run on a context first, since it ties
 * Dear ImGui's named keys to the MenuKey slots written here. The capture functions take a press
 * for a pending remap instead, and end that capture by setting remap_target to -1.
 */
#include "ui/ui_input.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include <imgui.h>

#include "common/ui_state.h"

namespace Ui {

namespace {

// The controller buttons the menu takes, and the navigation inputs each holds down. Guide and the
// stick buttons take none; back and start are kept as held but steer nothing in Dear ImGui 1.86's
// navigation. The shoulders also hold their MenuKey, which the tab switch reads.
struct ControllerKey {
    // False drops the button before it is even recorded as held; a routed button with no inputs is
    // still recorded.
    bool routed;
    // Up to two inputs; -1 marks an empty slot.
    std::array<int, 2> nav;
    MenuKey key;
};
// Indexed by the controller button number, so the row order must match that numbering: button 9 is
// L1 and button 11 is D-pad up.
constexpr std::array<ControllerKey, RoutedControllerButtons> ControllerKeys{{
    {true, {ImGuiNavInput_Activate, -1}, MenuKeyNone},                            // south
    {true, {ImGuiNavInput_Cancel, -1}, MenuKeyNone},                              // east
    {true, {ImGuiNavInput_Menu, -1}, MenuKeyNone},                                // west
    {true, {ImGuiNavInput_Input, -1}, MenuKeyNone},                               // north
    {true, {-1, -1}, MenuKeyNone},                                                // back
    {false, {-1, -1}, MenuKeyNone},                                               // guide
    {true, {-1, -1}, MenuKeyNone},                                                // start
    {false, {-1, -1}, MenuKeyNone},                                               // left stick
    {false, {-1, -1}, MenuKeyNone},                                               // right stick
    {true, {ImGuiNavInput_FocusPrev, ImGuiNavInput_TweakSlow}, MenuKeyGamepadL1}, // L1
    {true, {ImGuiNavInput_FocusNext, ImGuiNavInput_TweakFast}, MenuKeyGamepadR1}, // R1
    {true, {ImGuiNavInput_DpadUp, -1}, MenuKeyNone},                              // D-pad up
    {true, {ImGuiNavInput_DpadDown, -1}, MenuKeyNone},                            // D-pad down
    {true, {ImGuiNavInput_DpadLeft, -1}, MenuKeyNone},                            // D-pad left
    {true, {ImGuiNavInput_DpadRight, -1}, MenuKeyNone},                           // D-pad right
}};

} // namespace

void ConfigureImGuiInput(ImGuiIO& io) {
    io.KeyMap[ImGuiKey_Tab] = MenuKeyTab;
    io.KeyMap[ImGuiKey_LeftArrow] = MenuKeyLeftArrow;
    io.KeyMap[ImGuiKey_RightArrow] = MenuKeyRightArrow;
    io.KeyMap[ImGuiKey_UpArrow] = MenuKeyUpArrow;
    io.KeyMap[ImGuiKey_DownArrow] = MenuKeyDownArrow;
    io.KeyMap[ImGuiKey_PageUp] = MenuKeyPageUp;
    io.KeyMap[ImGuiKey_PageDown] = MenuKeyPageDown;
    io.KeyMap[ImGuiKey_Home] = MenuKeyHome;
    io.KeyMap[ImGuiKey_End] = MenuKeyEnd;
    io.KeyMap[ImGuiKey_Delete] = MenuKeyDelete;
    io.KeyMap[ImGuiKey_Backspace] = MenuKeyBackspace;
    io.KeyMap[ImGuiKey_Space] = MenuKeySpace;
    io.KeyMap[ImGuiKey_Enter] = MenuKeyEnter;
    io.KeyMap[ImGuiKey_Escape] = MenuKeyEscape;
    io.KeyMap[ImGuiKey_KeyPadEnter] = MenuKeyKeypadEnter;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    // Dear ImGui 1.86 navigates by gamepad only when both this backend flag and the config flag
    // above are set.
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
}

// Writes only held buttons, and relies on Dear ImGui having cleared the rest, so a release needs
// no write. With button 9 held, FocusPrev and TweakSlow both become 1.0.
void RefillNavInputs(const UiState& ui, ImGuiIO& io) {
    for (u32 button = 0; button < RoutedControllerButtons; ++button) {
        if (!ui.held_buttons[button]) {
            continue;
        }
        for (const int nav : ControllerKeys[button].nav) {
            // An empty slot's -1 would index before the start of NavInputs.
            if (nav >= 0) {
                io.NavInputs[nav] = 1.0f;
            }
        }
    }
}

void SendMenuKey(UiState& ui, MenuKey key, bool down, MenuModifiers modifiers) {
    ImGuiIO* io = ui.imgui_io;
    if (io == nullptr) {
        return;
    }
    // The flags are overwritten from the event rather than tracked, so they are right even when a
    // modifier's own key event was not seen.
    io->KeyCtrl = modifiers.ctrl;
    io->KeyShift = modifiers.shift;
    io->KeyAlt = modifiers.alt;
    if (key != MenuKeyNone) {
        io->KeysDown[key] = down;
    }
}

void SendMenuText(UiState& ui, const char* utf8) {
    if (ui.imgui_io != nullptr && utf8 != nullptr) {
        ui.imgui_io->AddInputCharactersUTF8(utf8);
    }
}

// Rounds down before comparing, so moves inside one pixel count as equal: 10.2 and then 10.9 both
// give 10, and the second is dropped. While mouse_queued is false there is no earlier position to
// compare with, and any position passes.
void SendMenuMousePosition(UiState& ui, float x, float y) {
    x = std::floor(x);
    y = std::floor(y);
    if (ui.mouse_queued && x == ui.last_mouse_x && y == ui.last_mouse_y) {
        return;
    }
    ui.mouse_queued = true;
    ui.last_mouse_x = x;
    ui.last_mouse_y = y;
    if (ui.imgui_io != nullptr) {
        ui.imgui_io->MousePos = ImVec2{x, y};
    }
}

void SendMenuMouseButton(UiState& ui, int button, bool down) {
    // Dear ImGui numbers right as 1 and middle as 2, so window button 2 lands in slot 2 and button
    // 3 in slot 1.
    static constexpr std::array<int, 3> ImGuiButtons{0, 2, 1}; // left, middle, right
    if (ui.imgui_io != nullptr && button >= 1 && button <= 3) {
        ui.imgui_io->MouseDown[ImGuiButtons[static_cast<u32>(button - 1)]] = down;
    }
}

void SendMenuMouseWheel(UiState& ui, float x, float y) {
    if (ui.imgui_io != nullptr && (x != 0.0f || y != 0.0f)) {
        // Added up, not assigned, because several wheel events can arrive before one frame uses
        // them.
        ui.imgui_io->MouseWheelH += x;
        ui.imgui_io->MouseWheel += y;
    }
}

void SendMenuControllerButton(UiState& ui, u32 button, bool down) {
    // The range test must come first, as it guards the table lookup after it.
    if (button >= RoutedControllerButtons || !ControllerKeys[button].routed) {
        return;
    }
    // Recorded even without a context; RefillNavInputs works from this state, not from the event.
    ui.held_buttons[button] = down;
    if (ControllerKeys[button].key != MenuKeyNone && ui.imgui_io != nullptr) {
        ui.imgui_io->KeysDown[ControllerKeys[button].key] = down;
    }
}

bool MenuWantsText(const UiState& ui) {
    return ui.overlay_initialized.load() && GetUiInputCapture().menu_open.load() &&
           ui.imgui_io != nullptr && ui.imgui_io->WantTextInput;
}

bool CaptureRemapKey(UiState& ui, u32 scancode, bool bindable) {
    // An unbindable key, or any key in controller mode, skips this block and so cancels the
    // capture with the old binding kept.
    if (ui.remap_keyboard && bindable) {
        UiServices& services = GetUiServices();
        services.SetPadBinding(true, ui.remap_target, scancode);
        services.StoreBindingSettings();
    }
    // Cleared only after the binding call, which still needs the target.
    ui.remap_target = -1;
    return true;
}

// The counterpart of CaptureRemapKey: in keyboard mode a controller button binds nothing and just
// ends the capture.
bool CaptureRemapButton(UiState& ui, u32 button) {
    if (!ui.remap_keyboard) {
        UiServices& services = GetUiServices();
        services.SetPadBinding(false, ui.remap_target, button);
        services.StoreBindingSettings();
    }
    ui.remap_target = -1;
    return true;
}

s32 MenuTabStep() {
    // Without this, typing an "e" or "q" into a text field would also switch tabs.
    if (ImGui::GetIO().WantTextInput) {
        return 0;
    }
    // The first match wins, so R1 and L1 pressed in the same frame give +1, not 0.
    constexpr std::array<std::pair<MenuKey, s32>, 4> Steps{
        {{MenuKeyGamepadR1, 1}, {MenuKeyE, 1}, {MenuKeyGamepadL1, -1}, {MenuKeyQ, -1}}};
    for (const auto& [key, step] : Steps) {
        if (ImGui::IsKeyPressed(key, false)) {
            return step;
        }
    }
    return 0;
}

void ReleaseMenuInput(UiState& ui) {
    ui.held_buttons = {};
    // Makes the next mouse position go through even if it equals the last one.
    ui.mouse_queued = false;
    if (ImGuiIO* io = ui.imgui_io; io != nullptr) {
        std::fill(std::begin(io->KeysDown), std::end(io->KeysDown), false);
        std::fill(std::begin(io->MouseDown), std::end(io->MouseDown), false);
        io->KeyCtrl = io->KeyShift = io->KeyAlt = false;
    }
}

} // namespace Ui
