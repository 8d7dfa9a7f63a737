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
#include <string>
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

/// What a blit pipeline is made for: the sample count it rasterises with, the format of its
/// attachment, and whether the source it reads is multisampled.
struct BlitPipelineKey {
    u32 num_samples = 1;
    vk::Format format = vk::Format::eUndefined;
    bool src_msaa = false;
    bool operator==(const BlitPipelineKey&) const = default;
};

class BlitHelper {
public:
    using PipelineList = std::vector<std::pair<BlitPipelineKey, vk::UniquePipeline>>;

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
    /// Component gl_SampleID (at most the fourth) of the single-sampled colour texel under the
    /// fragment as the fragment's depth.
    vk::ShaderModule DepthFromColorModule() const { return depth_from_color_module; }
    /// The source's sample gl_SampleID (its last sample where it has fewer) at the fragment's
    /// position to colour output 0.
    vk::ShaderModule PerSampleCopyModule() const { return per_sample_copy_module; }
    /// The single-sampled source's texel at the fragment's position to colour output 0.
    vk::ShaderModule PlainCopyModule() const { return plain_copy_module; }

    /// Pipelines of the copy between sample counts, and of the colour-to-depth reinterpretation;
    /// made on first use of their key, kept while the helper lives.
    PipelineList& MsCopyPipelines() { return ms_copy_pipelines; }
    PipelineList& ColorToDepthPipelines() { return color_to_depth_pipelines; }

    /// Records a full-screen draw that writes every sample of `destination` (a single-level,
    /// single-layer colour image of `format` with `num_samples` samples, in
    /// COLOR_ATTACHMENT_OPTIMAL) from `source` (multisampled when `src_msaa`, in
    /// SHADER_READ_ONLY_OPTIMAL), over width x height: sample i from the source's sample i, or its
    /// last one where it has fewer; from a single-sampled source, every sample from the texel. The
    /// destination is cleared first. Both images' barriers are the caller's. Ends the pass and
    /// marks all dynamic state for re-recording; the two temporary views die once the GPU has
    /// passed the work recorded now.
    void CopyBetweenMsImages(u32 width, u32 height, u32 num_samples, vk::Format format,
                             bool src_msaa, vk::Image source, vk::Image destination);
    /// Records a full-screen draw that rebuilds `destination` (a depth image of `depth_format`
    /// with `num_samples` samples, in DEPTH_STENCIL_ATTACHMENT_OPTIMAL) from the single-sampled
    /// colour image `source` (in SHADER_READ_ONLY_OPTIMAL): depth sample i takes component i of
    /// the texel (the fourth for samples beyond it). The depth is cleared to 0 first. Same
    /// lifetimes and state rules as CopyBetweenMsImages.
    void ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples,
                                   vk::Format color_format, vk::Format depth_format,
                                   vk::Image source, vk::Image destination);

private:
    void CreatePipelineLayouts();
    /// A view of level 0 and layer 0 of `image` for `usage`; a failure stops.
    vk::ImageView CreateView(vk::Image image, vk::Format format, vk::ImageAspectFlags aspect,
                             vk::ImageUsageFlags usage);
    /// Queues the destruction of both views behind the work recorded now.
    void DestroyViewsLater(vk::ImageView first, vk::ImageView second);
    /// Binds `source_view` and `pipeline` in the open pass and draws the full-screen triangle
    /// over width x height; then ends the pass and invalidates the dynamic state.
    void DrawFullScreen(u32 width, u32 height, vk::ImageView source_view, vk::Pipeline pipeline);
    /// The full-screen pipeline with `fragment`, rasterising `samples`, drawing into a colour
    /// attachment of `color_format` or (when that is Undefined) a depth attachment of
    /// `depth_format` that every covered sample writes; named `name`. A failure stops.
    vk::UniquePipeline BuildPipeline(vk::ShaderModule fragment, u32 samples,
                                     vk::Format color_format, vk::Format depth_format,
                                     const std::string& name);
    vk::UniquePipeline CreateMsCopyPipeline(u32 num_samples, vk::Format format, bool src_msaa);
    vk::UniquePipeline CreateColorToMSDepthPipeline(u32 num_samples, vk::Format depth_format);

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
