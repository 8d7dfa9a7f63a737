#pragma once

// Stage compilation: one Vulkan::Program per guest shader (keyed by its hash), one module per
// permutation of it (Shader::StageSpecialization), found or compiled for each use of a stage.
//
// Threads: normal lookups and every change to the program map and the module lists run on the
// thread that processes draws and dispatches; changes take the program lock exclusively, so that
// thread's lookups take no lock. Draw-preparation workers look up only, under the shared lock,
// and never compile.

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include <functional>
#include <string>

#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>
#include <tsl/robin_map.h>

#include "common/scope_timers.h"
#include "common/types.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "video_core/renderer_vulkan/image_sharp_reader.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/stage_specialization.h"

namespace Vulkan {

struct GraphicsPipelineSavedState;
struct StoredStage;

/// Points a program's Info at the live user data and code address before its flat buffer is
/// refreshed, storing only what changed: the draw pipe's record thread reads the Info's first
/// cache line with every draw, and a store of an unchanged value would still take the line away.
inline void PointInfoAt(Shader::Info& info, std::span<const u32> user_data, VAddr code) {
    if (info.user_data.data() != user_data.data() || info.user_data.size() != user_data.size()) {
        info.user_data = user_data;
    }
    if (info.pgm_base != code) {
        info.pgm_base = code;
    }
}

/// The name of permutation `permutation` of the shader with hash `hash`: names its meta record,
/// fills the graphics key's stage hashes and is the compute key.
constexpr u64 PermutationNameKey(u64 hash, u64 permutation) {
    return hash ^ ((hash << 12) + (hash >> 4) + 0x9e3779b9ull + permutation);
}

/// The recompiler as stage compilation uses it (a seam: tests give SPIR-V of their own).
/// Translate, Emit, CreateModule and DestroyModule run on the compilers' workers too, several at
/// once; Recompile only on the thread that compiles synchronously.
class ModuleBuilder {
public:
    virtual ~ModuleBuilder() = default;
    /// Translates `code` (filling `info`) and emits SPIR-V, advancing `bindings`. Throws what the
    /// recompiler throws.
    virtual std::vector<u32> Recompile(std::span<const u32> code, Shader::Info& info,
                                       Shader::RuntimeInfo& runtime_info,
                                       Shader::Backend::Bindings& bindings) = 0;
    /// Translation alone, into `pools` (which must outlive the program).
    virtual Shader::IR::Program Translate(std::span<const u32> code, Shader::Pools& pools,
                                          Shader::Info& info,
                                          Shader::RuntimeInfo& runtime_info) = 0;
    /// SPIR-V of a translated program, advancing `bindings`.
    virtual std::vector<u32> Emit(const Shader::RuntimeInfo& runtime_info,
                                  Shader::IR::Program& program,
                                  Shader::Backend::Bindings& bindings) = 0;
    /// A shader module of `words` named `name` for debugging.
    virtual vk::ShaderModule CreateModule(std::span<const u32> words, const std::string& name) = 0;
    virtual void DestroyModule(vk::ShaderModule module) = 0;
};

/// The recompiler itself: TranslateProgram with the caller's pools, EmitSPIRV, CompileSPV.
/// Used by the one thread that compiles synchronously.
class RecompilingModuleBuilder final : public ModuleBuilder {
public:
    RecompilingModuleBuilder(vk::Device device, const Shader::Profile& profile,
                             Shader::Pools& pools);
    std::vector<u32> Recompile(std::span<const u32> code, Shader::Info& info,
                               Shader::RuntimeInfo& runtime_info,
                               Shader::Backend::Bindings& bindings) override;
    Shader::IR::Program Translate(std::span<const u32> code, Shader::Pools& pools,
                                  Shader::Info& info, Shader::RuntimeInfo& runtime_info) override;
    std::vector<u32> Emit(const Shader::RuntimeInfo& runtime_info, Shader::IR::Program& program,
                          Shader::Backend::Bindings& bindings) override;
    vk::ShaderModule CreateModule(std::span<const u32> words, const std::string& name) override;
    void DestroyModule(vk::ShaderModule module) override;

private:
    vk::Device device;
    const Shader::Profile& profile;
    Shader::Pools& pools;
};

/// The cache records stage compilation and the lookups write (the disk cache fills them in).
class CacheRecordWriter {
public:
    virtual ~CacheRecordWriter() = default;
    /// The meta record of a compiled permutation.
    virtual void WriteShaderMeta(const Shader::StageSpecialization& specialization, u64 name_key,
                                 u64 permutation) = 0;
    /// The SPIR-V of a compiled permutation.
    virtual void WriteSpirv(Shader::HwStage stage, u64 hash, u64 permutation,
                            std::span<const u32> words) = 0;
    /// The key record of a compute pipeline built on the lookup thread.
    virtual void WriteComputeKey(u64 compute_key) = 0;
    /// The key record of a graphics pipeline built on the lookup thread: the key, its XXH3-64
    /// hash and what the build derived from guest state.
    virtual void WriteGraphicsKey(const GraphicsPipelineKey& key, u64 key_hash,
                                  const GraphicsPipelineSavedState& saved) = 0;
    /// Whether a meta record named `name_key` is stored (an index an earlier run gave a
    /// permutation, which key records on disk may name).
    virtual bool HasShaderMeta(u64 /*name_key*/) { return false; }
    /// The bytes of the stored meta record named `name_key`; empty when there is none.
    virtual std::vector<u8> ReadShaderMeta(u64 /*name_key*/) { return {}; }
};

/// Writes nothing: for caches whose records must not reach the disk.
class NoCacheRecords final : public CacheRecordWriter {
public:
    void WriteShaderMeta(const Shader::StageSpecialization&, u64, u64) override {}
    void WriteSpirv(Shader::HwStage, u64, u64, std::span<const u32>) override {}
    void WriteComputeKey(u64) override {}
    void WriteGraphicsKey(const GraphicsPipelineKey&, u64,
                          const GraphicsPipelineSavedState&) override {}
};

/// Image descriptors as the recompiler read them at compile time (Shader::ReadImageSharp).
class CompileTimeSharpReader final : public ImageSharpReader {
public:
    std::array<u32, 8> ReadImageSharp(const Shader::ImageResource& image,
                                      const Shader::Info& info) const override {
        return Shader::ReadImageSharp(info, image);
    }
};

struct AsyncShaderCompilation;
struct ShaderCompilers;
class PoolSetRecycler;

struct ModuleEntry {
    vk::ShaderModule module{};
    Shader::StageSpecialization specialization;
};

/// One guest shader.
struct Program {
    Shader::Info info;
    /// Entry i is permutation i; entries are only appended.
    boost::container::small_vector<ModuleEntry, 8> modules;
    u64 last_matched = 0;
    std::unique_ptr<Shader::Info> snapshot; ///< what draw preparation reads
    /// The background compilation of its next permutation; publishing clears it.
    std::shared_ptr<AsyncShaderCompilation> in_flight;
    bool compile_failed = false; ///< the first compilation failed: never a module
    std::vector<Shader::StageSpecialization> failed_permutations;
};

/// Puts `entry` at index `permutation` of the program's module list, extending the list with
/// empty entries (no module, a specialization without an Info, which never matches) first. Under
/// the program lock.
void StoreModuleEntry(Program& program, u64 permutation, ModuleEntry entry);

/// The draw-preparation record stage compilation fills in look-up-only mode: one entry per stage
/// it found, and the copies of the programs' infos it specialized with.
struct DrawPreparationRecord {
    struct StageEntry {
        const Program* program{};
        u64 hash{};
        Shader::HwStage hw_stage{};
        const u32* code{};
        std::vector<u32> flatbuf; ///< the flat user data seen at preparation
        u32 permutation{};
    };
    static constexpr std::size_t MaxStages = 6;

