#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/push_data.h"
#include "video_core/renderer_vulkan/pipeline/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

namespace {

/// Bytes of one write's info arrays, each of `descriptorCount` elements rounded up to 8 bytes as
/// CopyInfos places them (normally only one of the three pointers is set).
u64 InfoBytes(const vk::WriteDescriptorSet& write) {
    const u64 count = write.descriptorCount;
    const auto size = [&](const void* pointer, u64 element) {
        return pointer != nullptr ? (count * element + 7) & ~u64{7} : 0;
    };
    return size(write.pBufferInfo, sizeof(vk::DescriptorBufferInfo)) +
           size(write.pImageInfo, sizeof(vk::DescriptorImageInfo)) +
           size(write.pTexelBufferView, sizeof(vk::BufferView));
}

/// Copies `count` elements of `source` to `at` (8-byte aligned), moving `at` past them rounded up
/// to 8 bytes; the copy, or `source` itself when it is null or empty.
template <typename T>
const T* CopyInfos(std::byte*& at, const T* source, u32 count) {
    if (source == nullptr || count == 0) {
        return source;
    }
    const u64 bytes = u64{count} * sizeof(T);
    std::memcpy(at, source, bytes);
    const T* const placed = reinterpret_cast<const T*>(at);
    at += (bytes + 7) & ~u64{7};
    return placed;
}

} // namespace

Pipeline::Pipeline(const Instance& instance_, Scheduler& scheduler_, DescriptorHeap& desc_heap_,
                   const Shader::Profile& profile_, bool is_compute_)
    : instance{&instance_}, scheduler{&scheduler_}, desc_heap{&desc_heap_}, profile{&profile_},
      is_compute{is_compute_} {
}

// The members go in reverse declaration order: the set layout, the pipeline layout, the pipeline.
Pipeline::~Pipeline() = default;

std::string Pipeline::BuildDebugName() const {
    return PipelineDebugName(stages);
}

void Pipeline::BuildDescriptorSetLayout(const ImageSharpReader& sharp_reader,
                                        std::string_view kind) {
    const DescriptorLayoutPlan plan =
        PlanDescriptorSetLayout(stages, instance->GetMaxPushDescriptors(), sharp_reader);
    uses_push_descriptors = plan.uses_push_descriptors;
    desc_set_layout = CreateDescriptorSetLayout(instance->GetDevice(), plan, kind);
}

VkResult Pipeline::CreatePipelineLayout(std::string_view kind, const std::string& debug_name) {
    const VkShaderStageFlags push_stages =
        is_compute ? VK_SHADER_STAGE_COMPUTE_BIT : VK_SHADER_STAGE_ALL_GRAPHICS;
    const VkDescriptorSetLayout set_layout = *desc_set_layout;
    const VkPushConstantRange push_range{push_stages, 0, sizeof(Shader::PushData)};
    VkPipelineLayoutCreateInfo layout_info =
        MakeStruct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push_range;
    const vk::Device device = instance->GetDevice();
    VkPipelineLayout created = VK_NULL_HANDLE;
    const VkResult result = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreatePipelineLayout(
        device, &layout_info, nullptr, &created);
    if (result == VK_SUCCESS) {
        pipeline_layout = MakeUniqueHandle(device, vk::PipelineLayout{created});
        SetObjectName(device, *pipeline_layout, "{} PipelineLayout {}", kind, debug_name);
    }
    return result;
}

