// GetComputePipeline: the compute pipeline of a dispatch, its stage found or compiled and the
// pipeline built on the calling thread the first time its key is seen.

#include "common/logging/log.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"
#include "video_core/renderer_vulkan/pipeline_cache/stage_runtime_info.h"

namespace Vulkan {

const ComputePipeline* PipelineCache::GetComputePipeline(std::span<const u32, 80> cs) {
    programs->PublishShaders(false);
    PublishGraphics(false);
    PumpWarmUp();
    const u64 address = ProgramAddress(cs[ComputeReg::PgmLo], cs[ComputeReg::PgmLo + 1]);
    const std::optional<ShaderCode> shader = LocateShaderCode(address, "dispatch");
    if (!shader) {
        return nullptr;
    }
    const StageParameters parameters{cs.subspan<ComputeReg::UserData0, 16>(), shader->code,
                                     shader->dwords, shader->hash};
    StageContext& context = stage_context;
    // The context borrows the caller's registers for the duration of the compile call only. The
    // pointer is reset right after it, because the span need not outlive this dispatch.
    context.compute_regs = cs.data();
    Shader::Backend::Bindings bindings{};
    CompiledStage stage =
        stage_compiler != nullptr
            ? stage_compiler->CompileStage(context, Shader::HwStage::Compute,
                                           Shader::SwStage::Compute, parameters, bindings)
            : CompiledStage{};
    context.compute_regs = nullptr;
    // The compute stage uses slot 0.
    context.infos[0] = stage.info;
    context.modules[0] = stage.module;
    // Only the fetch shader is moved out; the info, module and name key of `stage` are still
    // needed below.
    context.fetch_shader = std::move(stage.fetch_shader);
    compute_key = stage.name_key;
    if (stage.info == nullptr) {
        return nullptr;
    }
    // One call both finds the pipeline and reserves its entry. A new entry holds a null pointer
    // until the build below has finished.
    auto [it, inserted] = compute_pipelines.try_emplace(compute_key);
    if (inserted) {
        LOG_INFO(Render_Vulkan, "Compiling compute pipeline {:#x}", compute_key);
        // Built into a local first, so the map receives only a complete pipeline. The timer's
        // scope is the try block, so it covers the construction.
        std::unique_ptr<ComputePipeline> pipeline;
        try {
            const Common::CompileTimer timer{GetStageCompileCounters().compile};
            pipeline = std::make_unique<ComputePipeline>(instance, scheduler, desc_heap, profile,
                                                         pipeline_cache, compute_key, *stage.info,
                                                         stage.module, *sharp_reader);
        } catch (...) {
            // No empty entry stays behind: the next dispatch tries again.
            compute_pipelines.erase(compute_key);
            throw;
        }
        it.value() = std::move(pipeline);
        // Written once per new entry and only after the build succeeded; a constructor that throws
        // leaves no key record behind.
        record_writer->WriteComputeKey(compute_key);
    }
    // The map keeps ownership, and the caller gets a plain pointer to the pipeline.
    return it->second.get();
}

} // namespace Vulkan
