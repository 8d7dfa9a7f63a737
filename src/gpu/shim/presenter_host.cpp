/*
 * Passes video out's frame, HDR, gamma and display-image calls on to the Vulkan presenter that
 * Build creates. The forwarding methods test the pointer first, so a call made before Build does
 * nothing or answers null or false.
 */
#include "gpu/shim/presenter_host.h"

#include "gpu/shim/window.h"
#include "video_core/renderer_vulkan/presenter/presenter.h"

namespace Zqgpu {

// Defined here, where Vulkan::Presenter is a complete type: the header only forward-declares it,
// and the unique_ptr must be able to delete it.
PresenterHost::PresenterHost() = default;
PresenterHost::~PresenterHost() = default;

void PresenterHost::Build(Frontend::WindowSDL& window, AmdGpu::Liverpool& gpu) {
    // Takes the addresses of the window's size atomics rather than their values, so the window
    // must outlive the presenter's use of them.
    const Vulkan::PresenterWindow view{&window.pixel_width, &window.pixel_height,
                                       window.native_display, window.native_window, window.kind};
    presenter = std::make_unique<Vulkan::Presenter>(view, &gpu);
}

Vulkan::Frame* PresenterHost::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                                           VAddr address) {
    return presenter ? presenter->PrepareFrame(group, address) : nullptr;
}

Vulkan::Frame* PresenterHost::PrepareBlankFrame(bool present_thread) {
    return presenter ? presenter->PrepareBlankFrame(present_thread) : nullptr;
}

void PresenterHost::Present(Vulkan::Frame* frame) {
    // PrepareFrame answers null without a presenter, so a null frame can come back here.
    if (presenter && frame != nullptr) {
        presenter->Present(frame);
    }
}

bool PresenterHost::SupportsHdr() const {
    return presenter && presenter->GetSwapchain().SupportsHDR();
}

bool PresenterHost::GetHdr() const {
    return presenter && presenter->GetSwapchain().GetHDR();
}

void PresenterHost::SetHdr(bool hdr) {
    if (presenter) {
        presenter->GetSwapchain().SetHDR(hdr);
    }
}

void PresenterHost::SetHdrFlag(bool hdr) {
    if (presenter) {
        // Changes the post-processing setting alone; the swapchain's HDR state is SetHdr's
        // business.
        presenter->GetPostProcessingSettings().hdr = hdr ? 1 : 0;
    }
}

void PresenterHost::SetGamma(f32 gamma) {
    if (presenter) {
        presenter->GetPostProcessingSettings().gamma = gamma;
    }
}

void PresenterHost::RegisterDisplayImage(const Libraries::VideoOut::BufferAttributeGroup& group,
                                         VAddr address) {
    if (presenter) {
        presenter->RegisterDisplayImage(group, address);
    }
}

} // namespace Zqgpu
