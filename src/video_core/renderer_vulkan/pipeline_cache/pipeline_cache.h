#pragma once

// Vulkan::PipelineCache: the one object of the pipeline cache. It owns every graphics and compute
// pipeline the renderer built, the host profile that steers recompilation, the Vulkan pipeline
// caches used for building (the main one and one per compile worker), the IR pools of the calling
// thread, and the graphics state from which pipeline keys are made (the stage context).
//
// Threads: constructed and destroyed on the thread that builds and tears down the rasterizer. The
// maps and the cache's own stage context belong to the thread that runs the lookups; the pool-set
// recycler is shared with the compile workers under its mutex. RefreshGraphicsKey touches only
// the context it is given, so draw-preparation workers run it in parallel on their own contexts.

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "shader_recompiler/backend/spirv/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/draw_preparation/prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compiler.h"
#include "video_core/renderer_vulkan/pipeline_cache/graphics_lookup_memo.h"
#include "video_core/renderer_vulkan/pipeline_cache/graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline_cache/graphics_pipeline_map.h"
#include "video_core/renderer_vulkan/pipeline_cache/host_features.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace AmdGpu {
class Liverpool;
struct RegisterFile;
} // namespace AmdGpu

namespace Vulkan {

struct AsyncGraphicsCompilation;
class ComputePipeline;
class GraphicsPipeline;
class CacheRecordWriter;
struct SavedStateLimits;
class ImageSharpReader;
struct KeyRecord;
class Instance;
class ModuleBuilder;
struct Program;
class Scheduler;
class ShaderPrograms;

/// The draw's indirect parameters: two 16-bit user-data register indices, each in a 32-bit slot.
struct DrawIndirectParams {
    u32 base_vertex_reg = 0;
    u32 base_instance_reg = 0;
};
static_assert(sizeof(DrawIndirectParams) == 8);

/// The graphics state of one draw. The cache keeps one; each draw-preparation worker keeps its own.
struct StageContext {
    const AmdGpu::RegisterFile* regs = nullptr;         ///< the register file read
    std::array<Shader::RuntimeInfo, 6> runtime_infos{}; ///< by Shader::SwStage
    std::array<const Shader::Info*, 6> infos{};         ///< null for an unused stage
    std::array<vk::ShaderModule, 6> modules{};
    std::optional<Shader::FetchShaderLayout> fetch_shader; ///< of the vertex stage
    GraphicsPipelineKey key{};
    bool stage_failed = false; ///< a stage the key needs has no Shader::Info
    /// That stage's program or permutation is recorded as failed: no compilation is pending.
    bool stage_compile_failed = false;
    DrawIndirectParams draw_params{};
    void* draw_preparation = nullptr; ///< the worker's record; null in the cache's own context
    /// The dispatching queue's compute register set (80 registers from 0x2E00); compute only.
    const u32* compute_regs = nullptr;
};

/// What stage compilation is given for one stage.
struct StageParameters {
    std::span<const u32, 16> user_data; ///< the stage's user-data registers
    const u32* code = nullptr;          ///< the first code dword in guest memory
    u32 code_dwords = 0;
    u64 hash = 0; ///< the binary-info block's shader hash
};

/// What stage compilation gives back: null info when the stage is not (yet) available.
struct CompiledStage {
    vk::ShaderModule module{};
    const Shader::Info* info = nullptr;
    u64 name_key = 0;
    std::optional<Shader::FetchShaderLayout> fetch_shader;
    /// No module because the program or this permutation is recorded as failed (nothing is
    /// compiling for it, and nothing ever will).
    bool failed = false;
};

/// Stage compilation as the graphics key reaches it: finds or compiles the permutation of one
/// stage, advancing `bindings` past its resources. Called on the thread that refreshes the key.
class StageCompiler {
public:
    virtual ~StageCompiler() = default;
    virtual CompiledStage CompileStage(StageContext& context, Shader::HwStage hw_stage,
                                       Shader::SwStage sw_stage, const StageParameters& parameters,
                                       Shader::Backend::Bindings& bindings) = 0;
};

/// The shader's binary-info block ("OrbShdr"): a pointer into guest memory. Looked up at the
/// position the code's leading s_mov_b32 vcc_hi names, else searched for in steps of 4 bytes over
/// the first 64 KiB, both only inside accessible guest memory. Not found stops the process.
const u8* SearchBinaryInfo(const u32* code);

/// The code address the program registers of a stage or a compute queue name (PGM_LO, then
/// PGM_HI): 40 bits in units of 256 bytes.
constexpr u64 ProgramAddress(u32 pgm_lo, u32 pgm_hi) {
    return ((u64{pgm_hi} << 32 | pgm_lo) & 0xFF'FFFF'FFFFull) * 256;
}

/// SPI_SHADER_PGM_LO of hardware stage `hw_stage` (0 PS, 1 VS, 2 GS, 3 ES, 4 HS, 5 LS); PGM_HI
/// follows it and the stage's sixteen user-data registers start 4 after it.
constexpr u32 StageProgramRegister(u32 hw_stage) {
    return 0x2C08 + 0x40 * hw_stage;
}

/// Whether the register file enables the hull shader (VGT_SHADER_STAGES_EN bit 2): such draws
/// are tessellated and compiled on the lookup thread. False without a register file.
bool HullShaderEnabled(const AmdGpu::RegisterFile* regs);

/// The graphics lookup's process-wide counters. The prepared-draw counters are the lookup
/// thread's (no atomics); the frame statistics print and reset them.
struct GraphicsLookupCounters {
    /// Why a prepared draw was used or not, in the order of PreparedDrawCounterNames.
    enum Prepared : u32 {
        Used,
        None,
        Pending,
        Unavailable,
        Regs,
        ProgramChanged,
        UserData,
        Vertex,
        NoPipeline,
        Count
    };
    std::array<u64, Count> prepared{};
    /// Draws that got no pipeline because a stage is missing or still compiling; read and reset
    /// by exchange.
    std::atomic<u32> pending_draws{0};
};
inline constexpr std::array<const char*, GraphicsLookupCounters::Count> PreparedDrawCounterNames{
    "used",    "none",      "pending", "unavailable", "regs",
    "program", "user data", "vertex",  "no pipeline"};
GraphicsLookupCounters& GetGraphicsLookupCounters();

/// A shader's code span and hash, from its binary-info block.
struct ShaderCode {
    const u32* code;
    u32 dwords;
    u64 hash;
};
/// The shader at guest address `address`; empty, after a Warning naming the `skipped` work ("draw",
/// "dispatch"), when its code runs past accessible guest memory. No binary-info block stops the
/// process (SearchBinaryInfo).
std::optional<ShaderCode> LocateShaderCode(u64 address, std::string_view skipped);

class PipelineCache {
public:
    /// The worker threads of the warm-ups (warmup_pool.h).
    class WarmupPool;
    /// The background warm-up's state, its loaded stages, read records and built pipelines
    /// (background_warm_up.h).
    class BackgroundWarmup;
    struct WarmStage;
    struct WarmEntry;
    struct WarmResult;
    struct WarmBuild;
    /// Monotonic nanoseconds; the warm-ups' clock.
    using WarmUpClock = std::function<u64()>;
    /// A wait on the warm-ups' clock: waits on `condition` under `lock` until `ready()` holds or
    /// the clock reaches `deadline`, and returns `ready()`.
    using WarmUpWait =
        std::function<bool(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                           u64 deadline, const std::function<bool()>& ready)>;

