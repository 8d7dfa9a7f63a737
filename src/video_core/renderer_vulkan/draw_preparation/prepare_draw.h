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
#include "video_core/renderer_vulkan/pipeline_cache/graphics_lookup_memo.h"

namespace Vulkan {

/// The last few draws a worker prepared in full in the chunks it is processing, with the registers
/// their computation read. A draw whose registers are equal to one of them over those takes that
/// draw's results (key, key hash, stage records, vertex input; the arena data they point at
/// belongs to the same submission) with its own state hash, instead of computing them again:
/// the computation gives the same for equal registers, and what it reads of guest memory the
/// consumer checks for every slot alike. Off until Begin; only for slots of one submission.
///
/// Every write to the worker's register file while the memo remembers draws goes through state
/// packets or register deltas that mark WrittenBlocks, so an entry that held the registers at a
/// store or a match is compared only in the blocks written since; after a Begin whose file was
/// rebuilt (not continued from where the last End left it by a delta alone) and after CLEAR_STATE
/// every entry is compared in full once.
class PreparedDrawMemo {
public:
    static constexpr u32 Entries = 4;

    /// Compares over `ranges` from now on. Keeps the entries when `same_submission` (the draws
    /// to come belong to the submission of the draws remembered, which is still alive), else
    /// forgets them. `continued`: every write to the register file since the last End was marked
    /// in WrittenBlocks (a checkpoint's delta applied with the mask), so entries that were tracked
    /// stay tracked; else they are compared in full once.
    void Begin(RegisterRanges ranges, bool same_submission, bool continued);
    /// Off again: every draw is computed. The entries stay for a Begin on the same submission.
    void End();
    bool Active() const { return active_; }
    /// Where the state packets and deltas applied to the register file mark what they write.
    AmdGpu::RegisterBlockMask* WrittenBlocks() { return &written_; }
    /// The remembered draw whose registers equal `regs` over the ranges; null when none does.
    const PreparedDraw* Find(const AmdGpu::RegisterFile& regs);
    /// Remembers `slot`, prepared in full from `regs`, in place of the oldest entry.
    void Remember(const AmdGpu::RegisterFile& regs, const PreparedDraw& slot);

private:
    struct Entry {
        const PreparedDraw* slot{};
        std::vector<u32> registers; ///< the ranges' registers, one after another
        WrittenSince written_since; ///< over `blocks_`
    };
    /// Adds the blocks written since the last look to every entry's changed blocks.
    void NoteWrittenBlocks();

    bool active_{};
    std::vector<std::pair<u32, u32>> ranges_;
    GraphicsMemoBlocks blocks_{};
    bool blocks_fit_{}; ///< whether `blocks_` holds the ranges: else every compare is in full
    AmdGpu::RegisterBlockMask written_;
    std::array<Entry, Entries> entries_{};
    u32 last_{};        ///< the entry that matched or was stored last
    u32 before_last_{}; ///< the one before it: tried first when the two differ, else `last_`
    u32 next_{};        ///< the entry replaced next
};

/// Registers a worker reads itself besides the key builder's: the hull-shader enable and the
/// instance step rates of the vertex input.
RegisterRanges PreparationOwnRegisters();

/// One worker's private state, kept across chunks.
struct PreparationWorkerState {
    PreparationWorkerState();

    std::unique_ptr<AmdGpu::RegisterFile> working; ///< W: the state being replayed
    std::optional<u64> working_sequence;           ///< the submission W's start was built for
    std::optional<u32> last_chunk; ///< last chunk processed in `working_sequence`
    PreparationStageTable stages;
    PreparationProgramTable programs;
    DrawKeyContext context;
    PreparationArena arena;
    PreparedDrawMemo memo;
};

/// Register 0xA2D5 (VGT_SHADER_STAGES_EN): bit 2 enables the hull-shader stage.
inline constexpr u32 ShaderStagesEnableRegister = 0xA2D5;

/// Prepares one draw into `slot` from the worker's register file (a step of the chunk replay):
/// status 2 for a tessellation draw or when no key can be built, else the key, its hash, the
/// stages and (with `vertex_input`) the vertex input, and status 1. With the worker's memo on,
/// a draw with the registers of one it remembers takes that draw's results.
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
