// Stage compilation: runtime info, program lookup, permutation search and synchronous module
// compilation, and the look-up-only mode of the draw-preparation workers.

#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"

#include <bit>
#include <chrono>
#include <csetjmp>
#include <exception>
#include <mutex>
#include <new>

#include "common/logging/log.h"
#include "core/fault/recovery_point.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compilation.h"
#include "video_core/renderer_vulkan/pipeline_cache/cache_records.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_dump.h"
#include "video_core/renderer_vulkan/pipeline_cache/stage_runtime_info.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {
namespace {

/// The result of a stage whose program or permutation is recorded as failed.
CompiledStage FailedStage() {
    CompiledStage stage;
    stage.failed = true;
    return stage;
}

template <std::size_t N>
bool SameLocation(const Shader::SharpLocation<N>& a, const Shader::SharpLocation<N>& b) {
    return a.constants == b.constants && a.locations == b.locations &&
           a.location_mask == b.location_mask;
}

// Call this from inside a catch block: the bare throw raises the current exception again so that
// its type can be sorted out here, and with no exception being handled it would end the process.
std::string ExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown compiler error";
    }
}

/// Runs the stage's resource-table walker with the thread's recovery point armed around it alone;
/// false when a guest-memory fault hit it.
bool WalkUserData(Shader::Info& info) {
    std::jmp_buf point;
    // setjmp returns 0 when called directly and a non-zero value when a fault jumps back to it, so
    // the walker runs in the first case and the second falls through to the false return.
    if (setjmp(point) == 0) {
        Core::SetRecoveryPoint(&point);
        info.srt_walker(info.user_data.data(), info.flatbuf.data());
        // The jump buffer lives in this frame, so it must be disarmed before returning; a later
        // jump to it would land in a frame that no longer exists.
        Core::SetRecoveryPoint(nullptr);
        return true;
    }
    return false;
}

/// Whether `meta`, the stored meta record of index `permutation` of the shader `hash`, holds the
/// specialization `current`: both match each other (neither binds what the other does not), and
/// the stored Info binds what `current`'s does.
bool StoresSpecialization(std::vector<u8> meta, u64 hash, u64 permutation,
                          const Shader::StageSpecialization& current) {
    StoredStage stored;
    // The order of the tests matters: current.info is dereferenced after its null test, and the
    // fields of stored are read after decoding has reported Ok.
    if (meta.empty() || current.info == nullptr ||
        DecodeMetaRecord(std::move(meta), stored) != RecordStatus::Ok ||
        stored.info.program_hash != hash || stored.permutation != permutation ||
        !SameBindings(stored.info, *current.info)) {
        return false;
    }
    // Points the decoded specialization at the Info decoded beside it, before either comparison;
    // both live in this frame until the comparisons are done.
    stored.specialization.info = &stored.info;
    return Shader::SpecializationsMatch(stored.specialization, current, true) &&
           Shader::SpecializationsMatch(current, stored.specialization, true);
}

} // namespace

StageCompileCounters& GetStageCompileCounters() {
    // One set of counters for the whole process. Lookup and preparation threads add to them with
    // atomic operations, without holding a common lock for it.
    static StageCompileCounters counters;
    return counters;
}

// Fills in what is known before translation. The resource lists are left alone, so it expects a
// fresh Info: the callers here pass either the Info of a newly made Program or a new local one.
void InitProgramInfo(Shader::Info& info, Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                     const StageParameters& parameters) {
    info.stage = hw_stage;
    info.logical_stage = sw_stage;
    info.program_hash = parameters.hash;
    info.tess_constants_offset = -1;
    info.tess_constants_base = 104;
    info.user_data = parameters.user_data;
    info.flatbuf.clear();
    info.pgm_base = reinterpret_cast<VAddr>(parameters.code);
}

