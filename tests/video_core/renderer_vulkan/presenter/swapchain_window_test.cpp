// The swapchain on a real SDL2 window under Xvfb, on the machine's device (lavapipe in CI) with
// the validation layer on and silent: built with VSync on (Fifo), 100 frames acquired, cleared
// and presented with the frame index rotating through the images, a resize followed by the
// presenter's recreation rules, VSync off (Mailbox or Immediate as offered), a minimise while
// frames keep circulating, and teardown. A display test: CTest runs it under Xvfb.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ui_state.h"
#include "gpu/shim/window.h"
#include "video_core/renderer_vulkan/presenter/swapchain.h"
#include "video_core/renderer_vulkan/presenter/window_run.h"
#include "video_core/renderer_vulkan/vk_instance.h"

#include <X11/Xlib.h>
#include <vulkan/vulkan_xlib.h>

namespace {

/// A command buffer and a fence: each frame clears the acquired image and waits for itself.
class FrameRecorder {
public:
    // The pool's reset flag lets Draw reset its one command buffer by itself each frame. The fence
    // starts unsignalled, as the first submission needs it to be.
    explicit FrameRecorder(const Vulkan::Instance& instance_) : instance{instance_} {
        const vk::Device device = instance.GetDevice();
        pool = device.createCommandPoolUnique(
            {vk::CommandPoolCreateFlagBits::eResetCommandBuffer, instance.GetQueueFamilyIndex()});
        cmdbuf = device.allocateCommandBuffers({*pool, vk::CommandBufferLevel::ePrimary, 1})[0];
        fence = device.createFenceUnique({});
    }
    // The buffer is a plain handle, so it is freed here by hand. The pool still exists at this
    // point because members are destroyed after the destructor's body, and Draw has already waited
    // for its own submission.
    ~FrameRecorder() { instance.GetDevice().freeCommandBuffers(*pool, cmdbuf); }

    /// Clears the acquired image to a colour of `frame` and hands it to presentation.
    void Draw(const Vulkan::Swapchain& swapchain, u32 frame) {
        // The previous call waited for its fence, so the buffer is no longer in use by the queue
        // and may be reset.
        cmdbuf.reset();
        cmdbuf.begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        // An undefined old layout discards the image's contents, which costs nothing because the
        // clear overwrites them all. The source stage is the one the acquire semaphore is waited
        // on below, which keeps the layout transition behind the acquisition.
        const vk::ImageMemoryBarrier2 to_clear{vk::PipelineStageFlagBits2::eAllTransfer,
                                               vk::AccessFlagBits2::eNone,
                                               vk::PipelineStageFlagBits2::eAllTransfer,
                                               vk::AccessFlagBits2::eTransferWrite,
                                               vk::ImageLayout::eUndefined,
                                               vk::ImageLayout::eTransferDstOptimal,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               swapchain.GetImage(),
                                               range};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_clear});
        // The colour repeats every ten frames: frame 13 gives a shade of 0.3, hence red 0.3 and
        // blue 0.7.
        const float shade = static_cast<float>(frame % 10) / 10.0f;
        cmdbuf.clearColorImage(swapchain.GetImage(), vk::ImageLayout::eTransferDstOptimal,
                               vk::ClearColorValue{shade, 0.5f, 1.0f - shade, 1.0f}, range);
        // The clear's write has to finish before the layout changes. No destination access is
        // named, since presentation is ordered by the semaphore signalled at the end of the
        // submission.
        const vk::ImageMemoryBarrier2 to_present{vk::PipelineStageFlagBits2::eAllTransfer,
                                                 vk::AccessFlagBits2::eTransferWrite,
                                                 vk::PipelineStageFlagBits2::eBottomOfPipe,
                                                 vk::AccessFlagBits2::eNone,
                                                 vk::ImageLayout::eTransferDstOptimal,
                                                 vk::ImageLayout::ePresentSrcKHR,
                                                 VK_QUEUE_FAMILY_IGNORED,
                                                 VK_QUEUE_FAMILY_IGNORED,
                                                 swapchain.GetImage(),
                                                 range};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, to_present});
        cmdbuf.end();
        const vk::SemaphoreSubmitInfo wait{swapchain.GetImageAcquiredSemaphore(), 0,
                                           vk::PipelineStageFlagBits2::eAllTransfer};
        // Signalling after all commands includes the transition to the present layout; a signal
        // after the transfer stage alone could let presentation start before it.
        const vk::SemaphoreSubmitInfo signal{swapchain.GetPresentReadySemaphore(), 0,
                                             vk::PipelineStageFlagBits2::eAllCommands};
        const vk::CommandBufferSubmitInfo command{cmdbuf};
        instance.GetGraphicsQueue().submit2(vk::SubmitInfo2{{}, wait, command, signal}, *fence);
        (void)instance.GetDevice().waitForFences(*fence, true, ~0ull);
        // A fence must be unsignalled when it is submitted again, so it is reset only after the
        // wait has returned.
        instance.GetDevice().resetFences(*fence);
    }

private:
    // Held by reference and used in the destructor, so the instance must outlive the recorder.
    const Vulkan::Instance& instance;
    vk::UniqueCommandPool pool;
    vk::CommandBuffer cmdbuf;
    vk::UniqueFence fence;
};

