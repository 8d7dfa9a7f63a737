// The runtime's sample-count switches, colour/depth copies and mip copies on the machine's Vulkan
// device (lavapipe in CI: 1 and 4 samples, so a request for 2 gets one sample and one for 8 gets
// four). Samples are read back one by one with a probe compute shader. The scenarios run plainly
// and under the validation layer with its synchronisation checks (which must stay silent); the
// validated device does not enable VK_KHR_maintenance8, so colour/depth copies take the staging
// route there and the plain image copy elsewhere. Commands and names are counted through spies on
// the dispatcher.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sample_probe.comp.h" // generated: kSampleProbeSpirv
#include "video_core/renderer_vulkan/runtime/runtime_rig.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/validated_run.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/blit_helper.h"

namespace {

using RuntimeTest::ImageOf;
using RuntimeTest::MakeBuffer;
using RuntimeTest::Rig;
using SchedulerTest::ScopedEntry;
using SchedulerTest::SharedInstance;
using VideoCore::Buffer;
using VideoCore::Image;
using VideoCore::ImageType2D;
using Layout = vk::ImageLayout;

// Sixteen bytes a texel, the size of the four floats TexelOf returns, so texels can be moved with
// memcpy and compared bit for bit after a round trip.
constexpr vk::Format Rgba32f = vk::Format::eR32G32B32A32Sfloat;
// An image of this side in Rgba32f takes 8 x 8 x 16 = 1024 bytes, which is the 0x400 that
// ColorInfo gives as guest size.
constexpr u32 Side = 8;

/// Failed checks of a scenario, printed as they happen (a validated run reports only a bool).
struct Checks {
    // Goes from true to false at the first failed check and is not set back, so a scenario runs
    // on, prints its later failures too and still returns false.
    bool ok = true;
    void operator()(bool condition, const std::string& what) {
        if (!condition) {
            std::fprintf(stderr, "check failed: %s\n", what.c_str());
            ok = false;
        }
    }
};

/// The texel every sample of pixel (x, y) holds after an upload tagged `tag`.
std::array<float, 4> TexelOf(u32 x, u32 y, u32 tag) {
    // The divisors are powers of two, so the values are exact in a float and survive a bitwise
    // comparison. Pixel (3, 2) with tag 1 gives 3/16, 2/16, 1/8 and 0.25 + (5 % 3) / 4 = 0.75. The
    // tag reaches the third component alone, which is what tells two uploads apart.
    return {static_cast<float>(x) / 16.0f, static_cast<float>(y) / 16.0f,
            static_cast<float>(tag) / 8.0f, 0.25f + static_cast<float>((x + y) % 3) / 4.0f};
}

std::vector<u8> TexelBytes(u32 width, u32 height, u32 tag) {
    // Rows are packed without padding, 16 bytes a texel: an 8 x 8 image needs 1024 bytes. The
    // first factor is widened so that the product is computed in size_t.
    std::vector<u8> bytes(std::size_t{width} * height * 16);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            const std::array<float, 4> texel = TexelOf(x, y, tag);
            std::memcpy(bytes.data() + (std::size_t{y} * width + x) * 16, texel.data(), 16);
        }
    }
    return bytes;
}

/// Uploads the texels tagged `tag` into the image's current (single-sampled) backing.
void Fill(Rig& rig, Image& image, u32 tag, std::vector<Buffer>& keep) {
    const std::vector<u8> bytes = TexelBytes(image.info.width, image.info.height, tag);
    // The caller's list owns the staging buffer because nothing here waits for the GPU: the
    // recorded copy may still read it after this function returns. The list has to outlive the
    // work that uses it.
    keep.push_back(MakeBuffer(rig.instance, bytes.size()));
    RuntimeTest::Upload(rig, image, {RuntimeTest::WholeLevel(VK_IMAGE_ASPECT_COLOR_BIT,
                                                             image.info.width, image.info.height)},
                        bytes, keep.back());
}

/// Reads the current backing's samples one by one: four floats per sample, samples of a pixel
/// together, pixels row by row. The image ends in SHADER_READ_ONLY_OPTIMAL.
class SampleProbe {
public:
    // Builds a compute pipeline with two bindings, the sampled image at 0 and the output buffer at
    // 1. The set layout is made for push descriptors, so Read writes its bindings straight into
    // the command buffer and there is no descriptor pool or set to keep alive.
    explicit SampleProbe(const Vulkan::Instance& instance) : device{instance.GetDevice()} {
        const std::array bindings{
            vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1,
                                           vk::ShaderStageFlagBits::eCompute},
            vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                           vk::ShaderStageFlagBits::eCompute}};
        set_layout = device.createDescriptorSetLayoutUnique(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
        // Twelve bytes are three u32 values: width, height and sample count, in the order of the
        // `size` array that Read pushes.
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, 12};
        layout = device.createPipelineLayoutUnique({{}, *set_layout, range});
        const vk::ShaderModule module = Vulkan::CompileSPV(kSampleProbeSpirv, device);
        pipeline = device
                       .createComputePipelineUnique(
                           {}, {{},
                                {{}, vk::ShaderStageFlagBits::eCompute, module, "main"},
                                *layout})
                       .value;
        // A shader module is needed only while pipelines are created from it, so it can go as soon
        // as the pipeline exists.
        device.destroyShaderModule(module);
    }

    // Moves the image to a readable layout, dispatches the probe over all samples into a mapped
    // buffer, waits for the GPU and copies the floats out. The wait makes this a full
    // synchronisation point in the middle of a scenario.
    std::vector<float> Read(Rig& rig, Image& image) {
        // Takes the count the backing was really created with, not the requested one: a backing
        // asked for 8 samples may hold 4, and the buffer size and the dispatch must follow what
        // exists.
        const u32 samples = static_cast<u32>(image.backing->create_info.samples);
        const u32 count = image.info.width * image.info.height * samples;
        // Each sample takes four floats: 8 x 8 pixels with 4 samples are 256 samples and 4096
        // bytes.
        Buffer out = MakeBuffer(rig.instance, u64{count} * 16);
        // The layout asked for here must be the one named in the descriptor below. Barriers are
        // flushed only if the image needed some, and before the dispatch is recorded.
        if (image.GetBarriers(rig.runtime, Layout::eShaderReadOnlyOptimal,
                              vk::PipelineStageFlagBits2::eComputeShader,
                              vk::AccessFlagBits2::eShaderRead)) {
            rig.runtime.FlushBarriers();
        }
        // A view for sampling has to name the aspect the format has. A depth image therefore gets
        // the depth aspect, and its value is read from the first of the sample's four floats.
        const vk::ImageAspectFlags aspect = image.info.props.depth_image != 0
                                                ? vk::ImageAspectFlagBits::eDepth
                                                : vk::ImageAspectFlagBits::eColor;
        const vk::UniqueImageView view = device.createImageViewUnique(
            {{},
             image.GetImage(),
             vk::ImageViewType::e2D,
             image.backing->create_info.format,
             {},
             {aspect, 0, 1, 0, 1}});
        const std::array<u32, 3> size{image.info.width, image.info.height, samples};
        // The recorded function holds raw handles of the view and the buffer and a pointer to this
        // probe. All three stay alive until Finish has returned below, which is why they may be
        // locals of this call.
        rig.scheduler.Record([this, view = *view, buffer = out.Handle(), size,
                              count](vk::CommandBuffer cmdbuf) {
            const vk::DescriptorImageInfo image_info{{}, view, Layout::eShaderReadOnlyOptimal};
            const vk::DescriptorBufferInfo buffer_info{buffer, 0, VK_WHOLE_SIZE};
            const std::array writes{
                vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &image_info},
                vk::WriteDescriptorSet{
                    {}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffer_info}};
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
            cmdbuf.pushConstants(*layout, vk::ShaderStageFlagBits::eCompute, 0, 12, size.data());
            // One group for each 64 samples, rounded up so that a last partial group still runs:
            // 256 samples give 4 groups, 65 would give 2.
            cmdbuf.dispatch((count + 63) / 64, 1, 1);
            // Waiting for the GPU does not by itself make shader writes visible to the CPU. This
            // barrier makes the buffer's contents available to host reads before the memcpy.
            const vk::MemoryBarrier2 host{
                vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, host});
        });
        // Has to come before the memcpy and before the view and the buffer are destroyed at the
        // end of the call, since the GPU uses both until then.
        rig.scheduler.Finish();
        std::vector<float> values(std::size_t{count} * 4);
        std::memcpy(values.data(), out.MappedSpan().data(), values.size() * 4);
        return values;
    }

