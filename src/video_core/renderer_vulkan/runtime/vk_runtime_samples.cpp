// Vulkan::Runtime's operations across sample counts and image kinds: switching an image's backing
// to another sample count (carrying its contents over with the blit helper's draw), moving
// contents between colour and depth images that share guest memory, and copying a small image
// into one mip level of a larger one.
//
// Every copy first brings the images it reads back to their own (native) sample count, with their
// contents; an image that is wholly overwritten switches without them.

#include <algorithm>
#include <numeric>

#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/blit_helper.h"

namespace Vulkan {

namespace {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;

/// An aspect mask without its stencil bit: stencil never travels in these copies.
VkImageAspectFlags WithoutStencil(vk::ImageAspectFlags aspect) {
    return static_cast<VkImageAspectFlags>(aspect) & ~VkImageAspectFlags{VK_IMAGE_ASPECT_STENCIL_BIT};
}

/// The sample count the current backing's Vulkan image really has.
u32 RealSamples(const VideoCore::Image& image) {
    return static_cast<u32>(image.backing->create_info.samples);
}

/// Level 0 of `image`, `layers` layers at the source's extent, tightly packed at `offset`.
VkBufferImageCopy BufferRegion(const VideoCore::Image& image, const VideoCore::ImageInfo& extent,
                               u32 layers, u64 offset) {
    VkBufferImageCopy region{};
    region.bufferOffset = offset;
    region.imageSubresource = {WithoutStencil(image.aspect_mask), 0, 0, layers};
    region.imageExtent = {extent.width, extent.height, extent.depth};
    return region;
}

} // namespace

void Runtime::SetBackingSamples(VideoCore::Image& image, u32 num_samples, bool copy_contents) {
    if (!image.HasBacking() || image.backing->num_samples == num_samples) {
        return;
    }
    ASSERT_MSG(image.info.props.depth_image == 0,
               "Swapping samples is only valid for color images");
    VideoCore::ImageBacking& old = *image.backing;
    VideoCore::ImageBacking& target = image.FindOrAddBacking(num_samples);
    if (!copy_contents) {
        image.backing = &target;
        return;
    }
    EndRendering();
    ASSERT(image.info.levels == 1 && image.info.layers == 1);
    // The old backing (still current) is read by the draw; the new one is wholly redrawn.
    image.GetBarriers(*this, Layout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                      Access::eShaderRead);
    image_barriers.push_back(vk::ImageMemoryBarrier2{
        Stage::eAllCommands, Access::eMemoryRead | Access::eMemoryWrite,
        Stage::eColorAttachmentOutput,
        Access::eColorAttachmentRead | Access::eColorAttachmentWrite, Layout::eUndefined,
        Layout::eColorAttachmentOptimal, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
        target.image, vk::ImageSubresourceRange{image.aspect_mask, 0, 1, 0, image.info.layers}});
    FlushBarriers();
    // The pipeline rasterises with the counts the two Vulkan images really have, which may be
    // fewer than requested on this device.
    blit_helper->CopyBetweenMsImages(image.info.width, image.info.height,
                                     static_cast<u32>(target.create_info.samples),
                                     target.create_info.format,
                                     old.create_info.samples != vk::SampleCountFlagBits::e1,
                                     old.image, target.image);
    target.stage = Stage::eColorAttachmentOutput;
    target.access = Access::eColorAttachmentRead | Access::eColorAttachmentWrite;
    target.layout = Layout::eColorAttachmentOptimal;
    target.subresource_states.clear();
    image.backing = &target;
}

void Runtime::CopyColorAndDepth(VideoCore::Image& src, VideoCore::Image& dst) {
    const bool src_depth = src.info.props.depth_image != 0;
    const bool dst_depth = dst.info.props.depth_image != 0;
    if (src.info.num_samples != 1) {
        LOG_WARNING(Render_Vulkan, "Unimplemented depth overlap copy");
        return;
    }
    if (dst.info.num_samples == 1) {
        if (instance.IsMaintenance8Supported() || src_depth == dst_depth) {
            CopyImage(src, dst);
            return;
        }
        // Staging memory of exactly the copy's size, at an offset that suits the colour
        // format's texel blocks and a depth copy (a multiple of four).
        const u32 layers = std::min(src.info.layers, dst.info.layers);
        const VkBufferImageCopy region = BufferRegion(dst, src.info, layers, 0);
        const u64 size = ImageCopyByteSize(region, src.info.pixel_format);
        const vk::Format color_format = src_depth ? dst.info.pixel_format : src.info.pixel_format;
        const u64 alignment = std::lcm(u64{std::max<u8>(vk::blockSize(color_format), 1)}, u64{4});
        const auto staging_memory =
            staging.Obtain(size, VideoCore::MemoryUsage::DeviceLocal, alignment, false);
        CopyImageWithBuffer(src, dst, *staging_memory.buffer, staging_memory.offset);
        return;
    }
    if (!dst_depth) {
        LOG_WARNING(Render_Vulkan, "Unimplemented depth overlap copy");
        return;
    }
    // A multisampled depth image rebuilt from a single-sampled colour image. The source is read
    // in its own sample count; the depth image (which never switches) is drawn with the count
    // its Vulkan image has.
    SetBackingSamples(src, src.info.num_samples, true);
    EndRendering();
    const bool src_barrier = src.GetBarriers(*this, Layout::eShaderReadOnlyOptimal,
                                             Stage::eFragmentShader, Access::eShaderRead);
    const bool dst_barrier = dst.GetBarriers(
        *this, Layout::eDepthStencilAttachmentOptimal,
        Stage::eEarlyFragmentTests | Stage::eLateFragmentTests, Access::eDepthStencilAttachmentWrite);
    if (src_barrier || dst_barrier) {
        FlushBarriers();
    }
    blit_helper->ReinterpretColorAsMsDepth(dst.info.width, dst.info.height, RealSamples(dst),
                                           src.backing->create_info.format,
                                           dst.backing->create_info.format, src.GetImage(),
                                           dst.GetImage());
}

void Runtime::CopyImageWithBuffer(VideoCore::Image& src, VideoCore::Image& dst,
                                  const VideoCore::Buffer& buffer, u64 offset) {
    const u32 layers = std::min(src.info.layers, dst.info.layers);
    ASSERT(std::min(src.info.levels, dst.info.levels) == 1 && src.info.layers == dst.info.layers);
    SetBackingSamples(dst, dst.info.num_samples, false);
    SetBackingSamples(src, src.info.num_samples, true);
    const VkBufferImageCopy to_buffer = BufferRegion(src, src.info, layers, offset);
    const VkBufferImageCopy to_image = BufferRegion(dst, src.info, layers, offset);
    const u32 size = ImageCopyByteSize(to_image, src.info.pixel_format);
    EndRendering();
    const bool src_barrier = src.GetBarriers(*this, Layout::eTransferSrcOptimal, Stage::eCopy,
                                             Access::eTransferRead);
    const bool dst_barrier = dst.GetBarriers(*this, Layout::eTransferDstOptimal, Stage::eCopy,
                                             Access::eTransferWrite);
    if (src_barrier || dst_barrier || OverlapsPendingWrite(buffer, offset, size)) {
        FlushBarriers();
    }
    scheduler.Record([src_image = static_cast<VkImage>(src.GetImage()),
                      dst_image = static_cast<VkImage>(dst.GetImage()),
                      staging_buffer = static_cast<VkBuffer>(buffer.Handle()), to_buffer,
                      to_image](vk::CommandBuffer cmdbuf) {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkCmdCopyImageToBuffer(cmdbuf, src_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 staging_buffer, 1, &to_buffer);
        VkMemoryBarrier2 barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
        barrier.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        barrier.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
        VkDependencyInfo dependency{};
        dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        dependency.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
        dependency.memoryBarrierCount = 1;
        dependency.pMemoryBarriers = &barrier;
        d.vkCmdPipelineBarrier2(cmdbuf, &dependency);
        d.vkCmdCopyBufferToImage(cmdbuf, staging_buffer, dst_image,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &to_image);
    });
    MarkCopied(src, dst);
}

void Runtime::CopyMip(VideoCore::Image& src, VideoCore::Image& dst, u32 mip, u32 slice) {
    // Block-compressed images count in 4 x 4 blocks.
    const u32 src_shift = src.info.props.block_compressed != 0 ? 2 : 0;
    const u32 dst_shift = dst.info.props.block_compressed != 0 ? 2 : 0;
    const u32 w = std::max(dst.info.width >> (mip + dst_shift), 1u);
    const u32 h = std::max(dst.info.height >> (mip + dst_shift), 1u);
    const u32 p = std::max(dst.info.mips[std::min(mip, VideoCore::MaxMipLevels - 1)].pitch >>
                               dst_shift,
                           1u);
    ASSERT(src.info.width >> src_shift == w);
    ASSERT(src.info.height >> src_shift == h);
    ASSERT(src.info.pitch >> src_shift == p);
    const CopyLayers layers = SanitizeCopyLayers(src.info, dst.info, src.info.depth);
    const VkImageAspectFlags aspect = WithoutStencil(src.aspect_mask);
    const VkImageCopy region{{aspect, 0, 0, layers.src},
                             {0, 0, 0},
                             {aspect, mip, slice, layers.dst},
                             {0, 0, 0},
                             {src.info.width, src.info.height, src.info.depth}};
    SetBackingSamples(dst, dst.info.num_samples, true);
    SetBackingSamples(src, src.info.num_samples, true);
    EndRendering();
    const bool src_barrier = src.GetBarriers(*this, Layout::eTransferSrcOptimal, Stage::eCopy,
                                             Access::eTransferRead);
    const bool dst_barrier = dst.GetBarriers(*this, Layout::eTransferDstOptimal, Stage::eCopy,
                                             Access::eTransferWrite);
    if (src_barrier || dst_barrier) {
        FlushBarriers();
    }
    scheduler.Record([src_image = static_cast<VkImage>(src.GetImage()),
                      dst_image = static_cast<VkImage>(dst.GetImage()),
                      region](vk::CommandBuffer cmdbuf) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyImage(cmdbuf, src_image,
                                                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                                     dst_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                                     1, &region);
    });
    MarkCopied(src, dst);
}

} // namespace Vulkan
