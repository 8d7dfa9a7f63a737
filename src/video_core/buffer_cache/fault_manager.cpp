// The fault-buffer parser pass and its parse step (see fault_manager.h).

#include "video_core/buffer_cache/fault_manager.h"

#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "fault_buffer_parser.comp.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace VideoCore {

// Members are initialised in the order the class declares them, so fault_buffer_size must stay
// declared after total_blocks and before fault_buffer, which takes its size from it.
FaultManager::FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           BufferCache& buffer_cache_)
    : scheduler{scheduler_}, buffer_cache{buffer_cache_},
      block_size{buffer_cache_.Geometry().BlockSize()},
      total_blocks{buffer_cache_.Geometry().TotalBlocks()}, fault_buffer_size{total_blocks / 8},
      fault_buffer{instance, 0, fault_buffer_size, MemoryUsage::DeviceLocal, "Fault Buffer"},
      readback_buffer{instance, 0, SlotCount * SlotSize, MemoryUsage::HostCached},
      device{instance.GetDevice()} {
    auto& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER;
    // Binding 0 is the fault buffer and binding 1 the readback slot, in the order
    // ProcessFaultBuffer pushes them.
    VkDescriptorSetLayoutBinding bindings[2]{};
    for (u32 i = 0; i < 2; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo set_info = Vulkan::MakeStruct<VkDescriptorSetLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    // With push descriptors the bindings are recorded straight into the command buffer, so no
    // descriptor pool or set has to be kept alive per slot.
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = 2;
    set_info.pBindings = bindings;
    Vulkan::Check(static_cast<vk::Result>(
        dispatch.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout)));
    VkPipelineLayoutCreateInfo layout_info = Vulkan::MakeStruct<VkPipelineLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    Vulkan::Check(static_cast<vk::Result>(
        dispatch.vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline_layout)));

    const vk::ShaderModule module = Vulkan::CompileSPV(kFaultBufferParser, device);
    Vulkan::SetObjectName(device, module, "Fault Buffer Parser");
    // The shader receives the block size as a shift and the slot's capacity in 8-byte entries.
    // 1,024 entries of 8 bytes fill a slot exactly, so MaxPageFaults and SlotSize must change
    // together.
    const u32 constants[2]{buffer_cache.Geometry().block_bits, MaxPageFaults};
    const VkSpecializationMapEntry entries[2]{{0, 0, 4}, {1, 4, 4}};
    const VkSpecializationInfo specialization{2, entries, sizeof(constants), constants};
    Vulkan::Check(static_cast<vk::Result>(Vulkan::CreateComputePipeline(
        device, module, pipeline_layout, &specialization, &pipeline)));
    Vulkan::SetObjectName(device, vk::Pipeline{pipeline}, "Fault Buffer Parser Pipeline");
    device.destroyShaderModule(module);

    // Garbage in fresh memory would read as faults and make random blocks resident.
    std::memset(readback_buffer.MappedSpan().data(), 0, readback_buffer.SizeBytes());
    // The handle and size are copied into the lambda, so it does not depend on `this` when the
    // command is recorded.
    const VkBuffer handle = fault_buffer.Handle();
    const u64 size = fault_buffer_size;
    scheduler.Record([handle, size](vk::CommandBuffer cmdbuf) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdFillBuffer(cmdbuf, handle, 0, size, 0);
    });
}

// Nothing here waits for the GPU. Submitted passes must have finished and queued parse steps,
// which hold `this`, must have run before destruction.
FaultManager::~FaultManager() {
    auto& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER;
    dispatch.vkDestroyPipeline(device, pipeline, nullptr);
    dispatch.vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    dispatch.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
}