void Pipeline::BindResources(std::span<vk::WriteDescriptorSet> writes,
                             const Shader::PushData& push_data) const {
    const VkPipelineBindPoint bind_point =
        is_compute ? VK_PIPELINE_BIND_POINT_COMPUTE : VK_PIPELINE_BIND_POINT_GRAPHICS;
    const VkShaderStageFlags stage_mask =
        is_compute ? VK_SHADER_STAGE_COMPUTE_BIT : VK_SHADER_STAGE_ALL_GRAPHICS;
    const VkPipelineLayout layout = *pipeline_layout;
    if (uses_push_descriptors && !writes.empty()) {
        // One command pushes the constants and then the descriptors.
        const u32 count = static_cast<u32>(writes.size());
        const vk::WriteDescriptorSet* const data = PushedWrites(writes);
        scheduler->Record([bind_point, stage_mask, layout, count, data,
                           push = push_data](vk::CommandBuffer cmdbuf) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushConstants(cmdbuf, layout, stage_mask, 0,
                                                             sizeof(push), &push);
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushDescriptorSetKHR(
                cmdbuf, bind_point, layout, 0, count,
                reinterpret_cast<const VkWriteDescriptorSet*>(data));
        });
        return;
    }
    scheduler->Record([layout, stage_mask, data = push_data](vk::CommandBuffer cmdbuf) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushConstants(cmdbuf, layout, stage_mask, 0,
                                                         sizeof(data), &data);
    });
    if (writes.empty()) {
        return;
    }
    const vk::DescriptorSet set = desc_heap->Commit(*desc_set_layout);
    for (vk::WriteDescriptorSet& write : writes) {
        write.dstSet = set;
    }
    VULKAN_HPP_DEFAULT_DISPATCHER.vkUpdateDescriptorSets(
        instance->GetDevice(), static_cast<u32>(writes.size()),
        reinterpret_cast<const VkWriteDescriptorSet*>(writes.data()), 0, nullptr);
    scheduler->Record(
        [bind_point, layout, set = static_cast<VkDescriptorSet>(set)](vk::CommandBuffer cmdbuf) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindDescriptorSets(cmdbuf, bind_point, layout, 0, 1,
                                                                  &set, 0, nullptr);
        });
}

const vk::WriteDescriptorSet* Pipeline::PushedWrites(
    std::span<const vk::WriteDescriptorSet> writes) const {
    if (!scheduler->IsRecordingDeferred()) {
        return writes.data();
    }
    // The writes and their info arrays are copied into the chunk the command will live in: the
    // caller's lists change with the next draw. One block holds them all, sized exactly (each
    // array rounded up to 8 bytes), so the chunk is asked once.
    u64 bytes = (writes.size_bytes() + 7) & ~u64{7};
    for (const vk::WriteDescriptorSet& write : writes) {
        // An extension structure would still point into the caller's memory.
        ASSERT(write.pNext == nullptr);
        bytes += InfoBytes(write);
    }
    scheduler->ReserveRecordData(bytes);
    void* const block = RecordChunk::TryAllocate(scheduler->CurrentChunk(), bytes);
    // The room was reserved just above, so the chunk cannot be full here.
    ASSERT(block != nullptr);
    // Each write is completed from the caller's copy and stored once: the chunk's lines are
    // usually still on their way in, and reading back what was just stored there waits for them.
    auto* const copied = static_cast<vk::WriteDescriptorSet*>(block);
    std::byte* at = static_cast<std::byte*>(block) + ((writes.size_bytes() + 7) & ~u64{7});
    for (std::size_t i = 0; i < writes.size(); ++i) {
        vk::WriteDescriptorSet write = writes[i];
        write.pBufferInfo = CopyInfos(at, write.pBufferInfo, write.descriptorCount);
        write.pImageInfo = CopyInfos(at, write.pImageInfo, write.descriptorCount);
        write.pTexelBufferView = CopyInfos(at, write.pTexelBufferView, write.descriptorCount);
        std::memcpy(static_cast<void*>(&copied[i]), &write, sizeof(write));
    }
    return copied;
}

void Pipeline::BuildFailed(bool from_cache, VkResult result, std::string_view what) {
    if (!from_cache) {
        ASSERT_MSG(false, "Failed to create {}: {}", what, ResultName(result));
    }
    LOG_WARNING(Render_Vulkan, "Cached pipeline not rebuilt: failed to create {}: {}", what,
                ResultName(result));
    build_result = result;
}

} // namespace Vulkan
