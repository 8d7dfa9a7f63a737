#pragma once

// Video out's view of the presenter: the FramePresenter that video out calls, and the registrar
// that prepares registered display buffers' images, holding the one Vulkan::Presenter of the
// process once the GPU entry has built it. Before that it prepares no frames or images and
// presents nothing.

#include <memory>

#include "core/libraries/videoout/driver.h"

namespace AmdGpu {
class Liverpool;
}
namespace Frontend {
class WindowSDL;
}
namespace Vulkan {
class Presenter;
}

namespace Zqgpu {

class PresenterHost final : public Libraries::VideoOut::FramePresenter,
                            public Libraries::VideoOut::DisplayImageRegistrar {
public:
    PresenterHost();
    ~PresenterHost() override;

    /// Builds the presenter for `window` (published, with its native handles) over `gpu`. Once;
    /// the thread that runs the GPU entry.
    void Build(Frontend::WindowSDL& window, AmdGpu::Liverpool& gpu);
    /// The presenter; null before Build.
    Vulkan::Presenter* Get() const { return presenter.get(); }

    Vulkan::Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                                VAddr address) override;
    Vulkan::Frame* PrepareBlankFrame(bool present_thread) override;
    void Present(Vulkan::Frame* frame) override;
    bool SupportsHdr() const override;
    bool GetHdr() const override;
    void SetHdr(bool hdr) override;
    void SetHdrFlag(bool hdr) override;
    void SetGamma(f32 gamma) override;
    void RegisterDisplayImage(const Libraries::VideoOut::BufferAttributeGroup& group,
                              VAddr address) override;

private:
    std::unique_ptr<Vulkan::Presenter> presenter;
};

} // namespace Zqgpu