    /// Builds the descriptor heap, the host profile (reading ZQ_INTERP_INT_FIX and
    /// ZQ_RELAXED_FLOAT), the main Vulkan pipeline cache and one per compile worker.
    /// `buffer_page_shift` is the log2 of the buffer cache's device-address page size. A Vulkan
    /// pipeline cache that cannot be created stops the process.
    /// `records` receives the cache records (null: the cache's own writer). Starts the capture
    /// and shader compilers unless `start_compilers` is false (a cache that builds everything on
    /// the calling thread).
    PipelineCache(const Instance& instance, Scheduler& scheduler, AmdGpu::Liverpool* liverpool,
                  u32 buffer_page_shift, CacheRecordWriter* records = nullptr,
                  bool start_compilers = true);
    /// FinishCompilations, then releases the pipelines, the worker caches, the compilers, the
    /// pools, the main cache and the heap last.
    ~PipelineCache();

    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    /// Whether the disk cache was made for this host: opens the cache storage when needed, and
    /// when the stored profile record differs (or has the wrong size) clears the cache root and
    /// writes the current record. True only when the disk cache is on and the stored record equals
    /// the current one. Call before any cache file is read, on one thread.
    bool CheckCacheProfile();

    /// The compute pipeline of the shader that `compute_regs` (the dispatching queue's register
    /// set, 80 registers from 0x2E00) names, compiling its stage and building the pipeline on
    /// this thread when new. Null when the shader has no usable Info (its compilation failed) or
    /// its code does not lie in accessible guest memory; the dispatch is then skipped. A shader
    /// without a binary-info block stops the process. Lookup thread.
    const ComputePipeline* GetComputePipeline(std::span<const u32, 80> compute_regs);
    u64 GetComputeKey() const { return compute_key; }

