// The game window's published X11 handles make a Vulkan surface on the machine's device (lavapipe
// in CI) through the renderer's own instance code, and that device can present to it. A display
// test: CTest runs it under Xvfb.

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "gpu/shim/window.h"
#include "support/ci.h"
#include "video_core/renderer_vulkan/vk_instance.h"

#include <X11/Xlib.h>
#include <vulkan/vulkan_xlib.h>

namespace {

// Runs in the child process. A failed ASSERT only returns from this function, so the caller still
// has to turn the recorded failure into an exit status.
void PresentToTheGameWindow() {
    Frontend::WindowSDL* window = Frontend::CreateGameWindow("zqport", 1920, 1080);
    ASSERT_EQ(window->kind, Frontend::WindowSystemType::X11);
    ASSERT_NE(window->native_display, nullptr);
    ASSERT_NE(window->native_window, nullptr);

    Vulkan::Instance instance{Frontend::WindowSystemType::X11, -1, false, false};
    // The surface function belongs to an extension, so it is looked up through the instance, which
    // must exist first. A null result means the instance does not offer it.
    const auto create = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr(instance.GetInstance(),
                                                            "vkCreateXlibSurfaceKHR"));
    ASSERT_NE(create, nullptr);
    VkXlibSurfaceCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
    info.dpy = static_cast<Display*>(window->native_display);
    // An X11 window is an integer id, carried here in a pointer field, so it is converted back
    // through uintptr_t and never dereferenced.
    info.window = static_cast<::Window>(reinterpret_cast<uintptr_t>(window->native_window));
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    ASSERT_EQ(create(instance.GetInstance(), &info, nullptr, &surface), VK_SUCCESS);
    EXPECT_TRUE(instance.GetPhysicalDevice().getSurfaceSupportKHR(instance.GetQueueFamilyIndex(),
                                                                  vk::SurfaceKHR{surface}));
    const auto capabilities =
        instance.GetPhysicalDevice().getSurfaceCapabilitiesKHR(vk::SurfaceKHR{surface});
    // On Xlib the surface's current extent is the size of the X window, so this ties the published
    // pixel size to the real one.
    EXPECT_EQ(capabilities.currentExtent.width, window->pixel_width.load());
    EXPECT_EQ(capabilities.currentExtent.height, window->pixel_height.load());
    // The surface is a child of the instance and has to go before `instance` leaves scope.
    instance.GetInstance().destroySurfaceKHR(vk::SurfaceKHR{surface});
}

TEST(GameWindowSurface, PublishedHandlesMakeAPresentableSurface) {
    if (std::getenv("DISPLAY") == nullptr) {
        ZQ_SKIP_OUTSIDE_CI("no X display (DISPLAY is not set)");
    }
    TestSupport::FreshProcess fresh;
    // The child reports through its status: 1 after a failed expectation, 0 otherwise. _Exit
    // flushes no streams, hence the fflush before it.
    EXPECT_EXIT(
        {
            PresentToTheGameWindow();
            std::fflush(nullptr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
