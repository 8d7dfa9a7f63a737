// The presenter on a real SDL2 window under Xvfb, on the machine's device (lavapipe in CI) with
// the validation layer on and silent: built with VSync on (Fifo) and one frame per swapchain
// image, all free in id order, its pipeline cache following the async_shaders setting; with the
// disk cache off it shows the loading screen of a blocking warm-up, read back from the X server;
// then 100 blank frames from both schedulers are presented, followed by a resize, VSync off
// (Mailbox or Immediate as offered), a minimise while frames keep circulating, and teardown.
// A display test: CTest runs it under Xvfb.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "common/ui_state.h"
#include "gpu/shim/window.h"
#include "support/ci.h"
#include "support/hang_guard.h"
#include "ui/ui_services.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/presenter/presenter.h"
#include "video_core/renderer_vulkan/presenter/presenter_rules.h"
#include "video_core/renderer_vulkan/presenter/window_pixels.h"
#include "video_core/renderer_vulkan/presenter/window_run.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"

namespace {

Vulkan::PresenterWindow ViewOf(const Frontend::WindowSDL& window) {
    return {&window.pixel_width, &window.pixel_height, window.native_display, window.native_window,
            window.kind};
}

/// One flip's worth: a blank frame from `present_thread`'s scheduler, presented. False when a
/// frame was lost (not back in the free queue).
bool Flip(Frontend::WindowSDL& window, Vulkan::Presenter& presenter, bool present_thread) {
    SDL_PumpEvents();
    Frontend::RefreshPixelSize(window);
    Vulkan::Frame* frame = presenter.PrepareBlankFrame(present_thread);
    presenter.Present(frame);
    return presenter.FreeFrameIds().size() == presenter.Frames().size();
}

/// Waits until the window shows what presentation put there (the X server receives a presented
/// image after the present call returns) and checks that it is the loading screen: a black image
/// with the loading text in its middle. The guard is a hang guard, not a time the screen must meet.
bool ShowsTheLoadingScreen(const Frontend::WindowSDL& window, vk::Extent2D extent) {
    const u32 width = extent.width;
    const u32 height = extent.height;
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangGuard;
    std::optional<std::vector<u32>> pixels;
    u32 lit = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pixels = PresenterTest::ReadWindowPixels(window.native_display, window.native_window, width,
                                                 height);
        lit = pixels ? static_cast<u32>(std::count_if(pixels->begin(), pixels->end(),
                                                      [](u32 pixel) { return pixel != 0; }))
                     : 0;
        if (lit != 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("loading screen: %u of %u pixels lit%s\n", lit, width * height,
                pixels ? "" : " (no read-back)");
    if (lit == 0) {
        return false;
    }
    // The text stays inside the centred window, 40 % of the width, around the middle row.
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            const bool inside =
                x >= width * 3 / 10 && x < width * 7 / 10 && y >= height / 4 && y < height * 3 / 4;
            if (!inside && (*pixels)[std::size_t{y} * width + x] != 0) {
                std::printf("lit outside the loading text at %u, %u\n", x, y);
                return false;
            }
        }
    }
    return true;
}

bool PresenterLifetime() {
    PresenterTest::ValidatedWindowSwitches();
    Ui::InstallUiServices();
    Frontend::WindowSDL* window = Frontend::CreateGameWindow("zqport presenter", 640, 360);
    if (window->kind != Frontend::WindowSystemType::X11) {
        std::fprintf(stderr, "not an X11 window\n");
        return false;
    }
    Ui::GetSettings().vsync.store(true);
    auto presenter = std::make_unique<Vulkan::Presenter>(ViewOf(*window), nullptr);

    bool ok = true;
    const u32 count = presenter->GetSwapchain().GetImageCount();
    std::vector<u8> ids;
    for (u32 i = 0; i < count; ++i) {
        ids.push_back(static_cast<u8>(i));
        ok = ok && presenter->Frames()[i].id == i && presenter->Frames()[i].width == 0;
    }
    ok = ok && presenter->Frames().size() == count && presenter->FreeFrameIds() == ids;
    std::printf("frames: %u\n", count);
    const auto check = [&ok](bool condition, const char* what) {
        if (!condition) {
            std::fprintf(stderr, "failed: %s\n", what);
            ok = false;
        }
    };
    check(ok, "frames after construction");
    check(ShowsTheLoadingScreen(*window, presenter->GetSwapchain().GetExtent()),
          "the loading screen shown during the warm-up");
    // The menu's async_shaders switch reaches the pipeline cache while the game runs.
    const Vulkan::PipelineCache& cache = presenter->GetRasterizer().GetPipelineCache();
    for (const bool async : {false, true, false}) {
        Ui::GetSettings().async_shaders.store(async);
        check(cache.AsyncShaders() == async, "the pipeline cache follows async_shaders");
    }
    Ui::GetSettings().async_shaders.store(true);

    for (u32 frame = 0; frame < 100; ++frame) {
        ok = Flip(*window, *presenter, frame % 2 == 0) && ok;
    }
    check(ok, "100 flips");
    // Blank frames keep the 16:9 display aspect the presenter starts with.
    const vk::Extent2D extent = presenter->GetSwapchain().GetExtent();
    std::printf("window %ux%u, frames %ux%u\n", extent.width, extent.height,
                presenter->FrameSize().width, presenter->FrameSize().height);
    check(presenter->FrameSize() == Vulkan::FrameSizeFor(extent.width, extent.height, 16.0f / 9.0f),
          "frame size of the window");

    SDL_SetWindowSize(window->handle, 800, 450);
    for (u32 frame = 0; frame < 30; ++frame) {
        ok = Flip(*window, *presenter, false) && ok;
    }
    check(presenter->GetSwapchain().GetExtent() == vk::Extent2D{800, 450} &&
              presenter->FrameSize() == vk::Extent2D{800, 450},
          "resized to 800 x 450");

    Ui::GetSettings().vsync.store(false);
    for (u32 frame = 0; frame < 30; ++frame) {
        ok = Flip(*window, *presenter, true) && ok;
    }
    check(ok, "flips after the resize and VSync change");
    check(presenter->GetSwapchain().GetPresentMode() != vk::PresentModeKHR::eFifo, "VSync off");

    SDL_MinimizeWindow(window->handle);
    for (u32 frame = 0; frame < 30; ++frame) {
        ok = Flip(*window, *presenter, frame % 2 == 0) && ok;
    }
    SDL_RestoreWindow(window->handle);
    for (u32 frame = 0; frame < 10; ++frame) {
        ok = Flip(*window, *presenter, false) && ok;
    }
    check(ok, "flips while minimised");
    presenter.reset();
    return ok;
}

