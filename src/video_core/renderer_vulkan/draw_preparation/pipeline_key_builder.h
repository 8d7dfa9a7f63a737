#pragma once

// Vulkan::PipelineKeyBuilder: the pipeline cache's graphics-key refresh as the draw-preparation
// workers call it. Each worker context gets a stage context of its own with a draw-preparation
// record, so stage compilation only looks up permutations that exist and never compiles; the
// stages it found become the worker's stage table and program table.
//
// Threads: RefreshGraphicsKey runs on every worker at once, each on its own DrawKeyContext.

#include <memory>
#include <mutex>
#include <unordered_map>

#include "video_core/renderer_vulkan/draw_preparation/preparation_services.h"

namespace Vulkan {

class PipelineCache;

class PipelineKeyBuilder final : public DrawKeyBuilder {
public:
    /// `cache` must outlive the object.
    explicit PipelineKeyBuilder(PipelineCache& cache);
    ~PipelineKeyBuilder() override;

    /// Fills the key and, with a stage table attached, one entry per stage the key refresh found
    /// (program key and hash are the shader hash; `flat_buffer_base` is the code address; the
    /// user data is the flat buffer seen). A stage without a program, a faulting resource walk or
    /// a missing permutation marks the table `failure_counted` (the cache counted it). The
    /// program table's Infos are this builder's copies, valid while it lives.
    bool RefreshGraphicsKey(DrawKeyContext& context) override;
    /// The ranges the graphics lookup's memo keeps (GraphicsMemoRegisterRanges).
    RegisterRanges RegistersRead() const override;

private:
    struct WorkerState;
    /// The context's state: the one it keeps when this builder made it, else found or made
    /// under the lock (once per context) and kept in it.
    WorkerState& StateOf(DrawKeyContext& context);

    PipelineCache& cache;
    /// Told apart from every other builder of the process, also one made later at this address.
    const u64 id;
    std::mutex states_mutex;
    std::unordered_map<const DrawKeyContext*, std::unique_ptr<WorkerState>> states;
};

} // namespace Vulkan
