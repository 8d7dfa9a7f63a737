#pragma once

// What a draw-preparation worker does with one draw: the key refresh on its private register
// file, the stage records with their user data and resolved descriptors, and optionally the
// vertex input, all written into the draw's slot with the status last.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/draw_preparation/arena.h"
#include "video_core/renderer_vulkan/draw_preparation/preparation_services.h"
#include "video_core/renderer_vulkan/draw_preparation/prepared_draw.h"

namespace Vulkan {

/// One worker's private state, kept across chunks.
struct PreparationWorkerState {
    PreparationWorkerState();

    std::unique_ptr<AmdGpu::RegisterFile> working; ///< W: the state being replayed
    std::unique_ptr<AmdGpu::RegisterFile> cached;  ///< C: the start of `cached_sequence`
    std::optional<u64> working_sequence;           ///< the submission W's start was built for
    std::optional<u64> cached_sequence;
    std::optional<u32> last_chunk; ///< last chunk processed in `working_sequence`
    PreparationStageTable stages;
    PreparationProgramTable programs;
    DrawKeyContext context;
    PreparationArena arena;
};

/// Register 0xA2D5 (VGT_SHADER_STAGES_EN): bit 2 enables the hull-shader stage.
inline constexpr u32 ShaderStagesEnableRegister = 0xA2D5;

/// Prepares one draw into `slot` from the worker's register file (Part of the chunk replay):
/// status 2 for a tessellation draw or when no key can be built, else the key, its hash, the
/// stages and (with `vertex_input`) the vertex input, and status 1.
void PrepareDraw(PreparationWorkerState& worker, PreparedDraw& slot, u64 state_hash,
                 DrawKeyBuilder& key_builder, const PreparationDescriptorReader& reader,
                 bool vertex_input);

/// Fills `record`'s image, image-key, sampler and buffer arrays for the stage's program, reading
/// descriptors through `reader` with the stage's recorded user data. A descriptor dword whose
/// user-data index lies past the recorded user data is unset: the binding gets the null image,
/// the zero sampler or the null buffer {1, 0, 0, 0}.
void ResolveStageResources(const PreparationProgram& program, const PreparationStageEntry& stage,
                           PreparedStage& record, PreparationArena& arena,
                           const PreparationDescriptorReader& reader);

/// The key of a resolved image: mixes the binding's depth flag and attribute bytes with the
/// four 64-bit words of its T#.
u64 PreparedImageKey(const std::array<u32, 8>& sharp, const Shader::ImageResource& image);

/// The S# of `sampler` after its pattern's adjustment of dword 0; `words` as read (all zero when
/// a dword cannot be located), `operand` the user-data dword recorded with the binding.
std::array<u32, 4> AdjustPreparedSampler(std::array<u32, 4> words,
                                         const Shader::SamplerResource& sampler, u32 operand);

/// Sorts `ranges` by start and merges every range that starts at or before the end of the
/// previous merged one into it.
void MergeVertexRanges(std::vector<VertexRange>& ranges);

} // namespace Vulkan