    /// Empties the stage list. The entries' flat buffers keep their storage for the next draw's
    /// stages, so that a worker allocates nothing per draw once it has seen its largest ones.
    void ClearStages();
    /// Appends an entry with a copy of `flatbuf`, in the storage an earlier entry at this place
    /// left. A seventh stage throws std::bad_alloc.
    void AddStage(const Program* program, u64 hash, Shader::HwStage hw_stage, const u32* code,
                  std::span<const u32> flatbuf, u32 permutation);

    boost::container::static_vector<StageEntry, MaxStages> stages;
    tsl::robin_map<const Program*, std::unique_ptr<Shader::Info>> infos;
    bool failed = false;

private:
    /// The flat buffers of cleared entries, by place.
    std::array<std::vector<u32>, MaxStages> kept_flatbufs;
};

/// Process-wide counters of stage compilation, read and reset by the statistics. `compile` holds
/// the cache's compile totals: every shader module and every pipeline built on the lookup thread
/// adds its time and 1 through a CompileTimer.
struct StageCompileCounters {
    Common::CompileTotals compile;
    std::atomic<u64> sync_wait_ns{0};
    std::atomic<u64> no_program{0};
    std::atomic<u64> fault{0};
    std::atomic<u64> no_variant{0};
};
StageCompileCounters& GetStageCompileCounters();

class ShaderPrograms final : public StageCompiler {
public:
    /// `features` and `profile` are read at every compilation and must outlive the object;
    /// `relaxed_draw_preparation` is bit 48 of ZQ_DISABLED_OPTIMIZATIONS clear.
    ShaderPrograms(const Shader::Profile& profile, const HostFeatures& features,
                   ModuleBuilder& builder, CacheRecordWriter& records,
                   bool relaxed_draw_preparation);
    ~ShaderPrograms() override;