// Moves the running binding positions past one stage, so the next stage starts where this one
// ended. With 2 buffers, 1 sampler, one plain image and one bound per mip level with 4 views,
// descriptor_binding grows by 2 + 1 + 5 = 8 and buffer_index by 2; a ud_mask of 0b1011 adds 3 to
// user_data_count. The mip count is read through info, which must therefore already carry the
// current draw's user data.
void AdvanceBindings(const Shader::Info& info, Shader::Backend::Bindings& bindings) {
    u32 views = 0;
    for (const Shader::ImageResource& image : info.images) {
        views += image.IsBoundPerMipLevel()
                     ? Shader::MipViewCount(Shader::ReadImageSharp(info, image))
                     : 1;
    }
    bindings.descriptor_binding +=
        static_cast<u32>(info.buffers.size() + info.samplers.size()) + views;
    bindings.buffer_index += static_cast<u32>(info.buffers.size());
    bindings.user_data_count += static_cast<u32>(std::popcount(info.ud_mask));
}

// Resources are compared index by index, so the same set in another order counts as different. The
// size tests come first because the loops index b with positions taken from a.
bool SameBindings(const Shader::Info& a, const Shader::Info& b) {
    if (a.buffers.size() != b.buffers.size() || a.images.size() != b.images.size() ||
        a.samplers.size() != b.samplers.size() ||
        a.fmask_locations.size() != b.fmask_locations.size() || a.ud_mask != b.ud_mask ||
        a.flatbuf_size_dw != b.flatbuf_size_dw) {
        return false;
    }
    for (std::size_t i = 0; i < a.buffers.size(); ++i) {
        const Shader::BufferResource& x = a.buffers[i];
        const Shader::BufferResource& y = b.buffers[i];
        if (!SameLocation(x.sharp, y.sharp) || x.kind != y.kind || x.pattern != y.pattern ||
            x.is_formatted != y.is_formatted) {
            return false;
        }
    }
    for (std::size_t i = 0; i < a.images.size(); ++i) {
        const Shader::ImageResource& x = a.images[i];
        const Shader::ImageResource& y = b.images[i];
        if (!SameLocation(x.sharp, y.sharp) || x.pattern != y.pattern || x.mip_kind != y.mip_kind ||
            x.is_array != y.is_array || x.is_depth != y.is_depth) {
            return false;
        }
    }
    for (std::size_t i = 0; i < a.samplers.size(); ++i) {
        if (!SameLocation(a.samplers[i].sharp, b.samplers[i].sharp)) {
            return false;
        }
    }
    return a.fmask_locations == b.fmask_locations;
}

// The default publish_shaders callable captures this, so the object must stay at its address for
// as long as the callable can run.
ShaderPrograms::ShaderPrograms(const Shader::Profile& profile_, const HostFeatures& features_,
                               ModuleBuilder& builder_, CacheRecordWriter& records_,
                               bool relaxed_draw_preparation_)
    : profile{profile_}, features{features_}, builder{builder_}, records{records_},
      relaxed_draw_preparation{relaxed_draw_preparation_}, publish_shaders{
                                                               [this] { PublishShaders(false); }} {
}

ShaderPrograms::~ShaderPrograms() {
    // A compilation's unpublished result refers to the compilation itself; taking it out lets the
    // compilation go with its program even when nothing published it.
    for (Program* program : pending) {
        if (program->in_flight) {
            program->in_flight->job.Wait();
            static_cast<void>(program->in_flight->job.Collect());
        }
    }
    for (const auto& [hash, program] : programs) {
        for (const ModuleEntry& entry : program->modules) {
            // StoreModuleEntry can leave gaps in the list, so entries without a module are
            // skipped.
            if (entry.module) {
                builder.DestroyModule(entry.module);
            }
        }
    }
}

RecompilingModuleBuilder::RecompilingModuleBuilder(vk::Device device_,
                                                   const Shader::Profile& profile_,
                                                   Shader::Pools& pools_)
    : device{device_}, profile{profile_}, pools{pools_} {
}

std::vector<u32> RecompilingModuleBuilder::Recompile(std::span<const u32> code, Shader::Info& info,
                                                     Shader::RuntimeInfo& runtime_info,
                                                     Shader::Backend::Bindings& bindings) {
    // Uses the builder's own pools. Translate takes its pools as a parameter, so a caller with
    // separate pools can run translation and emission as two steps.
    Shader::IR::Program program = Translate(code, pools, info, runtime_info);
    return Emit(runtime_info, program, bindings);
}