    /// The graphics pipeline of the current draw, built on this thread the first time its key is
    /// seen. `prepared` (may be null) is the draw's slot from the draw-preparation workers: its key
    /// is used when the slot still matches the registers, the program registers, the binary-info
    /// hashes, the flat user data and the vertex buffers; each reason for not using it is counted
    /// once. Null when a stage is missing, not compiled or unsupported (the draw is skipped).
    /// Lookup thread.
    const GraphicsPipeline* GetGraphicsPipeline(DrawIndirectParams params,
                                                const PreparedDraw* prepared);
    /// The prepared draw whose key the last graphics lookup used; null when it computed the key.
    const PreparedDraw* GetLastPreparedDraw() const { return last_prepared_draw; }
    /// Test seam: the running register-state signature prepared draws are checked against (by
    /// default the command processor's; none without one, which reads as 0).
    void SetStateSignatureSource(const u64* signature) { state_signature = signature; }

    /// Fills the key, stage infos, modules and fetch layout of `context` from its register file.
    /// True when every stage the draw needs has a module and the key is complete; false when a
    /// stage is missing (stage_failed set), not compiled yet or unsupported (a Warning says which
    /// unsupported part), and the key is then not meaningful.
    bool RefreshGraphicsKey(StageContext& context);

    const Shader::Profile& GetProfile() const { return profile; }
    DescriptorHeap& GetDescriptorHeap() { return desc_heap; }
    vk::PipelineCache GetPipelineCache() const { return pipeline_cache; }
    std::span<const vk::PipelineCache> GetWorkerPipelineCaches() const {
        return worker_pipeline_caches;
    }
    StageContext& GetStageContext() { return stage_context; }
    /// Shader pool sets kept for reuse (at most PoolSetRecycler::Capacity).
    std::size_t RetainedPoolSets() { return pool_sets.Retained(); }
    /// The capture and shader compilers; null when the cache has none.
    ShaderCompilers* GetCompilers() { return compilers.get(); }
    /// The async_shaders setting (off until the settings record hands it over): with compilers,
    /// new stages and pipelines without a hull shader are compiled on their workers, and their
    /// lookups return null until a later lookup publishes the result.
    void SetAsyncShaders(bool enabled);
    /// Follows a live setting: every graphics lookup first takes `setting`'s value as
    /// SetAsyncShaders does, so a switch in the settings menu applies from the next draw. The
    /// setting outlives the cache; null stops following. Lookup thread.
    void FollowAsyncShaders(const std::atomic<bool>* setting) { async_setting = setting; }
    /// The async_shaders value the next graphics lookup uses.
    bool AsyncShaders() const {
        return async_setting != nullptr ? async_setting->load(std::memory_order_relaxed)
                                        : async_shaders;
    }

    /// Publishes every finished background pipeline into the pipeline map (the failed ones stay
    /// pending, logged once). With `wait`, waits for each first. Lookup or destroying thread.
    void PublishGraphics(bool wait);
    /// The first step of the destruction: stops both compilers (every queued job still runs),
    /// publishes everything they finished and merges the worker caches into the main one.
    void FinishCompilations();
    /// Pipelines being built in the background, and failed ones (which stay for the run).
    std::size_t PendingGraphicsCount() const { return pending_graphics.size(); }

    const HostFeatures& GetHostFeatures() const { return features; }
    /// Test seam: the device features the key decides by.
    void SetHostFeatures(const HostFeatures& host_features) { features = host_features; }

    /// Stage compilation behind RefreshGraphicsKey: the cache's own programs unless a test puts
    /// another in its place (null: no stage is available).
    void SetStageCompiler(StageCompiler* compiler) { stage_compiler = compiler; }
    /// The cache's programs and their modules (lookup thread).
    ShaderPrograms& GetPrograms() { return *programs; }