private:
    vk::Device device;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
};

/// Whether every one of the `samples` samples of every pixel holds `expected(x, y, sample)`.
template <typename Expected>
bool AllSamples(const std::vector<float>& values, u32 width, u32 samples, Expected&& expected) {
    // Four floats a sample: 1024 floats with 4 samples a pixel are 64 pixels. The height follows
    // from the length of the values and needs no parameter.
    const std::size_t pixels = values.size() / 4 / samples;
    for (std::size_t pixel = 0; pixel < pixels; ++pixel) {
        for (u32 s = 0; s < samples; ++s) {
            const std::array<float, 4> want = expected(static_cast<u32>(pixel % width),
                                                       static_cast<u32>(pixel / width), s);
            // Compares 16 bytes bit for bit, without a tolerance. Sample 2 of pixel 9 in an image
            // 8 wide, which is (1, 1), starts at float (9 * 4 + 2) * 4 = 152. The first difference
            // is printed and ends the search.
            if (std::memcmp(values.data() + (pixel * samples + s) * 4, want.data(), 16) != 0) {
                std::fprintf(stderr, "pixel %zu sample %u differs\n", pixel, s);
                return false;
            }
        }
    }
    return true;
}

/// The current (single-sampled) backing read back as it is: not through the runtime's download,
/// which would first return the image to its own sample count.
std::vector<float> ReadSingle(Rig& rig, Image& image) {
    Buffer out = MakeBuffer(rig.instance, u64{image.info.width} * image.info.height * 16);
    // The copy below names the transfer source layout, so the transition has to be flushed before
    // the copy is recorded.
    if (image.GetBarriers(rig.runtime, Layout::eTransferSrcOptimal,
                          vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead)) {
        rig.runtime.FlushBarriers();
    }
    const VkBufferImageCopy region = RuntimeTest::WholeLevel(
        VK_IMAGE_ASPECT_COLOR_BIT, image.info.width, image.info.height);
    // Goes through the C entry point, hence the casts to plain handles. They are captured by
    // value, and `out` lives until after Finish, so the function may run later than this
    // statement.
    rig.scheduler.Record([handle = static_cast<VkImage>(image.GetImage()),
                          buffer = static_cast<VkBuffer>(out.Handle()),
                          region](vk::CommandBuffer cmdbuf) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyImageToBuffer(
            cmdbuf, handle, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
        // Same purpose as the barrier in SampleProbe::Read, but from the copy stage: without it
        // the mapped memory need not show what the copy wrote.
        const vk::MemoryBarrier2 host{vk::PipelineStageFlagBits2::eCopy,
                                      vk::AccessFlagBits2::eTransferWrite,
                                      vk::PipelineStageFlagBits2::eHost,
                                      vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, host});
    });
    rig.scheduler.Finish();
    std::vector<float> values(std::size_t{image.info.width} * image.info.height * 4);
    std::memcpy(values.data(), out.MappedSpan().data(), values.size() * 4);
    return values;
}

// Tile mode, address and size are set because they become part of the backing's debug name.
// SwitchesAreSilentAndNamed expects them there as "Thin2DThin" and "0x1000:0x400", so a change
// here has to be made in its strings too.
VideoCore::ImageInfo ColorInfo(u32 samples) {
    VideoCore::ImageInfo info = ImageOf(Rgba32f, ImageType2D, Side, Side, 1, 1, 1, samples);
    info.tile_mode = 14;
    info.guest_address = 0x1000;
    info.guest_size = 0x400;
    return info;
}

