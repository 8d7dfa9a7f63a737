// The pipeline cache's key refresh in look-up-only mode, for the draw-preparation workers.

#include "video_core/renderer_vulkan/draw_preparation/pipeline_key_builder.h"

#include <atomic>

#include "video_core/renderer_vulkan/pipeline_cache/graphics_lookup_memo.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"

namespace Vulkan {

// Runs the cache's graphics-key refresh on a worker's registers and hands the result back through
// the worker's DrawKeyContext. RefreshGraphicsKey gets the context's own state from StateOf,
// points the stage context at the registers and the record, lets the cache fill them, then moves
// key, fetch shader and stages out. As no two contexts share a state, only StateOf's first call
// for a context takes the lock.
struct PipelineKeyBuilder::WorkerState {
    StageContext stage_context;
    DrawPreparationRecord record;
};

namespace {
// The constructor adds 1 to the value fetched, so the first builder gets id 1 and 0 never names
// one.
std::atomic<u64> next_builder_id{0};
} // namespace

PipelineKeyBuilder::PipelineKeyBuilder(PipelineCache& cache_)
    : cache{cache_}, id{next_builder_id.fetch_add(1, std::memory_order_relaxed) + 1} {}

PipelineKeyBuilder::~PipelineKeyBuilder() = default;

PipelineKeyBuilder::WorkerState& PipelineKeyBuilder::StateOf(DrawKeyContext& context) {
    if (context.builder_id == id) {
        return *static_cast<WorkerState*>(context.builder_state);
    }
    std::scoped_lock lock{states_mutex};
    // The map holds pointers, so a rehash while another worker's context is added leaves the
    // addresses cached in `builder_state` valid.
    std::unique_ptr<WorkerState>& state = states[&context];
    if (!state) {
        state = std::make_unique<WorkerState>();
    }
    context.builder_id = id;
    context.builder_state = state.get();
    return *state;
}

RegisterRanges PipelineKeyBuilder::RegistersRead() const {
    return GraphicsMemoRegisterRanges;
}

bool PipelineKeyBuilder::RefreshGraphicsKey(DrawKeyContext& context) {
    WorkerState& state = StateOf(context);
    StageContext& stage_context = state.stage_context;
    DrawPreparationRecord& record = state.record;
    // The Info copies stay: the program table hands them out and a program's snapshot never
    // changes once it exists.
    record.ClearStages();
    // The state is reused from draw to draw, so a failure left from the last one would otherwise
    // count against this one.
    record.failed = false;
    stage_context.regs = context.regs;
    stage_context.draw_preparation = &record;
    stage_context.stage_failed = false;
    stage_context.fetch_shader.reset();
    const bool built = cache.RefreshGraphicsKey(stage_context);
    context.key = stage_context.key;
    context.vs_info = stage_context.infos[static_cast<u32>(Shader::SwStage::Vertex)];
    // Taken, not copied: the stage context forgets it at the start of every refresh.
    context.fetch_shader = std::move(stage_context.fetch_shader);
    // Without a table a failure can only show in the result: built but failed returns false here,
    // whereas with a table it returns true and sets `failure_counted`.
    if (context.stages == nullptr) {
        return built && !record.failed;
    }
    PreparationStageTable& table = *context.stages;
    table.failure_counted = record.failed;
    table.count = 0;
    for (const DrawPreparationRecord::StageEntry& stage : record.stages) {
        PreparationStageEntry& entry = table.entries[table.count++];
        entry.program_key = stage.hash;
        entry.program_hash = stage.hash;
        entry.hw_stage = static_cast<u32>(stage.hw_stage);
        entry.flat_buffer_base = reinterpret_cast<u64>(stage.code);
        entry.user_data = stage.flatbuf;
        entry.variant_index = stage.permutation;
        if (context.programs != nullptr) {
            // A stage whose Info was not recorded still gets an entry, holding null; the pointer
            // is borrowed from the record.
            const auto info = record.infos.find(stage.program);
            (*context.programs)[stage.hash] = {info != record.infos.end() ? info->second.get()
                                                                          : nullptr};
        }
    }
    return built;
}

} // namespace Vulkan
