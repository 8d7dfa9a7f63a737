#pragma once

// What the runtime's device tests share: a scheduler (deferred or direct) with a runtime whose
// barriers are flushed at every submission, host-visible buffers, image descriptions, and known
// texels written into an image behind the runtime's own barriers.

#include <algorithm>
#include <cstring>
#include <vector>

#include <vulkan/vulkan_format_traits.hpp>

#include "common/slot_vector.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/image.h"

namespace RuntimeTest {

/// A scheduler (deferred or direct) with a runtime whose flush runs at every submission.
struct Rig {
    Rig(const Vulkan::Instance& instance_, bool deferred)
        : instance{instance_}, scheduler{instance_, deferred}, runtime{instance_, scheduler} {
        scheduler.SetPreSubmitHook(Common::UniqueFunction<void, Vulkan::SubmitInfo&>{
            [this](Vulkan::SubmitInfo&) { runtime.FlushBarriers(); }});
        views.reserve(64);
    }
    ~Rig() { scheduler.Finish(); }

    /// Everything recorded so far has reached the command buffer.
    void Settle() {
        scheduler.FlushChunks(true);
        scheduler.WaitRecorderIdle();
    }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    Common::SlotVector<VideoCore::ImageView> views;
};

inline VideoCore::Buffer MakeBuffer(const Vulkan::Instance& instance, u64 size) {
    return VideoCore::Buffer{instance, 0, size, VideoCore::MemoryUsage::HostCached,
                             "runtime test"};
}

inline VideoCore::ImageInfo ImageOf(vk::Format format, u64 type, u32 width, u32 height,
                                    u32 depth, u32 levels, u32 layers, u32 samples = 1) {
    VideoCore::ImageInfo info;
    info.pixel_format = format;
    info.type = type;
    info.width = width;
    info.height = height;
    info.depth = depth;
    info.levels = levels;
    info.layers = layers;
    info.num_samples = samples;
    info.pitch = width;
    for (u32 level = 0; level < levels && level < VideoCore::MaxMipLevels; ++level) {
        info.mips[level].pitch = std::max(width >> level, 1u);
    }
    info.props.volume = type == VideoCore::ImageType3D ? 1 : 0;
    const bool depth_format = format == vk::Format::eD32SfloatS8Uint ||
                              format == vk::Format::eD32Sfloat || format == vk::Format::eD16Unorm;
    info.props.depth_image = depth_format ? 1 : 0;
    info.props.stencil_plane = format == vk::Format::eD32SfloatS8Uint ? 1 : 0;
    info.props.block_compressed = vk::blockExtent(format)[0] > 1 ? 1 : 0;
    return info;
}

/// Writes `bytes` into `image` through `regions`, behind the runtime's image barriers; `staging`
/// must outlive the submission.
inline void Upload(Rig& rig, VideoCore::Image& image, const std::vector<VkBufferImageCopy>& regions,
                   const std::vector<u8>& bytes, VideoCore::Buffer& staging) {
    std::memcpy(staging.MappedSpan().data(), bytes.data(), bytes.size());
    if (image.GetBarriers(rig.runtime, vk::ImageLayout::eTransferDstOptimal,
                          vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite)) {
        rig.runtime.FlushBarriers();
    }
    rig.scheduler.Record([buffer = static_cast<VkBuffer>(staging.Handle()),
                          handle = static_cast<VkImage>(image.GetImage()),
                          regions](vk::CommandBuffer cmd) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBufferToImage(
            cmd, buffer, handle, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            static_cast<u32>(regions.size()), regions.data());
    });
    image.flags = VideoCore::GpuWritten;
}

/// One region over level `level`, layer 0, of a `width` x `height` image, at `offset`.
inline VkBufferImageCopy WholeLevel(VkImageAspectFlags aspect, u32 width, u32 height,
                                    u32 level = 0, u64 offset = 0) {
    VkBufferImageCopy region{};
    region.bufferOffset = offset;
    region.imageSubresource = {aspect, level, 0, 1};
    region.imageExtent = {width, height, 1};
    return region;
}

} // namespace RuntimeTest
