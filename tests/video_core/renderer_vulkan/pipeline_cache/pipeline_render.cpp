// Drawing with a built graphics pipeline on the test device: see pipeline_render.h.

#include "pipeline_render.h"

#include <cstring>

#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace PipelineTest {
namespace {

// Records one command buffer that clears a small colour image, draws the job's pipeline and
// optionally a second one into it, and copies the image to a readback buffer. RenderPipeline
// creates the image, its memory, the view and the command pool anew for each call and destroys
// them before it returns, so calls share just the device and its queue. SetDynamicState is
// recorded after each pipeline bind and before the draw that relies on it. The edge length here
// sizes the image, viewport, scissor, render area, copy and returned bytes alike.
constexpr u32 Size = RenderSize;

/// Sets every dynamic state the pipelines of `features` declare.
void SetDynamicState(const Vulkan::HostFeatures& features, VkCommandBuffer cmd,
                     VkBuffer vertex_buffer) {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    const VkViewport viewport{0, 0, Size, Size, 0, 1};
    const VkRect2D scissor{{0, 0}, {Size, Size}};
    d.vkCmdSetViewportWithCount(cmd, 1, &viewport);
    d.vkCmdSetScissorWithCount(cmd, 1, &scissor);
    // Constants of one keep blending predictable: a constant blend factor multiplies by 1, and a
    // one-minus-constant factor by 0.
    const f32 constants[4]{1, 1, 1, 1};
    d.vkCmdSetBlendConstants(cmd, constants);
    // The rendering has no depth or stencil attachment, so both tests stay off. The remaining
    // depth and stencil values do not change a pixel; they are set so that no state declared
    // dynamic is undefined at the draw.
    d.vkCmdSetDepthTestEnable(cmd, VK_FALSE);
    d.vkCmdSetDepthWriteEnable(cmd, VK_FALSE);
    d.vkCmdSetDepthCompareOp(cmd, VK_COMPARE_OP_ALWAYS);
    d.vkCmdSetDepthBiasEnable(cmd, VK_FALSE);
    d.vkCmdSetDepthBias(cmd, 0, 0, 0);
    d.vkCmdSetStencilTestEnable(cmd, VK_FALSE);
    d.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    d.vkCmdSetStencilCompareMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    d.vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    d.vkCmdSetStencilOp(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                        VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS);
    // Without culling, a triangle of either winding reaches the target; the front face still
    // decides what a shader sees as front-facing.
    d.vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    d.vkCmdSetFrontFace(cmd, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    d.vkCmdSetRasterizerDiscardEnable(cmd, VK_FALSE);
    d.vkCmdSetLineWidth(cmd, 1.0f);
    d.vkCmdSetPrimitiveRestartEnable(cmd, VK_FALSE);
    if (features.depth_bounds) {
        d.vkCmdSetDepthBoundsTestEnable(cmd, VK_FALSE);
        d.vkCmdSetDepthBounds(cmd, 0.0f, 1.0f);
    }
    if (features.dynamic_color_write_mask) {
        // One mask for attachment 0, with the four bits for R, G, B and A all set.
        const VkColorComponentFlags mask = 0xF;
        d.vkCmdSetColorWriteMaskEXT(cmd, 0, 1, &mask);
    }
    if (vertex_buffer != VK_NULL_HANDLE) {
        // Fixed vertex input: two attributes in one 16-byte stride buffer each.
        const VkBuffer buffers[2]{vertex_buffer, vertex_buffer};
        // Both bindings start at byte 0 of the same buffer, so vertex 2 reads bytes 32 to 47
        // through either of them. The null sizes let each binding run to the buffer's end.
        const VkDeviceSize offsets[2]{0, 0};
        const VkDeviceSize strides[2]{16, 16};
        d.vkCmdBindVertexBuffers2(cmd, 0, 2, buffers, offsets, nullptr, strides);
    } else if (features.vertex_input_dynamic_state) {
        // Zero bindings and zero attributes still have to be set: a pipeline with dynamic vertex
        // input may not draw before this call.
        d.vkCmdSetVertexInputEXT(cmd, 0, nullptr, 0, nullptr);
    }
}

} // namespace

// Blocks until the GPU is done, so the returned bytes are final. The job's format must take 4
// bytes per texel, since the readback size (8 * 8 * 4 = 256 bytes) and the copy assume it.
std::vector<u8> RenderPipeline(const Vulkan::Instance& instance,
                               const Vulkan::HostFeatures& features, const RenderJob& job) {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    const VkDevice device = instance.GetDevice();
    VkImageCreateInfo image_info{};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = job.format;
    image_info.extent = {Size, Size, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    // The tiling stays at its zero value, optimal, whose texel order is not defined for the host;
    // hence the transfer usage and the copy into a buffer.
    image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkImage image = VK_NULL_HANDLE;
    d.vkCreateImage(device, &image_info, nullptr, &image);
    VkMemoryRequirements requirements{};
    d.vkGetImageMemoryRequirements(device, image, &requirements);
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = SchedulerTest::HostMemoryType(instance, requirements.memoryTypeBits);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    d.vkAllocateMemory(device, &allocate, nullptr, &memory);
    // Memory has to be bound before a view of the image can be created.
    d.vkBindImageMemory(device, image, memory, 0);
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = job.format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    d.vkCreateImageView(device, &view_info, nullptr, &view);
    SchedulerTest::HostBuffer readback{instance, Size * Size * 4};

    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Command buffers from this pool may only go to a queue of this family, so it must match the
    // queue used for the submission below.
    pool_info.queueFamilyIndex = instance.GetQueueFamilyIndex();
    VkCommandPool pool = VK_NULL_HANDLE;
    d.vkCreateCommandPool(device, &pool_info, nullptr, &pool);
    VkCommandBufferAllocateInfo cmd_info{};
    cmd_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cmd_info.commandPool = pool;
    cmd_info.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    d.vkAllocateCommandBuffers(device, &cmd_info, &cmd);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    d.vkBeginCommandBuffer(cmd, &begin);

    const auto barrier = [&](VkImageLayout from, VkImageLayout to) {
        SchedulerTest::RecordLayoutChange(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT, from, to);
    };
    // Coming from the undefined layout drops the old contents, which is fine because the load
    // operation clears them.
    barrier(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo attachment{};
    attachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    attachment.imageView = view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Copies four floats into the float member of the clear union, which suits float and
    // normalised formats but not integer ones.
    std::memcpy(attachment.clearValue.color.float32, job.clear.data(), sizeof(job.clear));
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {Size, Size}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    d.vkCmdBeginRendering(cmd, &rendering);
    // Both draws share one rendering, so the clear happens once and the second pipeline can blend
    // with what the first left. A null second handle is skipped.
    for (const VkPipeline handle : {VkPipeline{job.pipeline.Handle()}, job.squaring}) {
        if (handle == VK_NULL_HANDLE) {
            continue;
        }
        d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, handle);
        // The first pipeline's layout is used for both draws, so the second pipeline needs a
        // layout compatible with it.
        d.vkCmdPushConstants(cmd, job.pipeline.GetLayout(), job.push_stages, 0,
                             static_cast<u32>(job.push.size()), job.push.data());
        if (job.bind) {
            // Runs once per pipeline. Dynamic state recorded here can be overwritten by
            // SetDynamicState right after.
            job.bind(cmd);
        }
        SetDynamicState(features, cmd, job.vertex_buffer);
        d.vkCmdDraw(cmd, job.vertices, 1, 0, 0);
    }
    d.vkCmdEndRendering(cmd);
    // The layout change has to come after the end of rendering, as the attachment may not change
    // layout while it is being rendered to.
    barrier(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // A row length of zero means tightly packed rows: texel (3, 2) lands at byte (2 * 8 + 3) * 4 =
    // 76.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {Size, Size, 1};
    d.vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.Handle(), 1,
                             &region);
    d.vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    d.vkQueueSubmit(instance.GetGraphicsQueue(), 1, &submit, VK_NULL_HANDLE);
    // Stands in for a fence: before it returns, the readback may be incomplete and the objects
    // destroyed below may still be in use.
    d.vkQueueWaitIdle(instance.GetGraphicsQueue());
    std::vector<u8> texels(readback.Bytes(), readback.Bytes() + Size * Size * 4);
    // Destroying the pool also frees its command buffer. The view goes before its image, and the
    // image before the memory bound to it.
    d.vkDestroyCommandPool(device, pool, nullptr);
    d.vkDestroyImageView(device, view, nullptr);
    d.vkDestroyImage(device, image, nullptr);
    d.vkFreeMemory(device, memory, nullptr);
    return texels;
}

} // namespace PipelineTest
