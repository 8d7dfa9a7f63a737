// The blit helper on the machine's device (lavapipe in CI). Built and destroyed under the
// validation layer without a message, with its pipeline layout named. Graphics pipelines built on
// its modules and layouts copy a single-sampled image into a 4x one, that one back to 1x sample by
// sample, and again to 4x: the 1x copy and the resolve of the last 4x image equal the source texel
// for texel. ToSampleCount maps the five counts and stops on any other.

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapters/vk_memory/vk_memory.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/validated_run.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/blit_helper.h"

namespace {

using SchedulerTest::HostBuffer;
using VideoCore::BlitHelper;

// Sends random texels through a chain of draws and compares the bytes that come back with the
// bytes that went in, so a misplaced or altered texel shows as a mismatch. CopyAcrossSampleCounts
// holds the chain: TestImage supplies the stages, CopyPipeline builds pipelines from the helper's
// shaders, Transition orders one stage after another, and Draw runs one copy. The plain test and
// the validated one both run that function. Elsewhere, entries of Vulkan-Hpp's global dispatcher
// are replaced to see object names or to force an error, and the death tests expect exit code 23.
constexpr u32 Size = 16;
constexpr vk::Format Format = vk::Format::eR8G8B8A8Unorm;
// 16 * 16 texels of 4 bytes make 1024. The 4 is tied to Format, so a format with another texel
// size needs a new factor here and in the loop that fills the upload buffer.
constexpr VkDeviceSize Bytes = Size * Size * 4;

/// A device-local 2D colour image with its memory and one view.
class TestImage {
public:
    TestImage(const Vulkan::Instance& instance, vk::SampleCountFlagBits samples,
              vk::ImageUsageFlags usage)
        : device{instance.GetDevice()} {
        // The initial layout is left at its default, undefined, which is why the first Transition
        // of each image starts from eUndefined.
        image = device.createImageUnique({{},
                                          vk::ImageType::e2D,
                                          Format,
                                          {Size, Size, 1},
                                          1,
                                          1,
                                          samples,
                                          vk::ImageTiling::eOptimal,
                                          usage});
        // The driver's size is used rather than Bytes, since tiling, alignment and extra samples
        // can make an image larger than its packed texels.
        const vk::MemoryRequirements requirements = device.getImageMemoryRequirements(*image);
        memory = device.allocateMemoryUnique(
            {requirements.size,
             VkMemory::FindMemoryType(instance.GetMemoryProperties(), requirements.memoryTypeBits)
                 .value()});
        // Memory must be bound before the view is created. Offset 0 meets whatever alignment the
        // image asks for.
        device.bindImageMemory(*image, *memory, 0);
        view = device.createImageViewUnique({{},
                                             *image,
                                             vk::ImageViewType::e2D,
                                             Format,
                                             {},
                                             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    }

    vk::Image Image() const { return *image; }
    vk::ImageView View() const { return *view; }

private:
    // Not owned, so the device must outlive the image. The handles below are destroyed in reverse
    // order: the view first, then the memory, then the image.
    vk::Device device;
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
    vk::UniqueImageView view;
};

// Makes all earlier writes available and all later commands wait, so callers need only name the
// two layouts. Passing eUndefined as `from` lets the driver discard the contents, which suits only
// an image about to be overwritten completely. The range is one mip and one layer, all a TestImage
// has.
void Transition(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout from,
                vk::ImageLayout to) {
    const vk::ImageMemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eAllCommands,
                                          vk::AccessFlagBits2::eMemoryWrite,
                                          vk::PipelineStageFlagBits2::eAllCommands,
                                          vk::AccessFlagBits2::eMemoryRead |
                                              vk::AccessFlagBits2::eMemoryWrite,
                                          from,
                                          to,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          image,
                                          {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
}

/// A full-screen copy pipeline on the helper's layout: `fragment` into a target of `samples`.
vk::UniquePipeline CopyPipeline(const BlitHelper& helper, vk::ShaderModule fragment,
                                vk::SampleCountFlagBits samples) {
    const vk::PipelineShaderStageCreateInfo stages[]{
        {{}, vk::ShaderStageFlagBits::eVertex, helper.VertexModule(), "main"},
        {{}, vk::ShaderStageFlagBits::eFragment, fragment, "main"}};
    // No vertex attributes exist, so the vertex shader has to derive its three positions from the
    // vertex index.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo assembly{{},
                                                            vk::PrimitiveTopology::eTriangleList};
    // One viewport and one scissor are counted, but their pointers stay null because both are
    // dynamic and set in Draw.
    const vk::PipelineViewportStateCreateInfo viewport{{}, 1, nullptr, 1, nullptr};
    vk::PipelineRasterizationStateCreateInfo raster{};
    // The default is 0, while any width other than 1.0 requires the wideLines feature.
    raster.lineWidth = 1.0f;
    // Must equal the sample count of the image drawn into, so a pipeline built for e4 cannot draw
    // into a 1x target.
    const vk::PipelineMultisampleStateCreateInfo multisample{{}, samples};
    vk::PipelineColorBlendAttachmentState attachment{};
    // The default mask is empty and would leave the target unwritten. Blending stays off, so the
    // shader's output is stored as it is.
    attachment.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                                vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    const vk::PipelineColorBlendStateCreateInfo blend{{}, false, {}, attachment};
    const vk::DynamicState dynamic_states[]{vk::DynamicState::eViewport,
                                            vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    // Takes the place of a render pass: with dynamic rendering the pipeline learns its attachment
    // format from this chained struct, and it must match the view given to Draw.
    const vk::PipelineRenderingCreateInfo rendering{0, Format};
    vk::GraphicsPipelineCreateInfo info{
        {},      stages,       &vertex_input, &assembly, nullptr,  &viewport,
        &raster, &multisample, nullptr,       &blend,    &dynamic, helper.TexturePipelineLayout()};
    info.pNext = &rendering;
    return helper.GetInstance().GetDevice().createGraphicsPipelineUnique({}, info).value;
}

/// Draws `pipeline` with `source` bound into `target` (colour attachment layout).
void Draw(vk::CommandBuffer cmdbuf, const BlitHelper& helper, vk::Pipeline pipeline,
          vk::ImageView source, vk::ImageView target) {
    // Old contents need not be loaded because the draw covers the whole target. Storing is
    // required, since the next stage reads the result. No resolve is set here; the chain does that
    // with a separate command.
    const vk::RenderingAttachmentInfo attachment{target,
                                                 vk::ImageLayout::eColorAttachmentOptimal,
                                                 {},
                                                 {},
                                                 {},
                                                 vk::AttachmentLoadOp::eDontCare,
                                                 vk::AttachmentStoreOp::eStore};
    cmdbuf.beginRendering({{}, {{0, 0}, {Size, Size}}, 1, 0, attachment});
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    // No sampler is given: the descriptor is a sampled image alone. The layout must be the one the
    // source was moved to before the draw.
    const vk::DescriptorImageInfo image{{}, source, vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::WriteDescriptorSet write{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &image};
    // Pushed descriptors are recorded in the command buffer itself, so no set is allocated and
    // each draw keeps its own source.
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, helper.TexturePipelineLayout(), 0,
                                write);
    // The viewport has the size of the target, so each pixel corresponds to one source texel and
    // nothing is scaled.
    cmdbuf.setViewport(0, vk::Viewport{0.0f, 0.0f, float{Size}, float{Size}, 0.0f, 1.0f});
    cmdbuf.setScissor(0, vk::Rect2D{{0, 0}, {Size, Size}});
    cmdbuf.draw(3, 1, 0, 0);
    cmdbuf.endRendering();
}

/// 1x -> 4x -> 1x (per sample) -> 4x -> resolve; true when the 1x copy and the resolve equal the
/// source.
bool CopyAcrossSampleCounts(const Vulkan::Instance& instance) {
    using Usage = vk::ImageUsageFlagBits;
    using Layout = vk::ImageLayout;
    Vulkan::Scheduler scheduler{instance, false};
    BlitHelper helper{instance, scheduler};
    // Used twice, first on the source and later on the 1x copy.
    const vk::UniquePipeline to_4x =
        CopyPipeline(helper, helper.PlainCopyModule(), vk::SampleCountFlagBits::e4);
    const vk::UniquePipeline to_1x =
        CopyPipeline(helper, helper.PerSampleCopyModule(), vk::SampleCountFlagBits::e1);

    const auto one = vk::SampleCountFlagBits::e1;
    const auto four = vk::SampleCountFlagBits::e4;
    TestImage source{instance, one, Usage::eSampled | Usage::eTransferDst};
    TestImage ms{instance, four, Usage::eSampled | Usage::eColorAttachment};
    TestImage single{instance, one,
                     Usage::eSampled | Usage::eColorAttachment | Usage::eTransferSrc};
    TestImage ms_again{instance, four, Usage::eColorAttachment | Usage::eTransferSrc};
    // Never sampled here, but a view may not be created on an image that has transfer usages
    // alone, and TestImage always makes one.
    TestImage resolved{instance, one, Usage::eSampled | Usage::eTransferDst | Usage::eTransferSrc};

    HostBuffer upload{instance, Bytes};
    HostBuffer single_out{instance, Bytes};
    HostBuffer resolved_out{instance, Bytes};
    // The fixed seed gives the same texels on every run, so a failure can be repeated.
    std::mt19937 random{43};
    for (u32 i = 0; i < Bytes / 4; ++i) {
        upload.Words()[i] = static_cast<u32>(random());
    }
    // Zero row length and image height mean tightly packed rows, so the upload and both readbacks
    // share one byte layout and can be compared directly.
    const vk::BufferImageCopy region{
        0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0}, {Size, Size, 1}};
    // The commands refer to the images, buffers and pipelines above, so these must stay alive
    // until Finish() has returned.
    scheduler.Record([&](vk::CommandBuffer cmdbuf) {
        Transition(cmdbuf, source.Image(), Layout::eUndefined, Layout::eTransferDstOptimal);
        cmdbuf.copyBufferToImage(upload.Handle(), source.Image(), Layout::eTransferDstOptimal,
                                 region);
        Transition(cmdbuf, source.Image(), Layout::eTransferDstOptimal,
                   Layout::eShaderReadOnlyOptimal);
        Transition(cmdbuf, ms.Image(), Layout::eUndefined, Layout::eColorAttachmentOptimal);
        Draw(cmdbuf, helper, *to_4x, source.View(), ms.View());
        Transition(cmdbuf, ms.Image(), Layout::eColorAttachmentOptimal,
                   Layout::eShaderReadOnlyOptimal);
        Transition(cmdbuf, single.Image(), Layout::eUndefined, Layout::eColorAttachmentOptimal);
        Draw(cmdbuf, helper, *to_1x, ms.View(), single.View());
        Transition(cmdbuf, single.Image(), Layout::eColorAttachmentOptimal,
                   Layout::eShaderReadOnlyOptimal);
        Transition(cmdbuf, ms_again.Image(), Layout::eUndefined, Layout::eColorAttachmentOptimal);
        // Reads the 1x copy, not the source, so an error made in the earlier draws carries over
        // into the resolved image too.
        Draw(cmdbuf, helper, *to_4x, single.View(), ms_again.View());
        Transition(cmdbuf, ms_again.Image(), Layout::eColorAttachmentOptimal,
                   Layout::eTransferSrcOptimal);
        Transition(cmdbuf, resolved.Image(), Layout::eUndefined, Layout::eTransferDstOptimal);
        const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        // Averages the four samples of each pixel. The result is exact only if they are equal: a
        // channel of 200 in all four gives 800 / 4 = 200, while one stray sample of 0 would give
        // 150.
        cmdbuf.resolveImage(ms_again.Image(), Layout::eTransferSrcOptimal, resolved.Image(),
                            Layout::eTransferDstOptimal,
                            vk::ImageResolve{layers, {}, layers, {}, {Size, Size, 1}});
        Transition(cmdbuf, resolved.Image(), Layout::eTransferDstOptimal,
                   Layout::eTransferSrcOptimal);
        // Left readable by shaders until now because the second 4x draw sampled it.
        Transition(cmdbuf, single.Image(), Layout::eShaderReadOnlyOptimal,
                   Layout::eTransferSrcOptimal);
        cmdbuf.copyImageToBuffer(single.Image(), Layout::eTransferSrcOptimal, single_out.Handle(),
                                 region);
        cmdbuf.copyImageToBuffer(resolved.Image(), Layout::eTransferSrcOptimal,
                                 resolved_out.Handle(), region);
        // Waiting for the GPU does not by itself make its writes visible to the host; this barrier
        // does so for both readback copies.
        const vk::MemoryBarrier2 host{
            vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, host});
    });
    scheduler.Finish();
    // If this holds and the next comparison fails, the fault lies in the second 4x draw or the
    // resolve.
    const bool single_equal = std::memcmp(single_out.Bytes(), upload.Bytes(), Bytes) == 0;
    const bool resolved_equal = std::memcmp(resolved_out.Bytes(), upload.Bytes(), Bytes) == 0;
    EXPECT_TRUE(single_equal) << "4x to 1x";
    EXPECT_TRUE(resolved_equal) << "1x to 4x, resolved";
    return single_equal && resolved_equal;
}

TEST(BlitHelper, CopiesAcrossSampleCountsKeepEveryTexel) {
    EXPECT_TRUE(CopyAcrossSampleCounts(SchedulerTest::SharedInstance()));
}

/// Prints every object name given while installed.
VkResult VKAPI_CALL PrintName(VkDevice, const VkDebugUtilsObjectNameInfoEXT* info) {
    std::fprintf(stderr, "object name: %s\n", info->pObjectName);
    // The real function is not called, so the name goes to stderr only, where the matcher of the
    // validated test looks for it.
    return VK_SUCCESS;
}

TEST(BlitHelperValidation, BuiltUsedAndDestroyedWithoutAMessage) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            {
                const auto real = VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT;
                // Installed before the scheduler is built, so names given by the scheduler would
                // be printed as well. The matcher therefore looks for one line among possibly
                // several, and its closing newline pins the end of the name.
                VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT = &PrintName;
                Vulkan::Scheduler scheduler{instance, false};
                const BlitHelper helper{instance, scheduler};
                // Put back before the helper and scheduler are destroyed at the end of this block,
                // and before the copy chain builds its own.
                VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT = real;
            }
            return CopyAcrossSampleCounts(instance);
        },
        ::testing::HasSubstr("object name: Single texture pipeline layout\n"));
}

