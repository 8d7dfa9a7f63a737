// GPU work of a frame through the presenter: PrepareFrame of a 1280 x 720 display buffer in guest
// memory into a 1920 x 1080 frame with Anime4K and FSR off, so post-processing is the only host
// pass, beside a plain vkCmdBlitImage of the same sizes (the display buffer's sRGB format into the
// frame's format, linear filtering). Each iteration of ours is PrepareFrame and the wait for the
// frame's ready tick; the reference records the blit on a plain command buffer, submits it and
// waits for the queue. Presenting each frame and waiting for that is left out of the timing. Both
// run on the presenter's device (lavapipe) in one process, their repetitions interleaved so that
// both meet the same load. Goal: ours at most 1.2 times the blit.
//
// The presenter needs a window, so this runs on an X display, e.g. under Xvfb:
//     xvfb-run -a zq_bench_presenter
// Without a display it says so and exits with status 1.

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include <SDL.h>
#include <benchmark/benchmark.h>

#include "adapters/vk_memory/vk_memory.h"
#include "common/ui_state.h"
#include "gpu/shim/window.h"
#include "support/interleaved_repetitions.h"
#include "support/guest_window.h"
#include "support/vulkan_bench.h"
#include "support/window_presenter.h"
#include "video_core/renderer_vulkan/presenter/host_passes/pass_commands.h"
#include "video_core/renderer_vulkan/presenter/presenter.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/video_out_buffer.h"

namespace {

constexpr int kRepetitions = 9;
constexpr u64 kGuestBase = 0x800000000;
constexpr u64 kGuestBytes = 4ull << 20;
constexpr u32 kSourceWidth = 1280;
constexpr u32 kSourceHeight = 720;
constexpr u32 kFrameWidth = 1920;
constexpr u32 kFrameHeight = 1080;
/// A8B8G8R8Srgb, shown through an R8G8B8A8 sRGB view.
constexpr u32 kPixelFormat = 0x80002200;
constexpr vk::Format kSourceFormat = vk::Format::eR8G8B8A8Srgb;

Vulkan::Presenter* g_presenter = nullptr;
const Vulkan::Instance* g_instance = nullptr;

/// A device-local image with its memory.
class BenchImage {
public:
    BenchImage(vk::Format format, u32 width, u32 height, vk::ImageUsageFlags usage) {
        const vk::Device device = g_instance->GetDevice();
        image = device.createImageUnique({{},
                                          vk::ImageType::e2D,
                                          format,
                                          {width, height, 1},
                                          1,
                                          1,
                                          vk::SampleCountFlagBits::e1,
                                          vk::ImageTiling::eOptimal,
                                          usage});
        const vk::MemoryRequirements requirements = device.getImageMemoryRequirements(*image);
        memory = device.allocateMemoryUnique(
            {requirements.size, VkMemory::FindMemoryType(g_instance->GetMemoryProperties(),
                                                         requirements.memoryTypeBits)
                                    .value()});
        device.bindImageMemory(*image, *memory, 0);
    }

