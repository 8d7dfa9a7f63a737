#pragma once

// The Vulkan surface of the game window, from its native handles (Xlib or Wayland).

#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/window_system_type.h"

namespace Vulkan {

class Instance;

/// The surface of the window `native_window` on `native_display` of window system `kind`. A
/// failed creation, or a window system without presentation, stops the process.
vk::SurfaceKHR CreateSurface(const Instance& instance, Frontend::WindowSystemType kind,
                             void* native_display, void* native_window);

} // namespace Vulkan
