#pragma once

// The dynamic state of a draw derived from its registers: viewports and scissors, depth and
// stencil, and the primitive state. DeriveDynamicState stores the wanted values in a
// Vulkan::DynamicState through its setters (which mark only what changed); the rasterizer's
// UpdateDynamicState then commits the changes. Pure over the register file and the device facts,
// so the rules are testable without a device.

#include <array>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/scheduler/dynamic_state.h"

namespace Vulkan {

/// What the derivation needs to know of the device.
struct DynamicStateDevice {
    bool depth_range_unrestricted = false; ///< VK_EXT_depth_range_unrestricted
    bool list_restart = false;             ///< primitive restart for list topologies
    bool patch_list_restart = false;       ///< primitive restart for patch lists
    u32 max_viewport_width = 16384;        ///< limits.maxViewportDimensions[0]
    u32 max_viewport_height = 16384;       ///< limits.maxViewportDimensions[1]

    bool operator==(const DynamicStateDevice&) const = default;
};

class Instance;

/// The facts of `instance`'s device that the derivation reads.
DynamicStateDevice DynamicStateDeviceOf(const Instance& instance);

/// The per-draw inputs beside the registers.
struct DynamicStateDraw {
    bool indexed = false;
    std::array<u32, 8> color_write_masks{}; ///< the pipeline's, per attachment
    u8 feedback_loop = 0;                   ///< a colour attachment is also sampled
};

/// Whether face culling applies to the GPU primitive type: true for the polygon types (4, 5, 6, 9,
/// 12, 13, 19, 20, 21), false for points, lines and rectangle lists (0 to 3, 10, 11, 17, 18).
/// Any other type culls nothing, with one warning per value.
bool IsPrimitiveCulled(u32 type);

/// The depth, stencil and primitive state that a draw's registers give, as the setters take it.
/// Values whose setter a derivation does not call (a compare op with the depth test off, the
/// stencil faces with the stencil test off, ...) are left at their defaults.
struct RegisterDynamicState {
    bool depth_test = false;
    bool depth_write = false;
    vk::CompareOp depth_compare_op{};
    bool depth_bounds_test = false;
    f32 depth_bounds_min = 0.0f;
    f32 depth_bounds_max = 0.0f;
    bool depth_bias = false;
    f32 depth_bias_constant = 0.0f;
    f32 depth_bias_clamp = 0.0f;
    f32 depth_bias_slope = 0.0f;
    bool stencil_test = false;
    StencilOps front_ops{};
    StencilOps back_ops{};
    u32 front_reference = 0;
    u32 back_reference = 0;
    u32 front_write_mask = 0;
    u32 back_write_mask = 0;
    u32 front_compare_mask = 0;
    u32 back_compare_mask = 0;
    bool primitive_restart = false;
    bool rasterizer_discard = false;
    vk::CullModeFlags cull_mode{};
    vk::FrontFace front_face{};
    f32 line_width = 0.0f;
    std::array<f32, 4> blend_constants{};
    /// The derivation logged a warning that every draw in this state logs (a stencil operation
    /// Vulkan does not have): such a state is derived for every draw, never kept. So is the state
    /// of a quad strip, whose topology translation warns every time.
    bool warned_per_draw = false;
};

/// The dynamic state of the last derivation through it (viewports, scissors, depth, stencil and
/// the primitive state the registers give), kept while none of the registers it is derived from
/// is written. Its owner tells it of every write to the register file it derives from, by
/// 32-register block; the primitive type, whose block also holds the per-draw counts, is compared
/// instead, and so are the device facts and whether the draw is indexed. A draw that finds the
/// state kept stores it through the same setters as a derivation, and the pipeline's colour write
/// masks and the feedback loop of the draw as always, so what the state holds and marks is what a
/// derivation gives. The kept part is not stored again while the state still holds it: when the
/// last store of it changed nothing and no setter changed any value of the state since.
class DynamicStateMemo {
public:
    /// Registers per block of NoteWritten.
    static constexpr u32 BlockRegisters = 32;

    /// Whether the derivation reads a register of block `block` (registers block * 32 to
    /// block * 32 + 31), apart from the primitive type.
    static bool ReadsBlock(u32 block);

    /// Notes that registers of `block` were written.
    void NoteWritten(u32 block) {
        if (ReadsBlock(block)) {
            kept = false;
        }
    }
    /// Notes that the whole register file may have changed.
    void Forget() { kept = false; }

    /// Stores the dynamic state of `regs` and `draw` in `state`: the kept state when nothing it
    /// depends on changed since it was derived, else derived anew and kept.
    void Apply(std::span<const u32> regs, const DynamicStateDevice& device,
               const DynamicStateDraw& draw, DynamicState& state);

private:
    bool kept = false;
    bool indexed = false;
    u32 primitive_type = 0;
    DynamicStateDevice kept_device{};
    u32 count = 0;
    std::array<VkViewport, DynamicState::MaxViewports> viewports{};
    std::array<VkRect2D, DynamicState::MaxViewports> scissors{};
    RegisterDynamicState values{};
    /// The state the kept values were last stored in, its change count after that draw, and
    /// whether that store changed none of them.
    const DynamicState* stored_into = nullptr;
    u64 stored_changes = 0;
    bool stored_unchanged = false;
};

/// Stores the draw's dynamic state from `regs` (the register file by dword offset) in `state`,
/// through `memo` when one is given. Warnings (each printed once per
/// process): the unsupported vertex window offset, a stencil reference conflict, a restart index
/// other than 0xFFFF or 0xFFFFFFFF (restart then stays off for the draw).
void DeriveDynamicState(std::span<const u32> regs, const DynamicStateDevice& device,
                        const DynamicStateDraw& draw, DynamicState& state,
                        DynamicStateMemo* memo = nullptr);

} // namespace Vulkan
