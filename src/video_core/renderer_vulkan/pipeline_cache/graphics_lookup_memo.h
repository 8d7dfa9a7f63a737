#pragma once

// The graphics lookup's memo of its last computed answers. Computing a key compiles or finds every
// stage of the draw, which costs far more than the draw's other steps; consecutive draws mostly
// repeat the registers the key reads, or switch between a few states (a pass alternating two
// materials), so a few entries are kept and the one that answered last is tried first. The memo keeps the registers the key computation reads (all
// of them but the few that every draw packet rewrites and that no key reads), the draw's indirect
// parameters, the key with its hash and, per stage, what a prepared draw records: the program, the
// permutation, the flat buffer. A later lookup with equal registers re-reads what can change
// without a register write (the shader code's hash and the flat buffer, which the resource-table
// walker reads from guest memory, and the vertex V#s) exactly as a prepared draw's validation
// does, and finds the key in the pipeline map again.

#include <array>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/draw_preparation/prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline_cache/graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

/// Register ranges [first, end) whose values the memo keeps: the graphics stages' SH registers
/// (programs, resources, user data), the context registers but the index buffer's base, type and
/// maximum size, the draw initiator and the vertex offset, and the primitive type.
inline constexpr std::array<std::pair<u32, u32>, 7> GraphicsMemoRegisterRanges{{
    {0x2C00, 0x2D80},
    {0xA000, 0xA102},
    {0xA103, 0xA1F9},
    {0xA1FB, 0xA1FC},
    {0xA1FD, 0xA29E},
    {0xA2A0, 0xA400},
    {0xC242, 0xC243},
}};

inline constexpr u32 GraphicsMemoRegisterCount = [] {
    u32 count = 0;
    for (const auto& [first, end] : GraphicsMemoRegisterRanges) {
        count += end - first;
    }
    return count;
}();

/// Entries of the memo. A state that is not remembered costs one failed comparison per valid
/// entry, which mostly stops at the first program register.
inline constexpr u32 GraphicsLookupMemoEntries = 4;

struct GraphicsLookupMemo {
    /// Copies the memo's registers out of `regs`.
    void StoreRegisters(const AmdGpu::RegisterFile& regs);
    /// Whether `regs` holds the memo's registers.
    bool RegistersMatch(const AmdGpu::RegisterFile& regs) const;

    bool valid = false;
    u64 params = 0; ///< the draw's DrawIndirectParams, as one word
    std::array<u32, GraphicsMemoRegisterCount> registers{};
    GraphicsPipelineKey key{};
    u64 key_hash = 0;
    std::array<const Shader::Info*, 6> infos{}; ///< by Shader::SwStage, as the key found them
    std::array<vk::ShaderModule, 6> modules{};
    u32 stage_count = 0;
    std::array<PreparedStage, 6> stages{};
    /// The flat buffers the stage records point at; their capacity is kept from draw to draw.
    std::array<std::vector<u32>, 6> flat_buffers;
};

} // namespace Vulkan
