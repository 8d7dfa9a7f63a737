/*
 * Carries pictures to the GPU and back so a test can compare what a pass drew with what the CPU
 * expects. A picture becomes a sampled image through a staging buffer, the test records its pass
 * on the same scheduler, and the result returns either as raw bytes or as floats from a compute
 * shader. Each of these transfers records its commands and finishes the scheduler before its own
 * host buffer goes out of scope. Image layouts aren't tracked, so the caller has to know which
 * layout an image is in when it asks for a read.
 */
#pragma once

// What the host-pass tests share: the test process's device with a scheduler, device images that
// are filled from and read back to the host, and a probe that reads any sampled view back as
// 32-bit floats.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/vk_memory/vk_memory.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

#include "read_image.comp.h"
#include "video_core/renderer_vulkan/presenter/host_passes/picture.h"

namespace HostPassTest {

/// A device-local 2D image of one level with its memory and one view; with `second_format`, made
/// mutable-format with a second view in that format.
class DeviceImage {
public:
    DeviceImage(const Vulkan::Instance& instance, u32 width_, u32 height_, vk::Format format_,
                vk::ImageUsageFlags usage, vk::Format second_format = vk::Format::eUndefined)
        : device{instance.GetDevice()}, width{width_}, height{height_}, format{format_} {
        // Vulkan lets a view differ in format from its image only if the image was created
        // mutable-format, so the flag follows from whether a second format was asked for.
        const bool second = second_format != vk::Format::eUndefined;
        image = device.createImageUnique({second ? vk::ImageCreateFlagBits::eMutableFormat
                                                 : vk::ImageCreateFlags{},
                                          vk::ImageType::e2D,
                                          format,
                                          {width, height, 1},
                                          1,
                                          1,
                                          vk::SampleCountFlagBits::e1,
                                          vk::ImageTiling::eOptimal,
                                          usage});
        const vk::MemoryRequirements requirements = device.getImageMemoryRequirements(*image);
        // Every image gets an allocation of its own, bound at offset 0. `value()` throws when no
        // memory type fits, which fails the test here instead of at a later use.
        memory = device.allocateMemoryUnique(
            {requirements.size,
             VkMemory::FindMemoryType(instance.GetMemoryProperties(), requirements.memoryTypeBits)
                 .value()});
        // Memory has to be bound before any view of the image is created.
        device.bindImageMemory(*image, *memory, 0);
        view = device.createImageViewUnique({{},
                                             *image,
                                             vk::ImageViewType::e2D,
                                             format,
                                             {},
                                             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
        if (second) {
            second_view = device.createImageViewUnique(
                {{},
                 *image,
                 vk::ImageViewType::e2D,
                 second_format,
                 {},
                 {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
        }
    }

    vk::Image Image() const { return *image; }
    vk::ImageView View() const { return *view; }
    /// The view in the second format; null without one.
    vk::ImageView SecondView() const { return second_view ? *second_view : vk::ImageView{}; }
    u32 Width() const { return width; }
    u32 Height() const { return height; }

private:
    // Members are destroyed in reverse order, so the views go before the image they were made
    // from. The device is a plain handle and has to outlive this object.
    vk::Device device;
    u32 width;
    u32 height;
    vk::Format format;
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
    vk::UniqueImageView view;
    vk::UniqueImageView second_view;
};

/// A full barrier that moves `image` from one layout to another.
inline void Transition(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout from,
                       vk::ImageLayout to) {
    // The helper takes the C enums, hence the casts. Passing eUndefined as `from` lets the driver
    // discard the old texels, so do that only when all of them are about to be written.
    SchedulerTest::RecordLayoutChange(cmdbuf, image, VK_IMAGE_ASPECT_COLOR_BIT,
                                      static_cast<VkImageLayout>(from),
                                      static_cast<VkImageLayout>(to));
}

/// The device, a scheduler and the read-back probe.
class Rig {
public:
    Rig() : instance{SchedulerTest::SharedInstance()}, scheduler{instance, false} {
        const vk::Device device = instance.GetDevice();
        // A default create info means nearest filtering, so the sampler doesn't blend texels.
        nearest = device.createSamplerUnique({});
        // Binding numbers and types must match the descriptor writes in ReadFloats.
        const vk::DescriptorSetLayoutBinding bindings[]{
            {0, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute},
            {1, vk::DescriptorType::eSampler, 1, vk::ShaderStageFlagBits::eCompute},
            {2, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute}};
        // With push descriptors the view and buffer are written straight into the command buffer,
        // so no pool or set has to be kept alive between reads.
        set_layout = device.createDescriptorSetLayoutUnique(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
        layout = device.createPipelineLayoutUnique({{}, *set_layout});
        // The module is needed only while the pipeline is being created and is released when the
        // constructor ends.
        const vk::UniqueShaderModule module =
            device.createShaderModuleUnique({{}, sizeof(kReadImageProbe), kReadImageProbe});
        probe = device
                    .createComputePipelineUnique(
                        {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"}, *layout})
                    .value;
    }
    // Runs before the members are destroyed, so recorded work that uses the probe's pipeline or
    // sampler is finished first.
    ~Rig() { scheduler.Finish(); }

    /// An RGBA8 image of `picture` (UNORM, or `format` when given), left in
    /// SHADER_READ_ONLY_OPTIMAL.
    DeviceImage Upload(const Picture& picture, vk::Format format = vk::Format::eR8G8B8A8Unorm) {
        using Usage = vk::ImageUsageFlagBits;
        // Transfer source usage is there so that an uploaded image can also go through ReadBytes.
        DeviceImage image{instance, picture.width, picture.height, format,
                          Usage::eSampled | Usage::eTransferDst | Usage::eTransferSrc};
        // Channels are clamped to 0..1 and rounded to 8 bits: 0.5 becomes 128, not 127.5. With an
        // sRGB `format` the same bytes are stored, and sampling decodes them.
        const std::vector<u8> bytes = ToBytes(picture);
        SchedulerTest::HostBuffer staging{instance, bytes.size()};
        std::memcpy(staging.Bytes(), bytes.data(), bytes.size());
        // Zero row length and image height mean tightly packed rows, which is how ToBytes lays
        // them out.
        const vk::BufferImageCopy region{0,         0,
                                         0,         {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                         {0, 0, 0}, {picture.width, picture.height, 1}};
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            Transition(cmdbuf, image.Image(), vk::ImageLayout::eUndefined,
                       vk::ImageLayout::eTransferDstOptimal);
            cmdbuf.copyBufferToImage(staging.Handle(), image.Image(),
                                     vk::ImageLayout::eTransferDstOptimal, region);
            Transition(cmdbuf, image.Image(), vk::ImageLayout::eTransferDstOptimal,
                       vk::ImageLayout::eShaderReadOnlyOptimal);
        });
        // The staging buffer dies on return, so the copy must be complete by then.
        scheduler.Finish();
        return image;
    }

    /// The texels of an 8-bit RGBA image in `layout`, copied out after everything recorded.
    Picture ReadBytes(const DeviceImage& image, vk::ImageLayout layout) {
        // Widening before the multiplication keeps the product out of 32-bit arithmetic. A 32 x 24
        // image needs 3072 bytes.
        const size_t size = static_cast<size_t>(image.Width()) * image.Height() * 4;
        SchedulerTest::HostBuffer out{instance, size};
        const vk::BufferImageCopy region{0,         0,
                                         0,         {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                         {0, 0, 0}, {image.Width(), image.Height(), 1}};
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            // The image needs transfer source usage, and its bytes are copied without conversion,
            // so a BGRA image would come back with red and blue exchanged.
            Transition(cmdbuf, image.Image(), layout, vk::ImageLayout::eTransferSrcOptimal);
            cmdbuf.copyImageToBuffer(image.Image(), vk::ImageLayout::eTransferSrcOptimal,
                                     out.Handle(), region);
            // Puts the image back as it was found, so `layout` can't be eUndefined, which is not a
            // valid layout to move to.
            Transition(cmdbuf, image.Image(), vk::ImageLayout::eTransferSrcOptimal, layout);
        });
        scheduler.Finish();
        return FromBytes(image.Width(), image.Height(), out.Bytes());
    }

    /// The texels of `view` (SHADER_READ_ONLY_OPTIMAL, width x height) as floats, read by the
    /// probe after everything recorded.
    Picture ReadFloats(vk::ImageView view, u32 width, u32 height) {
        const size_t count = static_cast<size_t>(width) * height;
        // One texel is four 32-bit floats, 16 bytes, the same size as an Rgba.
        SchedulerTest::HostBuffer out{instance, count * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *probe);
            // Each write uses only part of its info: the sampled image its view and layout, the
            // sampler entry just the sampler.
            const vk::DescriptorImageInfo image_info{
                {}, view, vk::ImageLayout::eShaderReadOnlyOptimal};
            const vk::DescriptorImageInfo sampler_info{*nearest};
            const vk::DescriptorBufferInfo buffer_info{out.Handle(), 0, VK_WHOLE_SIZE};
            const vk::WriteDescriptorSet writes[]{
                {{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &image_info},
                {{}, 1, 0, 1, vk::DescriptorType::eSampler, &sampler_info},
                {{}, 2, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffer_info}};
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
            // Group counts round up so that a partial group still covers the last texels: at 8
            // texels a group, a width of 201 gives 26 groups, where plain division would give 25
            // and miss the last column.
            cmdbuf.dispatch((width + 7) / 8, (height + 7) / 8, 1);
            // Makes the shader's writes visible to the host; without it the memcpy below could
            // read stale data.
            const vk::MemoryBarrier2 host{
                vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, host});
        });
        scheduler.Finish();
        Picture picture{width, height};
        std::memcpy(picture.texels.data(), out.Bytes(), count * 16);
        return picture;
    }

    // Public so that tests can create images on this device and record their passes on this
    // scheduler, ahead of the read-back that follows them.
    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;

private:
    // Declared after the scheduler and so destroyed before it, which is why the destructor has to
    // finish the work itself.
    vk::UniqueSampler nearest;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline probe;
};

/// The largest difference between two pictures of one size over all channels (`channels` 3: RGB
/// only), with the texel where it occurs.
struct Difference {
    float value = 0.0f;
    u32 x = 0;
    u32 y = 0;
};
// Loops over the size of `a`, so `b` must have the same size.
inline Difference LargestDifference(const Picture& a, const Picture& b, int channels = 4) {
    Difference worst;
    for (u32 y = 0; y < a.height; ++y) {
        for (u32 x = 0; x < a.width; ++x) {
            for (int c = 0; c < channels; ++c) {
                const float d =
                    std::fabs(a.texels[y * a.width + x][c] - b.texels[y * b.width + x][c]);
                // The strict comparison keeps the first of several equal maxima in row order;
                // identical pictures give 0 at (0, 0).
                if (d > worst.value) {
                    worst = {d, x, y};
                }
            }
        }
    }
    return worst;
}

} // namespace HostPassTest
