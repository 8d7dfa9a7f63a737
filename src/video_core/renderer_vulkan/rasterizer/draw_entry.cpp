// The command processor's draw and dispatch entries. Without a draw pipe every entry takes the
// direct road on the command-processor thread: the entry check, the scheduler's due operations,
// the draw filter, the pipeline lookup and the recording.

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/draw_preparation/prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

/// Bytes of an indirect dispatch's arguments: three group counts.
constexpr u32 DispatchArgumentSize = 12;

} // namespace

void Rasterizer::Draw(bool indexed, u32 index_offset, const PreparedDraw* prepared) {
    DrawCallCount().fetch_add(1, std::memory_order_relaxed);
    DrainDrawPipe(260, __LINE__, "Draw");
    scheduler.PopPendingOperations();
    if (!FilterDraw()) {
        return;
    }
    const GraphicsPipeline* pipeline = pipeline_cache.GetGraphicsPipeline({0, 0}, prepared);
    const PreparedDraw* accepted = pipeline_cache.GetLastPreparedDraw();
    if (pipeline == nullptr) {
        return;
    }
    DrawRecord(pipeline, accepted, indexed, index_offset);
}

void Rasterizer::DrawIndirect(bool indexed, VAddr argument_base, u32 argument_offset, u32 stride,
                              u32 max_count, VAddr count_address, u32 base_vertex_reg,
                              u32 start_instance_reg) {
    DrainDrawPipe(261, __LINE__, "DrawIndirect");
    scheduler.PopPendingOperations();
    if (!FilterDraw()) {
        return;
    }
    const GraphicsPipeline* pipeline = pipeline_cache.GetGraphicsPipeline(
        {base_vertex_reg & 0xFFFF, start_instance_reg & 0xFFFF}, nullptr);
    if (pipeline == nullptr) {
        return;
    }
    DrawIndirectRecord(pipeline, indexed,
                       {argument_base + argument_offset, count_address, stride, max_count});
}

std::span<const u32, AmdGpu::Liverpool::NumComputeRegs> Rasterizer::ComputeRegisters() const {
    if (liverpool == nullptr) {
        return own_compute_regs;
    }
    const s32 queue = liverpool->current_queue < 0 ? 0 : liverpool->current_queue;
    return liverpool->queue_states[queue].compute_regs;
}

void Rasterizer::DispatchDirect() {
    DispatchCallCount().fetch_add(1, std::memory_order_relaxed);
    DrainDrawPipe(261, __LINE__, "DispatchDirect");
    if (const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline(ComputeRegisters())) {
        ExecuteDispatch(*pipeline);
    }
}

void Rasterizer::DispatchIndirect(VAddr argument_base, u32 argument_offset) {
    DrainDrawPipe(261, __LINE__, "DispatchIndirect");
    const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline(ComputeRegisters());
    if (pipeline == nullptr) {
        return;
    }
    scheduler.PopPendingOperations();
    if (BindPipelineResources(*pipeline)) {
        DispatchIndirectRecord(pipeline, argument_base + argument_offset, DispatchArgumentSize);
    }
}

} // namespace Vulkan