void FaultManager::ProcessFaultBuffer() {
    const u32 slot = next_slot;
    // A non-zero tick means the slot's last list has not been parsed. Waiting for the tick and
    // popping the pending operations runs ParseSlot on it; without that, the memset below would
    // wipe faults nobody has read. With eight slots this can first happen on the ninth call.
    if (slot_ticks[slot] != 0) {
        scheduler.Wait(slot_ticks[slot]);
        scheduler.PopPendingOperations();
    }
    u8* const mapped = readback_buffer.MappedSpan().data() + slot * SlotSize;
    std::memset(mapped, 0, SlotSize);
    // Vulkan does not allow a dispatch inside a rendering scope.
    if (scheduler.IsRendering()) {
        scheduler.EndRendering();
    }
    const vk::CommandBuffer cmdbuf = scheduler.SyncRecorder();
    auto& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER;
    // Covers the whole fault buffer only; the readback slot has no barrier of its own.
    const auto barrier = [&](VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                             VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
        VkBufferMemoryBarrier2 buffer_barrier =
            Vulkan::MakeStruct<VkBufferMemoryBarrier2>(VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2);
        buffer_barrier.srcStageMask = src_stage;
        buffer_barrier.srcAccessMask = src_access;
        buffer_barrier.dstStageMask = dst_stage;
        buffer_barrier.dstAccessMask = dst_access;
        buffer_barrier.buffer = fault_buffer.Handle();
        buffer_barrier.size = fault_buffer_size;
        VkDependencyInfo dependency =
            Vulkan::MakeStruct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
        dependency.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
        dependency.bufferMemoryBarrierCount = 1;
        dependency.pBufferMemoryBarriers = &buffer_barrier;
        dispatch.vkCmdPipelineBarrier2(cmdbuf, &dependency);
    };
    // Earlier shaders (and the creation fill) set or clear bits before the parser reads them.
    barrier(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
            VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT,
            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
            VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT);
    dispatch.vkCmdBindPipeline(cmdbuf, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    const VkDescriptorBufferInfo infos[2]{
        {fault_buffer.Handle(), 0, fault_buffer_size},
        {readback_buffer.Handle(), slot * SlotSize, SlotSize},
    };
    Vulkan::PushStorageBuffers(cmdbuf, pipeline_layout, infos);
    const u32 words = static_cast<u32>(total_blocks / 32);
    // One group per 64 words, rounded up so that a partial group is still scanned: 100 words give
    // 2 groups.
    dispatch.vkCmdDispatch(cmdbuf, (words + 63) / 64, 1, 1);
    // The clearing lands before later shaders set bits again; the host reads the slot after the
    // submission's tick has passed.
    barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT,
            VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
            VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_HOST_READ_BIT);
    // The slot is captured by value because next_slot has moved on by the time the parse step
    // runs.
    scheduler.EnqueuePendingOperation(
        Common::UniqueFunction<void>{[this, slot] { ParseSlot(slot); }});
    // Marks the slot as busy until ParseSlot sets it back to 0.
    slot_ticks[slot] = scheduler.CurrentTick();
    next_slot = (slot + 1) % SlotCount;
}

// Reads the list one parser pass left in the slot, gives the listed blocks memory, and frees the
// slot. It must not run before the GPU has passed the slot's tick.
void FaultManager::ParseSlot(u32 slot) {
    // The set is a member reused between calls, so blocks from the previous slot have to go first.
    ranges.clear();
    const u8* const mapped = readback_buffer.MappedSpan().data() + slot * SlotSize;
    // Drops stale CPU cache lines, so the reads below see what the GPU wrote even on memory that
    // is not coherent.
    if (readback_buffer.Allocation() != nullptr) {
        Vulkan::Check(static_cast<vk::Result>(readback_buffer.Allocator()->InvalidateAllocation(
            readback_buffer.Allocation(), slot * SlotSize, SlotSize)));
    }
    u32 count = 0;
    std::memcpy(&count, mapped, 4);
    // The count can exceed the list. With 5,000 faults, only 1,023 addresses are read, the last
    // one ending at byte 8,191 of the slot.
    const u32 listed = std::min(count, MaxPageFaults - 1);
    // Starts at 1 because the first 8 bytes hold the count; entry 3 is at byte 24.
    for (u32 i = 1; i <= listed; ++i) {
        u64 address = 0;
        std::memcpy(&address, mapped + 8 * i, 8);
        // Touching blocks join in the interval set and repeated ones collapse, so a run of
        // neighbouring faults becomes a single request below.
        ranges.add(boost::icl::interval<u64>::right_open(address, address + block_size));
        LOG_INFO(Render_Vulkan, "Accessed non-GPU cached memory at {:#x}", address);
    }
    for (const auto& range : ranges) {
        const u64 size = range.upper() - range.lower();
        // EnsureResidentInArena takes a 32-bit size, so a merged range of 4 GiB or more stops here
        // instead of being truncated.
        ASSERT_MSG(size <= 0xFFFFFFFF, "Buffer size is too large");
        // Requested as not written, so the range is not added to written_ranges.
        buffer_cache.EnsureResidentInArena(range.lower(), static_cast<u32>(size), false, false);
    }
    // Cleared last, so the slot counts as free only after its list has been handled.
    slot_ticks[slot] = 0;
}

} // namespace VideoCore
