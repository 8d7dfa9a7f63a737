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

/// Stores the draw's dynamic state from `regs` (the register file by dword offset) in `state`.
/// Warnings (each printed once per process): the unsupported vertex window offset, a stencil
/// reference conflict, a restart index other than 0xFFFF or 0xFFFFFFFF (restart then stays off for
/// the draw).
void DeriveDynamicState(std::span<const u32> regs, const DynamicStateDevice& device,
                        const DynamicStateDraw& draw, DynamicState& state);

} // namespace Vulkan
