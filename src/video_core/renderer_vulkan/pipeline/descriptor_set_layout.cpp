/*
 * Derives a pipeline's descriptor set layout in two steps: a planning pass walks the stages and
 * assigns binding numbers without touching the device, then a second function turns that plan into
 * a Vulkan object. The plan also carries the push-descriptor choice, so the layout's flag follows
 * from the same count as its bindings.
 */
#include "video_core/renderer_vulkan/pipeline/descriptor_set_layout.h"

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/image_sharp_reader.h"

namespace Vulkan {

std::string PipelineDebugName(const StageInfos& stages) {
    std::string name;
    for (const Shader::Info* const info : stages) {
        if (info == nullptr) {
            continue;
        }
        // The width of 18 includes the 0x prefix, which leaves 16 zero-padded digits.
        const std::string piece = fmt::format("{}_{:#018x}", info->stage, info->program_hash);
        name = name.empty() ? piece : fmt::format("{},{}", name, piece);
    }
    return name;
}

u32 PerMipDescriptorCount(const std::array<u32, 8>& sharp) {
    return Shader::MipViewCount(sharp);
}

DescriptorLayoutPlan PlanDescriptorSetLayout(const StageInfos& stages, u32 max_push_descriptors,
                                             const ImageSharpReader& reader) {
    DescriptorLayoutPlan plan;
    // A reference into the plan, so the running counter is also the total that gets returned.
    u32& counter = plan.descriptor_count;
    // The binding number is the counter before it advances, so numbers may have gaps. One buffer,
    // an image with three mip levels and a sampler get bindings 0, 1 and 4, with a total of 5.
    const auto add = [&plan, &counter](vk::DescriptorType type, u32 count,
                                       vk::ShaderStageFlags stage) {
        plan.bindings.emplace_back(counter, type, count, stage, nullptr);
        counter += count;
    };
    for (std::size_t slot = 0; slot < stages.size(); ++slot) {
        const Shader::Info* const info = stages[slot];
        if (info == nullptr) {
            continue;
        }
        const vk::ShaderStageFlags stage = StageSlotFlags[slot];
        for (std::size_t i = 0; i < info->buffers.size(); ++i) {
            add(vk::DescriptorType::eStorageBuffer, 1, stage);
        }
        for (const Shader::ImageResource& image : info->images) {
            const u32 count = image.IsBoundPerMipLevel()
                                  ? PerMipDescriptorCount(reader.ReadImageSharp(image, *info))
                                  : 1;
            add(image.is_written != 0 ? vk::DescriptorType::eStorageImage
                                      : vk::DescriptorType::eSampledImage,
                count, stage);
        }
        for (std::size_t i = 0; i < info->samplers.size(); ++i) {
            add(vk::DescriptorType::eSampler, 1, stage);
        }
    }
    // The comparison is strict: a count equal to the limit uses an ordinary set.
    plan.uses_push_descriptors = counter < max_push_descriptors;
    return plan;
}

vk::UniqueDescriptorSetLayout CreateDescriptorSetLayout(vk::Device device,
                                                        const DescriptorLayoutPlan& plan,
                                                        std::string_view kind) {
    const vk::DescriptorSetLayoutCreateInfo create_info{
        plan.uses_push_descriptors ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                                   : vk::DescriptorSetLayoutCreateFlags{},
        plan.bindings};
    VkDescriptorSetLayout created = VK_NULL_HANDLE;
    const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorSetLayout(
        device, reinterpret_cast<const VkDescriptorSetLayoutCreateInfo*>(&create_info), nullptr,
        &created);
    // Checked before wrapping, so the owning handle only ever receives a layout that was really
    // created.
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create {} descriptor set layout: {}", kind,
               ResultName(result));
    return MakeUniqueHandle(device, vk::DescriptorSetLayout{created});
}

} // namespace Vulkan
