#pragma once

// The net register change since a known point, kept as the 32-register blocks that changed.
// Applied to any register file that holds a state between that point and the delta's own point,
// it gives the delta's state: blocks are copied whole, and a delta taken after CLEAR_STATE starts
// from the reset state.

#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/register_state.h"

namespace Vulkan {

struct RegisterDelta {
    u8 reset{};                ///< put the file into its reset state before the blocks
    std::vector<u16> blocks;   ///< block indices, ascending
    std::vector<u32> contents; ///< 32 registers per listed block, in the same order
};

/// The delta of `regs` under `mask`: the mask's reset flag and every marked block of `regs`.
void BuildRegisterDelta(const AmdGpu::RegisterFile& regs, const AmdGpu::RegisterBlockMask& mask,
                        RegisterDelta& delta);

/// Applies `delta` to `regs`. With `mask`, marks the blocks written there as a state packet
/// would: each listed block, or the reset flag (and no block) for a delta that resets the file.
void ApplyRegisterDelta(const RegisterDelta& delta, AmdGpu::RegisterFile& regs,
                        AmdGpu::RegisterBlockMask* mask = nullptr);

} // namespace Vulkan
