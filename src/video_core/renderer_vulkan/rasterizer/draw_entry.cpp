// The command processor's draw and dispatch entries. Each takes one of two roads. The direct road
// records on the command-processor thread: the entry check, the scheduler's due operations, the
// draw filter, the pipeline lookup and the recording. The piped road (a draw pipe, no debug labels,
// bit 37 of the disabled-optimisations mask clear) looks the pipeline up here and queues the work
// for the record thread; a draw that needs the filter is queued for the filter alone.

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "common/startup_switches.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/draw_preparation/prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

/// Bytes of an indirect dispatch's arguments: three group counts.
constexpr u32 DispatchArgumentSize = 12;

} // namespace

// The plain test runs only while the piped road is open, so with the road closed each draw goes
// through FilterDraw on this thread. A null pipeline drops the draw on either road, but only after
// its prepared draw has been counted.
void Rasterizer::Draw(bool indexed, u32 index_offset, const PreparedDraw* prepared) {
    // Draws come from the command-processor thread alone, the count's only writer: no locked
    // read-modify-write.
    std::atomic<u64>& draws = DrawCallCount();
    draws.store(draws.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const bool piped = PipedRoadOpen();
    const bool plain = piped && IsPlainDraw();
    // The null pipeline makes this a filter-only packet: the record thread runs FilterDraw on its
    // own register copy and records no draw. With NoPipedFilterBit set, the draw falls through to
    // the drain below and is filtered here.
    if (piped && !plain && !Common::OptimizationDisabled(NoPipedFilterBit)) {
        EnqueueDrawPacket(nullptr, nullptr, 0, 0, nullptr, nullptr);
        return;
    }
    if (!plain) {
        // Emptying the pipe first keeps the order: packets queued earlier are recorded before
        // anything FilterDraw or DrawRecord adds from this thread.
        DrainDrawPipe(260, __LINE__, "Draw");
        scheduler.PopPendingOperations();
        if (!FilterDraw()) {
            return;
        }
    }
    const GraphicsPipeline* pipeline = pipeline_cache.GetGraphicsPipeline({0, 0}, prepared);
    // Read straight after the lookup it belongs to. This pointer, not `prepared`, is what the
    // recording receives.
    const PreparedDraw* accepted = pipeline_cache.GetLastPreparedDraw();
    if (prepared != nullptr) {
        CountPreparedDraw(*prepared, pipeline != nullptr);
    }
    if (pipeline == nullptr) {
        return;
    }
    if (plain) {
        EnqueueDrawPacket(pipeline, accepted, indexed ? 1 : 0, index_offset, nullptr, nullptr);
    } else {
        DrawRecord(pipeline, accepted, indexed, index_offset);
    }
}

void Rasterizer::CountPreparedDraw(const PreparedDraw& prepared, bool found) {
    if (draw_preparation == nullptr) {
        return;
    }
    // Counts as used when the lookup gave a pipeline, the preparation finished and the prepared
    // state hash equals the command processor's present one. A draw prepared for another register
    // state counts as not used.
    const bool used = found && prepared.Status() == PreparedStatus::Prepared &&
                      liverpool != nullptr && prepared.state_hash == liverpool->state_hash;
    std::atomic<u64>& counter =
        used ? draw_preparation->prepared_used : draw_preparation->prepared_not_used;
    // This thread is the counters' only writer: no locked read-modify-write.
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (Common::FrameStatsEnabled()) {
        ReportPreparedDraws();
    }
}

void Rasterizer::ReportPreparedDraws() {
    ::Vulkan::DrawPreparation& preparation = *draw_preparation;
    const u64 used = preparation.prepared_used.load(std::memory_order_relaxed);
    const u64 not_used = preparation.prepared_not_used.load(std::memory_order_relaxed);
    // The clock is read only when the sum is a multiple of 1024, for example 1000 used and 24 not.
    // A report zeroes both counters, so the sum starts again from 0.
    if ((used + not_used) % 1024 != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The first time through only starts the interval, since there is no earlier moment to measure
    // from.
    if (!preparation_report_time) {
        preparation_report_time = now;
        return;
    }
    // In whole nanoseconds this holds back anything shorter than five seconds; exactly
    // 5'000'000'000 passes.
    if (now - *preparation_report_time <= std::chrono::nanoseconds{4'999'999'999}) {
        return;
    }
    preparation_report_time = now;
    std::string text =
        fmt::format("Draw preparation: {} prepared pipelines used, {} not ({} "
                    "workers, {} scanner rebases)\n  prepared draws:",
                    used, not_used, preparation.WorkerCount(), preparation.RebaseCount());
    preparation.prepared_used.store(0, std::memory_order_relaxed);
    preparation.prepared_not_used.store(0, std::memory_order_relaxed);
    auto& outcomes = GetGraphicsLookupCounters().prepared;
    // Each outcome is zeroed as it is printed, so a report covers the interval since the previous
    // one.
    for (u32 i = 0; i < outcomes.size(); ++i) {
        text += fmt::format(" {}={}", PreparedDrawCounterNames[i], outcomes[i]);
        outcomes[i] = 0;
    }
    StageCompileCounters& stages = GetStageCompileCounters();
    // The exchange reads and zeroes in one step, so a failure that a worker counts at the same
    // moment lands in this report or the next and is not lost.
    text += fmt::format("; worker failures: no program={} fault={} no variant={} other={}\n",
                        stages.no_program.exchange(0), stages.fault.exchange(0),
                        stages.no_variant.exchange(0), WorkerFailureCounters().other.exchange(0));
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void Rasterizer::DrawIndirect(bool indexed, VAddr argument_base, u32 argument_offset, u32 stride,
                              u32 max_count, VAddr count_address, u32 base_vertex_reg,
                              u32 start_instance_reg) {
    const IndirectDraw draw{argument_base + argument_offset, count_address, stride, max_count};
    // The low 16 bits are kept: 0x1234008C becomes 0x008C. The pair is part of the pipeline
    // lookup; direct draws pass {0, 0}.
    const DrawIndirectParams params{base_vertex_reg & 0xFFFF, start_instance_reg & 0xFFFF};
    if (PipedRoadOpen() && IsPlainDraw() && !Common::OptimizationDisabled(NoPipedIndirectBit)) {
        if (const GraphicsPipeline* pipeline =
                pipeline_cache.GetGraphicsPipeline(params, nullptr)) {
            EnqueueDrawPacket(pipeline, nullptr, indexed ? 1 : 0, 0, nullptr, &draw);
        }
        // Returns with or without a pipeline: a failed lookup drops the draw and does not fall
        // back to the direct road.
        return;
    }
    DrainDrawPipe(261, __LINE__, "DrawIndirect");
    scheduler.PopPendingOperations();
    if (!FilterDraw()) {
        return;
    }
    if (const GraphicsPipeline* pipeline = pipeline_cache.GetGraphicsPipeline(params, nullptr)) {
        DrawIndirectRecord(pipeline, indexed, draw);
    }
}

// Picks the compute registers for the calling thread: the block of the packet being recorded, else
// this object's own registers when there is no command processor, else those of the current queue.
// The span refers to that storage and copies nothing; EnqueueDrawPacket makes the copy that a
// queued dispatch reads.
std::span<const u32, AmdGpu::Liverpool::NumComputeRegs> Rasterizer::ComputeRegisters() const {
    if (const u32* block = PacketBindings::Current().compute_block) {
        return std::span<const u32, AmdGpu::Liverpool::NumComputeRegs>{
            block, AmdGpu::Liverpool::NumComputeRegs};
    }
    if (liverpool == nullptr) {
        return own_compute_regs;
    }
    // A negative queue number reads queue 0, so the index below does not go under the array.
    const s32 queue = liverpool->current_queue < 0 ? 0 : liverpool->current_queue;
    return liverpool->queue_states[queue].compute_regs;
}

void Rasterizer::DispatchDirect() {
    // An atomic add, unlike the load and store in Draw: this count does not rely on a single
    // writer.
    DispatchCallCount().fetch_add(1, std::memory_order_relaxed);
    if (PipedRoadOpen() && !Common::OptimizationDisabled(NoPipedDispatchBit)) {
        const auto regs = ComputeRegisters();
        if (const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline(regs)) {
            EnqueueDrawPacket(pipeline, nullptr, 0, 0, regs.data(), nullptr);
        }
        return;
    }
    DrainDrawPipe(261, __LINE__, "DispatchDirect");
    if (const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline(ComputeRegisters())) {
        ExecuteDispatch(*pipeline);
    }
}

void Rasterizer::DispatchIndirect(VAddr argument_base, u32 argument_offset) {
    if (PipedRoadOpen() && !Common::OptimizationDisabled(NoPipedIndirectBit)) {
        const auto regs = ComputeRegisters();
        if (const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline(regs)) {
            // The dispatch borrows the indirect draw's fields: no count address, one record, and
            // the 12 argument bytes as stride. RecordPacket hands that stride to
            // DispatchIndirectRecord as the argument size.
            const IndirectDraw dispatch{argument_base + argument_offset, 0, DispatchArgumentSize,
                                        1};
            EnqueueDrawPacket(pipeline, nullptr, 0, 0, regs.data(), &dispatch);
        }
        return;
    }
    DrainDrawPipe(261, __LINE__, "DispatchIndirect");
    const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline(ComputeRegisters());
    if (pipeline == nullptr) {
        return;
    }
    // Pending operations run before the resources are bound, the same order as in RecordPacket's
    // DispatchIndirect case.
    scheduler.PopPendingOperations();
    if (BindPipelineResources(*pipeline)) {
        DispatchIndirectRecord(pipeline, argument_base + argument_offset, DispatchArgumentSize);
    }
}

} // namespace Vulkan
