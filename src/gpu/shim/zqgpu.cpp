#include "gpu/shim/zqgpu.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>

#include <SDL.h>

#include "common/elf_info.h"
#include "common/env.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "common/ui_state.h"
#include "core/libraries/gnmdriver/registration.h"
#include "core/libraries/gnmdriver/sdk_version.h"
#include "core/libraries/gnmdriver/submission.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/platform.h"
#include "gpu/shim/frame_statistics_hooks.h"
#include "gpu/shim/ime_text_entry.h"
#include "gpu/shim/presenter_host.h"
#include "gpu/shim/window.h"
#include "video_core/amdgpu/liverpool.h"

namespace Zqgpu {

namespace {

// The process-wide objects the entry creates. None is torn down before the process ends: game
// threads may still submit while the process exits, so the holder is never destroyed.
struct GpuLayer {
    std::thread window_thread;
    std::unique_ptr<AmdGpu::Liverpool> command_processor;
};

GpuLayer& Layer() {
    static GpuLayer* const layer = new GpuLayer;
    return *layer;
}

class SdlParts final : public GpuLayerParts {
public:
    void StartWindowThread(std::string title, u32 width, u32 height) override {
        std::thread thread{[title = std::move(title), width, height] {
            Common::SetCurrentThreadName("zq:window");
            Frontend::WindowSDL* window = Frontend::CreateGameWindow(title, width, height);
            Frontend::PublishWindow(window);
            while (Frontend::PumpWindow(*window)) {
                SDL_Delay(2);
            }
            LOG_INFO(Frontend, "Window closed by user");
            std::fflush(stdout);
            std::_Exit(0);
        }};
        thread.detach();
        Layer().window_thread = std::move(thread);
    }

    void BuildPresenter(Frontend::WindowSDL& window, AmdGpu::Liverpool& gpu) override {
        presenter_.Build(window, gpu);
    }

    void BuildVideoOut(u32 width, u32 height, AmdGpu::Liverpool& gpu) override {
        Libraries::VideoOut::VideoOutHosts hosts;
        hosts.gpu = &gpu;
        hosts.presenter = &presenter_;
        // Registered display buffers get their images in the texture cache at registration.
        hosts.images = &presenter_;
        hosts.display_rate = [] { return Frontend::PrimaryDisplayRefreshRate(); };
        ConnectPacingAndStatistics(hosts, gpu);
        Libraries::VideoOut::SetVideoOutDriver(
            std::make_unique<Libraries::VideoOut::VideoOutDriver>(width, height, std::move(hosts)));
    }

private:
    // The settings' frame limit, read by the present thread at every iteration (a change in the
    // menu takes effect at once), and the counters and wait profile of the frame statistics.
    void ConnectPacingAndStatistics(Libraries::VideoOut::VideoOutHosts& hosts,
                                    AmdGpu::Liverpool& gpu) {
        hosts.fps_limit = [] {
            return Ui::GetSettings().fps_limit.load(std::memory_order_relaxed);
        };
        hosts.statistics = MakeFrameStatisticsHooks(gpu, presenter_);
    }

    // Never destroyed (the parts live until the process ends): game threads may still flip.
    PresenterHost presenter_;
};

void FillApplicationInformation(const Runtime::GpuInitParams& params) {
    Common::ElfInfo& info = Common::ElfInfo::Instance();
    info.initialized = true;
    info.game_serial = params.title_id != nullptr ? params.title_id : "UNKNOWN";
    info.title = params.title != nullptr ? params.title : "";
    info.sdk_version = params.sdk_version;
    info.psf_attributes = params.attributes;
}

void InstallCommandProcessor(std::unique_ptr<AmdGpu::Liverpool> gpu) {
    Libraries::GnmDriver::AttachCommandProcessor(*gpu);
    // The older one, if any, goes only once the new one is the process's.
    std::unique_ptr<AmdGpu::Liverpool> older = std::exchange(Layer().command_processor,
                                                             std::move(gpu));
}

} // namespace

u32 InternalDimension(const char* variable, u32 default_value) {
    const s64 value = GetEnvInt(variable, default_value);
    if (value <= 0 || value > s64{std::numeric_limits<u32>::max()}) {
        return default_value;
    }
    return static_cast<u32>(value);
}

int InitGpuLayer(const Runtime::GpuInitParams& params, GpuLayerParts& parts) {
    Ui::GetUiServices().LoadSettings();

    const u32 sdk_version = params.sdk_version;
    if (params.user_directory != nullptr) {
        setenv("ZQ_GPU_USER_DIR", params.user_directory, 0);
    }

    FillApplicationInformation(params);

    parts.StartWindowThread(params.title != nullptr ? params.title : "zqport", params.width,
                            params.height);
    Frontend::WindowSDL& window = Frontend::WaitForWindow();
    InstallImeTextEntry(window);

    Common::Log::LogSite("Lib.GnmDriver", Common::Log::Info, __FILE__, __LINE__, "RegisterLib",
                         "Initializing presenter");

    InstallCommandProcessor(std::make_unique<AmdGpu::Liverpool>());
    AmdGpu::Liverpool& gpu = *Layer().command_processor;

    parts.BuildPresenter(window, gpu);

    Libraries::GnmDriver::PublishSdkVersion(sdk_version);

    static const bool copy_gpu_buffers = GetEnvBool("ZQ_COPY_GPU_BUFFERS", false);
    if (copy_gpu_buffers) {
        gpu.ReserveCopyBuffers();
    }

    Platform::IrqController::Instance().Register(Platform::InterruptId::GpuIdle,
                                                 &Libraries::GnmDriver::OnGpuIdle, 0);

    Libraries::GnmDriver::RegisterGnmDriverFunctions();

    static const u32 internal_height = InternalDimension("ZQ_INTERNAL_HEIGHT", 1080);
    static const u32 internal_width = InternalDimension("ZQ_INTERNAL_WIDTH", 1920);

    parts.BuildVideoOut(internal_width, internal_height, gpu);

    Libraries::VideoOut::RegisterVideoOutFunctions();
    return 0;
}

GpuLayerParts& ProcessParts() {
    // Never destroyed, like the layer: the presenter inside must outlive every flip.
    static SdlParts* const parts = new SdlParts;
    return *parts;
}

AmdGpu::Liverpool* GetCommandProcessor() {
    return Layer().command_processor.get();
}

} // namespace Zqgpu

int zqgpu_init(const Runtime::GpuInitParams* params) {
    return Zqgpu::InitGpuLayer(*params, Zqgpu::ProcessParts());
}