Shader::IR::Program RecompilingModuleBuilder::Translate(std::span<const u32> code,
                                                        Shader::Pools& translation_pools,
                                                        Shader::Info& info,
                                                        Shader::RuntimeInfo& runtime_info) {
    return Shader::TranslateProgram(code, translation_pools, info, runtime_info, profile);
}

std::vector<u32> RecompilingModuleBuilder::Emit(const Shader::RuntimeInfo& runtime_info,
                                                Shader::IR::Program& program,
                                                Shader::Backend::Bindings& bindings) {
    return Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
}

vk::ShaderModule RecompilingModuleBuilder::CreateModule(std::span<const u32> words,
                                                        const std::string& name) {
    const vk::ShaderModule module = CompileSPV(words, device);
    SetObjectName(device, module, name.c_str());
    return module;
}

void RecompilingModuleBuilder::DestroyModule(vk::ShaderModule module) {
    VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyShaderModule(device, module, nullptr);
}

// Takes no lock itself. LookupForPreparation calls it with program_lock held shared, while Lookup
// calls it without the lock and takes the lock exclusively when it changes the map.
Program* ShaderPrograms::FindProgram(u64 hash) {
    const auto it = programs.find(hash);
    return it != programs.end() ? it->second.get() : nullptr;
}

Program& ShaderPrograms::AddProgramForTests(u64 hash, std::unique_ptr<Program> program) {
    std::unique_lock lock{program_lock};
    return *(programs[hash] = std::move(program));
}

void ShaderPrograms::ReportFailure(u64 hash, u64 permutation, std::string_view what) {
    LOG_ERROR(Render_Vulkan, "zq: shader {:#x}/{} compilation failed: {}", hash, permutation, what);
}

// Entry point for one stage: builds the runtime info, stores it in the context, then either looks
// up or compiles. A stage without runtime info returns an empty result and leaves the bindings
// untouched.
CompiledStage ShaderPrograms::CompileStage(StageContext& context, Shader::HwStage hw_stage,
                                           Shader::SwStage sw_stage,
                                           const StageParameters& parameters,
                                           Shader::Backend::Bindings& bindings) {
    std::optional<ComputeRegisters> compute;
    if (context.compute_regs != nullptr) {
        compute.emplace(context.compute_regs, 80);
    }
    const RuntimeInfoSources sources{profile, features.depth_clip_control, compute};
    const std::optional<Shader::RuntimeInfo> runtime =
        BuildRuntimeInfo(context, sources, hw_stage, sw_stage);
    if (!runtime) {
        return {};
    }
    context.runtime_infos[static_cast<u32>(sw_stage)] = *runtime;
    // A non-null draw_preparation selects the mode that never compiles. The pointer is cast
    // without a check, so it must refer to a DrawPreparationRecord.
    if (context.draw_preparation != nullptr) {
        return LookupForPreparation(context,
                                    *static_cast<DrawPreparationRecord*>(context.draw_preparation),
                                    hw_stage, parameters, bindings, *runtime);
    }
    return Lookup(context, hw_stage, sw_stage, parameters, bindings, *runtime);
}

