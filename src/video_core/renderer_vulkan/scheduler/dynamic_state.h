#pragma once

// Vulkan::DynamicState: the scheduler's record of the dynamic state last recorded into its current
// command buffer, one dirty bit per state. The rasterizer hands the wanted values of each draw to
// the setters, which mark a state dirty only when its value changes; CommitWith then records one
// command per dirty state, in a fixed order and under fixed gating rules, so a draw whose state
// did not change records no state command at all.
//
// Every pipeline the record is committed for declares these states dynamic (the pipeline cache's
// fixed list). The record has no lock: the setters, CommitWith and Invalidate run on the thread
// that records on the owning scheduler. Commands carry copies of their values, so the record
// thread that executes them never reads the record.

#include <algorithm>
#include <array>
#include <atomic>
#include <span>

#include "common/assert.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// One dirty bit per dynamic state, in commit order.
enum class DynamicStateFlag : u32 {
    Viewports,              ///< viewport list
    Scissors,               ///< scissor list
    DepthTestEnable,        ///< depth test on/off
    DepthWriteEnable,       ///< depth writes on/off
    DepthCompareOp,         ///< waits while the depth test is off
    DepthBoundsTestEnable,  ///< dropped without depth-bounds support
    DepthBounds,            ///< waits while the bounds test is off
    DepthBiasEnable,        ///< depth bias on/off
    DepthBias,              ///< waits while depth bias is off
    StencilTestEnable,      ///< stencil test on/off
    StencilFrontOps,        ///< the stencil faces wait while the stencil test is off
    StencilFrontReference,  ///< front reference value
    StencilFrontWriteMask,  ///< front write mask
    StencilFrontCompareMask, ///< front compare mask
    StencilBackOps,         ///< back-face operations
    StencilBackReference,   ///< back reference value
    StencilBackWriteMask,   ///< back write mask
    StencilBackCompareMask, ///< back compare mask
    PrimitiveRestartEnable, ///< primitive restart on/off
    RasterizerDiscardEnable, ///< rasterizer discard on/off
    CullMode,               ///< faces culled
    FrontFace,              ///< winding of front faces
    BlendConstants,         ///< blend constant colour
    ColorWriteMasks,        ///< dropped without the dynamic colour-write-mask feature
    LineWidth,              ///< rasterized line width
    FeedbackLoop,           ///< waits without the feedback-loop extensions
    Count
};
static_assert(static_cast<u32>(DynamicStateFlag::Count) <= 32, "the dirty word has 32 bits");

/// Stencil operations of one face: fail, pass and depth-fail operations (vk::StencilOp values) and
/// the compare operation (a vk::CompareOp value).
struct StencilOps {
    u32 fail_op = 0;
    u32 pass_op = 0;
    u32 depth_fail_op = 0;
    u32 compare_op = 0;
    bool operator==(const StencilOps&) const = default;
};

/// vk::StencilFaceFlagBits values as the stencil commands pass them.
inline constexpr u32 StencilFaceFront = 1;
inline constexpr u32 StencilFaceBack = 2;
inline constexpr u32 StencilFaceBoth = 3;

/// vkCmdSetAttachmentFeedbackLoopEnableEXT is newer than the Vulkan-Hpp dispatcher; the scheduler
/// loads it from its device (null when the device lacks the extension). Like the dispatcher it is
/// process-wide: the process has one device.
std::atomic<PFN_vkCmdSetAttachmentFeedbackLoopEnableEXT>& FeedbackLoopEnableEntryPoint();

