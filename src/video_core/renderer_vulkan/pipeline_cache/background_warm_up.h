#pragma once

// The background warm-up's state. A reader task on the warm-up pool reads every key record into
// a WarmEntry whose stages (WarmStage, shared by every entry that uses the same stage) it loads
// once each, modules included, and appends the entry to the read queue. The lookup thread's
// PumpWarmUp enters the stages into the cache's programs and queues one build task per entry;
// build tasks append WarmResults to the done queue, which PumpWarmUp moves into the maps.
//
// Threads: the read queue and the done queue each under their own mutex; the stage map is the
// reader's. A WarmStage is written by the reader before the first entry using it is queued and
// afterwards only on the lookup thread, under the program lock. The pump's own statistics are
// the lookup thread's; the rest are atomics.

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <tsl/robin_map.h>

#include "common/scope_timers.h"
#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/stage_specialization.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/warmup_pool.h"

namespace Vulkan {

class ComputePipeline;
class ModuleBuilder;

/// One stage of the disk cache as the reader loaded it.
struct PipelineCache::WarmStage {
    WarmStage() = default;
    WarmStage(const WarmStage&) = delete;
    WarmStage& operator=(const WarmStage&) = delete;
    /// Destroys the module unless a program of the cache took it.
    ~WarmStage();

    ModuleBuilder* builder = nullptr; ///< made the module; destroys it when not handed over
    std::unique_ptr<Program> program; ///< the stage's own program, until the cache takes it
    Shader::StageSpecialization specialization; ///< moved into the program that takes the module
    std::optional<Shader::FetchShaderLayout> fetch_layout;
    Shader::RuntimeInfo runtime_info{}; ///< the stored one, which the rebuild gets
    std::vector<u8> walker_code;
    u64 permutation = 0;
    /// The graphics slot the stage belongs in (6: none), or a compute stage; fixed once loaded.
    u32 graphics_slot = 6;
    bool compute_stage = false;
    vk::ShaderModule module{};
    // Written on the lookup thread only (entering the stage takes the program lock).
    bool registered = false; ///< entered into the cache's programs, or known unusable
    bool handed_over = false;
    Program* published_program = nullptr; ///< null: unusable
    vk::ShaderModule published_module{};
};

/// One key record read.
struct PipelineCache::WarmEntry {
    u64 queued_ns = 0;
    bool compute = false;
    GraphicsPipelineKey key{};
    u64 compute_key = 0;
    GraphicsPipelineSavedState saved{};
    std::array<std::shared_ptr<WarmStage>, 6> stages; ///< by slot; empty where the hash is 0
};

/// One pipeline built.
struct PipelineCache::WarmResult {
    GraphicsPipelineKey key{};
    u64 compute_key = 0;
    std::unique_ptr<GraphicsPipeline> graphics;
    std::unique_ptr<ComputePipeline> compute;
    StageInfos infos{}; ///< the programs' own infos, which the pipeline refers to once in a map
};

class PipelineCache::BackgroundWarmup {
public:
    tsl::robin_map<u64, std::shared_ptr<WarmStage>> stages; ///< the reader's

    std::mutex read_mutex;
    std::deque<WarmEntry> read_queue;
    std::mutex done_mutex;
    std::deque<WarmResult> done_queue;

    /// Results in the done queue: the pump takes the done queue's lock only when there are any.
    std::atomic<u32> results_waiting{0};

    std::atomic<u32> total{0}; ///< key records found when reading started
    std::atomic<u32> done{0};  ///< records settled
    std::atomic<bool> reading{true};
    std::atomic<bool> stop{false}; ///< set (waiters woken) when the warm-up is stopped

    std::atomic<u64> reader_wall_ns{0};
    std::atomic<u64> entries_ns{0};
    std::atomic<u64> io_ns{0}; ///< stage records and SPIR-V, validation included
    std::atomic<u64> modules_ns{0};
    std::atomic<u64> read_wait_ns{0};  ///< item-nanoseconds entries waited in the read queue
    std::atomic<u64> build_wait_ns{0}; ///< ... and build tasks in the pool's queue
    std::atomic<u64> builds_ns{0};
    std::atomic<u32> read{0};
    std::atomic<u32> modules{0};
    std::atomic<u32> submitted{0};
    std::atomic<u32> completed{0};

    // The lookup thread's (one pump step at a time).
    Common::WarmUpPumpStats pump;
    u64 gap_max_ns = 0;
    u32 ticks = 0;
    bool finished = false;
    u32 preloaded = 0;
    u32 built_first = 0; ///< records whose pipeline a lookup had built before the warm-up did
    u32 threads = 0;
    u64 start_ns = 0;
    u64 last_tick_ns = 0; ///< 0: no tick yet
    u64 last_pump_ns = 0; ///< 0: no call yet
    u64 last_progress_ns = 0;

    /// Declared last: destroyed first, so no task runs once the queues go.
    std::unique_ptr<WarmupPool> pool;
};

/// What one build task holds: copies of the stages' infos (the lookup thread rewrites the live
/// ones), with their user data, and the cache's programs and modules.
struct PipelineCache::WarmBuild {
    u64 queued_ns = 0;
    bool compute = false;
    GraphicsPipelineKey key{};
    u64 compute_key = 0;
    GraphicsPipelineSavedState saved{};
    std::array<Program*, 6> programs{};
    std::array<vk::ShaderModule, 6> modules{};
    std::array<Shader::RuntimeInfo, 6> runtime_infos{};
    std::optional<Shader::FetchShaderLayout> fetch_layout;
    std::array<std::unique_ptr<Shader::Info>, 6> info_copies;
    std::array<std::vector<u32>, 6> user_data;
};

/// Results drained per PumpWarmUp call, entries submitted per tick, and the tick interval.
inline constexpr std::size_t WARM_DRAIN_LIMIT = 64;
inline constexpr std::size_t WARM_SUBMIT_LIMIT = 32;
inline constexpr u64 WARM_TICK_NS = 4'000'000;

} // namespace Vulkan