    /// Progress of the foreground warm-up: records settled so far, and the total expected.
    using WarmUpProgress = std::function<void(u32 done, u32 total)>;
    /// The foreground warm-up: when the disk cache was made for this host (CheckCacheProfile),
    /// rebuilds every pipeline its key records describe without translating a shader, on a pool
    /// of threads with ZQ_PARALLEL_WARMUP, and prints what it loaded. Records that cannot be
    /// loaded (other versions, damaged, missing stages, conflicts, keys already built) are
    /// skipped and reported as stale. Call once, before the first lookup, on the lookup thread;
    /// `progress` (may be empty) is called on this thread.
    void WarmUp(const WarmUpProgress& progress);
    /// The background warm-up: when the disk cache was made for this host, a reader on a pool
    /// of "zq:ShaderWarmup" threads loads every key record's stages (each stage once) and the
    /// pool builds the pipelines while the game runs; PumpWarmUp hands them to the maps. Always
    /// true (no foreground warm-up follows). Call once, before the first lookup, on the lookup
    /// thread.
    bool StartBackgroundWarmUp();
    /// Moves up to 64 pipelines the background warm-up built into the maps and, at most every
    /// 4 ms, enters the stages of up to 32 read records into the programs and queues their
    /// builds (a record whose program is compiling waits for a later tick); prints the summary
    /// once everything is settled. Cheap without a warm-up, after it, and while nothing is built
    /// and no tick is due (one clock reading). Called at the start of every lookup; lookup thread.
    void PumpWarmUp();
    /// Test seams: the warm-ups' clock (monotonic by default; any thread may call it) and how the
    /// foreground warm-up waits on it (empty: real waits of the same length), and a
    /// built compute pipeline handed to a running background warm-up as if its pool built it.
    void SetWarmUpClock(WarmUpClock clock, WarmUpWait wait = {}) {
        warm_clock = std::move(clock);
        warm_wait = std::move(wait);
    }
    void QueueWarmResultForTests(u64 compute_key, std::unique_ptr<ComputePipeline> pipeline);
    /// The running background warm-up's state (null when none runs).
    const BackgroundWarmup* GetBackgroundWarmup() const { return background_attached; }

    /// Number of pipelines in the maps.
    std::size_t GraphicsPipelineCount() const { return graphics_pipelines.Entries().size(); }
    /// Test seam: drops the pipeline of `key` from the map, as a change of the map does.
    void ForgetGraphicsPipelineForTests(const GraphicsPipelineKey& key);
    std::size_t ComputePipelineCount() const { return compute_pipelines.size(); }

private:
    /// One key record of the foreground warm-up: true when its pipeline was built or queued.
    bool LoadKeyRecord(std::vector<u8> bytes);
    bool LoadGraphicsPipeline(KeyRecord& record);
    bool LoadComputePipeline(u64 key);
    /// Reads, checks and enters the stage of name key `name_key` for slot `slot` (a compute
    /// stage in slot 0 with `compute`) into the stage context, and its stored runtime info into
    /// `runtime_info`; false when it cannot be loaded.
    bool LoadPipelineStage(u64 name_key, u32 slot, bool compute, Shader::RuntimeInfo& runtime_info);
    /// Merges what the warm-up pool built into the maps and drops the placeholders left.
    void MergeWarmUpHandOver();
    /// What a stored saved state must respect on this device.
    SavedStateLimits KeyRecordLimits() const;
    u64 WarmNow() const { return warm_clock(); }

    // The background warm-up's steps (background_warm_up.cpp).
    void ReadWarmUpRecords(BackgroundWarmup& state);
    void ReadWarmUpRecord(BackgroundWarmup& state, std::vector<u8> bytes);
    std::shared_ptr<WarmStage> LoadWarmStage(BackgroundWarmup& state, u64 name_key);
    void DrainWarmResults(BackgroundWarmup& state);
    void SubmitWarmEntries(BackgroundWarmup& state);
    bool BuildWarmEntry(BackgroundWarmup& state, WarmBuild& build);
    void FinishBackgroundWarmUp(BackgroundWarmup& state, u64 now);

