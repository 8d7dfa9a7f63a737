#pragma once

// The eight commands of the draw path: index and vertex bindings, draws and dispatches. Each is a
// plain record of the values its Vulkan calls take, recorded through Scheduler::Record: executed
// at once in direct recording, or placed in the current record chunk and executed by the record
// thread. None owns memory outside the chunk; the vertex-input and vertex-buffer lists are placed
// in the same chunk as their command (the Record*List functions below), so they live exactly as
// long as it.

#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Scheduler;

namespace DrawCommands {

/// Binds `pipeline` and runs `draw`, then the same for `second` when it is not null.
template <typename DrawCall>
void ForEachPass(vk::CommandBuffer cmdbuf, VkPipeline pipeline, VkPipeline second,
                 DrawCall&& draw) {
    for (const VkPipeline bound : {pipeline, second}) {
        if (bound == VK_NULL_HANDLE) {
            return;
        }
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindPipeline(cmdbuf, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                                        bound);
        draw();
    }
}

struct BindIndexBuffer {
    VkBuffer buffer;
    u64 offset;
    u32 index_type; ///< VkIndexType value.
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindIndexBuffer(cmdbuf, buffer, offset,
                                                           static_cast<VkIndexType>(index_type));
    }
};

struct SetVertexInput {
    const VkVertexInputBindingDescription2EXT* bindings;
    u32 binding_count;
    const VkVertexInputAttributeDescription2EXT* attributes;
    u32 attribute_count;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetVertexInputEXT(cmdbuf, binding_count, bindings,
                                                             attribute_count, attributes);
    }
};

/// Always from binding 0.
struct BindVertexBuffers {
    u32 count;
    const VkBuffer* buffers;
    const VkDeviceSize* offsets;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindVertexBuffers(cmdbuf, 0, count, buffers, offsets);
    }
};

/// Always from binding 0.
struct BindVertexBuffersWithStrides {
    u32 count;
    const VkBuffer* buffers;
    const VkDeviceSize* offsets;
    const VkDeviceSize* sizes;
    const VkDeviceSize* strides;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindVertexBuffers2(cmdbuf, 0, count, buffers, offsets,
                                                              sizes, strides);
    }
};

struct Dispatch {
    VkPipeline pipeline;
    u32 x;
    u32 y;
    u32 z;
    void operator()(vk::CommandBuffer cmdbuf) const {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkCmdBindPipeline(cmdbuf, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        d.vkCmdDispatch(cmdbuf, x, y, z);
    }
};

struct DispatchIndirect {
    VkPipeline pipeline;
    VkBuffer buffer;
    u64 offset;
    void operator()(vk::CommandBuffer cmdbuf) const {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkCmdBindPipeline(cmdbuf, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        d.vkCmdDispatchIndirect(cmdbuf, buffer, offset);
    }
};

/// A draw, replayed with the second pipeline (a squaring pass) when there is one.
struct Draw {
    bool indexed;
    u32 count;
    u32 instance_count;
    u32 first; ///< Vertex offset when indexed (the first index is always 0), else first vertex.
    u32 first_instance;
    VkPipeline pipeline;
    VkPipeline second_pipeline; ///< Null for none.

    void operator()(vk::CommandBuffer cmdbuf) const {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        ForEachPass(cmdbuf, pipeline, second_pipeline, [&] {
            if (indexed) {
                d.vkCmdDrawIndexed(cmdbuf, count, instance_count, 0, static_cast<s32>(first),
                                   first_instance);
            } else {
                d.vkCmdDraw(cmdbuf, count, instance_count, first, first_instance);
            }
        });
    }
};

/// An indirect draw, replayed with the second pipeline when there is one. With a count buffer
/// `draw_count` is the maximum draw count.
struct DrawIndirect {
    VkPipeline pipeline;
    VkPipeline second_pipeline; ///< Null for none.
    bool indexed;
    VkBuffer count_buffer; ///< Null for none.
    VkBuffer buffer;
    u64 offset;
    u64 count_offset;
    u32 draw_count;
    u32 stride;

    void operator()(vk::CommandBuffer cmdbuf) const {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        ForEachPass(cmdbuf, pipeline, second_pipeline, [&] {
            if (count_buffer != VK_NULL_HANDLE) {
                if (indexed) {
                    d.vkCmdDrawIndexedIndirectCount(cmdbuf, buffer, offset, count_buffer,
                                                    count_offset, draw_count, stride);
                } else {
                    d.vkCmdDrawIndirectCount(cmdbuf, buffer, offset, count_buffer, count_offset,
                                             draw_count, stride);
                }
            } else if (indexed) {
                d.vkCmdDrawIndexedIndirect(cmdbuf, buffer, offset, draw_count, stride);
            } else {
                d.vkCmdDrawIndirect(cmdbuf, buffer, offset, draw_count, stride);
            }
        });
    }
};

} // namespace DrawCommands

/// Records the vertex-input command; in deferred recording both lists are first copied into the
/// chunk that will hold the command. At most 130,048 bytes of lists.
void RecordVertexInput(Scheduler& scheduler,
                       std::span<const VkVertexInputBindingDescription2EXT> bindings,
                       std::span<const VkVertexInputAttributeDescription2EXT> attributes);

/// Records the vertex-buffer command (from binding 0); lists placed as in RecordVertexInput.
/// `offsets` has one entry per buffer.
void RecordVertexBuffers(Scheduler& scheduler, std::span<const VkBuffer> buffers,
                         std::span<const VkDeviceSize> offsets);

/// Records the vertex-buffer command with sizes and strides (from binding 0); every list has one
/// entry per buffer.
void RecordVertexBuffersWithStrides(Scheduler& scheduler, std::span<const VkBuffer> buffers,
                                    std::span<const VkDeviceSize> offsets,
                                    std::span<const VkDeviceSize> sizes,
                                    std::span<const VkDeviceSize> strides);

} // namespace Vulkan