// Ends in one of three ways: a module, a result marked failed, or an empty result meaning that
// nothing is usable yet because background work is queued or running. The bindings end up advanced
// only with a module; the failure paths put them back.
CompiledStage ShaderPrograms::Lookup(StageContext& context, Shader::HwStage hw_stage,
                                     Shader::SwStage sw_stage, const StageParameters& parameters,
                                     Shader::Backend::Bindings& bindings,
                                     const Shader::RuntimeInfo& runtime) {
    const u64 hash = parameters.hash;
    const bool background = CompilesInBackground(context, hw_stage);
    Program* program = FindProgram(hash);
    // A lookup that must not go to the background waits for a compilation already running and
    // publishes it, so that the checks below see its outcome. The waiting time is counted
    // separately from compile time.
    if (program != nullptr && !background) {
        if (program->in_flight) {
            const u64 start = CompileClockNs();
            program->in_flight->job.Wait();
            GetStageCompileCounters().sync_wait_ns.fetch_add(CompileClockNs() - start);
            if (publish_shaders) {
                publish_shaders();
            }
        }
        if (program->modules.empty() && !program->compile_failed && !program->in_flight) {
            // Nothing usable and nothing pending (a refused queueing): start afresh.
            std::unique_lock lock{program_lock};
            programs.erase(hash);
            program = nullptr;
        }
    }
    if (program == nullptr) {
        if (!background) {
            return CompileNewProgram(hw_stage, sw_stage, parameters, bindings, runtime);
        }
        // The new Program is queued first and enters the map afterwards. Moving the unique_ptr
        // leaves the Program at the same heap address, so references to it stay good, and later
        // lookups find it by its hash.
        auto created = std::make_unique<Program>();
        InitProgramInfo(created->info, hw_stage, sw_stage, parameters);
        QueueShader(*created, hw_stage, sw_stage, parameters, runtime, bindings,
                    FreePermutation(*created, hash), true, std::nullopt);
        std::unique_lock lock{program_lock};
        programs[hash] = std::move(created);
        return {};
    }
    // A program whose first compilation failed stays failed for every specialization, because no
    // module of it exists to fall back on.
    if (program->compile_failed) {
        return FailedStage();
    }
    if (program->modules.empty()) {
        if (background && !program->in_flight) {
            // A refused queueing: try again.
            QueueShader(*program, hw_stage, sw_stage, parameters, runtime, bindings,
                        FreePermutation(*program, hash), true, std::nullopt);
        }
        return {};
    }

    // Taken before the lines below point the shared Info at this draw. Preparation workers copy
    // the snapshot instead of program->info, which changes from draw to draw without the lock.
    if (!program->snapshot) {
        std::unique_lock lock{program_lock};
        program->snapshot = std::make_unique<Shader::Info>(program->info);
    }
    Shader::Info& info = program->info;
    // The specialization is built from info and bindings as they stand, so the user data, code
    // address and flat buffer must be brought up to date first.
    PointInfoAt(info, parameters.user_data, reinterpret_cast<VAddr>(parameters.code));
    info.RefreshFlatBuf();
    Shader::StageSpecialization specialization{info, bindings, runtime};

    std::optional<u64> found;
    // Tries the previous hit first, which spares the scan when successive draws use the same
    // permutation. It is a hint, so its range is checked before use; on a miss the loop takes the
    // lowest matching index.
    if (program->last_matched < program->modules.size() &&
        Shader::SpecializationsMatch(program->modules[program->last_matched].specialization,
                                     specialization, true)) {
        found = program->last_matched;
    }
    for (u64 i = 0; !found && i < program->modules.size(); ++i) {
        if (Shader::SpecializationsMatch(program->modules[i].specialization, specialization,
                                         true)) {
            found = i;
        }
    }
    if (found) {
        program->last_matched = *found;
        // Must follow the matching, since the specialization was built with the stage's starting
        // bindings.
        AdvanceBindings(info, bindings);
        const ModuleEntry& entry = program->modules[*found];
        // The result points at the program's shared Info, whose user data the next Lookup of the
        // same program overwrites.
        return {entry.module, &info, PermutationNameKey(hash, *found),
                entry.specialization.fetch_layout};
    }

    // While one compilation of this program is in flight no second one is queued; a draw needing
    // another permutation gets an empty result and has to ask again.
    if (program->in_flight) {
        return {};
    }
    // Failures are remembered per specialization, so a bad variant is not compiled again for each
    // draw while the program's other permutations stay usable.
    for (const Shader::StageSpecialization& failed : program->failed_permutations) {
        if (Shader::SpecializationsMatch(failed, specialization, true)) {
            return FailedStage();
        }
    }
    u64 permutation = ChoosePermutation(*program, hash, specialization);
    if (background) {
        QueueShader(*program, hw_stage, sw_stage, parameters, runtime, bindings, permutation, false,
                    std::move(specialization));
        return {};
    }
    // Compiles into a separate Info, because the program's own one is shared by its existing
    // modules. SameBindings checks further down that the two agree.
    Shader::Info own_info;
    InitProgramInfo(own_info, hw_stage, sw_stage, parameters);
    vk::ShaderModule module{};
    // The compilation receives bindings by reference and may change them before it throws, so both
    // failure paths restore this copy.
    const Shader::Backend::Bindings start = bindings;
    try {
        module = CompileModule(own_info, runtime, {parameters.code, parameters.code_dwords},
                               permutation, {}, bindings);
    } catch (...) {
        bindings = start;
        ReportFailure(hash, permutation, ExceptionText());
        std::unique_lock lock{program_lock};
        program->failed_permutations.push_back(std::move(specialization));
        return FailedStage();
    }
    // Every module of a program is returned with the same shared Info. A module expecting other
    // resources could not be bound through it, so it is destroyed and its specialization recorded
    // as failed.
    if (!SameBindings(info, own_info)) {
        bindings = start;
        builder.DestroyModule(module);
        ReportFailure(hash, permutation,
                      "its resources differ from the program's first compilation");
        std::unique_lock lock{program_lock};
        program->failed_permutations.push_back(std::move(specialization));
        return FailedStage();
    }
    const u64 name_key = PermutationNameKey(hash, permutation);
    records.WriteShaderMeta(specialization, name_key, permutation);
    // Copied here because the specialization is moved into the module list below, while the result
    // still needs the layout.
    std::optional<Shader::FetchShaderLayout> layout = specialization.fetch_layout;
    {
        // Workers read the list under the shared lock, and storing may reallocate it, so the
        // change needs exclusive access. The compilation itself ran without this lock.
        std::unique_lock lock{program_lock};
        StoreModuleEntry(*program, permutation, {module, std::move(specialization)});
    }
    return {module, &info, name_key, std::move(layout)};
}