/// The commands CommitWith records, one type per Vulkan call. Each is a plain record of the values
/// it passes, so a recorder (and a test) sees what will be called. `Tag` names the call.
namespace DynamicCommands {

/// Viewport and scissor lists copy only what they hold: a one-entry command for the common case,
/// a full one otherwise.
template <std::size_t N>
struct SetViewports {
    static constexpr const char* Tag = "Viewports";
    u32 count;
    std::array<VkViewport, N> viewports;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetViewportWithCount(cmdbuf, count, viewports.data());
    }
};
template <std::size_t N>
struct SetScissors {
    static constexpr const char* Tag = "Scissors";
    u32 count;
    std::array<VkRect2D, N> scissors;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetScissorWithCount(cmdbuf, count, scissors.data());
    }
};
/// A state switched on or off: one VkBool32 call.
template <auto Entry, const char* Name>
struct SetEnable {
    static constexpr const char* Tag = Name;
    bool enable;
    void operator()(vk::CommandBuffer cmdbuf) const {
        (VULKAN_HPP_DEFAULT_DISPATCHER.*Entry)(cmdbuf, enable ? VK_TRUE : VK_FALSE);
    }
};

/// A stencil value of one face or both: the face mask and a u32.
template <auto Entry, const char* Name>
struct SetStencilValue {
    static constexpr const char* Tag = Name;
    u32 face;
    u32 value;
    void operator()(vk::CommandBuffer cmdbuf) const {
        (VULKAN_HPP_DEFAULT_DISPATCHER.*Entry)(cmdbuf, static_cast<VkStencilFaceFlags>(face),
                                               value);
    }
};

using Dispatch = VULKAN_HPP_DEFAULT_DISPATCHER_TYPE;
inline constexpr char DepthTestEnableTag[] = "DepthTestEnable";
inline constexpr char DepthWriteEnableTag[] = "DepthWriteEnable";
inline constexpr char DepthBoundsTestEnableTag[] = "DepthBoundsTestEnable";
inline constexpr char DepthBiasEnableTag[] = "DepthBiasEnable";
inline constexpr char StencilTestEnableTag[] = "StencilTestEnable";
inline constexpr char PrimitiveRestartEnableTag[] = "PrimitiveRestartEnable";
inline constexpr char RasterizerDiscardEnableTag[] = "RasterizerDiscardEnable";
inline constexpr char StencilReferenceTag[] = "StencilReference";
inline constexpr char StencilWriteMaskTag[] = "StencilWriteMask";
inline constexpr char StencilCompareMaskTag[] = "StencilCompareMask";

using SetDepthTestEnable = SetEnable<&Dispatch::vkCmdSetDepthTestEnable, DepthTestEnableTag>;
using SetDepthWriteEnable = SetEnable<&Dispatch::vkCmdSetDepthWriteEnable, DepthWriteEnableTag>;
using SetDepthBoundsTestEnable =
    SetEnable<&Dispatch::vkCmdSetDepthBoundsTestEnable, DepthBoundsTestEnableTag>;
using SetDepthBiasEnable = SetEnable<&Dispatch::vkCmdSetDepthBiasEnable, DepthBiasEnableTag>;
using SetStencilTestEnable =
    SetEnable<&Dispatch::vkCmdSetStencilTestEnable, StencilTestEnableTag>;
using SetPrimitiveRestartEnable =
    SetEnable<&Dispatch::vkCmdSetPrimitiveRestartEnable, PrimitiveRestartEnableTag>;
using SetRasterizerDiscardEnable =
    SetEnable<&Dispatch::vkCmdSetRasterizerDiscardEnable, RasterizerDiscardEnableTag>;
using SetStencilReference =
    SetStencilValue<&Dispatch::vkCmdSetStencilReference, StencilReferenceTag>;
using SetStencilWriteMask =
    SetStencilValue<&Dispatch::vkCmdSetStencilWriteMask, StencilWriteMaskTag>;
using SetStencilCompareMask =
    SetStencilValue<&Dispatch::vkCmdSetStencilCompareMask, StencilCompareMaskTag>;

