#pragma once

#include "common/types.h"

namespace Frontend {

/// The window system the renderer presents to, written by the window thread. Any other value
/// stands for a platform without presentation support.
enum class WindowSystemType : u8 {
    Headless = 0, ///< no window, no surface
    X11 = 2,
    Wayland = 3,
};

} // namespace Frontend
