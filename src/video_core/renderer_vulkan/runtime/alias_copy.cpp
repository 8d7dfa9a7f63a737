/*
 * Records a GPU copy between two aliasing images in a fixed order: backings settled, rendering
 * ended, layouts changed, copy recorded, then the destination's state flags updated.
 */
#include "video_core/renderer_vulkan/runtime/alias_copy.h"

#include <algorithm>

#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

void CopyAliasImage(Scheduler& scheduler, AliasCopyServices& services, AliasCopyImage& src,
                    AliasCopyImage& dst, vk::Extent3D extent) {
    // Must come first: the handles and barriers below refer to whichever backing is current.
    services.SetBackingSamples(src);
    services.SetBackingSamples(dst);
    // Vulkan forbids vkCmdCopyImage inside a render pass instance.
    if (scheduler.IsRendering()) {
        scheduler.ForceEndRendering();
    }
    services.BeginImageScope("image alias copy", dst);
    // Layer counts may differ: with 6 and 1, only layer 0 is copied.
    const u32 layers = std::min(src.LayerCount(), dst.LayerCount());
    // Both images queue their transitions before one flush records them together.
    const bool src_barrier =
        src.GetBarriers(vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eCopy,
                        vk::AccessFlagBits2::eTransferRead);
    // Kept out of the condition below, where short-circuiting would skip queuing this transition.
    const bool dst_barrier =
        dst.GetBarriers(vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eCopy,
                        vk::AccessFlagBits2::eTransferWrite);
    if (src_barrier || dst_barrier) {
        services.FlushBarriers();
    }
    const VkImageCopy region{
        {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers}, {0, 0, 0},
        {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers}, {0, 0, 0},
        {extent.width, extent.height, extent.depth}};
    // Handles and region are captured by value, so the command keeps no reference to this call's
    // arguments.
    scheduler.Record([src_image = static_cast<VkImage>(src.Handle()),
                      dst_image = static_cast<VkImage>(dst.Handle()),
                      region](vk::CommandBuffer cmdbuf) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyImage(
            cmdbuf, src_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst_image,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    });
    services.EndImageScope();
    u32& flags = dst.StateFlags();
    // For example, 0x17 becomes 0x18; higher bits survive.
    flags = (flags & ~u32{0x7}) | 0x8;
}

} // namespace Vulkan