struct SetDepthCompareOp {
    static constexpr const char* Tag = "DepthCompareOp";
    u32 op;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetDepthCompareOp(cmdbuf, static_cast<VkCompareOp>(op));
    }
};
struct SetDepthBounds {
    static constexpr const char* Tag = "DepthBounds";
    f32 min;
    f32 max;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetDepthBounds(cmdbuf, min, max);
    }
};
struct SetDepthBias {
    static constexpr const char* Tag = "DepthBias";
    f32 constant;
    f32 clamp;
    f32 slope;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetDepthBias(cmdbuf, constant, clamp, slope);
    }
};
struct SetStencilOp {
    static constexpr const char* Tag = "StencilOp";
    u32 face;
    StencilOps ops;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetStencilOp(
            cmdbuf, static_cast<VkStencilFaceFlags>(face), static_cast<VkStencilOp>(ops.fail_op),
            static_cast<VkStencilOp>(ops.pass_op), static_cast<VkStencilOp>(ops.depth_fail_op),
            static_cast<VkCompareOp>(ops.compare_op));
    }
};
struct SetCullMode {
    static constexpr const char* Tag = "CullMode";
    u32 mode;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetCullMode(cmdbuf, static_cast<VkCullModeFlags>(mode));
    }
};
struct SetFrontFace {
    static constexpr const char* Tag = "FrontFace";
    u32 face;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetFrontFace(cmdbuf, static_cast<VkFrontFace>(face));
    }
};
struct SetBlendConstants {
    static constexpr const char* Tag = "BlendConstants";
    std::array<f32, 4> constants;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetBlendConstants(cmdbuf, constants.data());
    }
};
struct SetColorWriteMasks {
    static constexpr const char* Tag = "ColorWriteMasks";
    std::array<u32, 8> masks;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetColorWriteMaskEXT(
            cmdbuf, 0, static_cast<u32>(masks.size()),
            reinterpret_cast<const VkColorComponentFlags*>(masks.data()));
    }
};
struct SetLineWidth {
    static constexpr const char* Tag = "LineWidth";
    f32 width;
    void operator()(vk::CommandBuffer cmdbuf) const {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdSetLineWidth(cmdbuf, width);
    }
};
struct SetFeedbackLoop {
    static constexpr const char* Tag = "FeedbackLoop";
    u8 aspects;
    void operator()(vk::CommandBuffer cmdbuf) const {
        const PFN_vkCmdSetAttachmentFeedbackLoopEnableEXT entry =
            FeedbackLoopEnableEntryPoint().load(std::memory_order_relaxed);
        // Recorded only when the device reports the extension, whose device has the entry point.
        ASSERT(entry != nullptr);
        entry(cmdbuf, static_cast<VkImageAspectFlags>(aspects));
    }
};

} // namespace DynamicCommands

class DynamicState {
public:
    static constexpr std::size_t MaxViewports = 16;
    static constexpr u32 AllDirty = (u32{1} << static_cast<u32>(DynamicStateFlag::Count)) - 1;

    // Setters: each stores a changed value and marks its state dirty; an equal value changes
    // nothing. Floats compare unequal when they differ or either is a NaN.

    /// At most MaxViewports entries.
    void SetViewports(std::span<const VkViewport> list);
    /// At most MaxViewports entries.
    void SetScissors(std::span<const VkRect2D> list);
    void SetDepthTestEnabled(bool enabled);
    void SetDepthWriteEnabled(bool enabled);
    void SetDepthCompareOp(vk::CompareOp op);
    void SetDepthBoundsTestEnabled(bool enabled);
    void SetDepthBounds(f32 min, f32 max);
    void SetDepthBiasEnabled(bool enabled);
    void SetDepthBias(f32 constant, f32 clamp, f32 slope);
    void SetStencilTestEnabled(bool enabled);
    /// Each face is compared on its own.
    void SetStencilOps(const StencilOps& front, const StencilOps& back);
    void SetStencilReferences(u32 front, u32 back);
    void SetStencilWriteMasks(u32 front, u32 back);
    void SetStencilCompareMasks(u32 front, u32 back);
    void SetPrimitiveRestartEnabled(bool enabled);
    void SetRasterizerDiscardEnabled(bool enabled);
    void SetCullMode(vk::CullModeFlags mode);
    void SetFrontFace(vk::FrontFace face);
    void SetBlendConstants(const std::array<f32, 4>& constants);
    void SetColorWriteMasks(const std::array<vk::ColorComponentFlags, 8>& masks);
    void SetLineWidth(f32 width);
    void SetAttachmentFeedbackLoopEnabled(vk::ImageAspectFlags aspects);