// Decides whether Lookup may return before the module exists. When this is false, Lookup compiles
// on its own thread and first waits for a compilation of the program already in flight.
bool ShaderPrograms::CompilesInBackground(const StageContext& context,
                                          Shader::HwStage hw_stage) const {
    if (!async_shaders || compilers == nullptr || hw_stage == Shader::HwStage::Compute ||
        context.compute_regs != nullptr) {
        return false;
    }
    // Tessellation pipelines are compiled on the lookup thread.
    return !HullShaderEnabled(context.regs);
}

// Builds the Program privately and puts it into the map once its module, snapshot and record are
// done, or once it is marked failed. Workers therefore never find it half filled, and the long
// compilation needs no lock.
CompiledStage ShaderPrograms::CompileNewProgram(Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                                                const StageParameters& parameters,
                                                Shader::Backend::Bindings& bindings,
                                                const Shader::RuntimeInfo& runtime) {
    const u64 hash = parameters.hash;
    auto program = std::make_unique<Program>();
    InitProgramInfo(program->info, hw_stage, sw_stage, parameters);
    const Shader::Backend::Bindings start = bindings;
    // Named by the first free index until translation lets the stored permutations be compared.
    u64 permutation = FreePermutation(*program, hash);
    std::optional<Shader::StageSpecialization> specialization;
    vk::ShaderModule module{};
    try {
        module = CompileModule(
            program->info, runtime, {parameters.code, parameters.code_dwords}, permutation,
            [&] {
                // Runs inside CompileModule after Recompile, when the Info lists the shader's
                // resources. It uses start because bindings may already have moved past this
                // stage, whereas later lookups build their specialization from the starting
                // values.
                specialization.emplace(program->info, start, runtime);
                return ChoosePermutation(*program, hash, *specialization);
            },
            bindings);
    } catch (...) {
        // Remembered as failed, so the next draw neither retries nor stops.
        bindings = start;
        ReportFailure(hash, permutation, ExceptionText());
        program->compile_failed = true;
        std::unique_lock lock{program_lock};
        programs[hash] = std::move(program);
        return FailedStage();
    }
    const u64 name_key = PermutationNameKey(hash, permutation);
    records.WriteShaderMeta(*specialization, name_key, permutation);
    std::optional<Shader::FetchShaderLayout> layout = specialization->fetch_layout;
    StoreModuleEntry(*program, permutation, {module, std::move(*specialization)});
    program->snapshot = std::make_unique<Shader::Info>(program->info);
    // Taken before the move below empties the unique_ptr; the Program keeps its address, so the
    // returned Info pointer stays valid.
    Program* const stored = program.get();
    {
        std::unique_lock lock{program_lock};
        programs[hash] = std::move(program);
    }
    return {module, &stored->info, name_key, std::move(layout)};
}

