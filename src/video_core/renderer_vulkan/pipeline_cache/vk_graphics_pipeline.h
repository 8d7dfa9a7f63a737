#pragma once

// Vulkan::GraphicsPipeline: the host pipeline one GraphicsPipelineKey becomes. The constructor
// translates the console state the key captured (topology, polygon mode, clipping, formats, blend
// controls, logic operation, sample counts) into Vulkan create-info records, adds the generated
// stages the console state needs (tessellation stages that draw rectangle and quad lists, a
// fragment stage that performs user clip planes), leaves cheap state dynamic for the rasterizer,
// and creates the pipeline through the pipeline-binary cache. A MIN/MAX blend of source and
// destination colour, which Vulkan cannot express, gets a second pipeline (the squaring
// pipeline) that squares the destination.
//
// Threads: constructed on any thread, several at once for different keys; afterwards read only.

#include <array>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline_cache/host_features.h"

namespace Vulkan {

/// What a fresh build leaves for the disk cache and a rebuild from it reads: the vertex input
/// lists, the multisample state and the generated stages' SPIR-V.
struct GraphicsPipelineSavedState {
    boost::container::static_vector<VkVertexInputAttributeDescription, 32> vertex_attributes;
    boost::container::static_vector<VkVertexInputBindingDescription, 32> vertex_bindings;
    boost::container::static_vector<VkVertexInputBindingDivisorDescriptionEXT, 32> divisors;
    VkPipelineMultisampleStateCreateInfo multisample{};
    std::vector<u32> tess_control_words;
    std::vector<u32> tess_eval_words;
    std::vector<u32> discard_words;
};

/// The Vulkan state of one colour attachment from its blend control, and the squaring pass's.
struct BlendTranslation {
    VkPipelineColorBlendAttachmentState main{};
    VkPipelineColorBlendAttachmentState squaring{};
    bool color_squaring = false;
    bool alpha_squaring = false;
    /// The console codes after the MIN/MAX rewrite (for the unsupported-blend warning).
    std::array<u32, 6> codes{};
    bool unsupported = false; ///< a written equation Vulkan cannot express; warned
};

/// Translates attachment `index`'s blend control: `number_format` of the attachment, its key
/// write mask, whether the pixel shader exports alpha to it and whether the write mask is dynamic.
BlendTranslation TranslateBlend(u32 index, u32 blend_control, u32 write_mask, u32 number_format,
                                bool alpha_exported, bool dynamic_write_mask);

/// The Vulkan logic operation of a ROP3 code; 0x5A warns (XOR is the closest), an unknown code
/// stops the process.
VkLogicOp LogicOp(u32 rop3);

/// The (component, output vector) pairs where the vertex stage writes clip distances (codes 15 to
/// 22), visiting vectors 0 to 2 and within each components 0 to 3.
std::vector<std::pair<u8, u8>> ClipDistancePositions(const Shader::RuntimeInfo& vertex_info);

/// The dynamic states of a pipeline on a device with `features`, in their fixed order;
/// `has_bindings`: the vertex input has bindings (fixed vertex input only).
boost::container::static_vector<VkDynamicState, 32>
GraphicsDynamicStates(const HostFeatures& features, bool has_bindings);

class GraphicsPipeline final : public Pipeline {
public:
    /// Builds the pipeline of `key` from the stage infos, run-time infos and modules (slots by
    /// Shader::SwStage). A fresh build (`from_cache` false) fills `saved`; a rebuild reads it and
    /// generates nothing, reading no guest memory. A Vulkan failure of a fresh build stops the
    /// process; a rebuild's is returned by BuildResult() (the object then holds no pipeline).
    GraphicsPipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                     const Shader::Profile& profile, const HostFeatures& features,
                     const GraphicsPipelineKey& key, vk::PipelineCache pipeline_cache,
                     const StageInfos& infos,
                     const std::array<Shader::RuntimeInfo, 6>& runtime_infos,
                     const std::optional<Shader::FetchShaderLayout>& fetch_shader,
                     const std::array<vk::ShaderModule, 6>& modules,
                     GraphicsPipelineSavedState& saved, bool from_cache,
                     const ImageSharpReader& sharp_reader);
    ~GraphicsPipeline() override;

    const GraphicsPipelineKey& GetKey() const { return key; }
    /// The squaring pipeline; null when no attachment needs it.
    vk::Pipeline GetSquaringPipeline() const { return *squaring_pipeline; }
    const std::optional<Shader::FetchShaderLayout>& GetFetchShader() const { return fetch_shader; }
    /// Whether the vertex input is left to the dynamic state (VK_EXT_vertex_input_dynamic_state).
    bool UsesDynamicVertexInput() const { return dynamic_vertex_input; }
    /// The colour-target mask (bit i: target i written), from the pixel shader.
    u32 GetMrtMask() const { return key.mrt_mask; }
    u8 GetNumSamples() const { return key.num_samples; }
    const std::array<u8, 8>& GetColorSamples() const { return key.color_samples; }
    const std::array<u32, 8>& GetWriteMasks() const { return key.write_masks; }

    /// Process-wide construction statistics (never reset).
    static u64 TotalBuildNs() { return total_build_ns.load(std::memory_order_relaxed); }
    static u32 BuildCount() { return build_count.load(std::memory_order_relaxed); }

private:
    GraphicsPipelineKey key;
    std::optional<Shader::FetchShaderLayout> fetch_shader;
    vk::UniquePipeline squaring_pipeline;
    bool dynamic_vertex_input = false;

    static inline std::atomic<u64> total_build_ns{0};
    static inline std::atomic<u32> build_count{0};
};

} // namespace Vulkan
