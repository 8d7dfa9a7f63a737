#pragma once

// VideoCore::BlitHelper: the fixed Vulkan objects with which images are copied between sample
// counts and colour images are reinterpreted as multisampled depth: a full-screen vertex shader,
// three fragment shaders, one push-descriptor set layout with the sampled source image at binding
// 0 of set 0, and the pipeline layout over it. The runtime's copy operations build their
// pipelines on these, keyed, into the helper's two lists. The texture cache and the runtime each
// own one helper.
//
// Threads: built and destroyed by its owner; the lists are the owner's to serialise.

#include <array>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

/// A sample count of 1, 2, 4, 8 or 16 as Vulkan's flag; any other count stops with "Unknown
/// samples count = {}".
vk::SampleCountFlagBits ToSampleCount(u32 samples);

class BlitHelper {
public:
    using PipelineKey = std::array<u8, 16>;
    using PipelineList = std::vector<std::pair<PipelineKey, vk::UniquePipeline>>;

    /// Makes the four shader modules (vertex first), then the layouts. A failed pipeline layout
    /// stops with "Failed to create graphics pipeline layout: <result>".
    BlitHelper(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler);
    /// Destroys the modules, then every pipeline of both lists, then the layouts. The owner has
    /// made sure the GPU no longer uses them.
    ~BlitHelper();

    BlitHelper(const BlitHelper&) = delete;
    BlitHelper& operator=(const BlitHelper&) = delete;

    const Vulkan::Instance& GetInstance() const { return instance; }
    Vulkan::Scheduler& GetScheduler() const { return scheduler; }
    vk::DescriptorSetLayout TextureSetLayout() const { return *texture_set_layout; }
    /// The one-texture pipeline layout (named "Single texture pipeline layout").
    vk::PipelineLayout TexturePipelineLayout() const { return *texture_pipeline_layout; }
    /// Full-screen triangle from the vertex index, writing `uv` at location 0.
    vk::ShaderModule VertexModule() const { return vertex_module; }
    /// The source's sample gl_SampleID at the fragment's position as the fragment's depth.
    vk::ShaderModule DepthFromColorModule() const { return depth_from_color_module; }
    /// The source's sample gl_SampleID at the fragment's position to colour output 0.
    vk::ShaderModule PerSampleCopyModule() const { return per_sample_copy_module; }
    /// The single-sampled source's texel at the fragment's position to colour output 0.
    vk::ShaderModule PlainCopyModule() const { return plain_copy_module; }

    /// Pipelines of the copy between sample counts, and of the colour-to-depth reinterpretation.
    PipelineList& MsCopyPipelines() { return ms_copy_pipelines; }
    PipelineList& ColorToDepthPipelines() { return color_to_depth_pipelines; }

private:
    void CreatePipelineLayouts();

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::UniqueDescriptorSetLayout texture_set_layout;
    vk::UniquePipelineLayout texture_pipeline_layout;
    vk::ShaderModule vertex_module;
    vk::ShaderModule depth_from_color_module;
    vk::ShaderModule per_sample_copy_module;
    vk::ShaderModule plain_copy_module;
    PipelineList ms_copy_pipelines;
    PipelineList color_to_depth_pipelines;
};

} // namespace VideoCore
