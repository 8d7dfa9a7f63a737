#pragma once

// Vulkan::RenderState: one dynamic-rendering pass as the renderer hands it to
// Scheduler::BeginRendering. Compared byte for byte, so writers zero the whole record (value
// initialisation does) before filling it; the layout has no padding, so every byte is a field's.

#include <array>
#include <cstddef>
#include <cstring>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

struct RenderState {
    static constexpr std::size_t MaxColorAttachments = 8;

    struct ColorAttachment {
        u64 image_view;   ///< VkImageView handle.
        u32 image_layout; ///< VkImageLayout value.
        VkClearValue clear_value;
        u32 clear; ///< Non-zero: cleared at the start of the pass.
    };

    std::array<ColorAttachment, MaxColorAttachments> color_attachments;
    u64 depth_stencil_view;   ///< Used for both the depth and the stencil attachment.
    u32 depth_stencil_layout; ///< VkImageLayout value, for both.
    f32 depth_clear_value;
    u32 stencil_clear_value;
    /// Set by the render-state writers for their own bookkeeping; not read when the pass begins,
    /// but part of the comparison.
    std::array<u32, 2> writer_words;
    u8 has_depth;
    u8 depth_load_op; ///< VkAttachmentLoadOp value.
    u8 has_stencil;
    u8 stencil_load_op; ///< VkAttachmentLoadOp value.
    u16 width;
    u16 height;
    u16 num_layers;
    u16 num_color_attachments; ///< 0 to 8.

    /// Byte-for-byte equality over the whole record.
    bool operator==(const RenderState& other) const {
        return std::memcmp(this, &other, sizeof(RenderState)) == 0;
    }
};
static_assert(sizeof(RenderState::ColorAttachment) == 32);
static_assert(offsetof(RenderState, depth_stencil_view) == 256);
static_assert(offsetof(RenderState, writer_words) == 276);
static_assert(offsetof(RenderState, has_depth) == 284);
static_assert(offsetof(RenderState, width) == 288);
static_assert(sizeof(RenderState) == 296, "RenderState must have no padding");

} // namespace Vulkan