/// Writes sample k of every pixel of the multisampled `target` (colour attachment layout) from
/// `sources[k]` with a pipeline of the helper's modules whose sample mask lets only sample k
/// through: a multisampled image whose samples all differ.
void FillSamplesApart(Rig& rig, Image& target, std::vector<std::unique_ptr<Image>>& sources) {
    VideoCore::BlitHelper& helper = rig.runtime.GetBlitHelper();
    const vk::Device device = rig.instance.GetDevice();
    if (target.GetBarriers(rig.runtime, Layout::eColorAttachmentOptimal,
                           vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                           vk::AccessFlagBits2::eColorAttachmentWrite)) {
        rig.runtime.FlushBarriers();
    }
    // One pass for each source, with its own pipeline because the sample mask is part of the
    // pipeline state. Four sources cover the four samples of the target.
    for (std::size_t k = 0; k < sources.size(); ++k) {
        Image& source = *sources[k];
        if (source.GetBarriers(rig.runtime, Layout::eShaderReadOnlyOptimal,
                               vk::PipelineStageFlagBits2::eFragmentShader,
                               vk::AccessFlagBits2::eShaderRead)) {
            rig.runtime.FlushBarriers();
        }
        const vk::PipelineShaderStageCreateInfo stages[]{
            {{}, vk::ShaderStageFlagBits::eVertex, helper.VertexModule(), "main"},
            {{}, vk::ShaderStageFlagBits::eFragment, helper.PlainCopyModule(), "main"}};
        const vk::PipelineVertexInputStateCreateInfo vertex_input{};
        const vk::PipelineInputAssemblyStateCreateInfo assembly{
            {}, vk::PrimitiveTopology::eTriangleList};
        // The counts are fixed at one while the pointers are null, because viewport and scissor
        // are dynamic states, set in the command buffer below.
        const vk::PipelineViewportStateCreateInfo viewport{{}, 1, nullptr, 1, nullptr};
        vk::PipelineRasterizationStateCreateInfo raster{};
        raster.lineWidth = 1.0f;
        // Source k = 2 gives the mask 0b0100, so the triangle covers whole pixels but writes
        // sample 2 alone. The pipeline is built for four samples, which has to equal the target's
        // real count.
        const vk::SampleMask mask = 1u << k;
        const vk::PipelineMultisampleStateCreateInfo multisample{
            {}, vk::SampleCountFlagBits::e4, false, 0.0f, &mask};
        vk::PipelineColorBlendAttachmentState attachment{};
        attachment.colorWriteMask = vk::ColorComponentFlagBits::eR |
                                    vk::ColorComponentFlagBits::eG |
                                    vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
        const vk::PipelineColorBlendStateCreateInfo blend{{}, false, {}, attachment};
        const vk::DynamicState dynamic_states[]{vk::DynamicState::eViewport,
                                                vk::DynamicState::eScissor};
        const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
        const vk::Format format = target.backing->create_info.format;
        // There is no render pass object, so the attachment format reaches the pipeline through
        // this structure in the pNext chain. It must match the format of the view that is rendered
        // to.
        const vk::PipelineRenderingCreateInfo rendering{0, format};
        vk::GraphicsPipelineCreateInfo info{{},          stages,   &vertex_input,
                                            &assembly,   nullptr,  &viewport,
                                            &raster,     &multisample, nullptr,
                                            &blend,      &dynamic, helper.TexturePipelineLayout()};
        info.pNext = &rendering;
        auto pipeline = device.createGraphicsPipelineUnique({}, info).value;
        auto source_view = device.createImageViewUnique(
            {{}, source.GetImage(), vk::ImageViewType::e2D, format, {},
             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
        auto target_view = device.createImageViewUnique(
            {{}, target.GetImage(), vk::ImageViewType::e2D, format, {},
             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
        rig.scheduler.Record([&helper, pipeline = *pipeline, source = *source_view,
                              target_view = *target_view](vk::CommandBuffer cmdbuf) {
            // Loading the attachment keeps the samples written by the earlier passes; a clear here
            // would leave only the last source's sample. The first pass loads undefined contents,
            // which the four masks together replace.
            const vk::RenderingAttachmentInfo color{target_view,
                                                    Layout::eColorAttachmentOptimal,
                                                    {},
                                                    {},
                                                    {},
                                                    vk::AttachmentLoadOp::eLoad,
                                                    vk::AttachmentStoreOp::eStore};
            // Render area, viewport and scissor are fixed to Side, so the target and the sources
            // have to be Side x Side images.
            cmdbuf.beginRendering({{}, {{0, 0}, {Side, Side}}, 1, 0, color});
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
            const vk::DescriptorImageInfo image{{}, source, Layout::eShaderReadOnlyOptimal};
            const vk::WriteDescriptorSet write{
                {}, 0, 0, 1, vk::DescriptorType::eSampledImage, &image};
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics,
                                        helper.TexturePipelineLayout(), 0, write);
            cmdbuf.setViewport(0, vk::Viewport{0.0f, 0.0f, float{Side}, float{Side}, 0.0f, 1.0f});
            cmdbuf.setScissor(0, vk::Rect2D{{0, 0}, {Side, Side}});
            cmdbuf.draw(3, 1, 0, 0);
            cmdbuf.endRendering();
            // The next pass loads and writes the same attachment, so this pass's writes must be
            // made visible to both its reads and its writes.
            const vk::MemoryBarrier2 between{
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentWrite,
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentRead |
                    vk::AccessFlagBits2::eColorAttachmentWrite};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, between});
        });
        // The pipeline and both views belong to this turn of the loop and are destroyed at its
        // end, so the GPU has to be done with them first.
        rig.scheduler.Finish();
    }
    target.GetBarriers(rig.runtime, Layout::eColorAttachmentOptimal,
                       vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                       vk::AccessFlagBits2::eColorAttachmentWrite);
    rig.runtime.FlushBarriers();
}

/// 1 -> 4 -> 1 -> 4 with copies, 4 -> 1 and 4 -> 2 (one sample here) from distinct samples, and
/// a request for 8 (four here) from one sample and from four.
bool SampleSwitches(const Vulkan::Instance& instance, bool deferred) {
    Checks check;
    // The probe and the buffer list are declared before the rig and so are destroyed after it,
    // while the images come after the rig and go before it. Keep this order when adding locals.
    SampleProbe probe{instance};
    std::vector<Buffer> keep;
    Rig rig{instance, deferred};
    VideoCore::BlitHelper& helper = rig.runtime.GetBlitHelper();
    // Makes an expectation that ignores the sample index: each sample of a pixel has to hold the
    // same texel, as it does after copying from a single-sampled source.
    const auto same = [](u32 tag) {
        return [tag](u32 x, u32 y, u32) { return TexelOf(x, y, tag); };
    };

    Image image{rig.instance, rig.runtime, rig.views, ColorInfo(1)};
    Fill(rig, image, 1, keep);
    // The third argument asks for the contents to be carried over. The image keeps its first
    // backing and gains one for 4 samples, so the list then holds two.
    rig.runtime.SetBackingSamples(image, 4, true);
    check(image.backings.size() == 2, "one backing for 4");
    check(image.backing->create_info.samples == vk::SampleCountFlagBits::e4, "4 real samples");
    check(AllSamples(probe.Read(rig, image), Side, 4, same(1)), "1 to 4: every sample");
    rig.runtime.SetBackingSamples(image, 1, true);
    check(AllSamples(ReadSingle(rig, image), Side, 1, same(1)), "4 to 1");
    // Writes new texels into the single-sampled backing only. The 4-sample backing still holds tag
    // 1, so the switch that follows must reuse it and yet replace its contents.
    Fill(rig, image, 2, keep);
    rig.runtime.SetBackingSamples(image, 4, true);
    check(image.backings.size() == 2, "the second switch to 4 reuses its backing");
    check(AllSamples(probe.Read(rig, image), Side, 4, same(2)), "and overwrites its samples");
    // Three copies have run by now: 1 to 4, 4 to 1 and 1 to 4 again. The last one finds the first
    // one's pipeline, which leaves two.
    check(helper.MsCopyPipelines().size() == 2, "1x and 4x sources: two pipelines");

    // Four distinct samples, then 4 -> 1 and 4 -> 2 take sample 0.
    std::vector<std::unique_ptr<Image>> sources;
    // Tags 10 to 13 put 1.25, 1.375, 1.5 and 1.625 into the third component, so a sample shows
    // which source it came from.
    for (u32 k = 0; k < 4; ++k) {
        sources.push_back(std::make_unique<Image>(rig.instance, rig.runtime, rig.views,
                                                  ColorInfo(1)));
        Fill(rig, *sources.back(), 10 + k, keep);
    }
    Image ms{rig.instance, rig.runtime, rig.views, ColorInfo(4)};
    FillSamplesApart(rig, ms, sources);
    check(AllSamples(probe.Read(rig, ms), Side, 4,
                     [](u32 x, u32 y, u32 s) { return TexelOf(x, y, 10 + s); }),
          "four distinct samples");
    rig.runtime.SetBackingSamples(ms, 1, true);
    check(AllSamples(ReadSingle(rig, ms), Side, 1, same(10)), "4 to 1 takes sample 0");
    // Returns to the 4-sample backing without a copy, so its four distinct samples are still
    // there. With a copy they would be overwritten by the single-sampled contents and the next
    // check would prove nothing.
    rig.runtime.SetBackingSamples(ms, 4, false);
    rig.runtime.SetBackingSamples(ms, 2, true);
    check(ms.backing->create_info.samples == vk::SampleCountFlagBits::e1, "2 is one sample here");
    check(AllSamples(ReadSingle(rig, ms), Side, 1, same(10)), "4 to 2 takes sample 0");

    // A request for 8: the backing and the pipeline have four samples.
    rig.runtime.SetBackingSamples(ms, 4, false);
    // The current backing is the one for 4, so this copies between two backings that both have
    // four real samples although they were asked for with different counts.
    rig.runtime.SetBackingSamples(ms, 8, true);
    // A backing keeps the requested count in num_samples and the real one in its create info.
    // Lookups by request and work on the real image therefore need different fields.
    check(ms.backing->num_samples == 8 &&
              ms.backing->create_info.samples == vk::SampleCountFlagBits::e4,
          "8 requested, 4 real");
    // With equal real counts each sample has to keep its own value. Spreading sample 0 over the
    // pixel would give tag 10 everywhere and fail here.
    check(AllSamples(probe.Read(rig, ms), Side, 4,
                     [](u32 x, u32 y, u32 s) { return TexelOf(x, y, 10 + s); }),
          "4 to 8 (real 4): sample by sample");
    Image single{rig.instance, rig.runtime, rig.views, ColorInfo(1)};
    Fill(rig, single, 5, keep);
    rig.runtime.SetBackingSamples(single, 8, true);
    check(AllSamples(probe.Read(rig, single), Side, 4, same(5)), "1 to 8 (real 4)");
    // Pipelines are keyed by the real sample count, so requests for 4 and for 8 share one. A key
    // of 8 would mean a pipeline whose count does not fit the image it renders to.
    for (const auto& [key, pipeline] : helper.MsCopyPipelines()) {
        check(key.num_samples != 8, "no pipeline keyed with 8");
    }
    // Copies into four samples from one sample and from four: two pipelines (of one name).
    const vk::Format format = ms.backing->create_info.format;
    // The single-sampled key is used by the copies from 1 to 4 and from 1 to a requested 8, the
    // multisampled one by 4 to a requested 8. The source's kind is part of the key because the two
    // need separate pipelines.
    for (const bool src_msaa : {false, true}) {
        check(std::count_if(helper.MsCopyPipelines().begin(), helper.MsCopyPipelines().end(),
                            [&](const auto& entry) {
                                return entry.first ==
                                       VideoCore::BlitPipelineKey{4, format, src_msaa};
                            }) == 1,
              "one pipeline for 4 samples from a multisampled source: " +
                  std::to_string(src_msaa));
    }
    // The images, sources and staging buffers above are destroyed on return, so the recorded work
    // has to be finished first.
    rig.scheduler.Finish();
    return check.ok;
}

TEST(RuntimeSamples, SwitchesCarrySamplesOver) {
    for (const bool deferred : {false, true}) {
        EXPECT_TRUE(SampleSwitches(SharedInstance(), deferred)) << deferred;
    }
}

/// Prints every object name given while installed.
VkResult VKAPI_CALL PrintObjectName(VkDevice, const VkDebugUtilsObjectNameInfoEXT* info) {
    // Written to stderr, where the validated run's matcher looks for it. The call is not passed on
    // to the real function and reports success, so objects carry no names while this is installed.
    std::fprintf(stderr, "object name: %s\n", info->pObjectName);
    return VK_SUCCESS;
}

TEST(RuntimeSamplesValidation, SwitchesAreSilentAndNamed) {
    // The expected text shows which count goes where: a backing's name has the requested one, so
    // S:8 appears, while a pipeline's name has the real one, so "MS Image 8" must not appear.
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            ScopedEntry<PFN_vkSetDebugUtilsObjectNameEXT> names{
                VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT, &PrintObjectName};
            bool ok = SampleSwitches(instance, true);
            // A tile mode outside the name table leaves its field empty.
            Rig rig{instance, false};
            VideoCore::ImageInfo info = ColorInfo(1);
            // With the field empty, the expected name has two spaces between "8x8x1" and the
            // format.
            info.tile_mode = 27;
            Image image{rig.instance, rig.runtime, rig.views, info};
            rig.runtime.SetBackingSamples(image, 4, false);
            return ok;
        },
        ::testing::AllOf(
            ::testing::HasSubstr("object name: Image 8x8x1 Thin2DThin R32G32B32A32Sfloat "
                                 "0x1000:0x400 L:1 M:1 S:4 (backing)\n"),
            ::testing::HasSubstr("object name: Image 8x8x1 Thin2DThin R32G32B32A32Sfloat "
                                 "0x1000:0x400 L:1 M:1 S:8 (backing)\n"),
            ::testing::HasSubstr("object name: Image 8x8x1  R32G32B32A32Sfloat 0x1000:0x400 "
                                 "L:1 M:1 S:4 (backing)\n"),
            ::testing::HasSubstr("object name: Non MS Image to MS Image 4\n"),
            ::testing::Not(::testing::HasSubstr("Non MS Image to MS Image 8"))));
}

