#pragma once

// Vulkan::ComputePipeline: a pipeline built from one recompiled compute shader, found by the
// pipeline cache under its compute key.

#include <optional>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

/// The subgroup size compute stages require: 64 when the device can require sizes
/// (subgroupSizeControl) and reaches 64; none otherwise.
std::optional<u32>
RequiredComputeSubgroupSize(const VkPhysicalDeviceVulkan13Features& features,
                            const VkPhysicalDeviceVulkan13Properties& properties);

class ComputePipeline final : public Pipeline {
public:
    /// Builds the descriptor-set layout, the pipeline layout (that set and the 120-byte push
    /// block) and the pipeline from `module`'s "main" in `pipeline_cache`; names the objects
    /// "Compute PipelineLayout <name>" and "Compute Pipeline <name>". `info` must outlive the
    /// pipeline; `module` and `pipeline_cache` stay the caller's. A creation failure stops the
    /// process, unless the pipeline is rebuilt from the disk cache (`from_cache`): then it is
    /// logged and returned by BuildResult(), and the object holds no pipeline.
    ComputePipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                    const Shader::Profile& profile, vk::PipelineCache pipeline_cache,
                    u64 compute_key, const Shader::Info& info, vk::ShaderModule module,
                    const ImageSharpReader& sharp_reader, bool from_cache = false);
    ~ComputePipeline() override;

    u64 GetComputeKey() const { return compute_key; }

private:
    u64 compute_key;
};

} // namespace Vulkan