    /// Finds or compiles the module of one use of a stage (the context's draw-preparation record
    /// selects the look-up-only mode). An empty result: the stage has no module (its program or
    /// this permutation failed, or a guest-data problem was logged).
    CompiledStage CompileStage(StageContext& context, Shader::HwStage hw_stage,
                               Shader::SwStage sw_stage, const StageParameters& parameters,
                               Shader::Backend::Bindings& bindings) override;

    /// Publishing after a synchronous lookup waited for a program's background compilation:
    /// PublishShaders(false) unless a test puts another in its place.
    void SetPublisher(std::function<void()> publish) { publish_shaders = std::move(publish); }

    /// The background road: `compilers` (null: none) and the pool sets their translations use.
    /// Both must outlive this object, or be stopped before it goes.
    void SetCompilers(ShaderCompilers* compilers, PoolSetRecycler* recycler);
    /// The async_shaders setting: new permutations of stages other than compute, in pipelines
    /// without tessellation, are compiled in the background (when there are compilers).
    void SetAsyncShaders(bool enabled) { async_shaders = enabled; }

    /// Copies what compiling one permutation needs, translates it on a capture worker while this
    /// thread waits, and queues its compile job. Queued: the program's in-flight compilation is
    /// the new one and the program is on the pending list. The capture failed: the program is
    /// marked failed (first compilation) or the permutation joins its failed list. A compiler full
    /// or stopping: nothing changes. A first compilation's index is chosen (ChoosePermutation)
    /// once the capture has made its specialization; until then `permutation` names it. Lookup
    /// thread.
    void QueueShader(Program& program, Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                     const StageParameters& parameters, Shader::RuntimeInfo runtime_info,
                     Shader::Backend::Bindings bindings, u64 permutation, bool first_compilation,
                     std::optional<Shader::StageSpecialization> specialization);
    /// Publishes every finished compilation of the pending list into its program (a module entry,
    /// or the failure recorded and logged). With `wait`, waits for each one first. Lookup thread,
    /// or the destroying thread once the compilers have stopped.
    void PublishShaders(bool wait);
    /// The programs whose background compilation is in flight.
    std::span<Program* const> PendingShaders() const { return pending; }

    /// The program of `hash`, or null (lookup thread, or a test).
    Program* FindProgram(u64 hash);