    /// Marks every state dirty (the values stay). The scheduler calls it for each new command
    /// buffer; recorders of their own pipelines and state call it afterwards.
    void Invalidate() { dirty = AllDirty; }

    /// Records one command per dirty state whose gate is open, through `recorder` (a callable
    /// taking one command, which hands it to the scheduler's Record), and clears those bits. The
    /// three flags describe the device: the depth-bounds feature, extended dynamic state 3 with
    /// its colour-write-mask feature, and the attachment feedback-loop layout and dynamic-state
    /// extensions.
    template <typename Recorder>
    void CommitWith(bool depth_bounds_supported, bool color_write_mask_supported,
                    bool feedback_loop_supported, Recorder&& recorder);

    u32 DirtyBits() const { return dirty; }
    /// How many times a setter has stored a changed value. Equal counts mean that no value
    /// changed in between: a caller that stored values itself may then know them still held.
    u64 ValueChanges() const { return value_changes; }
    bool IsDirty(DynamicStateFlag flag) const { return (dirty & Bit(flag)) != 0; }

private:
    static constexpr u32 Bit(DynamicStateFlag flag) { return u32{1} << static_cast<u32>(flag); }

    /// Takes `flag`'s bit; true when it was set.
    bool Take(DynamicStateFlag flag) {
        const u32 bit = Bit(flag);
        const bool set = (dirty & bit) != 0;
        dirty &= ~bit;
        return set;
    }

    template <typename Value>
    void Store(Value& field, const Value& value, DynamicStateFlag flag) {
        if (!(field == value)) {
            field = value;
            dirty |= Bit(flag);
            value_changes += 1;
        }
    }

    /// One stencil property by the face rule: equal values changed on both faces give one
    /// both-faces command; otherwise the front, then the back, each when changed.
    template <typename Command, typename Value, typename Recorder>
    void CommitFaces(DynamicStateFlag front_flag, DynamicStateFlag back_flag, const Value& front,
                     const Value& back, Recorder& recorder) {
        const bool front_dirty = Take(front_flag);
        const bool back_dirty = Take(back_flag);
        if (front_dirty && back_dirty && front == back) {
            recorder(Command{StencilFaceBoth, front});
            return;
        }
        if (front_dirty) {
            recorder(Command{StencilFaceFront, front});
        }
        if (back_dirty) {
            recorder(Command{StencilFaceBack, back});
        }
    }

    u32 dirty = 0;
    u32 viewport_count = 0;
    std::array<VkViewport, MaxViewports> viewports{};
    u32 scissor_count = 0;
    std::array<VkRect2D, MaxViewports> scissors{};
    bool depth_test_enabled = false;
    bool depth_write_enabled = false;
    u32 depth_compare_op = 0;
    bool depth_bounds_test_enabled = false;
    f32 depth_bounds_min = 0.0f;
    f32 depth_bounds_max = 0.0f;
    bool depth_bias_enabled = false;
    f32 depth_bias_constant = 0.0f;
    f32 depth_bias_clamp = 0.0f;
    f32 depth_bias_slope = 0.0f;
    bool stencil_test_enabled = false;
    StencilOps stencil_front_ops{};
    u32 stencil_front_reference = 0;
    u32 stencil_front_write_mask = 0;
    u32 stencil_front_compare_mask = 0;
    StencilOps stencil_back_ops{};
    u32 stencil_back_reference = 0;
    u32 stencil_back_write_mask = 0;
    u32 stencil_back_compare_mask = 0;
    bool primitive_restart_enabled = false;
    bool rasterizer_discard_enabled = false;
    u32 cull_mode = 0;
    u32 front_face = 0;
    std::array<f32, 4> blend_constants{};
    std::array<u32, 8> color_write_masks{};
    f32 line_width = 0.0f;
    u8 feedback_loop_aspects = 0;
    u64 value_changes = 0; ///< see ValueChanges
};

