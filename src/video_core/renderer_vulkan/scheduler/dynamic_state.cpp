/*
 * Implements the setters that compare wanted state with the stored copy, and the process-wide slot
 * for the feedback-loop entry point. A changed value is stored, its dirty bit is set for the next
 * CommitWith, and the change counter advances; an equal value touches none of them. Nothing here
 * records a command, so setters may run in any order before the commit.
 */
#include "video_core/renderer_vulkan/scheduler/dynamic_state.h"

namespace Vulkan {

namespace {

// Field-by-field list equality; a NaN field makes two lists differ.
bool SameViewport(const VkViewport& a, const VkViewport& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
           a.minDepth == b.minDepth && a.maxDepth == b.maxDepth;
}

bool SameScissor(const VkRect2D& a, const VkRect2D& b) {
    return a.offset.x == b.offset.x && a.offset.y == b.offset.y &&
           a.extent.width == b.extent.width && a.extent.height == b.extent.height;
}

// True when `list` equals the first `count` stored entries. Two empty lists are equal, so `same`
// is then not called.
template <typename T, typename Same>
bool SameList(u32 count, const std::array<T, DynamicState::MaxViewports>& stored,
              std::span<const T> list, Same same) {
    // Stored entries past `count` may be left from a longer list, so the counts must match before
    // entries are compared: two stored viewports against a list of one differ even when the first
    // is the same.
    if (count != list.size()) {
        return false;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!same(stored[i], list[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

// The function-local static is built once, on the first call, and starts null. The reference lets
// one caller store the loaded function and SetFeedbackLoop load it when the command executes.
std::atomic<PFN_vkCmdSetAttachmentFeedbackLoopEnableEXT>& FeedbackLoopEnableEntryPoint() {
    static std::atomic<PFN_vkCmdSetAttachmentFeedbackLoopEnableEXT> entry{nullptr};
    return entry;
}

void DynamicState::SetViewports(std::span<const VkViewport> list) {
    // Checked first because both the comparison and the copy below index the fixed array by the
    // list's size.
    ASSERT_MSG(list.size() <= MaxViewports, "{} viewports, at most {} fit", list.size(),
               MaxViewports);
    if (SameList(viewport_count, viewports, list, SameViewport)) {
        return;
    }
    // Entries past the new count keep their older values; the count alone tells which are current.
    // One bit covers the whole list, so changing one viewport records them all again.
    viewport_count = static_cast<u32>(list.size());
    std::copy(list.begin(), list.end(), viewports.begin());
    dirty |= Bit(DynamicStateFlag::Viewports);
    value_changes += 1;
}

void DynamicState::SetScissors(std::span<const VkRect2D> list) {
    ASSERT_MSG(list.size() <= MaxViewports, "{} scissors, at most {} fit", list.size(),
               MaxViewports);
    if (SameList(scissor_count, scissors, list, SameScissor)) {
        return;
    }
    scissor_count = static_cast<u32>(list.size());
    std::copy(list.begin(), list.end(), scissors.begin());
    dirty |= Bit(DynamicStateFlag::Scissors);
    value_changes += 1;
}

void DynamicState::SetDepthTestEnabled(bool enabled) {
    Store(depth_test_enabled, enabled, DynamicStateFlag::DepthTestEnable);
}

void DynamicState::SetDepthWriteEnabled(bool enabled) {
    Store(depth_write_enabled, enabled, DynamicStateFlag::DepthWriteEnable);
}

// While the depth test is off, the bit set here stays set across commits, and the value last
// stored is recorded once the test is on.
void DynamicState::SetDepthCompareOp(vk::CompareOp op) {
    Store(depth_compare_op, static_cast<u32>(op), DynamicStateFlag::DepthCompareOp);
}

void DynamicState::SetDepthBoundsTestEnabled(bool enabled) {
    Store(depth_bounds_test_enabled, enabled, DynamicStateFlag::DepthBoundsTestEnable);
}

// Both limits share one bit and one command, so this compares them as a pair rather than calling
// Store twice: going from (0, 1) to (0, 0.5) counts as one change and records both values. A NaN
// in either makes every call a change.
void DynamicState::SetDepthBounds(f32 min, f32 max) {
    if (!(depth_bounds_min == min && depth_bounds_max == max)) {
        depth_bounds_min = min;
        depth_bounds_max = max;
        dirty |= Bit(DynamicStateFlag::DepthBounds);
        value_changes += 1;
    }
}

void DynamicState::SetDepthBiasEnabled(bool enabled) {
    Store(depth_bias_enabled, enabled, DynamicStateFlag::DepthBiasEnable);
}

// The three values go into one Vulkan call, so a change to any of them marks and counts the group
// once.
void DynamicState::SetDepthBias(f32 constant, f32 clamp, f32 slope) {
    if (!(depth_bias_constant == constant && depth_bias_clamp == clamp &&
          depth_bias_slope == slope)) {
        depth_bias_constant = constant;
        depth_bias_clamp = clamp;
        depth_bias_slope = slope;
        dirty |= Bit(DynamicStateFlag::DepthBias);
        value_changes += 1;
    }
}

void DynamicState::SetStencilTestEnabled(bool enabled) {
    Store(stencil_test_enabled, enabled, DynamicStateFlag::StencilTestEnable);
}

// Each face has its own bit, so one call can raise the change counter by 0, 1 or 2. When both
// faces changed to equal values, CommitFaces merges them into a single command; when only the
// front changed, the back is not recorded again.
void DynamicState::SetStencilOps(const StencilOps& front, const StencilOps& back) {
    Store(stencil_front_ops, front, DynamicStateFlag::StencilFrontOps);
    Store(stencil_back_ops, back, DynamicStateFlag::StencilBackOps);
}

void DynamicState::SetStencilReferences(u32 front, u32 back) {
    Store(stencil_front_reference, front, DynamicStateFlag::StencilFrontReference);
    Store(stencil_back_reference, back, DynamicStateFlag::StencilBackReference);
}

void DynamicState::SetStencilWriteMasks(u32 front, u32 back) {
    Store(stencil_front_write_mask, front, DynamicStateFlag::StencilFrontWriteMask);
    Store(stencil_back_write_mask, back, DynamicStateFlag::StencilBackWriteMask);
}

void DynamicState::SetStencilCompareMasks(u32 front, u32 back) {
    Store(stencil_front_compare_mask, front, DynamicStateFlag::StencilFrontCompareMask);
    Store(stencil_back_compare_mask, back, DynamicStateFlag::StencilBackCompareMask);
}

void DynamicState::SetPrimitiveRestartEnabled(bool enabled) {
    Store(primitive_restart_enabled, enabled, DynamicStateFlag::PrimitiveRestartEnable);
}

void DynamicState::SetRasterizerDiscardEnabled(bool enabled) {
    Store(rasterizer_discard_enabled, enabled, DynamicStateFlag::RasterizerDiscardEnable);
}

void DynamicState::SetCullMode(vk::CullModeFlags mode) {
    Store(cull_mode, static_cast<u32>(mode), DynamicStateFlag::CullMode);
}

void DynamicState::SetFrontFace(vk::FrontFace face) {
    Store(front_face, static_cast<u32>(face), DynamicStateFlag::FrontFace);
}

void DynamicState::SetBlendConstants(const std::array<f32, 4>& constants) {
    // std::array compares element by element with ==, so a NaN constant always differs.
    Store(blend_constants, constants, DynamicStateFlag::BlendConstants);
}

// The eight masks share one bit and are recorded together, so a change in one attachment's mask
// sends all eight.
void DynamicState::SetColorWriteMasks(const std::array<vk::ColorComponentFlags, 8>& masks) {
    // Compared mask by mask before anything is stored: set every draw, and a copy built here and
    // compared by the array's library call waited for the stores that built it.
    u32 differing = 0;
    // XOR leaves the bits in which two masks differ, and OR gathers them over all eight: stored
    // 0xF against a wanted 0x7 gives 0x8, so the result is zero only when every mask matches.
    for (std::size_t i = 0; i < masks.size(); ++i) {
        differing |= color_write_masks[i] ^ static_cast<u32>(masks[i]);
    }
    if (differing == 0) {
        return;
    }
    std::array<u32, 8> values{};
    for (std::size_t i = 0; i < masks.size(); ++i) {
        values[i] = static_cast<u32>(masks[i]);
    }
    // At least one mask differs here, so Store always writes, sets the bit and counts one change.
    Store(color_write_masks, values, DynamicStateFlag::ColorWriteMasks);
}

void DynamicState::SetLineWidth(f32 width) {
    Store(line_width, width, DynamicStateFlag::LineWidth);
}

// The aspects are kept in eight bits, enough for colour (1), depth (2) and stencil (4); depth with
// stencil is stored as 6. Without the extensions the bit stays set and CommitWith records nothing
// for it.
void DynamicState::SetAttachmentFeedbackLoopEnabled(vk::ImageAspectFlags aspects) {
    Store(feedback_loop_aspects, static_cast<u8>(static_cast<u32>(aspects)),
          DynamicStateFlag::FeedbackLoop);
}

} // namespace Vulkan
