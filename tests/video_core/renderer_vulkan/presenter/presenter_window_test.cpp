// The presenter on a real SDL2 window under Xvfb, on the machine's device (lavapipe in CI) with
// the validation layer on and silent: built with VSync on (Fifo) and one frame per swapchain
// image, all free in id order, its pipeline cache following the async_shaders setting; with the
// disk cache off it shows the loading screen of a blocking warm-up; then 100 blank frames from
// both schedulers are presented, followed by a resize, VSync off (Mailbox or Immediate as
// offered), a minimise while frames keep circulating, and teardown.
// A display test: CTest runs it under Xvfb.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "common/ui_state.h"
#include "gpu/shim/window.h"
#include "support/ci.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/presenter/presenter.h"
#include "video_core/renderer_vulkan/presenter/presenter_rules.h"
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

bool PresenterLifetime() {
    PresenterTest::ValidatedWindowSwitches();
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