template <typename Recorder>
void DynamicState::CommitWith(bool depth_bounds_supported, bool color_write_mask_supported,
                              bool feedback_loop_supported, Recorder&& recorder) {
    using F = DynamicStateFlag;
    namespace C = DynamicCommands;
    if (dirty == 0) {
        return;
    }
    if (Take(F::Viewports)) {
        if (viewport_count <= 1) {
            recorder(C::SetViewports<1>{viewport_count, {viewports[0]}});
        } else {
            C::SetViewports<MaxViewports> command{viewport_count, {}};
            std::copy_n(viewports.begin(), viewport_count, command.viewports.begin());
            recorder(command);
        }
    }
    if (Take(F::Scissors)) {
        if (scissor_count <= 1) {
            recorder(C::SetScissors<1>{scissor_count, {scissors[0]}});
        } else {
            C::SetScissors<MaxViewports> command{scissor_count, {}};
            std::copy_n(scissors.begin(), scissor_count, command.scissors.begin());
            recorder(command);
        }
    }
    if (Take(F::DepthTestEnable)) {
        recorder(C::SetDepthTestEnable{depth_test_enabled});
    }
    if (Take(F::DepthWriteEnable)) {
        recorder(C::SetDepthWriteEnable{depth_write_enabled});
    }
    // The compare op is meaningless with the test off; it follows the enable later.
    if (depth_test_enabled && Take(F::DepthCompareOp)) {
        recorder(C::SetDepthCompareOp{depth_compare_op});
    }
    if (Take(F::DepthBoundsTestEnable) && depth_bounds_supported) {
        recorder(C::SetDepthBoundsTestEnable{depth_bounds_test_enabled});
    }
    if (depth_bounds_test_enabled && Take(F::DepthBounds) && depth_bounds_supported) {
        recorder(C::SetDepthBounds{depth_bounds_min, depth_bounds_max});
    }
    if (Take(F::DepthBiasEnable)) {
        recorder(C::SetDepthBiasEnable{depth_bias_enabled});
    }
    if (depth_bias_enabled && Take(F::DepthBias)) {
        recorder(C::SetDepthBias{depth_bias_constant, depth_bias_clamp, depth_bias_slope});
    }
    if (Take(F::StencilTestEnable)) {
        recorder(C::SetStencilTestEnable{stencil_test_enabled});
    }
    if (stencil_test_enabled) {
        CommitFaces<C::SetStencilOp>(F::StencilFrontOps, F::StencilBackOps, stencil_front_ops,
                                     stencil_back_ops, recorder);
        CommitFaces<C::SetStencilReference>(F::StencilFrontReference, F::StencilBackReference,
                                            stencil_front_reference, stencil_back_reference,
                                            recorder);
        CommitFaces<C::SetStencilWriteMask>(F::StencilFrontWriteMask, F::StencilBackWriteMask,
                                            stencil_front_write_mask, stencil_back_write_mask,
                                            recorder);
        CommitFaces<C::SetStencilCompareMask>(F::StencilFrontCompareMask,
                                              F::StencilBackCompareMask,
                                              stencil_front_compare_mask,
                                              stencil_back_compare_mask, recorder);
    }
    if (Take(F::PrimitiveRestartEnable)) {
        recorder(C::SetPrimitiveRestartEnable{primitive_restart_enabled});
    }
    if (Take(F::RasterizerDiscardEnable)) {
        recorder(C::SetRasterizerDiscardEnable{rasterizer_discard_enabled});
    }
    if (Take(F::CullMode)) {
        recorder(C::SetCullMode{cull_mode});
    }
    if (Take(F::FrontFace)) {
        recorder(C::SetFrontFace{front_face});
    }
    if (Take(F::BlendConstants)) {
        recorder(C::SetBlendConstants{blend_constants});
    }
    if (Take(F::ColorWriteMasks) && color_write_mask_supported) {
        recorder(C::SetColorWriteMasks{color_write_masks});
    }
    if (Take(F::LineWidth)) {
        recorder(C::SetLineWidth{line_width});
    }
    if (feedback_loop_supported && Take(F::FeedbackLoop)) {
        recorder(C::SetFeedbackLoop{feedback_loop_aspects});
    }
}

} // namespace Vulkan