TEST(PresenterWindow, BuildsPresentsResizesSwitchesVsyncAndMinimisesUnderValidation) {
    PresenterTest::ExpectCleanWindowRun("presenter", PresenterLifetime,
                                        PresenterTest::VsyncOnThenOff());
}

/// Counts swapchain creations and fails every present-mode query.
struct SwapchainSpy {
    static inline int creations = 0;
    static inline PFN_vkCreateSwapchainKHR real_create = nullptr;

    static VkResult VKAPI_CALL Create(VkDevice device, const VkSwapchainCreateInfoKHR* info,
                                      const VkAllocationCallbacks* callbacks, VkSwapchainKHR* out) {
        creations += 1;
        return real_create(device, info, callbacks, out);
    }
    static VkResult VKAPI_CALL Modes(VkPhysicalDevice, VkSurfaceKHR, u32*, VkPresentModeKHR*) {
        return VK_ERROR_SURFACE_LOST_KHR;
    }
};

/// A VSync change whose present-mode query fails: the swapchain falls back to Fifo and is rebuilt
/// once, and the next frames do not rebuild it again.
bool VsyncChangeWithoutModes() {
    PresenterTest::ValidatedWindowSwitches();
    Frontend::WindowSDL* window = Frontend::CreateGameWindow("zqport presenter", 640, 360);
    Ui::GetSettings().vsync.store(true);
    Vulkan::Presenter presenter{ViewOf(*window), nullptr};
    Vulkan::Swapchain& swapchain = presenter.GetSwapchain();
    const SchedulerTest::ScopedEntry<PFN_vkCreateSwapchainKHR> create{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateSwapchainKHR, &SwapchainSpy::Create};
    SwapchainSpy::real_create = create.Original();
    const SchedulerTest::ScopedEntry<PFN_vkGetPhysicalDeviceSurfacePresentModesKHR> modes{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceSurfacePresentModesKHR,
        &SwapchainSpy::Modes};
    Ui::GetSettings().vsync.store(false);
    for (int frame = 0; frame < 3; ++frame) {
        swapchain.UpdateVsync();
    }
    std::printf("creations: %d\n", SwapchainSpy::creations);
    return SwapchainSpy::creations == 1 && swapchain.GetPresentMode() == vk::PresentModeKHR::eFifo;
}

TEST(PresenterWindow, AVsyncChangeWithoutPresentModesRebuildsTheSwapchainOnce) {
    PresenterTest::ExpectCleanWindowRun(
        "vsync", VsyncChangeWithoutModes,
        ::testing::HasSubstr("Failed to query available present modes, falling back to Fifo"));
}

VkResult VKAPI_CALL FailingFenceWait(VkDevice, u32, const VkFence*, VkBool32, u64) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

/// Builds a presenter, then takes a frame while every fence wait fails.
void TakeAFrameWhileFenceWaitsFail() {
    setenv("ZQ_PIPELINE_CACHE", "0", 1);
    Frontend::WindowSDL* window = Frontend::CreateGameWindow("zqport presenter", 640, 360);
    Vulkan::Presenter presenter{ViewOf(*window), nullptr};
    const SchedulerTest::ScopedEntry<PFN_vkWaitForFences> wait{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkWaitForFences, &FailingFenceWait};
    presenter.PrepareBlankFrame(true);
    std::_Exit(0);
}

TEST(PresenterWindowDeathTest, AFailedWaitForAFrameStopsInsteadOfWaitingAgain) {
    if (std::getenv("DISPLAY") == nullptr) {
        ZQ_SKIP_OUTSIDE_CI("no X display (DISPLAY is not set)");
    }
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(
        TakeAFrameWhileFenceWaitsFail(), ::testing::ExitedWithCode(23),
        ::testing::HasSubstr(
            "Failed to wait for a frame's presentation: vk::Result=ErrorOutOfDeviceMemory"));
}

} // namespace