// The position in the list is the permutation index. Storing permutation 3 in a list of size 1
// grows it to 4 and leaves 1 and 2 without a module. Growing may move the entries, so hold
// program_lock exclusively once workers can reach the program.
void StoreModuleEntry(Program& program, u64 permutation, ModuleEntry entry) {
    if (program.modules.size() <= permutation) {
        program.modules.resize(permutation + 1);
    }
    program.modules[permutation] = std::move(entry);
}

// Gives a provisional index without comparing specializations: with an empty list and records for
// 0 and 1, it returns 2.
u64 ShaderPrograms::FreePermutation(const Program& program, u64 hash) {
    u64 permutation = program.modules.size();
    while (records.HasShaderMeta(PermutationNameKey(hash, permutation))) {
        ++permutation;
    }
    return permutation;
}

// Reuses the index of a stored record with the same specialization, so a permutation keeps its
// number and the names made from it. With a module at 0 and records for 1 and 2, a specialization
// equal to record 2 gets 2; one equal to neither gets 3 when no record 3 exists.
u64 ShaderPrograms::ChoosePermutation(const Program& program, u64 hash,
                                      const Shader::StageSpecialization& specialization) {
    // Every index a stored record names, up to the first free one past the list: the records of
    // one program are few, and this runs only when a module is about to be compiled.
    for (u64 index = 0;; ++index) {
        if (index < program.modules.size() && program.modules[index].module) {
            continue;
        }
        const u64 name_key = PermutationNameKey(hash, index);
        if (!records.HasShaderMeta(name_key)) {
            // An index inside the list with neither module nor record is passed over; a new number
            // is handed out at or past the end.
            if (index >= program.modules.size()) {
                return index;
            }
            continue;
        }
        if (StoresSpecialization(records.ReadShaderMeta(name_key), hash, index, specialization)) {
            return index;
        }
    }
}

// Works in two modes. Without choose, permutation is final on entry and is announced at once. With
// choose, the index is settled after translation and written back through the reference, so the
// log line and the guest code dump wait for it; if Recompile throws, neither appears.
vk::ShaderModule ShaderPrograms::CompileModule(Shader::Info& info,
                                               const Shader::RuntimeInfo& runtime,
                                               std::span<const u32> code, u64& permutation,
                                               const std::function<u64()>& choose,
                                               Shader::Backend::Bindings& bindings) {
    const u64 hash = info.program_hash;
    const auto announce = [&] {
        LOG_INFO(Render_Vulkan, "Compiling {} shader {:#x} {}", info.stage, hash,
                 permutation != 0 ? "(permutation)" : "");
        DumpShader(code, hash, info.stage, permutation, "bin");
    };
    if (!choose) {
        announce();
    }
    const Common::CompileTimer timer{GetStageCompileCounters().compile};
    // Recompile takes a modifiable RuntimeInfo. The copy keeps the caller's one unchanged, which
    // the specialization is built from.
    Shader::RuntimeInfo runtime_copy = runtime;
    const std::vector<u32> words = builder.Recompile(code, info, runtime_copy, bindings);
    if (choose) {
        permutation = choose();
        announce();
    }
    DumpShader(words, hash, info.stage, permutation, "spv");
    static_cast<void>(FindShaderPatch(hash, info.stage, permutation, "spv"));
    // The module carries the same name as its dump files, so an object seen in a debugging tool
    // can be matched to them.
    const vk::ShaderModule module =
        builder.CreateModule(words, ShaderFileName(info.stage, hash, permutation));
    // Comes after module creation, so words for which CreateModule throws are not recorded.
    records.WriteSpirv(info.stage, hash, permutation, words);
    return module;
}

// Hands each stage's buffer back to the slot it came from, so the next round of AddStage can reuse
// the allocated memory.
void DrawPreparationRecord::ClearStages() {
    for (std::size_t i = 0; i < stages.size(); ++i) {
        kept_flatbufs[i] = std::move(stages[i].flatbuf);
    }
    stages.clear();
}

