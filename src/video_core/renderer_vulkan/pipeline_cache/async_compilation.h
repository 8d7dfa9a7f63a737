#pragma once

// The records that carry one background shader compilation, or one background graphics-pipeline
// build, from the lookup thread through the compilers' workers to publishing. Both are held
// through shared references: the lookup thread's lists, the running job and the job's own result
// (a reference to the record itself, which publishing collects and so releases).
//
// Threads: the lookup thread fills a record before its first job is queued and afterwards writes
// only its job member; the jobs write what they produce; the lookup thread reads that only after
// waiting for, or polling, the job.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/spirv/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/pipeline_cache/async_compiler.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/stage_specialization.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"

namespace Vulkan {

class ModuleBuilder;

/// One permutation of one guest shader compiled in the background.
struct AsyncShaderCompilation {
    AsyncShaderCompilation() = default;
    /// Returns the IR pool set to the recycler and destroys a module that was never published.
    ~AsyncShaderCompilation();
    AsyncShaderCompilation(const AsyncShaderCompilation&) = delete;
    AsyncShaderCompilation& operator=(const AsyncShaderCompilation&) = delete;

    AsyncJob<std::shared_ptr<AsyncShaderCompilation>> job; ///< the compile job
    Shader::Info info;                                     ///< completed by translation
    Shader::RuntimeInfo runtime_info; ///< its copy-shader span points at copy_shader_code
    std::vector<u32> code;            ///< the guest code
    std::vector<u32> user_data;       ///< 16 words; info's user-data span points here
    std::vector<u32> copy_shader_code;
    std::vector<u32> spirv;
    std::unique_ptr<Shader::Pools> pools; ///< what `program` lives in
    PoolSetRecycler* recycler = nullptr;
    std::optional<Shader::IR::Program> program; ///< between the capture and the compile job
    Shader::StageSpecialization specialization;
    Shader::FetchSharpCapture snapshot; ///< the vertex fetch data, taken by the capture job
    Shader::Backend::Bindings bindings{};
    ModuleBuilder* builder = nullptr;
    vk::ShaderModule module{}; ///< owned until publishing moves it into the program
    u64 permutation = 0;
    bool first_compilation = false; ///< the program takes this compilation's info
    /// The guest's user-data registers the program's info points at once it takes this info.
    std::span<const u32> guest_user_data;
};

/// Installs `capture` as the calling thread's compiler snapshot until the end of the scope: vertex
/// fetch questions about its Info are answered from it instead of guest memory.
class ScopedCompilerSnapshot {
public:
    explicit ScopedCompilerSnapshot(const Shader::FetchSharpCapture* capture)
        : previous{Shader::ThreadFetchSharpCapture()} {
        Shader::ThreadFetchSharpCapture() = capture;
    }
    ~ScopedCompilerSnapshot() { Shader::ThreadFetchSharpCapture() = previous; }
    ScopedCompilerSnapshot(const ScopedCompilerSnapshot&) = delete;
    ScopedCompilerSnapshot& operator=(const ScopedCompilerSnapshot&) = delete;

private:
    const Shader::FetchSharpCapture* previous;
};

/// One graphics pipeline built in the background from a copy of the draw's state.
struct AsyncGraphicsCompilation {
    AsyncGraphicsCompilation() = default;
    AsyncGraphicsCompilation(const AsyncGraphicsCompilation&) = delete;
    AsyncGraphicsCompilation& operator=(const AsyncGraphicsCompilation&) = delete;

    AsyncJob<std::shared_ptr<AsyncGraphicsCompilation>> job; ///< the graphics-pipeline job
    /// The draw's stage context: no register file; its infos point at `info_copies`.
    StageContext context;
    std::array<std::unique_ptr<Shader::Info>, 6> info_copies;
    std::array<std::vector<u32>, 6> user_data; ///< each copy's user-data span points here
    std::array<Shader::FetchSharpCapture, 6> snapshots;
    /// The programs' own infos, which the published pipeline refers to.
    StageInfos stage_infos{};
    GraphicsPipelineSavedState saved;
    std::unique_ptr<GraphicsPipeline> pipeline; ///< owned until publishing moves it out
    bool failure_logged = false;
};

} // namespace Vulkan