TEST(RuntimeSamples, SwitchingRules) {
    Rig rig{SharedInstance(), false};
    Image image{rig.instance, rig.runtime, rig.views, ColorInfo(1)};
    // Kept to check identity later on: adding a second backing must not move the first, and
    // switching back must return this same object and not an equal new one.
    VideoCore::ImageBacking* const first = image.backing;
    for (const bool copy : {false, true}) {
        // Asking for the count the image already has must change nothing, whether or not a copy is
        // wanted: no new backing and no queued barrier.
        rig.runtime.SetBackingSamples(image, 1, copy);
        EXPECT_EQ(image.backing, first);
        EXPECT_EQ(image.backings.size(), 1u);
        EXPECT_TRUE(rig.runtime.PendingImageBarriers().empty());
    }
    rig.runtime.SetBackingSamples(image, 4, false);
    EXPECT_EQ(image.backings.size(), 2u);
    EXPECT_EQ(image.backing->layout, Layout::eUndefined) << "made without a copy";
    EXPECT_EQ(image.backing->num_samples, 4u);
    // Without a copy the switch only selects another backing, so there is nothing to transition
    // and the list of pending barriers stays empty.
    rig.runtime.SetBackingSamples(image, 1, false);
    EXPECT_EQ(image.backing, first);
    EXPECT_TRUE(rig.runtime.PendingImageBarriers().empty());
}

