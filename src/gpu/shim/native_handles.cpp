/*
 * Asks SDL for the window's system information and returns its X11 or Wayland handles, or the
 * empty Headless default when neither matches.
 */
#include "gpu/shim/native_handles.h"

#include <SDL.h>
#include <SDL_syswm.h>

namespace Frontend {

NativeHandles GetNativeHandles(SDL_Window* window, const std::string& driver_name) {
    SDL_SysWMinfo info;
    // SDL reads this version to learn which struct layout the caller was built with, so it must be
    // set before the query.
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) {
        return {};
    }
#if defined(SDL_VIDEO_DRIVER_X11)
    if (driver_name == "x11" && info.subsystem == SDL_SYSWM_X11) {
        return {WindowSystemType::X11, info.info.x11.display,
                reinterpret_cast<void*>(static_cast<uintptr_t>(info.info.x11.window))};
    }
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
    if (driver_name == "wayland" && info.subsystem == SDL_SYSWM_WAYLAND) {
        return {WindowSystemType::Wayland, info.info.wl.display, info.info.wl.surface};
    }
#endif
    return {};
}

} // namespace Frontend
