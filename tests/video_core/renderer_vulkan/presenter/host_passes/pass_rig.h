#pragma once

// What the host-pass tests share: the test process's device with a scheduler, device images that
// are filled from and read back to the host, a probe that reads any sampled view back as 32-bit
// floats, and the small float helpers of the CPU models (sRGB curves, clamp-to-edge texels and
// bilinear samples).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

#include "read_image.comp.h"

namespace HostPassTest {

using Rgba = std::array<float, 4>;

/// A picture of w x h RGBA texels in row order, as floats.
struct Picture {
    u32 width = 0;
    u32 height = 0;
    std::vector<Rgba> texels;

    Picture() = default;
    Picture(u32 w, u32 h) : width{w}, height{h}, texels(static_cast<size_t>(w) * h) {}
    Rgba& At(u32 x, u32 y) { return texels[static_cast<size_t>(y) * width + x]; }
    const Rgba& At(u32 x, u32 y) const { return texels[static_cast<size_t>(y) * width + x]; }
    /// The texel at (x, y) with both coordinates clamped to the picture (clamp-to-edge).
    const Rgba& Clamped(int x, int y) const {
        x = std::clamp(x, 0, static_cast<int>(width) - 1);
        y = std::clamp(y, 0, static_cast<int>(height) - 1);
        return texels[static_cast<size_t>(y) * width + x];
    }
    /// A linear sampler's answer at normalised (u, v), clamp-to-edge.
    Rgba Bilinear(float u, float v) const {
        const float x = u * static_cast<float>(width) - 0.5f;
        const float y = v * static_cast<float>(height) - 0.5f;
        const float fx = std::floor(x);
        const float fy = std::floor(y);
        const float ax = x - fx;
        const float ay = y - fy;
        const int ix = static_cast<int>(fx);
        const int iy = static_cast<int>(fy);
        Rgba out{};
        for (int c = 0; c < 4; ++c) {
            const float top = Clamped(ix, iy)[c] * (1 - ax) + Clamped(ix + 1, iy)[c] * ax;
            const float bottom =
                Clamped(ix, iy + 1)[c] * (1 - ax) + Clamped(ix + 1, iy + 1)[c] * ax;
            out[c] = top * (1 - ay) + bottom * ay;
        }
        return out;
    }
};

inline float SrgbDecode(float c) {
    return c < 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}
inline float SrgbEncode(float c) {
    return c < 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

/// A device-local 2D image of one level with its memory and one view.
class DeviceImage {
public:
    DeviceImage(const Vulkan::Instance& instance, u32 width_, u32 height_, vk::Format format_,
                vk::ImageUsageFlags usage)
        : device{instance.GetDevice()}, width{width_}, height{height_}, format{format_} {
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
        u32 type = 0;
        while (((requirements.memoryTypeBits >> type) & 1) == 0) {
            ++type;
        }
        memory = device.allocateMemoryUnique({requirements.size, type});
        device.bindImageMemory(*image, *memory, 0);
        view = device.createImageViewUnique({{},
                                             *image,
                                             vk::ImageViewType::e2D,
                                             format,
                                             {},
                                             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    }

    vk::Image Image() const { return *image; }
    vk::ImageView View() const { return *view; }
    u32 Width() const { return width; }
    u32 Height() const { return height; }

private:
    vk::Device device;
    u32 width;
    u32 height;
    vk::Format format;
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
    vk::UniqueImageView view;
};

/// A full barrier that moves `image` from one layout to another.
inline void Transition(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout from,
                       vk::ImageLayout to) {
    SchedulerTest::RecordLayoutChange(cmdbuf, image, VK_IMAGE_ASPECT_COLOR_BIT,
                                      static_cast<VkImageLayout>(from),
                                      static_cast<VkImageLayout>(to));
}

/// 8-bit RGBA bytes of a picture (rounded to nearest), and back.
inline std::vector<u8> ToBytes(const Picture& picture) {
    std::vector<u8> bytes;
    bytes.reserve(picture.texels.size() * 4);
    for (const Rgba& texel : picture.texels) {
        for (float c : texel) {
            bytes.push_back(static_cast<u8>(std::lround(std::clamp(c, 0.0f, 1.0f) * 255.0f)));
        }
    }
    return bytes;
}
inline Picture FromBytes(u32 width, u32 height, const u8* bytes) {
    Picture picture{width, height};
    for (size_t i = 0; i < picture.texels.size(); ++i) {
        for (int c = 0; c < 4; ++c) {
            picture.texels[i][c] = static_cast<float>(bytes[i * 4 + c]) / 255.0f;
        }
    }
    return picture;
}

/// The device, a scheduler and the read-back probe.
class Rig {
public:
    Rig() : instance{SchedulerTest::SharedInstance()}, scheduler{instance, false} {
        const vk::Device device = instance.GetDevice();
        nearest = device.createSamplerUnique({});
        const vk::DescriptorSetLayoutBinding bindings[]{
            {0, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute},
            {1, vk::DescriptorType::eSampler, 1, vk::ShaderStageFlagBits::eCompute},
            {2, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute}};
        set_layout = device.createDescriptorSetLayoutUnique(
            {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
        layout = device.createPipelineLayoutUnique({{}, *set_layout});
        const vk::UniqueShaderModule module =
            device.createShaderModuleUnique({{}, sizeof(kReadImageProbe), kReadImageProbe});
        probe = device
                    .createComputePipelineUnique(
                        {}, {{}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"}, *layout})
                    .value;
    }
    ~Rig() { scheduler.Finish(); }

    /// An RGBA8 image of `picture` (UNORM, or `format` when given), left in
    /// SHADER_READ_ONLY_OPTIMAL.
    DeviceImage Upload(const Picture& picture, vk::Format format = vk::Format::eR8G8B8A8Unorm) {
        using Usage = vk::ImageUsageFlagBits;
        DeviceImage image{instance, picture.width, picture.height, format,
                          Usage::eSampled | Usage::eTransferDst | Usage::eTransferSrc};
        const std::vector<u8> bytes = ToBytes(picture);
        SchedulerTest::HostBuffer staging{instance, bytes.size()};
        std::memcpy(staging.Bytes(), bytes.data(), bytes.size());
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
        scheduler.Finish();
        return image;
    }

    /// The texels of an 8-bit RGBA image in `layout`, copied out after everything recorded.
    Picture ReadBytes(const DeviceImage& image, vk::ImageLayout layout) {
        const size_t size = static_cast<size_t>(image.Width()) * image.Height() * 4;
        SchedulerTest::HostBuffer out{instance, size};
        const vk::BufferImageCopy region{0,         0,
                                         0,         {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                         {0, 0, 0}, {image.Width(), image.Height(), 1}};
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            Transition(cmdbuf, image.Image(), layout, vk::ImageLayout::eTransferSrcOptimal);
            cmdbuf.copyImageToBuffer(image.Image(), vk::ImageLayout::eTransferSrcOptimal,
                                     out.Handle(), region);
            Transition(cmdbuf, image.Image(), vk::ImageLayout::eTransferSrcOptimal, layout);
        });
        scheduler.Finish();
        return FromBytes(image.Width(), image.Height(), out.Bytes());
    }

    /// The texels of `view` (SHADER_READ_ONLY_OPTIMAL, width x height) as floats, read by the
    /// probe after everything recorded.
    Picture ReadFloats(vk::ImageView view, u32 width, u32 height) {
        const size_t count = static_cast<size_t>(width) * height;
        SchedulerTest::HostBuffer out{instance, count * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
        scheduler.Record([&](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *probe);
            const vk::DescriptorImageInfo image_info{
                {}, view, vk::ImageLayout::eShaderReadOnlyOptimal};
            const vk::DescriptorImageInfo sampler_info{*nearest};
            const vk::DescriptorBufferInfo buffer_info{out.Handle(), 0, VK_WHOLE_SIZE};
            const vk::WriteDescriptorSet writes[]{
                {{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &image_info},
                {{}, 1, 0, 1, vk::DescriptorType::eSampler, &sampler_info},
                {{}, 2, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffer_info}};
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
            cmdbuf.dispatch((width + 7) / 8, (height + 7) / 8, 1);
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

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;

private:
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
inline Difference LargestDifference(const Picture& a, const Picture& b, int channels = 4) {
    Difference worst;
    for (u32 y = 0; y < a.height; ++y) {
        for (u32 x = 0; x < a.width; ++x) {
            for (int c = 0; c < channels; ++c) {
                const float d =
                    std::fabs(a.texels[y * a.width + x][c] - b.texels[y * b.width + x][c]);
                if (d > worst.value) {
                    worst = {d, x, y};
                }
            }
        }
    }
    return worst;
}

} // namespace HostPassTest