/// One frame by the presenter's rules: recreate for a new window size, retry a failed acquisition
/// once after a recreation, recreate after a failed presentation while the window has a size.
/// False when the frame was skipped.
bool PresentFrame(Frontend::WindowSDL& window, Vulkan::Swapchain& swapchain,
                  FrameRecorder& recorder, u32 frame) {
    SDL_PumpEvents();
    Frontend::RefreshPixelSize(window);
    // Both sizes are read once, so the comparison, the recreations and the last check of this
    // frame agree even if the window changes meanwhile.
    const u32 width = window.pixel_width.load();
    const u32 height = window.pixel_height.load();
    swapchain.UpdateVsync();
    if (width != swapchain.GetWidth() || height != swapchain.GetHeight()) {
        swapchain.Recreate(width, height);
    }
    if (!swapchain.AcquireNextImage()) {
        swapchain.Recreate(width, height);
        // A second failure leaves before Draw, so a skipped frame submits nothing and presents
        // nothing.
        if (!swapchain.AcquireNextImage()) {
            return false;
        }
    }
    recorder.Draw(swapchain, frame);
    // A failed presentation still counts as a frame, because the image was drawn and submitted.
    // With a width or height of zero the recreation is left to a later call.
    if (!swapchain.Present() && width != 0 && height != 0) {
        swapchain.Recreate(width, height);
    }
    return true;
}

// Runs in the death test's child, where gtest expectations would not reach the parent, so the
// outcome is returned as a bool. A missing window type or surface ends it at once; later failures
// are collected in `ok` and the remaining phases still run.
bool SwapchainLifetime() {
    // The environment must be complete before the instance is created, since the loader and the
    // validation layer read it then.
    PresenterTest::ValidatedWindowSwitches();
    Frontend::WindowSDL* window = Frontend::CreateGameWindow("zqport swapchain", 640, 360);
    if (window->kind != Frontend::WindowSystemType::X11) {
        std::fprintf(stderr, "not an X11 window\n");
        return false;
    }
    Vulkan::Instance instance{Frontend::WindowSystemType::X11, -1, true, false};
    // The entry point is looked up through the instance rather than linked; the lookup gives null
    // if the instance does not offer it, which is tested before the call.
    const auto create = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr(instance.GetInstance(),
                                                            "vkCreateXlibSurfaceKHR"));
    VkXlibSurfaceCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
    info.dpy = static_cast<Display*>(window->native_display);
    // An X11 window is an integer id carried in a pointer-sized field, so it is converted through
    // uintptr_t and not dereferenced.
    info.window = static_cast<::Window>(reinterpret_cast<uintptr_t>(window->native_window));
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (create == nullptr ||
        create(instance.GetInstance(), &info, nullptr, &surface) != VK_SUCCESS) {
        std::fprintf(stderr, "no surface\n");
        return false;
    }

    // Set before the swapchain is built, so that its first present mode is already Fifo, as
    // checked below.
    Ui::GetSettings().vsync.store(true);
    auto swapchain = std::make_unique<Vulkan::Swapchain>(
        instance, vk::SurfaceKHR{surface}, window->pixel_width.load(), window->pixel_height.load());
    bool ok = swapchain->GetExtent() == vk::Extent2D{window->pixel_width, window->pixel_height};
    ok = ok && swapchain->GetPresentMode() == vk::PresentModeKHR::eFifo &&
         swapchain->GetImageCount() >= 2 && !swapchain->NeedsRecreation() &&
         !swapchain->SupportsHDR();
    std::printf("images: %u\n", swapchain->GetImageCount());
    FrameRecorder recorder{instance};

    u32 presented = 0;
    for (u32 frame = 0; frame < 100; ++frame) {
        // Checked before each frame: with 3 images, frame 4 must find index 1. The index therefore
        // has to advance once per frame, without a recreation in between.
        if (swapchain->GetFrameIndex() != frame % swapchain->GetImageCount()) {
            std::fprintf(stderr, "frame index %u at frame %u\n", swapchain->GetFrameIndex(), frame);
            ok = false;
        }
        presented += PresentFrame(*window, *swapchain, recorder, frame) ? 1 : 0;
    }
    ok = ok && presented == 100;

    // A recreation starts the semaphore rotation again.
    swapchain->Recreate(swapchain->GetWidth(), swapchain->GetHeight());
    ok = ok && swapchain->GetFrameIndex() == 0;

    // The new size reaches the program through window events, so it may take several frames to
    // arrive. Results of single frames are ignored and only the final extent is judged.
    SDL_SetWindowSize(window->handle, 800, 450);
    for (u32 frame = 0; frame < 30; ++frame) {
        PresentFrame(*window, *swapchain, recorder, frame);
    }
    if (swapchain->GetExtent() != vk::Extent2D{800, 450}) {
        std::fprintf(stderr, "extent %ux%u after the resize\n", swapchain->GetExtent().width,
                     swapchain->GetExtent().height);
        ok = false;
    }

    Ui::GetSettings().vsync.store(false);
    for (u32 frame = 0; frame < 30; ++frame) {
        PresentFrame(*window, *swapchain, recorder, frame);
    }
    // Either replacement for Fifo passes here; the parent's pattern on the child's output names
    // the two accepted modes.
    ok = ok && swapchain->GetPresentMode() != vk::PresentModeKHR::eFifo;

    // Nothing is asserted about the frames while minimised, since they may be skipped. What counts
    // is that the loop ends and the layer reports nothing.
    SDL_MinimizeWindow(window->handle);
    for (u32 frame = 0; frame < 30; ++frame) {
        PresentFrame(*window, *swapchain, recorder, frame);
    }
    SDL_RestoreWindow(window->handle);
    for (u32 frame = 0; frame < 10; ++frame) {
        PresentFrame(*window, *swapchain, recorder, frame);
    }
    // Destroyed explicitly while the instance and the recorder still exist, so teardown messages
    // also reach the output the parent examines.
    swapchain.reset();
    return ok;
}

TEST(SwapchainWindow, PresentsResizesSwitchesVsyncAndMinimisesUnderValidation) {
    PresenterTest::ExpectCleanWindowRun("swapchain", SwapchainLifetime,
                                        PresenterTest::VsyncOnThenOff());
}

} // namespace
