/*
 * Renders into one image and lets a test inspect the result as bytes on the CPU. The constructor
 * creates the image, its view, a mapped readback buffer and a command pool. Run records and
 * submits a frame, then waits for the queue to go idle, so the mapped bytes hold the finished
 * picture when it returns. At and Count read those bytes, so they need a Run first and describe
 * the latest one. The instance is held by reference and must outlive the target.
 */
#pragma once

// An offscreen colour image standing in for a swapchain image: filled with one colour, handed to
// the UI in the colour-attachment-optimal layout inside a command buffer, then read back to the
// host after the commands ran.

#include <array>
#include <functional>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace UiRenderTest {

using Pixel = std::array<u8, 4>;

class OffscreenTarget {
public:
    // Four channels of one byte each in RGBA order match Pixel byte for byte; the factor 4 in the
    // buffer size and in At depends on this. The format is linear, so a clear to n / 255 reads
    // back as n.
    static constexpr vk::Format Format = vk::Format::eR8G8B8A8Unorm;

    OffscreenTarget(const Vulkan::Instance& instance_, u32 width_, u32 height_)
        : instance{instance_}, device{instance_.GetDevice()}, width{width_}, height{height_} {
        vk::ImageCreateInfo image_info{};
        image_info.imageType = vk::ImageType::e2D;
        image_info.format = Format;
        image_info.extent = vk::Extent3D{width, height, 1};
        image_info.mipLevels = 1;
        image_info.arrayLayers = 1;
        // One usage for each step of Run: transfer destination for the clear, colour attachment
        // for the draw, transfer source for the readback.
        image_info.usage = vk::ImageUsageFlagBits::eColorAttachment |
                           vk::ImageUsageFlagBits::eTransferSrc |
                           vk::ImageUsageFlagBits::eTransferDst;
        VkMemory::AllocationCreateInfo image_alloc{};
        image_alloc.usage = VkMemory::MemoryUsage::AutoPreferDevice;
        Vulkan::Check(static_cast<vk::Result>(
            instance.GetAllocator()->CreateImage(static_cast<const VkImageCreateInfo&>(image_info),
                                                 image_alloc, &image, &image_allocation)));
        // Vulkan requires memory to be bound to the image before a view of it is made, so this has
        // to follow CreateImage.
        const vk::ImageViewCreateInfo view_info{{},
                                                vk::Image{image},
                                                vk::ImageViewType::e2D,
                                                Format,
                                                {},
                                                {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        Vulkan::Check(device.createImageView(&view_info, nullptr, &view));
        // Widened to 64 bits before multiplying. A 64 x 64 target needs 64 * 64 * 4 = 16384 bytes.
        const vk::BufferCreateInfo buffer_info{
            {}, vk::DeviceSize{width} * height * 4, vk::BufferUsageFlagBits::eTransferDst};
        VkMemory::AllocationCreateInfo buffer_alloc{};
        // The buffer stays mapped for its whole life, and random host access is asked for because
        // At reads single pixels in arbitrary order.
        buffer_alloc.flags =
            VkMemory::AllocationCreateMapped | VkMemory::AllocationCreateHostAccessRandom;
        VkMemory::AllocationInfo info{};
        Vulkan::Check(static_cast<vk::Result>(instance.GetAllocator()->CreateBuffer(
            static_cast<const VkBufferCreateInfo&>(buffer_info), buffer_alloc, &readback,
            &readback_allocation, &info)));
        // Belongs to the allocation and is valid until DestroyBuffer, so it is never unmapped
        // here.
        mapped = static_cast<const u8*>(info.mapped_data);
        const vk::CommandPoolCreateInfo pool_info{
            vk::CommandPoolCreateFlagBits::eResetCommandBuffer, instance.GetQueueFamilyIndex()};
        Vulkan::Check(device.createCommandPool(&pool_info, nullptr, &pool));
    }

    // Needs no wait of its own, because Run returns only once the queue is idle. The view goes
    // before the image it refers to.
    ~OffscreenTarget() {
        device.destroyCommandPool(pool);
        device.destroyImageView(view);
        instance.GetAllocator()->DestroyImage(image, image_allocation);
        instance.GetAllocator()->DestroyBuffer(readback, readback_allocation);
    }

    vk::ImageView View() const { return view; }
    vk::Extent2D Extent() const { return {width, height}; }

    /// Fills the image with `fill`, runs `draw` on a command buffer with the image in the
    /// colour-attachment-optimal layout, reads the image back and waits for all of it.
    void Run(Pixel fill, const std::function<void(vk::CommandBuffer)>& draw) {
        const vk::CommandBufferAllocateInfo alloc_info{pool, vk::CommandBufferLevel::ePrimary, 1};
        vk::CommandBuffer cmdbuf;
        Vulkan::Check(device.allocateCommandBuffers(&alloc_info, &cmdbuf));
        const vk::CommandBufferBeginInfo begin{vk::CommandBufferUsageFlagBits::eOneTimeSubmit};
        Vulkan::Check(cmdbuf.begin(&begin));
        // The undefined old layout discards the contents, which is fine as the clear overwrites
        // every pixel. It also lets a later run start from the transfer-source layout the previous
        // one ended in.
        Barrier(cmdbuf, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        const vk::ClearColorValue color{std::array<float, 4>{fill[0] / 255.0f, fill[1] / 255.0f,
                                                             fill[2] / 255.0f, fill[3] / 255.0f}};
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        cmdbuf.clearColorImage(vk::Image{image}, vk::ImageLayout::eTransferDstOptimal, color,
                               range);
        Barrier(cmdbuf, vk::ImageLayout::eTransferDstOptimal,
                vk::ImageLayout::eColorAttachmentOptimal);
        // The callback must end any rendering it begins and leave the image in this layout: the
        // next barrier names it as the old layout, and a copy is not allowed inside rendering.
        draw(cmdbuf);
        Barrier(cmdbuf, vk::ImageLayout::eColorAttachmentOptimal,
                vk::ImageLayout::eTransferSrcOptimal);
        // Zero row length and image height mean tightly packed rows, which the offset in At
        // assumes.
        const vk::BufferImageCopy copy{
            0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0}, {width, height, 1}};
        cmdbuf.copyImageToBuffer(vk::Image{image}, vk::ImageLayout::eTransferSrcOptimal,
                                 vk::Buffer{readback}, copy);
        // Waiting for the queue does not by itself make the copy's writes visible to the host;
        // this barrier does.
        const vk::MemoryBarrier2 to_host{
            vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, to_host, {}, {}});
        Vulkan::Check(static_cast<vk::Result>(VULKAN_HPP_DEFAULT_DISPATCHER.vkEndCommandBuffer(
            static_cast<VkCommandBuffer>(cmdbuf))));
        const vk::SubmitInfo submit{{}, {}, cmdbuf};
        {
            // Vulkan requires access to a queue to be synchronised by the application, and waiting
            // for idle counts as access, so the lock covers both calls.
            std::scoped_lock lock{Vulkan::queue_mutex};
            Vulkan::Check(instance.GetGraphicsQueue().submit(1, &submit, {}));
            Vulkan::Check(static_cast<vk::Result>(VULKAN_HPP_DEFAULT_DISPATCHER.vkQueueWaitIdle(
                static_cast<VkQueue>(instance.GetGraphicsQueue()))));
        }
        // Where the mapped memory is not host-coherent, the CPU could otherwise read old cached
        // bytes. It has to follow the wait, when the new data is complete.
        Vulkan::Check(static_cast<vk::Result>(
            instance.GetAllocator()->InvalidateAllocation(readback_allocation, 0, VK_WHOLE_SIZE)));
        // Allowed only now that the commands have finished executing; each run allocates a fresh
        // buffer.
        device.freeCommandBuffers(pool, cmdbuf);
    }

    /// The pixel at (x, y) of the last run.
    Pixel At(u32 x, u32 y) const {
        // Rows follow one another without padding: with width 64, pixel (10, 2) starts at (2 * 64
        // + 10) * 4 = 552. Nothing checks the range, so x and y must lie inside the target.
        const u8* p = mapped + (std::size_t{y} * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }

    /// The number of pixels of the last run equal to `color`, in the rectangle [x0, x1) x [y0, y1).
    u32 Count(Pixel color, u32 x0, u32 y0, u32 x1, u32 y1) const {
        u32 count = 0;
        // The upper bounds are exclusive, so 8, 8, 24, 24 covers 16 * 16 = 256 pixels, and an
        // empty rectangle gives 0.
        for (u32 y = y0; y < y1; ++y) {
            for (u32 x = x0; x < x1; ++x) {
                count += At(x, y) == color ? 1u : 0u;
            }
        }
        return count;
    }

private:
    // Covers all commands and all memory writes on both sides, so one helper fits every transition
    // in Run, whatever stages the draw callback used.
    void Barrier(vk::CommandBuffer cmdbuf, vk::ImageLayout from, vk::ImageLayout to) {
        const vk::ImageMemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eAllCommands,
                                              vk::AccessFlagBits2::eMemoryWrite,
                                              vk::PipelineStageFlagBits2::eAllCommands,
                                              vk::AccessFlagBits2::eMemoryRead |
                                                  vk::AccessFlagBits2::eMemoryWrite,
                                              from,
                                              to,
                                              VK_QUEUE_FAMILY_IGNORED,
                                              VK_QUEUE_FAMILY_IGNORED,
                                              vk::Image{image},
                                              {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
    }

    const Vulkan::Instance& instance;
    vk::Device device;
    u32 width;
    u32 height;
    // Kept as C handles because the allocator fills them through pointers; they are wrapped in vk
    // types where used.
    VkImage image = VK_NULL_HANDLE;
    VkMemory::Allocation* image_allocation = nullptr;
    vk::ImageView view;
    VkBuffer readback = VK_NULL_HANDLE;
    VkMemory::Allocation* readback_allocation = nullptr;
    const u8* mapped = nullptr;
    vk::CommandPool pool;
};

} // namespace UiRenderTest
