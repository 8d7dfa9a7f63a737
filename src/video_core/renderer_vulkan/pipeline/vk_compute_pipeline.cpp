/*
 * Builds a compute pipeline entirely in its constructor: it records the single stage, derives the
 * set layout and pipeline layout, then creates the Vulkan pipeline, each step using the result of
 * the one before. Where the device allows it, the shader is pinned to a subgroup size of 64.
 * Errors from the last two steps go to BuildFailed along with whether the build came from the
 * cache.
 */
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/push_data.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

// Gives 64 when the device can control the size and its maximum reaches that far: a maximum of 128
// gives 64, a maximum of 32 gives nothing.
std::optional<u32>
RequiredComputeSubgroupSize(const VkPhysicalDeviceVulkan13Features& features,
                            const VkPhysicalDeviceVulkan13Properties& properties) {
    if (features.subgroupSizeControl == VK_TRUE && properties.maxSubgroupSize >= 64) {
        return 64;
    }
    return std::nullopt;
}

ComputePipeline::ComputePipeline(const Instance& instance_, Scheduler& scheduler_,
                                 DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                 vk::PipelineCache pipeline_cache, u64 compute_key_,
                                 const Shader::Info& info, vk::ShaderModule module,
                                 const ImageSharpReader& sharp_reader, bool from_cache)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, true}, compute_key{compute_key_} {
    // Stored before the debug name and set layout are built, as neither call is passed the info.
    // Only the address is kept, so the info must outlive its use through this pipeline.
    stages[static_cast<u32>(Shader::SwStage::Compute)] = &info;
    const std::string debug_name = BuildDebugName();
    const std::optional<u32> subgroup_size = RequiredComputeSubgroupSize(
        instance->GetVulkan13Features(), instance->GetVulkan13Properties());

    BuildDescriptorSetLayout(sharp_reader, "compute");

    const vk::Device device = instance->GetDevice();
    auto& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER;
    const VkResult layout_result = CreatePipelineLayout("Compute", debug_name);
    if (layout_result != VK_SUCCESS) {
        BuildFailed(from_cache, layout_result, "compute pipeline layout");
        // Ends construction with the pipeline handle still unassigned.
        return;
    }

    // Declared outside the condition below because pNext may point to it until the create call
    // returns.
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_info =
        MakeStruct<VkPipelineShaderStageRequiredSubgroupSizeCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO);
    VkComputePipelineCreateInfo pipeline_info =
        MakeStruct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    pipeline_info.stage = MakeStruct<VkPipelineShaderStageCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    // Without a required size the struct stays out of the chain, and the driver chooses the
    // subgroup size.
    if (subgroup_size) {
        subgroup_info.requiredSubgroupSize = *subgroup_size;
        pipeline_info.stage.pNext = &subgroup_info;
    }
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = module;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = *pipeline_layout;
    pipeline_info.basePipelineIndex = -1;
    VkPipeline created_pipeline = VK_NULL_HANDLE;
    const VkResult result = dispatch.vkCreateComputePipelines(
        device, pipeline_cache, 1, &pipeline_info, nullptr, &created_pipeline);
    if (result != VK_SUCCESS) {
        BuildFailed(from_cache, result, "compute pipeline");
        return;
    }
    // Ownership is taken only after success, and the debug name is attached once the handle
    // exists.
    pipeline = MakeUniqueHandle(device, vk::Pipeline{created_pipeline});
    SetObjectName(device, *pipeline, "Compute Pipeline {}", debug_name);
}

ComputePipeline::~ComputePipeline() = default;

} // namespace Vulkan