// Runs in the child process of the death test, where the switch has to stop the process before the
// function returns. The copy flag is false, so the rule holds for depth images even when no
// contents are carried over.
void SwitchDepthImage() {
    Rig rig{SharedInstance(), false};
    Image depth{rig.instance, rig.runtime, rig.views,
                ImageOf(vk::Format::eD32Sfloat, ImageType2D, Side, Side, 1, 1, 1)};
    rig.runtime.SetBackingSamples(depth, 4, false);
}

// The image has two mip levels and asks for its contents to be carried over, which the copy
// between sample counts must refuse.
void CopyTwoLevels() {
    Rig rig{SharedInstance(), false};
    Image levels{rig.instance, rig.runtime, rig.views,
                 ImageOf(Rgba32f, ImageType2D, Side, Side, 1, 2, 1)};
    rig.runtime.SetBackingSamples(levels, 4, true);
}

TEST(RuntimeSamplesDeathTest, DepthImagesLargerCopiesAndOtherImageTypesStop) {
    // This style starts the test binary anew for each statement instead of only forking, so the
    // child does not inherit a process that already has a Vulkan device and running threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(SwitchDepthImage(), ::testing::ExitedWithCode(23),
                "Assertion Failed!\nSwapping samples is only valid for color images");
    EXPECT_EXIT(CopyTwoLevels(), ::testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(VideoCore::ConvertImageType(11), ::testing::ExitedWithCode(23),
                "Unreachable code!\nUnexpected image type 11");
    EXPECT_EXIT(VideoCore::ConvertImageType(15), ::testing::ExitedWithCode(23),
                "Unexpected image type 15");
}

// --- What a copy records ---

/// Counts the commands of a copy between sample counts, and passes them on.
struct DrawSpy {
    // Guards the lists below. Each hook releases it before calling the real function, so the lock
    // is not held while the driver runs.
    static inline std::mutex mutex;
    // The lists are static because a Vulkan entry point is a plain function without user data.
    // They outlive a test, so a test has to clear them before it counts.
    static inline std::vector<VkRect2D> areas;
    static inline std::vector<VkViewport> viewports;
    static inline std::vector<VkRect2D> scissors;
    static inline std::vector<u32> draws;
    static inline std::vector<VkImageView> destroyed;
    // The hooks call through these pointers without a check. They are null until the test fills
    // them from the replaced entries, which has to happen before the first hooked command.
    static inline PFN_vkCmdBeginRendering real_begin = nullptr;
    static inline PFN_vkCmdSetViewportWithCount real_viewport = nullptr;
    static inline PFN_vkCmdSetScissorWithCount real_scissor = nullptr;
    static inline PFN_vkCmdDraw real_draw = nullptr;
    static inline PFN_vkDestroyImageView real_destroy = nullptr;

    static void VKAPI_CALL Begin(VkCommandBuffer cmdbuf, const VkRenderingInfo* info) {
        {
            std::scoped_lock lock{mutex};
            // Copies the area, since the structure behind `info` is only guaranteed to exist
            // during the call.
            areas.push_back(info->renderArea);
        }
        real_begin(cmdbuf, info);
    }
    static void VKAPI_CALL Viewport(VkCommandBuffer cmdbuf, u32 count, const VkViewport* list) {
        {
            std::scoped_lock lock{mutex};
            viewports.insert(viewports.end(), list, list + count);
        }
        real_viewport(cmdbuf, count, list);
    }
    static void VKAPI_CALL Scissor(VkCommandBuffer cmdbuf, u32 count, const VkRect2D* list) {
        {
            std::scoped_lock lock{mutex};
            scissors.insert(scissors.end(), list, list + count);
        }
        real_scissor(cmdbuf, count, list);
    }
    static void VKAPI_CALL Draw(VkCommandBuffer cmdbuf, u32 vertices, u32 instances, u32 first,
                                u32 first_instance) {
        {
            std::scoped_lock lock{mutex};
            draws.push_back(vertices);
        }
        real_draw(cmdbuf, vertices, instances, first, first_instance);
    }
    static void VKAPI_CALL Destroy(VkDevice device, VkImageView view,
                                   const VkAllocationCallbacks* callbacks) {
        {
            std::scoped_lock lock{mutex};
            destroyed.push_back(view);
        }
        real_destroy(device, view, callbacks);
    }
};

