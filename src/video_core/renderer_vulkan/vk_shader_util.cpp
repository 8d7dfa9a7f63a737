/*
 * Wraps three compute and shader chores over the raw Vulkan calls: making a module, building a
 * compute pipeline from it and pushing its storage buffers while recording.
 */
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include <array>

#include "common/assert.h"

namespace Vulkan {

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    // Vulkan takes the code size in bytes, not words: a span of 5 words gives 20.
    const vk::ShaderModuleCreateInfo info{{}, code.size_bytes(), code.data()};
    vk::ShaderModule module;
    const vk::Result result = device.createShaderModule(&info, nullptr, &module);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to compile SPIR-V shader: {}",
               vk::to_string(result));
    return module;
}

VkResult CreateComputePipeline(vk::Device device, vk::ShaderModule module, VkPipelineLayout layout,
                               const VkSpecializationInfo* specialization, VkPipeline* pipeline) {
    VkComputePipelineCreateInfo info =
        MakeStruct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    info.stage = MakeStruct<VkPipelineShaderStageCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    // The module is needed only while the pipeline is being created, so the caller may destroy it
    // afterwards.
    info.stage.module = module;
    info.stage.pName = "main";
    info.stage.pSpecializationInfo = specialization;
    info.layout = layout;
    // The index matters only to derivative pipelines; -1 names no base.
    info.basePipelineIndex = -1;
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info,
                                                                  nullptr, pipeline);
}

void PushStorageBuffers(vk::CommandBuffer cmdbuf, VkPipelineLayout layout,
                        std::span<const VkDescriptorBufferInfo> infos) {
    std::array<VkWriteDescriptorSet, 8> writes;
    // Keeps the loop inside the fixed array.
    ASSERT(infos.size() <= writes.size());
    for (u32 binding = 0; binding < infos.size(); ++binding) {
        writes[binding] = MakeStruct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        writes[binding].dstBinding = binding;
        writes[binding].descriptorCount = 1;
        writes[binding].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        // Points into the caller's span, which must stay valid until the push below has been
        // recorded.
        writes[binding].pBufferInfo = &infos[binding];
    }
    // Only the first infos.size() writes were filled, so that count is passed and not the array's
    // size.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushDescriptorSetKHR(
        cmdbuf, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, static_cast<u32>(infos.size()),
        writes.data());
}

} // namespace Vulkan