    /// The pipeline of `prepared`'s key when the slot is still valid; null otherwise, with the
    /// reason counted.
    const GraphicsPipeline* UsePreparedDraw(const PreparedDraw& prepared);
    /// The stage's program when the prepared stage's program, user data and vertex buffers are
    /// what the registers hold now, the vertex formats checked against `key` where the key holds
    /// them; null with the reason counted when `count` is set.
    const Program* PreparedStageMatches(const PreparedStage& stage, const GraphicsPipelineKey& key,
                                        bool count = true);
    /// The pipeline of a memo entry's key when the entry still describes the draw (see
    /// graphics_lookup_memo.h); null otherwise. On a hit the stage context holds the key, the
    /// stage infos and modules as computing them would have left them.
    const GraphicsPipeline* UseLookupMemo(DrawIndirectParams params);
    /// Whether the memo follows the register file's writes: the file is the command
    /// processor's, whose written-block masks it reads.
    bool MemoTracksWrites() const;
    /// Adds the blocks written since the last look to every entry's changed blocks, or stops
    /// every entry's tracking when the masks cannot tell (a reset, a write outside the parsers).
    /// Clears the lookup's mask: the caller looks now.
    void NoteWrittenBlocks();
    /// Whether `memo` holds the live registers: compared only in its changed blocks while it is
    /// tracked, else in full. A match puts the entry in step (tracked, nothing changed).
    bool MemoRegistersMatch(GraphicsLookupMemo& memo);
    const GraphicsPipeline* UseLookupMemoEntry(GraphicsLookupMemo& memo,
                                               DrawIndirectParams params);
    /// Remembers the stage context's computed key, whose hash is `hash` and whose pipeline the
    /// map holds as `pipeline` now (may be null: found again at the next use), in place of the
    /// oldest entry.
    void StoreLookupMemo(u64 hash, const GraphicsPipeline* pipeline);
    bool RefreshGraphicsStages(StageContext& context);
    bool RefreshGraphicsStage(StageContext& context, Shader::HwStage hw_stage,
                              Shader::SwStage sw_stage, Shader::Backend::Bindings& bindings);
    /// A Vulkan pipeline cache without initial data; a failure stops with the main cache's or a
    /// worker cache's message.
    vk::PipelineCache CreateVkPipelineCache(bool worker);
    /// Once per cache, with compilers: every worker cache takes the main cache's contents.
    void SeedWorkerCaches();
    /// Queues the background build of the pipeline of `context`'s key; always null (the draw is
    /// pending).
    const GraphicsPipeline* QueueGraphicsPipeline(const StageContext& context);
    /// The graphics-pipeline job: builds the pipeline from the copied state with the calling
    /// worker's own Vulkan pipeline cache.
    void BuildInBackground(AsyncGraphicsCompilation& compilation);

    const Instance& instance;
    Scheduler& scheduler;
    AmdGpu::Liverpool* liverpool;
    DescriptorHeap desc_heap;
    vk::PipelineCache pipeline_cache{};
    Shader::Profile profile{};
    HostFeatures features{};
    Shader::Pools pools;
    PoolSetRecycler pool_sets;
    std::unique_ptr<ShaderCompilers> compilers;
    std::vector<vk::PipelineCache> worker_pipeline_caches;
    bool worker_caches_seeded = false;
    tsl::robin_map<u64, std::unique_ptr<ComputePipeline>> compute_pipelines;
    GraphicsPipelineMap graphics_pipelines;
    tsl::robin_map<GraphicsPipelineKey, std::shared_ptr<AsyncGraphicsCompilation>,
                   GraphicsPipelineKeyHash>
        pending_graphics;
    bool async_shaders = false;
    const std::atomic<bool>* async_setting = nullptr;
    StageContext stage_context{};
    const PreparedDraw* last_prepared_draw = nullptr;
    /// The last computed answers (see graphics_lookup_memo.h); `last_memo` is the entry that
    /// answered or was stored last, tried first; `next_memo` the entry the next store replaces.
    std::array<GraphicsLookupMemo, GraphicsLookupMemoEntries> lookup_memos;
    u32 last_memo = 0;
    u32 next_memo = 0;
    const u64* state_signature = nullptr;
    u64 compute_key = 0;
    std::unique_ptr<ModuleBuilder> module_builder;
    std::unique_ptr<CacheRecordWriter> own_record_writer;
    CacheRecordWriter* record_writer = nullptr;
    std::unique_ptr<ImageSharpReader> sharp_reader;
    std::unique_ptr<ShaderPrograms> programs;
    StageCompiler* stage_compiler = nullptr;
    // The parallel foreground warm-up: its pool while records are read, and what its tasks built.
    WarmupPool* warmup_pool = nullptr;
    std::mutex handover_mutex;
    std::vector<std::pair<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>>>
        graphics_handover;
    std::vector<std::pair<u64, std::unique_ptr<ComputePipeline>>> compute_handover;
    WarmUpClock warm_clock;
    WarmUpWait warm_wait;
    // The background warm-up: owned until the cache goes (its pool idle once finishing stopped
    // it), attached while it runs.
    std::unique_ptr<BackgroundWarmup> background_warmup;
    BackgroundWarmup* background_attached = nullptr;
};

} // namespace Vulkan