TEST(RuntimeSamples, ACopyRecordsOneFullScreenDrawAndRetiresItsViewsWithItsTick) {
    const Vulkan::Instance& instance = SharedInstance();
    // The hooks are installed before the rig and the image are made and removed after both are
    // gone, so commands issued by their destructors still pass through them.
    ScopedEntry<PFN_vkCmdBeginRendering> begin{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginRendering,
                                               &DrawSpy::Begin};
    ScopedEntry<PFN_vkCmdSetViewportWithCount> viewport{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetViewportWithCount, &DrawSpy::Viewport};
    ScopedEntry<PFN_vkCmdSetScissorWithCount> scissor{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetScissorWithCount, &DrawSpy::Scissor};
    ScopedEntry<PFN_vkCmdDraw> draw{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdDraw, &DrawSpy::Draw};
    ScopedEntry<PFN_vkDestroyImageView> destroy{VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyImageView,
                                                &DrawSpy::Destroy};
    // Has to come before anything is recorded; from the lines above on, the dispatcher already
    // leads to hooks that call these pointers.
    DrawSpy::real_begin = begin.Original();
    DrawSpy::real_viewport = viewport.Original();
    DrawSpy::real_scissor = scissor.Original();
    DrawSpy::real_draw = draw.Original();
    DrawSpy::real_destroy = destroy.Original();
    DrawSpy::areas.clear();
    DrawSpy::viewports.clear();
    DrawSpy::scissors.clear();
    DrawSpy::draws.clear();
    DrawSpy::destroyed.clear();

    Rig rig{instance, true};
    // Width and height differ, so a copy that swaps them, or takes them from the wrong place,
    // fails the checks on area, viewport and scissor.
    Image image{rig.instance, rig.runtime, rig.views,
                ImageOf(vk::Format::eR8G8B8A8Unorm, ImageType2D, 1920, 1080, 1, 1, 1)};
    // Gives the source defined contents. The lists were cleared before this, so the exact counts
    // below also require that the clear begins no rendering and draws nothing.
    rig.runtime.ClearImage(image, {0, 0, 1, 1}, VkClearValue{});
    // As after a draw: the committed states are clean.
    rig.scheduler.GetDynamicState().CommitWith(true, true, true, [](auto&&) {});
    // Makes the next check meaningful: if all states were still dirty here, the copy would not
    // have to mark them.
    ASSERT_NE(rig.scheduler.GetDynamicState().DirtyBits(), Vulkan::DynamicState::AllDirty);
    rig.runtime.SetBackingSamples(image, 4, true);
    EXPECT_EQ(rig.scheduler.GetDynamicState().DirtyBits(), Vulkan::DynamicState::AllDirty)
        << "every dynamic state is recorded again by the next draw";
    {
        // The lock ends with this block. Held any longer, it would block Destroy when the views
        // are retired further down, because the mutex is not recursive.
        std::scoped_lock lock{DrawSpy::mutex};
        ASSERT_EQ(DrawSpy::areas.size(), 1u);
        EXPECT_EQ(DrawSpy::areas[0].extent.width, 1920u);
        EXPECT_EQ(DrawSpy::areas[0].extent.height, 1080u);
        ASSERT_EQ(DrawSpy::viewports.size(), 1u);
        EXPECT_EQ(DrawSpy::viewports[0].width, 1920.0f);
        EXPECT_EQ(DrawSpy::viewports[0].height, 1080.0f);
        ASSERT_EQ(DrawSpy::scissors.size(), 1u);
        EXPECT_EQ(DrawSpy::scissors[0].extent.width, 1920u);
        EXPECT_EQ(DrawSpy::scissors[0].extent.height, 1080u);
        // Three vertices are one triangle, which covers the whole target.
        EXPECT_THAT(DrawSpy::draws, ::testing::ElementsAre(3u));
        EXPECT_TRUE(DrawSpy::destroyed.empty()) << "the views outlive the copy's tick";
    }
    // Finish waits for the tick of the copy, and only then can PopPendingOperations run the
    // deferred destruction of the views.
    rig.scheduler.Finish();
    rig.scheduler.PopPendingOperations();
    // Declared last and therefore released first, before the image and the rig are destroyed.
    // Their destructors may destroy views, and the hook for that takes the same mutex.
    std::scoped_lock lock{DrawSpy::mutex};
    // One view for the backing that is read and one for the backing that is rendered to.
    EXPECT_EQ(DrawSpy::destroyed.size(), 2u);
}

// --- Colour and depth ---

/// Bytes of one depth aspect (or one-channel colour) of `image`, read back through the runtime.
std::vector<u8> ReadPlane(Rig& rig, Image& image, VkImageAspectFlags aspect, u32 level = 0) {
    // Each level halves the extent, but not below one: a width of 8 at level 4 would be 0 and is
    // raised to 1.
    const u32 w = std::max(image.info.width >> level, 1u);
    const u32 h = std::max(image.info.height >> level, 1u);
    const u64 bytes = u64{w} * h * 4;
    // For an 8 x 8 image 256 bytes are returned; a D32S8 range counts 8 x 8 x 5 = 320, which fits
    // in the 512 allocated here.
    Buffer out = MakeBuffer(rig.instance, bytes * 2); // D32S8 ranges count five bytes a texel
    rig.runtime.DownloadImage(image, out,
                              std::array{RuntimeTest::WholeLevel(aspect, w, h, level)});
    rig.scheduler.Finish();
    const u8* data = out.MappedSpan().data();
    return std::vector<u8>(data, data + bytes);
}

/// Single-channel values in [0, 1], as a depth image accepts them.
std::vector<u8> DepthBytes(u32 count, u32 tag) {
    std::vector<u8> bytes(std::size_t{count} * 4);
    for (u32 i = 0; i < count; ++i) {
        // The remainder runs from 0 to 100, so the values stay within [0, 1]. With tag 1 the first
        // texels are 0.11, 0.48, 0.85 and 0.21. Since 101 is prime and 37 no multiple of it, the
        // 64 texels of an 8 x 8 image all differ and a misplaced one shows.
        const float value = static_cast<float>((i * 37 + tag * 11) % 101) / 100.0f;
        std::memcpy(bytes.data() + std::size_t{i} * 4, &value, 4);
    }
    return bytes;
}

