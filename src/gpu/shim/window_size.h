#pragma once

// The window's size for a window-size preset and the aspect ratio the process started with, and
// the names the window prints for presets and display modes.

#include <optional>
#include <string_view>

#include "common/types.h"

namespace Frontend {

/// A display's usable area (the desktop minus panels), in screen coordinates.
struct UsableBounds {
    s32 width = 0;
    s32 height = 0;
};

struct WindowSize {
    u32 width = 0;
    u32 height = 0;
};

/// The windowed size for `preset` (0 auto, 1 720p, 2 900p, 3 1080p, 4 1440p, 5 4K; others size
/// like auto) at the aspect ratio of setting `aspect` (0 16:9, 1 64:27, 2 32:9; others 16:9).
/// With usable bounds the window stays within 95% of their width and 90% of their height; "auto"
/// takes all of that height. Without bounds "auto" is 1080 pixels high.
WindowSize ComputeWindowSize(std::optional<UsableBounds> bounds, s32 preset, s32 aspect);

/// "auto", "720p", "900p", "1080p", "1440p", "4K"; "auto" for values outside.
std::string_view WindowSizePresetName(s32 preset);

/// "Windowed", "Borderless", "Fullscreen"; "Windowed" for values outside.
std::string_view DisplayModeName(s32 mode);

} // namespace Frontend