TEST(BlitHelperDeathTest, ToSampleCountTakesTheFiveCountsAndStopsOnOthers) {
    // Vulkan's flag bits have the same numeric values as the counts, so a bare cast would pass
    // these five checks too. The exits below rule it out: 3 would become e1 | e2, and 0 no bit at
    // all.
    EXPECT_EQ(VideoCore::ToSampleCount(1), vk::SampleCountFlagBits::e1);
    EXPECT_EQ(VideoCore::ToSampleCount(2), vk::SampleCountFlagBits::e2);
    EXPECT_EQ(VideoCore::ToSampleCount(4), vk::SampleCountFlagBits::e4);
    EXPECT_EQ(VideoCore::ToSampleCount(8), vk::SampleCountFlagBits::e8);
    EXPECT_EQ(VideoCore::ToSampleCount(16), vk::SampleCountFlagBits::e16);
    // Runs the statement in a freshly started copy of the test program instead of a bare fork,
    // which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(VideoCore::ToSampleCount(3), ::testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown samples count = 3");
    EXPECT_EXIT(VideoCore::ToSampleCount(0), ::testing::ExitedWithCode(23),
                "Unknown samples count = 0");
}

VkResult VKAPI_CALL FailPipelineLayout(VkDevice, const VkPipelineLayoutCreateInfo*,
                                       const VkAllocationCallbacks*, VkPipelineLayout*) {
    // The output handle is left unwritten, so the caller has only the result to go by.
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

TEST(BlitHelperDeathTest, AFailedPipelineLayoutStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs only in the child process, so the replaced dispatcher entry ends with it and needs no
    // restoring.
    const auto build = [] {
        // Fetched before the entry is replaced, so creating the instance still uses the real
        // function.
        const Vulkan::Instance& instance = SchedulerTest::SharedInstance();
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreatePipelineLayout = &FailPipelineLayout;
        Vulkan::Scheduler scheduler{instance, false};
        const BlitHelper helper{instance, scheduler};
        // Reached only if the helper's constructor returns despite the error. Code 0 is not the
        // expected 23, so the test then fails, and no destructors run.
        std::_Exit(0);
    };
    EXPECT_EXIT(build(), ::testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to create graphics pipeline layout: "
                "ErrorOutOfHostMemory");
}

} // namespace
