// GPU time of a frame's post-processing (the only host pass of a default frame): a 1280 x 720
// display image drawn into a 1920 x 1080 frame, beside a plain vkCmdBlitImage of the same sizes
// with linear filtering. Each iteration records one of the two on a plain command buffer, submits
// it and waits for the queue. Both on lavapipe in one process.

#include <cstdio>
#include <optional>

#include <benchmark/benchmark.h>

#include "support/vulkan_bench.h"
#include "video_core/renderer_vulkan/presenter/host_passes/pass_commands.h"
#include "video_core/renderer_vulkan/presenter/host_passes/post_processing_pass.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

constexpr int kRepetitions = 5;
constexpr u32 kSourceWidth = 1280;
constexpr u32 kSourceHeight = 720;
constexpr u32 kFrameWidth = 1920;
constexpr u32 kFrameHeight = 1080;

Vulkan::Instance* g_instance = nullptr;

/// A device-local RGBA8 image with its memory and one view.
class BenchImage {
public:
    BenchImage(u32 width, u32 height, vk::ImageUsageFlags usage) {
        const vk::Device device = g_instance->GetDevice();
        image = device.createImageUnique({{},
                                          vk::ImageType::e2D,
                                          vk::Format::eR8G8B8A8Unorm,
                                          {width, height, 1},
                                          1,
                                          1,
                                          vk::SampleCountFlagBits::e1,
                                          vk::ImageTiling::eOptimal,
                                          usage});
        const vk::MemoryRequirements requirements = device.getImageMemoryRequirements(*image);
        u32 type = 0;
        while (((requirements.memoryTypeBits >> type) & 1) == 0) {
            ++type;
        }
        memory = device.allocateMemoryUnique({requirements.size, type});
        device.bindImageMemory(*image, *memory, 0);
        view = device.createImageViewUnique({{},
                                             *image,
                                             vk::ImageViewType::e2D,
                                             vk::Format::eR8G8B8A8Unorm,
                                             {},
                                             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    }

    vk::Image Image() const { return *image; }
    vk::ImageView View() const { return *view; }

private:
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
    vk::UniqueImageView view;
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

using Usage = vk::ImageUsageFlagBits;

void BM_PostProcessing(benchmark::State& state) {
    Vulkan::HostPasses::PostProcessingPass pass;
    pass.Create(g_instance->GetDevice(), vk::Format::eR8G8B8A8Unorm);
    const BenchImage source{kSourceWidth, kSourceHeight, Usage::eSampled};
    const BenchImage frame{kFrameWidth, kFrameHeight, Usage::eColorAttachment | Usage::eSampled};
    Bench::DirectCommands commands{*g_instance};
    const vk::CommandBuffer cmdbuf{commands.Handle()};
    commands.Begin();
    Transition(cmdbuf, source.Image(), vk::ImageLayout::eUndefined,
               vk::ImageLayout::eShaderReadOnlyOptimal);
    commands.SubmitAndWait();
    for (auto _ : state) {
        commands.Begin();
        Transition(cmdbuf, frame.Image(), vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eColorAttachmentOptimal);
        pass.Render(cmdbuf, source.View(), frame.Image(), frame.View(), kFrameWidth, kFrameHeight,
                    {1.0f, 0, 0, 0.0f});
        commands.SubmitAndWait();
    }
}
BENCHMARK(BM_PostProcessing)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BlitImage(benchmark::State& state) {
    const BenchImage source{kSourceWidth, kSourceHeight, Usage::eTransferSrc};
    const BenchImage frame{kFrameWidth, kFrameHeight, Usage::eTransferDst};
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
    return Bench::RunVulkanBenchmarks(
        argc, argv, g_instance, [](const Bench::MedianReporter& reporter) {
            Bench::PrintComparison("Frame post-processing 1280x720 -> 1920x1080",
                                   reporter.Time("BM_PostProcessing"), "vkCmdBlitImage",
                                   reporter.Time("BM_BlitImage"), "ms");
        });
}
