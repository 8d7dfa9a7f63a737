/*
 * Turns a copy list into byte copies and supplies the compute pipeline that can run many of them
 * in one dispatch. AppendCopyRecords clips the entries into records, and NextGroup cuts the
 * records into runs. For a run that passes DwordAligned, BuildRegionWords produces the list the
 * shader reads, and CopyShaderHleDispatch records the work with the handles of
 * CopyShaderHlePipeline. The list steps keep no state between calls.
 */
#include "video_core/renderer_vulkan/rasterizer/copy_shader_hle.h"

#include <algorithm>
#include <array>
#include <limits>

#include "common/env.h"
#include "copy_regions.comp.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace CopyShaderHle {

void AppendCopyRecords(std::span<const ListEntry> entries, const CopyBuffers& buffers,
                       std::vector<VkBufferCopy>& records) {
    const u64 stride = buffers.stride;
    const u64 source_limit = u64{buffers.source_records} * stride;
    const u64 destination_limit = u64{buffers.destination_records} * stride;
    for (const ListEntry& entry : entries) {
        const u64 source = u64{entry.source_index} * stride;
        const u64 destination = u64{entry.destination_index} * stride;
        // Testing the starts first keeps the subtractions below from wrapping. A stride of 0 makes
        // both limits 0, so every entry is dropped and no record of size 0 is appended.
        if (source >= source_limit || destination >= destination_limit) {
            continue;
        }
        // With stride 16 and 10 source records the limit is 160: an entry at source index 8 with
        // count_minus_one 3 wants 64 bytes from 128 and keeps 32, if the destination has room.
        const u64 size = std::min({(u64{entry.count_minus_one} + 1) * stride, source_limit - source,
                                   destination_limit - destination});
        records.push_back({source, destination, size});
    }
}

CopyGroup NextGroup(std::span<const VkBufferCopy> records, u32 first, u64 merge_span) {
    const VkBufferCopy& head = records[first];
    CopyGroup group{first,          1,
                    head.srcOffset, head.srcOffset + head.size,
                    head.dstOffset, head.dstOffset + head.size};
    // The index is 64 bits wide so that first + 1 cannot wrap.
    for (u64 next = u64{first} + 1; next < records.size() && group.count < MaxGroupRecords;
         ++next) {
        const VkBufferCopy& record = records[next];
        const u64 source_begin = std::min(group.source_begin, record.srcOffset);
        const u64 source_end = std::max(group.source_end, record.srcOffset + record.size);
        const u64 destination_begin = std::min(group.destination_begin, record.dstOffset);
        const u64 destination_end = std::max(group.destination_end, record.dstOffset + record.size);
        // The spans include the gaps between records. At a merge span of 65,536, a head at source
        // 0 to 256 accepts a record ending at 65,536 but not one ending at 65,540. The first
        // misfit ends the group, so list order is kept and groups are contiguous. A head larger
        // than the merge span stays alone.
        if (source_end - source_begin > merge_span ||
            destination_end - destination_begin > merge_span) {
            break;
        }
        group.source_begin = source_begin;
        group.source_end = source_end;
        group.destination_begin = destination_begin;
        group.destination_end = destination_end;
        ++group.count;
    }
    return group;
}

bool DwordAligned(std::span<const VkBufferCopy> records) {
    return std::ranges::all_of(records, [](const VkBufferCopy& record) {
        // A low bit set in any of the three survives the OR: 8 | 12 | 6 is 14, and 14 & 3 is 2, so
        // the record fails. An empty list passes.
        return ((record.srcOffset | record.dstOffset | record.size) & 3) == 0;
    });
}

void BuildRegionWords(std::span<const VkBufferCopy> records, u64 source_binding,
                      u64 destination_binding, std::vector<u32>& words) {
    words.resize(records.size() * 4);
    u32* out = words.data();
    for (const VkBufferCopy& record : records) {
        // The divisions are exact only for records that pass DwordAligned and bindings that are
        // multiples of 4. A binding must not lie above a record's offset, or the subtraction
        // wraps. Offset 0x1010 with binding 0x1000 gives dword 4.
        out[0] = static_cast<u32>((record.srcOffset - source_binding) / 4);
        out[1] = static_cast<u32>((record.dstOffset - destination_binding) / 4);
        out[2] = static_cast<u32>(record.size / 4);
        out[3] = 0;
        out += 4;
    }
}

u64 MergeSpanBytes() {
    constexpr s64 DefaultKib = 64;
    s64 kib = GetEnvInt("ZQ_COPY_MERGE_KB", DefaultKib);
    if (kib < 0) {
        kib = DefaultKib;
    }
    constexpr u64 Max = std::numeric_limits<u64>::max();
    // Compares before multiplying, so the product cannot overflow: from 2^54 KiB upwards the
    // result is the u64 maximum.
    return static_cast<u64>(kib) > Max / 1024 ? Max : static_cast<u64>(kib) * 1024;
}

} // namespace CopyShaderHle

std::span<const u32> CopyShaderHleModule() {
    return kCopyRegionsComp;
}

CopyShaderHlePipeline::CopyShaderHlePipeline(const Instance& instance)
    : device{instance.GetDevice()} {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    std::array<VkDescriptorSetLayoutBinding, 3> bindings{};
    for (u32 i = 0; i < bindings.size(); ++i) {
        bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                       nullptr};
    }
    auto set_info = MakeStruct<VkDescriptorSetLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    // Push descriptors are written straight into the command buffer, so no descriptor pool or set
    // has to be kept alive per dispatch.
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = static_cast<u32>(bindings.size());
    set_info.pBindings = bindings.data();
    Check(vk::Result{d.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout)},
          "create the copy shader's descriptor-set layout");

    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
    auto layout_info =
        MakeStruct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    Check(vk::Result{d.vkCreatePipelineLayout(device, &layout_info, nullptr, &layout)},
          "create the copy shader's pipeline layout");

    const vk::ShaderModule module = CompileSPV(CopyShaderHleModule(), device);
    const VkResult result = CreateComputePipeline(device, module, layout, nullptr, &pipeline);
    // The module is needed only while the pipeline is created. Destroying it before the check
    // releases it on failure too.
    device.destroyShaderModule(module);
    Check(vk::Result{result}, "create the copy shader's pipeline");
}

CopyShaderHlePipeline::~CopyShaderHlePipeline() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    d.vkDestroyPipeline(device, pipeline, nullptr);
    d.vkDestroyPipelineLayout(device, layout, nullptr);
    d.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
}

void CopyShaderHleDispatch::operator()(vk::CommandBuffer cmdbuf) const {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    d.vkCmdBindPipeline(cmdbuf, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    // The array order matches bindings 0, 1 and 2 of the set layout.
    const std::array<VkDescriptorBufferInfo, 3> infos{{
        {source, source_offset, source_range},
        {destination, destination_offset, destination_range},
        {regions, regions_offset, regions_range},
    }};
    PushStorageBuffers(cmdbuf, layout, infos);
    d.vkCmdPushConstants(cmdbuf, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &region_count);
    // One work group per region, so region_count must stay within the device's x limit;
    // MaxGroupRecords ensures that for groups from NextGroup. The caller must have ended rendering
    // and flushed any needed barriers, as none are recorded here.
    d.vkCmdDispatch(cmdbuf, region_count, 1, 1);
}

} // namespace Vulkan
