/*
 * Makes the Vulkan surface for a window given as two untyped native pointers. The window system
 * kind picks a branch, which fetches that extension's creation function from the instance, casts
 * the pointers to the types the extension expects and writes the handle into a local that starts
 * null. A failed lookup or creation is logged and stops inside its branch, and a kind without a
 * branch leaves the handle null for the common check at the end.
 */
#include "video_core/renderer_vulkan/presenter/window_surface.h"

#include <cstdint>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/vk_instance.h"

// Xlib's types for the Xlib surface's create info. Its macros (None, Bool, Status...) stay in
// this file, which is built apart from the others.
#include <X11/Xlib.h>
#include <vulkan/vulkan_wayland.h>
#include <vulkan/vulkan_xlib.h>

namespace Vulkan {

namespace {

// Looks the function up by name at run time. `Pfn` has to be the type that belongs to `name`, as
// the cast checks nothing; a name the instance does not provide gives null, which callers test
// before the call.
template <typename Pfn>
Pfn InstanceFunction(const Instance& instance, const char* name) {
    return reinterpret_cast<Pfn>(
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr(instance.GetInstance(), name));
}

} // namespace

vk::SurfaceKHR CreateSurface(const Instance& instance, Frontend::WindowSystemType kind,
                             void* native_display, void* native_window) {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    switch (kind) {
    case Frontend::WindowSystemType::X11: {
        const auto create =
            InstanceFunction<PFN_vkCreateXlibSurfaceKHR>(instance, "vkCreateXlibSurfaceKHR");
        VkXlibSurfaceCreateInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
        info.dpy = static_cast<Display*>(native_display);
        // An X11 window is an integer id carried in the pointer's value, so it is converted
        // through an integer and never dereferenced.
        info.window = static_cast<::Window>(reinterpret_cast<std::uintptr_t>(native_window));
        if (create == nullptr ||
            create(instance.GetInstance(), &info, nullptr, &surface) != VK_SUCCESS) {
            LOG_ERROR(Render_Vulkan, "Failed to initialize Xlib surface");
            UNREACHABLE();
        }
        break;
    }
    case Frontend::WindowSystemType::Wayland: {
        const auto create =
            InstanceFunction<PFN_vkCreateWaylandSurfaceKHR>(instance, "vkCreateWaylandSurfaceKHR");
        VkWaylandSurfaceCreateInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR;
        info.display = static_cast<wl_display*>(native_display);
        info.surface = static_cast<wl_surface*>(native_window);
        if (create == nullptr ||
            create(instance.GetInstance(), &info, nullptr, &surface) != VK_SUCCESS) {
            LOG_ERROR(Render_Vulkan, "Failed to initialize Wayland surface");
            UNREACHABLE();
        }
        break;
    }
    default:
        break;
    }
    // Reached with a null handle by the window system kinds that have no branch above.
    if (surface == VK_NULL_HANDLE) {
        LOG_CRITICAL(Render_Vulkan, "Presentation not supported on this platform");
        UNREACHABLE();
    }
    return surface;
}

} // namespace Vulkan
