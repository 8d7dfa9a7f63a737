#pragma once

// What the benchmarks that present share: a presenter on an SDL window of an exact size with
// post-processing as the only host pass and no vertical-blank wait, and the presentation of a
// frame with the wait for it. They need an X display (run them under xvfb-run -a).

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include <SDL.h>

#include "common/ui_state.h"
#include "gpu/shim/window.h"
#include "video_core/renderer_vulkan/presenter/presenter.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Bench {

/// True when an X display is named (DISPLAY); else says so on standard error as `program`'s.
inline bool HasDisplay(const char* program) {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && display[0] != '\0') {
        return true;
    }
    std::fprintf(stderr,
                 "%s: no X display (DISPLAY is not set); it presents in a window, run it under "
                 "Xvfb: xvfb-run -a %s\n",
                 program, program);
    return false;
}

/// A presenter (no command processor) on a new window of `width` x `height` pixels titled
/// `title`, with FSR, Anime4K and VSync off, no disk pipeline cache and no frame dumps. Nothing,
/// reported on standard error as `program`'s, when the window cannot have that size. The window
/// is made exactly that size: the screen of xvfb-run -a is smaller than the window the size
/// presets would allow. Main thread, once.
inline std::unique_ptr<Vulkan::Presenter>
MakeWindowPresenter(const char* program, const char* title, u32 width, u32 height) {
    setenv("ZQ_PIPELINE_CACHE", "0", 1);
    unsetenv("ZQ_FRAME_DUMP_TRIGGER");
    Ui::Settings& settings = Ui::GetSettings();
    settings.fsr1.store(false);
    settings.anime4k.store(0);
    settings.vsync.store(false);

    Frontend::WindowSDL* window = Frontend::CreateGameWindow(title, width, height);
    SDL_SetWindowSize(window->handle, static_cast<int>(width), static_cast<int>(height));
    Frontend::RefreshPixelSize(*window);
    if (window->pixel_width.load() != width || window->pixel_height.load() != height) {
        std::fprintf(stderr, "%s: the window is %ux%u pixels, not %ux%u\n", program,
                     window->pixel_width.load(), window->pixel_height.load(), width, height);
        return nullptr;
    }
    const Vulkan::PresenterWindow view{&window->pixel_width, &window->pixel_height,
                                       window->native_display, window->native_window, window->kind};
    return std::make_unique<Vulkan::Presenter>(view, nullptr);
}

/// Shows `frame` and waits until its presentation's GPU work is done, so that none of it runs
/// during the next timed frame. A failed wait ends the process.
inline void PresentAndWait(Vulkan::Presenter& presenter, Vulkan::Frame* frame) {
    presenter.Present(frame);
    const vk::Result result = presenter.GetInstance().GetDevice().waitForFences(
        1, &frame->present_done, VK_TRUE, std::numeric_limits<u64>::max());
    if (result != vk::Result::eSuccess) {
        std::fprintf(stderr, "waiting for a presentation failed: %s\n",
                     vk::to_string(result).c_str());
        std::exit(1);
    }
}

} // namespace Bench