    vk::Image Image() const { return *image; }

private:
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
};

void Transition(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout from,
                vk::ImageLayout to) {
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    const vk::ImageMemoryBarrier2 barrier = Vulkan::HostPasses::ColorBarrier(
        image, from, to, Stage::eAllCommands, Access::eMemoryWrite, Stage::eAllCommands,
        Access::eMemoryRead | Access::eMemoryWrite);
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
}

Libraries::VideoOut::BufferAttributeGroup DisplayBuffer() {
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attribute.pixel_format = kPixelFormat;
    group.attribute.tiling_mode = 1; // linear
    group.attribute.width = kSourceWidth;
    group.attribute.height = kSourceHeight;
    group.attribute.pitch_in_pixel = kSourceWidth;
    return group;
}

/// Blocks until the GPU has rendered `frame`.
void WaitUntilReady(const Vulkan::Frame& frame) {
    const vk::SemaphoreWaitInfo wait{{}, 1, &frame.ready_semaphore, &frame.ready_tick};
    const vk::Result result =
        g_instance->GetDevice().waitSemaphores(wait, std::numeric_limits<u64>::max());
    if (result != vk::Result::eSuccess) {
        std::fprintf(stderr, "waiting for a frame failed: %s\n", vk::to_string(result).c_str());
        std::exit(1);
    }
}

void BM_PrepareFrame(benchmark::State& state) {
    const auto group = DisplayBuffer();
    // Untimed: every frame is made in the window's size and the display buffer is uploaded, so
    // the timed frames only sample it.
    for (size_t i = 0; i < 2 * g_presenter->Frames().size(); ++i) {
        Bench::PresentAndWait(*g_presenter, g_presenter->PrepareFrame(group, kGuestBase));
    }
    for (auto _ : state) {
        Vulkan::Frame* frame = g_presenter->PrepareFrame(group, kGuestBase);
        WaitUntilReady(*frame);
        state.PauseTiming();
        const bool sized = frame->width == kFrameWidth && frame->height == kFrameHeight;
        Bench::PresentAndWait(*g_presenter, frame);
        if (!sized) {
            state.SkipWithError("the frame is not 1920 x 1080");
            break;
        }
        state.ResumeTiming();
    }
    const Ui::Settings& settings = Ui::GetSettings();
    if (settings.anime4k_doubled.load() || settings.sharpening_applied.load() ||
        settings.game_image_width.load() != static_cast<s32>(kSourceWidth)) {
        state.SkipWithError("a host pass other than post-processing ran");
    }
}
BENCHMARK(BM_PrepareFrame)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BlitImage(benchmark::State& state) {
    using Usage = vk::ImageUsageFlagBits;
    const vk::Format frame_format = g_presenter->GetSwapchain().GetSurfaceFormat().format;
    const BenchImage source{kSourceFormat, kSourceWidth, kSourceHeight, Usage::eTransferSrc};
    const BenchImage frame{frame_format, kFrameWidth, kFrameHeight, Usage::eTransferDst};
    Bench::DirectCommands commands{*g_instance};
    const vk::CommandBuffer cmdbuf{commands.Handle()};
    commands.Begin();
    Transition(cmdbuf, source.Image(), vk::ImageLayout::eUndefined,
               vk::ImageLayout::eTransferSrcOptimal);
    commands.SubmitAndWait();
    const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    const vk::ImageBlit region{
        layers,
        {vk::Offset3D{0, 0, 0}, vk::Offset3D{kSourceWidth, kSourceHeight, 1}},
        layers,
        {vk::Offset3D{0, 0, 0}, vk::Offset3D{kFrameWidth, kFrameHeight, 1}}};
    for (auto _ : state) {
        commands.Begin();
        Transition(cmdbuf, frame.Image(), vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eTransferDstOptimal);
        cmdbuf.blitImage(source.Image(), vk::ImageLayout::eTransferSrcOptimal, frame.Image(),
                         vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eLinear);
        commands.SubmitAndWait();
    }
}
BENCHMARK(BM_BlitImage)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = Bench::WithInterleavedRepetitions(argc, argv);
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (!Bench::HasDisplay(argv[0])) {
        return 1;
    }
    if (!Bench::MapGuestWindow(kGuestBase, kGuestBytes)) {
        std::fprintf(stderr, "%s: guest memory could not be mapped\n", argv[0]);
        return 1;
    }
    // Post-processing only; presentation does not wait for a vertical blank.
    auto presenter = Bench::MakeWindowPresenter(argv[0], "zqport presenter benchmark", kFrameWidth,
                                                kFrameHeight);
    if (!presenter) {
        return 1;
    }
    g_presenter = presenter.get();
    g_instance = &presenter->GetInstance();

    Bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    Bench::PrintComparison("PrepareFrame post-processing 1280x720 -> 1920x1080",
                           reporter.Time("BM_PrepareFrame"), "vkCmdBlitImage",
                           reporter.Time("BM_BlitImage"), "ms", Bench::Goal::AtMost(1.2));

    g_presenter = nullptr;
    g_instance = nullptr;
    presenter.reset();
    benchmark::Shutdown();
    return 0;
}
