#pragma once

// The window system's own handles of an SDL window, which the presenter makes its surface from.
// Kept apart because SDL's window-manager header brings in the window system's headers and their
// macros.

#include <string>

#include "video_core/renderer_vulkan/window_system_type.h"

struct SDL_Window;

namespace Frontend {

struct NativeHandles {
    /// Headless when the driver is neither "x11" nor "wayland" or SDL cannot tell.
    WindowSystemType kind = WindowSystemType::Headless;
    void* display = nullptr; ///< the X11 Display or the wl_display
    void* window = nullptr;  ///< the X11 window number or the wl_surface
};

/// The handles of `window` for SDL video driver `driver_name`.
NativeHandles GetNativeHandles(SDL_Window* window, const std::string& driver_name);

} // namespace Frontend