/// Single-sampled colour and depth images exchange contents: R32F into D32 and into the depth
/// of D32S8 (a plain copy with VK_KHR_maintenance8, else through staging memory of exactly the
/// copy's size), D32 into D32 and colour into colour (always a plain copy).
bool ColorAndDepthCopies(const Vulkan::Instance& instance) {
    Checks check;
    std::vector<Buffer> keep;
    Rig rig{instance, true};
    // Taken by reference, so the checks below see the streams as they are after the copies and not
    // as they were here.
    auto& streams = rig.runtime.GetStagingPool().Streams(VideoCore::MemoryUsage::DeviceLocal);
    const bool plain = instance.IsMaintenance8Supported();
    const std::vector<u8> values = DepthBytes(Side * Side, 1);
    const auto upload = [&](Image& image) {
        keep.push_back(MakeBuffer(rig.instance, values.size()));
        // The bytes are the same for both kinds of image; the copy region only has to name the
        // aspect that the image has.
        const VkImageAspectFlags aspect = image.info.props.depth_image != 0
                                              ? VK_IMAGE_ASPECT_DEPTH_BIT
                                              : VK_IMAGE_ASPECT_COLOR_BIT;
        RuntimeTest::Upload(rig, image, {RuntimeTest::WholeLevel(aspect, Side, Side)}, values,
                            keep.back());
    };
    const auto image_of = [&](vk::Format format) {
        return std::make_unique<Image>(rig.instance, rig.runtime, rig.views,
                                       ImageOf(format, ImageType2D, Side, Side, 1, 1, 1));
    };
    auto color = image_of(vk::Format::eR32Sfloat);
    upload(*color);
    u64 staged = 0;
    for (const vk::Format format : {vk::Format::eD32Sfloat, vk::Format::eD32SfloatS8Uint}) {
        auto depth = image_of(format);
        rig.runtime.CopyColorAndDepth(*color, *depth);
        // Adds what the staging route is expected to take: 8 x 8 x 4 = 256 bytes a copy, and
        // nothing on the plain route.
        staged += plain ? 0 : Side * Side * 4;
        check(ReadPlane(rig, *depth, VK_IMAGE_ASPECT_DEPTH_BIT) == values,
              "colour into " + vk::to_string(format));
        // A new image starts with these three bits set, as the test of refused copies below shows.
        // A copy has to clear them, or the image would count as still needing its contents loaded.
        // Other bits are not checked here.
        check((depth->flags & 0x7) == 0, "no reload after the copy");
    }
    if (plain) {
        check(streams.empty(), "the plain route takes no staging memory");
    } else {
        // Both copies came from one stream buffer, each asking for its 256 texels of 4 bytes.
        check(streams.size() == 1 && streams[0].stream->WriteOffset() == staged,
              "staging requests of the copies' sizes");
    }
    // The state of the pool after the mixed copies. The two copies that follow join images of the
    // same kind and must leave both the number of streams and the write offset as they are.
    const std::size_t streams_before = streams.size();
    auto depth = image_of(vk::Format::eD32Sfloat);
    upload(*depth);
    auto other_depth = image_of(vk::Format::eD32Sfloat);
    rig.runtime.CopyColorAndDepth(*depth, *other_depth);
    check(ReadPlane(rig, *other_depth, VK_IMAGE_ASPECT_DEPTH_BIT) == values, "depth into depth");
    auto other_color = image_of(vk::Format::eR32Sfloat);
    rig.runtime.CopyColorAndDepth(*color, *other_color);
    check(ReadPlane(rig, *other_color, VK_IMAGE_ASPECT_COLOR_BIT) == values, "colour into colour");
    check(streams.size() == streams_before &&
              (streams.empty() || streams[0].stream->WriteOffset() == staged),
          "images of one kind take the plain copy");
    rig.scheduler.Finish();
    return check.ok;
}

/// An RGBA32F colour image into a multisampled D32 image asked with `samples` samples: depth
/// sample i takes component i, drawn with the depth image's real count.
bool ColorIntoMsDepth(const Vulkan::Instance& instance, u32 samples) {
    Checks check;
    std::vector<Buffer> keep;
    SampleProbe probe{instance};
    Rig rig{instance, true};
    Image color{rig.instance, rig.runtime, rig.views, ColorInfo(1)};
    Fill(rig, color, 3, keep);
    Image depth{rig.instance, rig.runtime, rig.views,
                ImageOf(vk::Format::eD32Sfloat, ImageType2D, Side, Side, 1, 1, 1, samples)};
    // The expectations follow the real count; with `samples` at 8 this is still 4 on the device
    // the test is written for.
    const u32 real = static_cast<u32>(depth.backing->create_info.samples);
    check(real == 4, "four samples on this device");
    rig.runtime.CopyColorAndDepth(color, depth);
    const std::vector<float> read = probe.Read(rig, depth);
    for (u32 pixel = 0; pixel < Side * Side; ++pixel) {
        // Tag 3 keeps all components within [0, 1], so a D32 image stores them unchanged. Pixel 9
        // is (1, 1) and holds 0.0625, 0.0625, 0.375 and 0.75, which are the depths expected in its
        // samples 0 to 3.
        const std::array<float, 4> texel = TexelOf(pixel % Side, pixel / Side, 3);
        for (u32 s = 0; s < real; ++s) {
            // The depth value is the first of the four floats the probe writes for a sample, hence
            // the factor 4 with no offset. The clamp keeps the index within the texel's four
            // components.
            check(read[(std::size_t{pixel} * real + s) * 4] == texel[std::min(s, 3u)],
                  "pixel " + std::to_string(pixel) + " sample " + std::to_string(s));
        }
    }
    // The source is single-sampled and the count is the image's real one, so requests for 4 and
    // for 8 lead to the same kind of key.
    for (const auto& [key, pipeline] : rig.runtime.GetBlitHelper().ColorToDepthPipelines()) {
        check(key.num_samples == real && !key.src_msaa, "keyed with the real count");
    }
    rig.scheduler.Finish();
    return check.ok;
}

TEST(RuntimeColorDepth, CopiesReadBackEqual) {
    // The shared device has to offer the extension, or both tests would take the staging route and
    // the plain copy between colour and depth would go untested.
    EXPECT_TRUE(SharedInstance().IsMaintenance8Supported()) << "the plain route is tested here";
    EXPECT_TRUE(ColorAndDepthCopies(SharedInstance()));
    for (const u32 samples : {4u, 8u}) {
        EXPECT_TRUE(ColorIntoMsDepth(SharedInstance(), samples)) << samples;
    }
}

TEST(RuntimeColorDepthValidation, StagingAndRedrawAreSilent) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) {
            ScopedEntry<PFN_vkSetDebugUtilsObjectNameEXT> names{
                VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT, &PrintObjectName};
            // Fails the run if the extension is present, because the copies would then pass
            // without using the staging route this test is for.
            bool ok = !instance.IsMaintenance8Supported();
            // The scenario stands before `&& ok`, so it runs even when an earlier step has failed
            // and its output is still printed.
            ok = ColorAndDepthCopies(instance) && ok;
            return ColorIntoMsDepth(instance, 8) && ok;
        },
        ::testing::AllOf(::testing::HasSubstr("object name: Color to MS Depth 4\n"),
                         ::testing::Not(::testing::HasSubstr("Color to MS Depth 8"))));
}

