#pragma once

// The GPU layer's entry. zqgpu_init brings up the whole layer in one call: the settings, the
// game's record, the window thread, the command processor, the presenter, the video-out driver,
// the GpuIdle handler and the records through which the game's graphics-driver and video-out
// imports reach host code. The runtime calls it once, before the game's imports are bound.

#include <string>

#include "common/types.h"
#include "runtime/game_identity.h"

namespace AmdGpu {
class Liverpool;
}

namespace Frontend {
class WindowSDL;
}

namespace Zqgpu {

/// The pieces of the GPU layer that live beside the command processor: the window thread, the
/// presenter and the video-out driver. The process uses the real ones; tests record the calls.
class GpuLayerParts {
public:
    virtual ~GpuLayerParts() = default;
    /// Starts the detached window thread, which creates the window and publishes it (or stops the
    /// process when it cannot).
    virtual void StartWindowThread(std::string title, u32 width, u32 height) = 0;
    /// Builds the presenter over the published window and the command processor and installs it
    /// as the process's.
    virtual void BuildPresenter(Frontend::WindowSDL& window, AmdGpu::Liverpool& gpu) = 0;
    /// Builds the video-out driver at the internal size and installs it as the process's; it
    /// starts its present thread.
    virtual void BuildVideoOut(u32 width, u32 height, AmdGpu::Liverpool& gpu) = 0;
};

/// zqgpu_init's steps on the given parts. Returns 0. Once per process: the GpuIdle handler's
/// owner key may be installed only once.
int InitGpuLayer(const Runtime::GpuInitParams& params, GpuLayerParts& parts);

/// The process's real parts: the SDL window thread, no presenter yet (video out prepares and
/// presents no frames) and the video-out driver.
GpuLayerParts& ProcessParts();

/// The process's command processor; null before the entry built it.
AmdGpu::Liverpool* GetCommandProcessor();

/// ZQ_INTERNAL_WIDTH and ZQ_INTERNAL_HEIGHT as the video-out size: a value that is unset, not a
/// number, 0 or below, or beyond 32 bits counts as unset (1920 and 1080).
u32 InternalDimension(const char* variable, u32 default_value);

} // namespace Zqgpu

/// The GPU layer's entry: InitGpuLayer on the process's parts. Returns 0.
int zqgpu_init(const Runtime::GpuInitParams* params);
