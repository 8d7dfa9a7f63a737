#pragma once

// Drives the overlay's UI frames the way the presenter and the window thread do, without a GPU:
// frames are built under the UI mutex, input goes through the input adapter, and a control is
// found by moving the mouse until Dear ImGui reports it hovered.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "common/elf_info.h"
#include "common/ui_state.h"
#include "ui/overlay.h"
#include "ui/ui_input.h"

namespace UiFrameDriver {

/// The menu window's title for the game FillAppInfo names.
inline constexpr const char* MenuTitle = "Halcyon  (Insert / R3+L2)";

inline constexpr u32 Width = 1280;
inline constexpr u32 Height = 720;

/// The game's record as the GPU layer fills it at start.
inline void FillAppInfo(const char* title = "Halcyon") {
    Common::ElfInfo& info = Common::ElfInfo::Instance();
    info.title = title;
    info.game_serial = "CUSA00001";
    info.app_version = "01.00";
    info.initialized = true;
}

/// One UI frame, as DrawUiFrame builds it.
inline void Frame() {
    std::scoped_lock lock{Ui::GetUiState().mutex};
    Ui::BuildUiFrame(Width, Height);
}

/// `send(ui, down)` with down set for one frame and clear on the next.
template <typename Send>
void Tap(Send send) {
    Ui::UiState& ui = Ui::GetUiState();
    for (const bool down : {true, false}) {
        {
            std::scoped_lock lock{ui.mutex};
            send(ui, down);
        }
        Frame();
    }
}

/// A key of the window's key table pressed for one frame and released on the next.
inline void TapKey(Ui::MenuKey key) {
    Tap([key](Ui::UiState& ui, bool down) { Ui::SendMenuKey(ui, key, down, {}); });
}

/// A controller button (the window system's numbering) pressed for one frame.
inline void TapButton(u32 button) {
    Tap([button](Ui::UiState& ui, bool down) { Ui::SendMenuControllerButton(ui, button, down); });
}

inline void MoveMouse(float x, float y) {
    Ui::UiState& ui = Ui::GetUiState();
    std::scoped_lock lock{ui.mutex};
    Ui::SendMenuMousePosition(ui, x, y);
}

/// Mouse button `button` (1 left, 3 right) pressed for one frame and released on the next.
inline void Click(int button = 1) {
    Tap([button](Ui::UiState& ui, bool down) { Ui::SendMenuMouseButton(ui, button, down); });
}

/// A point over the control `id` of the window `window_name`, searched in steps of 6 pixels over
/// the window's lower `fraction` from the bottom up (or its upper `fraction` from the top down);
/// none when no point hovers it.
inline std::optional<ImVec2> FindControl(const char* window_name, ImGuiID id, float fraction = 1.0f,
                                         bool from_top = false) {
    Frame();
    const ImGuiWindow* window = ImGui::FindWindowByName(window_name);
    // An id of 0 (asked for before its window was first drawn) would match where nothing is.
    if (window == nullptr || id == 0) {
        return std::nullopt;
    }
    const ImRect rect = window->Rect();
    const float span = rect.GetHeight() * fraction;
    for (float offset = 1.0f; offset < span; offset += 6.0f) {
        const float y = from_top ? rect.Min.y + offset : rect.Max.y - offset;
        for (float x = rect.Min.x + 1.0f; x < rect.Max.x; x += 6.0f) {
            MoveMouse(x, y);
            Frame();
            if (ImGui::GetCurrentContext()->HoveredId == id) {
                return ImVec2{x, y};
            }
        }
    }
    return std::nullopt;
}

/// The child window of `window_name` whose name begins with `child_name` and that was drawn in the
/// last frame; null for none.
inline ImGuiWindow* ActiveChild(const char* window_name, const char* child_name) {
    const ImGuiWindow* parent = ImGui::FindWindowByName(window_name);
    const std::string prefix = std::string{window_name} + "/" + child_name + "_";
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (window->ParentWindow == parent && window->Active &&
            std::string_view{window->Name}.starts_with(prefix)) {
            return window;
        }
    }
    return nullptr;
}

/// The id of the control `label` drawn directly in the window `window_name` (outside tables and
/// ID scopes).
inline ImGuiID WindowControlId(const char* window_name, const char* label) {
    const ImGuiWindow* window = ImGui::FindWindowByName(window_name);
    return window != nullptr ? ImHashStr(label, 0, window->ID) : 0;
}

} // namespace UiFrameDriver