    /// A stage read from the disk cache, entered as if it had been compiled: into the program of
    /// its hash when there is one (no walker is appended then), else into a new program whose
    /// stored walker goes through the checked append. Refused (empty) when the walker is refused,
    /// when an equal permutation sits at another index (logged once as a conflict), or when the
    /// index holds another permutation's module. The module is made from `words` unless the
    /// program already holds the equal permutation. Lookup thread, before any lookup.
    struct RestoredStage {
        Program* program;
        vk::ShaderModule module;
    };
    std::optional<RestoredStage> RestoreStage(StoredStage stage, std::span<const u32> words);
    /// Enters a loaded stage (its own program `own`, taken when no program of its hash exists) the
    /// same way, with the module `make_module` gives when one is needed (called before the
    /// program lock is taken, and only when the stage will be entered). Also refused when its
    /// resources differ from the program's, and while the program's compilation is in flight:
    /// only then is `*in_flight` (when given) set, and `own` and `specialization` are left as
    /// they were, so the stage can be entered once the compilation has been published. The
    /// conflict is logged only with `report_conflict`.
    std::optional<RestoredStage> EnterStage(std::unique_ptr<Program>& own,
                                            Shader::StageSpecialization& specialization,
                                            u64 permutation, std::span<const u8> walker_code,
                                            const std::function<vk::ShaderModule()>& make_module,
                                            bool report_conflict, bool* in_flight = nullptr);
    /// Adds a program in a chosen state (test seam for the states other Parts produce).
    Program& AddProgramForTests(u64 hash, std::unique_ptr<Program> program);

private:
    CompiledStage Lookup(StageContext& context, Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                         const StageParameters& parameters, Shader::Backend::Bindings& bindings,
                         const Shader::RuntimeInfo& runtime);
    CompiledStage LookupForPreparation(StageContext& context, DrawPreparationRecord& record,
                                       Shader::HwStage hw_stage, const StageParameters& parameters,
                                       Shader::Backend::Bindings& bindings,
                                       const Shader::RuntimeInfo& runtime);
    CompiledStage CompileNewProgram(Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                                    const StageParameters& parameters,
                                    Shader::Backend::Bindings& bindings,
                                    const Shader::RuntimeInfo& runtime);
    /// The first index past the program's module list whose meta record is not stored, so that
    /// key records of earlier runs keep naming their stage.
    u64 FreePermutation(const Program& program, u64 hash);
    /// The index of a new permutation of the program, specialized as `specialization` (whose
    /// Info is the one its module is compiled with): an index its list does not hold whose stored
    /// meta record holds the same specialization, so that this run's keys are the earlier runs'
    /// keys; else FreePermutation. Reads the program's stored meta records. Lookup thread.
    u64 ChoosePermutation(const Program& program, u64 hash,
                          const Shader::StageSpecialization& specialization);
    /// Compiles one module at index `permutation`; the compile counters count it even when it
    /// throws. With `choose` (a program's first module, whose specialization needs the
    /// translated Info), `permutation` becomes what `choose` returns once translation has filled
    /// `info`, and the compile line and the guest-code dump follow the translation.
    vk::ShaderModule CompileModule(Shader::Info& info, const Shader::RuntimeInfo& runtime,
                                   std::span<const u32> code, u64& permutation,
                                   const std::function<u64()>& choose,
                                   Shader::Backend::Bindings& bindings);
    /// Logs a recompiler failure once per shader and permutation.
    void ReportFailure(u64 hash, u64 permutation, std::string_view what);
    /// Whether this use of a stage goes the background road.
    bool CompilesInBackground(const StageContext& context, Shader::HwStage hw_stage) const;
    /// Records `compilation`'s failure on `program` (the program failed, or the permutation).
    void RecordFailure(Program& program, bool first_compilation,
                       Shader::StageSpecialization specialization);
    void PublishCompiled(Program& program, AsyncShaderCompilation& compilation);

    const Shader::Profile& profile;
    const HostFeatures& features;
    ModuleBuilder& builder;
    CacheRecordWriter& records;
    bool relaxed_draw_preparation;
    std::function<void()> publish_shaders;
    ShaderCompilers* compilers = nullptr;
    PoolSetRecycler* recycler = nullptr;
    bool async_shaders = false;
    std::shared_mutex program_lock;
    tsl::robin_map<u64, std::unique_ptr<Program>> programs;
    std::vector<Program*> pending; ///< order carries no meaning
};

/// Whether a further permutation's own Info binds what the program's first Info binds: the
/// program keeps its first Info, and a permutation whose resources differ would run with the
/// wrong bindings.
bool SameBindings(const Shader::Info& a, const Shader::Info& b);

/// A new program's Info: the stages, the hash, this use's user data and code.
void InitProgramInfo(Shader::Info& info, Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                     const StageParameters& parameters);

/// Advances `bindings` as emitting the stage of `info` did: one descriptor per buffer, per
/// sampler and per image view (an image bound per mip level has one view per level), one buffer
/// slot per buffer and one user-data word per word the stage reads.
void AdvanceBindings(const Shader::Info& info, Shader::Backend::Bindings& bindings);

} // namespace Vulkan