void DrawPreparationRecord::AddStage(const Program* program, u64 hash, Shader::HwStage hw_stage,
                                     const u32* code, std::span<const u32> flatbuf,
                                     u32 permutation) {
    // Tested before kept_flatbufs is indexed, which keeps the slot number below MaxStages.
    if (stages.size() == MaxStages) {
        throw std::bad_alloc{};
    }
    // The slot has the index the new stage will get. Its buffer is filled, then moved into the
    // stage, and stays there until ClearStages returns it.
    std::vector<u32>& storage = kept_flatbufs[stages.size()];
    storage.assign(flatbuf.begin(), flatbuf.end());
    stages.push_back({program, hash, hw_stage, code, std::move(storage), permutation});
}

// Holds program_lock shared to the end, so the program and its module list cannot change while
// being read. It changes only the record, the bindings and the counters; a miss marks the record
// failed instead of compiling.
CompiledStage ShaderPrograms::LookupForPreparation(StageContext&, DrawPreparationRecord& record,
                                                   Shader::HwStage hw_stage,
                                                   const StageParameters& parameters,
                                                   Shader::Backend::Bindings& bindings,
                                                   const Shader::RuntimeInfo& runtime) {
    StageCompileCounters& counters = GetStageCompileCounters();
    std::shared_lock lock{program_lock};
    const Program* program = FindProgram(parameters.hash);
    if (program == nullptr || !program->snapshot) {
        counters.no_program.fetch_add(1);
        record.failed = true;
        return {};
    }
    // One private Info per program and record, made from the snapshot on first use. The unique_ptr
    // keeps its address stable for the returned pointer, but a second stage with the same program
    // overwrites its user data.
    std::unique_ptr<Shader::Info>& copy = record.infos[program];
    if (!copy) {
        copy = std::make_unique<Shader::Info>(*program->snapshot);
    }
    Shader::Info& info = *copy;
    info.user_data = parameters.user_data;
    info.pgm_base = reinterpret_cast<VAddr>(parameters.code);
    // Everything that allocates happens before the recovery point is armed: a fault jumps back
    // over the frames in between without unwinding them.
    info.flatbuf.assign(info.flatbuf_size_dw, 0);
    // Copies the smaller of the two sizes: with 16 user data words and a flatbuf_size_dw of 40,
    // words 16 to 39 stay zero until the walker runs; with a size of 8, only 8 are copied.
    std::copy_n(info.user_data.begin(), std::min(info.user_data.size(), info.flatbuf.size()),
                info.flatbuf.begin());
    // Without a walker the buffer keeps just the user data. A fault jumps back into WalkUserData,
    // not past this function, so the lock is released by the normal return and the bindings are
    // still unchanged.
    if (info.srt_walker != nullptr && !WalkUserData(info)) {
        counters.fault.fetch_add(1);
        record.failed = true;
        return {};
    }
    const Shader::StageSpecialization specialization{info, bindings, runtime};
    std::optional<u32> found;
    // Scans from the start without last_matched: several workers may be here under the shared
    // lock, so the program is treated as read-only.
    for (u32 i = 0; !found && i < program->modules.size(); ++i) {
        if (Shader::SpecializationsMatch(program->modules[i].specialization, specialization,
                                         true)) {
            found = i;
        }
    }
    // The looser comparison runs after the exact one has failed for the whole list, so an exact
    // match at a higher index still wins over a loose one at a lower index.
    if (!found && !specialization.vertex_attributes.empty() && relaxed_draw_preparation) {
        for (u32 i = 0; !found && i < program->modules.size(); ++i) {
            if (Shader::SpecializationsMatch(program->modules[i].specialization, specialization,
                                             false)) {
                found = i;
            }
        }
    }
    if (!found) {
        counters.no_variant.fetch_add(1);
        record.failed = true;
        return {};
    }
    AdvanceBindings(info, bindings);
    // AddStage copies the flat buffer, since this Info is reused when the same program comes up
    // again in the record.
    record.AddStage(program, parameters.hash, hw_stage, parameters.code, info.flatbuf, *found);
    const ModuleEntry& entry = program->modules[*found];
    return {entry.module, &info, PermutationNameKey(parameters.hash, *found),
            entry.specialization.fetch_layout};
}

} // namespace Vulkan