TEST(RuntimeColorDepth, MultisampledSourcesAndColourDestinationsAreLeftAlone) {
    Rig rig{SharedInstance(), false};
    struct Case {
        const char* name;
        VideoCore::ImageInfo src;
        VideoCore::ImageInfo dst;
    };
    // In each pair one side breaks the conditions: a multisampled source, and a multisampled
    // destination that is a colour image. Both have to be refused, with one warning and no change
    // to either image.
    const Case cases[]{
        {"4-sample source", ImageOf(vk::Format::eR32Sfloat, ImageType2D, Side, Side, 1, 1, 1, 4),
         ImageOf(vk::Format::eD32Sfloat, ImageType2D, Side, Side, 1, 1, 1)},
        {"8-sample colour destination",
         ImageOf(vk::Format::eD32Sfloat, ImageType2D, Side, Side, 1, 1, 1),
         ImageOf(vk::Format::eR32Sfloat, ImageType2D, Side, Side, 1, 1, 1, 8)},
    };
    for (const Case& c : cases) {
        Image src{rig.instance, rig.runtime, rig.views, c.src};
        Image dst{rig.instance, rig.runtime, rig.views, c.dst};
        // The refusal is visible only as a log line, so stderr is captured around this one call
        // and searched for the message.
        testing::internal::CaptureStderr();
        rig.runtime.CopyColorAndDepth(src, dst);
        const std::string log = testing::internal::GetCapturedStderr();
        std::size_t warnings = 0;
        // Resumes one character after each hit, so a warning logged twice is counted twice and
        // fails the check for exactly one.
        for (std::size_t at = log.find("Unimplemented depth overlap copy"); at != std::string::npos;
             at = log.find("Unimplemented depth overlap copy", at + 1)) {
            ++warnings;
        }
        EXPECT_EQ(warnings, 1u) << c.name;
        EXPECT_TRUE(rig.runtime.PendingImageBarriers().empty()) << c.name;
        EXPECT_EQ(src.backing->layout, Layout::eUndefined) << c.name << ": nothing recorded";
        EXPECT_EQ(dst.backing->layout, Layout::eUndefined) << c.name;
        // All three low bits are still set, as on a new image: a refused copy must not mark the
        // destination as loaded.
        EXPECT_EQ(dst.flags, 7u) << c.name;
    }
}

// --- Mip copies ---

TEST(RuntimeMips, ASmallImageLandsInOneLevel) {
    Rig rig{SharedInstance(), true};
    std::vector<Buffer> keep;
    struct Case {
        vk::Format format;
        u32 bytes; ///< of the 64 x 64 source
    };
    // The BC1 case has 64 / 4 = 16 blocks a side with 8 bytes each, 2048 bytes in all, against
    // 16384 for the uncompressed one.
    for (const Case& c : {Case{vk::Format::eR8G8B8A8Unorm, 64 * 64 * 4},
                          Case{vk::Format::eBc1RgbaUnormBlock, 16 * 16 * 8}}) {
        Image src{rig.instance, rig.runtime, rig.views, ImageOf(c.format, ImageType2D, 64, 64, 1, 1, 1)};
        // Three levels of 256, 128 and 64 texels a side, so level 2 has exactly the source's
        // extent.
        Image dst{rig.instance, rig.runtime, rig.views,
                  ImageOf(c.format, ImageType2D, 256, 256, 1, 3, 1)};
        std::vector<u8> bytes(c.bytes);
        for (u32 i = 0; i < c.bytes; ++i) {
            // i * 7 alone repeats every 256 bytes, which is one row of the RGBA8 source, so all
            // rows would look alike. Adding i / 256 makes them differ: byte 0 is 0 and byte 256 is
            // 1.
            bytes[i] = static_cast<u8>(i * 7 + i / 256);
        }
        keep.push_back(MakeBuffer(rig.instance, c.bytes));
        RuntimeTest::Upload(rig, src, {RuntimeTest::WholeLevel(VK_IMAGE_ASPECT_COLOR_BIT, 64, 64)},
                            bytes, keep.back());
        // A block-compressed pair compares its extents and pitches in 4 x 4 blocks.
        rig.runtime.CopyMip(src, dst, 2, 0);
        // Compares the whole value: the bits a new image starts with have to be gone, and the
        // written mark taken over from the source has to be the only one left.
        EXPECT_EQ(dst.flags, static_cast<u32>(VideoCore::GpuWritten)) << vk::to_string(c.format);
        Buffer out = MakeBuffer(rig.instance, u64{c.bytes} * 2);
        rig.runtime.DownloadImage(
            dst, out, std::array{RuntimeTest::WholeLevel(VK_IMAGE_ASPECT_COLOR_BIT, 64, 64, 2)});
        rig.scheduler.Finish();
        EXPECT_EQ(std::memcmp(out.MappedSpan().data(), bytes.data(), c.bytes), 0)
            << vk::to_string(c.format);
    }
    // A source the GPU has not written leaves the destination's mark as it was.
    Image src{rig.instance, rig.runtime, rig.views,
              ImageOf(vk::Format::eR8G8B8A8Unorm, ImageType2D, 64, 64, 1, 1, 1)};
    Image dst{rig.instance, rig.runtime, rig.views,
              ImageOf(vk::Format::eR8G8B8A8Unorm, ImageType2D, 256, 256, 1, 3, 1)};
    // Flags are set by hand to a state without the written mark. The destination's 0x5 has to
    // become 0: the copy clears its low bits and adds no mark that the source lacks.
    src.flags = 0x7;
    dst.flags = 0x5;
    rig.runtime.CopyMip(src, dst, 2, 0);
    EXPECT_EQ(dst.flags, 0u);
    // The copy still refers to both images, which are destroyed when the test returns.
    rig.scheduler.Finish();
}

// Level 1 of the destination is 128 x 128 while the source is 64 x 64, so CopyMip has to stop on
// the differing extents.
void CopyMipIntoLevelOne() {
    Rig rig{SharedInstance(), false};
    Image src{rig.instance, rig.runtime, rig.views,
              ImageOf(vk::Format::eR8G8B8A8Unorm, ImageType2D, 64, 64, 1, 1, 1)};
    Image dst{rig.instance, rig.runtime, rig.views,
              ImageOf(vk::Format::eR8G8B8A8Unorm, ImageType2D, 256, 256, 1, 3, 1)};
    rig.runtime.CopyMip(src, dst, 1, 0);
}

TEST(RuntimeMipsDeathTest, AnotherLevelsExtentStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern names the source file and the function, so an assertion elsewhere that exits
    // with the same code does not pass. The line number is left open and may change.
    EXPECT_EXIT(CopyMipIntoLevelOne(), ::testing::ExitedWithCode(23),
                "vk_runtime_samples.cpp:[0-9]+ CopyMip: Assertion Failed!");
}

} // namespace
