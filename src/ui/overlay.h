#pragma once

// The overlay's Dear ImGui context and one UI frame: the context's configuration, style and font,
// the UI scale that follows the image height, and the screens drawn over the game image in their
// fixed order. The Vulkan side (video_core's overlay) calls these through Ui::UiServices, holding
// the UI mutex.

#include <span>

#include <imgui.h>

#include "common/types.h"

namespace Ui {

/// The UI's accent colour (titles, the restart count).
inline const ImVec4 Gold{0.85f, 0.72f, 0.45f, 1.0f};

/// DejaVu Sans, the UI's only font, as carried in the program.
std::span<const u8> EmbeddedFont();

/// The font's size in pixels before the UI scale.
inline constexpr float FontPixels = 18.0f;

/// Creates the context (or reuses the one made before): no settings file, platform "zq",
/// keyboard and gamepad navigation, the dark style with rounded corners, DejaVu Sans, and the
/// font atlas registered as a texture. Always succeeds. Under the UI mutex.
bool CreateOverlayContext();

/// The UI scale for an image `height` pixels high: max(0.75, height / 1080).
float UiScaleFor(u32 height);

/// The scale the style currently has (1.0 at first). UI thread.
float CurrentUiScale();

/// Builds one frame for a `width` x `height` image and returns its draw data. Presenting thread,
/// under the UI mutex.
ImDrawData* BuildUiFrame(u32 width, u32 height);

} // namespace Ui
