// The background road of one shader permutation: QueueShader copies what the compilation needs,
// translates it on a capture worker while the lookup thread waits (so guest memory is read while
// it still holds what the draw saw), and queues SPIR-V emission and module creation on the shader
// compiler; PublishShaders later moves finished modules into their programs, or records and logs
// their failures.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/logging/log.h"
#include "shader_recompiler/frontend/instruction.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compilation.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_dump.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"

namespace Vulkan {
namespace {

/// The capture job: translation into a pool set of the recycler, the stage specialization and the
/// vertex fetch data, read from guest memory while the queueing thread waits.
bool CaptureShader(ModuleBuilder& builder, AsyncShaderCompilation& compilation,
                   Shader::Backend::Bindings bindings) {
    const TimedSection timed{GetAsyncCompileCounters().capture_ns};
    compilation.pools = compilation.recycler->Take();
    compilation.program.emplace(builder.Translate(compilation.code, *compilation.pools,
                                                  compilation.info, compilation.runtime_info));
    compilation.specialization =
        Shader::StageSpecialization{compilation.info, bindings, compilation.runtime_info};
    Shader::CaptureFetchShaderSharps(compilation.snapshot, compilation.info);
    return true;
}

/// The compile job: SPIR-V from the translated program with the snapshot standing in for guest
/// memory, the dumps and the module. The pool set goes back once the program is gone.
void CompileShader(ModuleBuilder& builder, AsyncShaderCompilation& compilation) {
    const TimedSection timed{GetAsyncCompileCounters().worker_ns};
    const ScopedCompilerSnapshot snapshot{&compilation.snapshot};
    const Shader::Info& info = compilation.info;
    Shader::Backend::Bindings bindings = compilation.bindings;
    std::vector<u32> words = builder.Emit(compilation.runtime_info, *compilation.program, bindings);
    DumpShader(compilation.code, info.program_hash, info.stage, compilation.permutation, "bin");
    DumpShader(words, info.program_hash, info.stage, compilation.permutation, "spv");
    compilation.module = builder.CreateModule(
        words, ShaderFileName(info.stage, info.program_hash, compilation.permutation));
    compilation.spirv = std::move(words);
    compilation.program.reset();
    compilation.recycler->Return(std::move(compilation.pools));
}

} // namespace

AsyncShaderCompilation::~AsyncShaderCompilation() {
    // The program refers to blocks in the pool set: it goes first.
    program.reset();
    if (recycler != nullptr) {
        recycler->Return(std::move(pools));
    }
    if (module && builder != nullptr) {
        builder->DestroyModule(module);
    }
}

void ShaderPrograms::SetCompilers(ShaderCompilers* compilers_, PoolSetRecycler* recycler_) {
    compilers = compilers_;
    recycler = recycler_;
}

void ShaderPrograms::QueueShader(Program& program, Shader::HwStage hw_stage,
                                 Shader::SwStage sw_stage, const StageParameters& parameters,
                                 Shader::RuntimeInfo runtime_info,
                                 Shader::Backend::Bindings bindings, u64 permutation,
                                 bool first_compilation,
                                 std::optional<Shader::StageSpecialization> specialization) {
    if (compilers == nullptr || !compilers->compile->HasRoom()) {
        return;
    }
    AsyncCompileCounters& counters = GetAsyncCompileCounters();
    auto compilation = std::make_shared<AsyncShaderCompilation>();
    {
        const TimedSection timed{counters.snapshot_ns};
        AsyncShaderCompilation& c = *compilation;
        c.code.assign(parameters.code, parameters.code + parameters.code_dwords);
        c.user_data.assign(parameters.user_data.begin(), parameters.user_data.end());
        c.guest_user_data = parameters.user_data;
        StageParameters own = parameters;
        own.user_data = std::span<const u32, 16>{c.user_data.data(), 16};
        InitProgramInfo(c.info, hw_stage, sw_stage, own);
        c.runtime_info = runtime_info;
        c.bindings = bindings;
        c.permutation = permutation;
        c.first_compilation = first_compilation;
        if (hw_stage == Shader::HwStage::Geometry && !runtime_info.gs_copy_shader_code.empty()) {
            c.copy_shader_code.assign(runtime_info.gs_copy_shader_code.begin(),
                                      runtime_info.gs_copy_shader_code.end());
            c.runtime_info.gs_copy_shader_code = c.copy_shader_code;
        }
        c.builder = &builder;
        c.recycler = recycler;
    }

    AsyncJob<bool> capture;
    if (!capture.Start(
            *compilers->capture,
            [this, compilation, bindings] {
                return CaptureShader(builder, *compilation, bindings);
            },
            false)) {
        return;
    }
    {
        const TimedSection timed{counters.capture_wait_ns};
        capture.Wait();
    }
    if (!capture.Collect()) {
        Shader::StageSpecialization failed =
            specialization ? std::move(*specialization) : Shader::StageSpecialization{};
        RecordFailure(program, first_compilation, std::move(failed));
        LOG_ERROR(Render_Vulkan, "zq: shader {:#x}/{} capture failed: {}", parameters.hash,
                  permutation, capture.Error());
        return;
    }
    if (first_compilation) {
        compilation->permutation =
            ChoosePermutation(program, parameters.hash, compilation->specialization);
    }
    if (!compilation->job.Start(
            *compilers->compile,
            [this, compilation] {
                CompileShader(builder, *compilation);
                return compilation;
            },
            true)) {
        return; // the capture's work is lost; the next lookup queues it again
    }
    program.in_flight = std::move(compilation);
    pending.push_back(&program);
}

void ShaderPrograms::RecordFailure(Program& program, bool first_compilation,
                                   Shader::StageSpecialization specialization) {
    std::unique_lock lock{program_lock};
    if (first_compilation) {
        program.compile_failed = true;
        return;
    }
    specialization.info = &program.info;
    program.failed_permutations.push_back(std::move(specialization));
}

void ShaderPrograms::PublishShaders(bool wait) {
    for (std::size_t index = 0; index < pending.size();) {
        Program& program = *pending[index];
        const std::shared_ptr<AsyncShaderCompilation> compilation = program.in_flight;
        if (compilation) {
            AsyncJob<std::shared_ptr<AsyncShaderCompilation>>& job = compilation->job;
            if (wait) {
                job.Wait();
            }
            // The result is the compilation itself: dropping it breaks the reference cycle.
            const bool finished = job.IsReady() && job.Collect().has_value();
            if (!finished && !job.Failed()) {
                ++index;
                continue;
            }
            if (finished && !compilation->first_compilation &&
                !SameBindings(program.info, compilation->info)) {
                job.SetFailed("its resources differ from the program's first compilation");
            }
            if (job.Failed()) {
                RecordFailure(program, compilation->first_compilation,
                              std::move(compilation->specialization));
                {
                    std::unique_lock lock{program_lock};
                    program.in_flight.reset();
                }
                ReportFailure(program.info.program_hash, compilation->permutation, job.Error());
            } else {
                PublishCompiled(program, *compilation);
            }
        }
        pending[index] = pending.back();
        pending.pop_back();
    }
}

void ShaderPrograms::PublishCompiled(Program& program, AsyncShaderCompilation& compilation) {
    const u64 hash = program.info.program_hash;
    const u64 permutation = compilation.permutation;
    records.WriteSpirv(compilation.info.stage, hash, permutation, compilation.spirv);
    const u64 name_key = PermutationNameKey(hash, permutation);
    std::unique_lock lock{program_lock};
    if (compilation.first_compilation) {
        program.info = std::move(compilation.info);
        // The copied user data goes with the compilation; the lookups point the info at each
        // draw's own before they read it.
        program.info.user_data = compilation.guest_user_data;
        program.snapshot = std::make_unique<Shader::Info>(program.info);
    }
    compilation.specialization.info = &program.info;
    records.WriteShaderMeta(compilation.specialization, name_key, permutation);
    StoreModuleEntry(program, permutation, {compilation.module, compilation.specialization});
    compilation.module = vk::ShaderModule{};
    program.in_flight.reset();
}

} // namespace Vulkan
