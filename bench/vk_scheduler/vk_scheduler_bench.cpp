// Cost on the recording thread of one small command: recorded deferred through the scheduler
// (placed in a chunk, replayed by the record thread), against the same vkCmdFillBuffer called
// directly on a command buffer. Both run on lavapipe in one process; submissions that keep the
// command buffers small happen outside the timed region.

#include <cstdio>
#include <memory>

#include <benchmark/benchmark.h>

#include "support/vulkan_bench.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

constexpr int kRepetitions = 9;
/// Commands per command buffer before it is submitted (outside the timing).
constexpr u64 kCommandsPerSubmission = 16384;
/// The recorder flushes like the rasterizer does after a draw: unforced, every few commands.
constexpr u64 kCommandsPerFlush = 8;

Vulkan::Instance* g_instance = nullptr;

void BM_DeferredRecordFill(benchmark::State& state) {
    const Bench::DeviceBuffer target{*g_instance, 4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT};
    Vulkan::Scheduler scheduler{*g_instance, true};
    const VkBuffer buffer = target.Handle();
    u64 recorded = 0;
    for (auto _ : state) {
        const u32 value = static_cast<u32>(recorded);
        scheduler.Record([buffer, value](vk::CommandBuffer cmdbuf) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdFillBuffer(cmdbuf, buffer, 0, 256, value);
        });
        ++recorded;
        if (recorded % kCommandsPerFlush == 0) {
            scheduler.FlushChunks(false);
        }
        if (recorded % kCommandsPerSubmission == 0) {
            state.PauseTiming();
            scheduler.Finish();
            state.ResumeTiming();
        }
    }
    scheduler.Finish();
}
BENCHMARK(BM_DeferredRecordFill)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_DirectFill(benchmark::State& state) {
    const Bench::DeviceBuffer target{*g_instance, 4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT};
    Bench::DirectCommands commands{*g_instance};
    const VkCommandBuffer cmdbuf = commands.Handle();
    commands.Begin();
    const VkBuffer buffer = target.Handle();
    u64 recorded = 0;
    for (auto _ : state) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdFillBuffer(cmdbuf, buffer, 0, 256,
                                                      static_cast<u32>(recorded));
        ++recorded;
        if (recorded % kCommandsPerSubmission == 0) {
            state.PauseTiming();
            commands.SubmitAndWait();
            commands.Begin();
            state.ResumeTiming();
        }
    }
    commands.SubmitAndWait();
}
BENCHMARK(BM_DirectFill)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunVulkanBenchmarks(
        argc, argv, g_instance, [](const Bench::MedianReporter& reporter) {
            Bench::PrintTimePair(reporter, "small command on the recording thread",
                                 "BM_DeferredRecordFill", "BM_DirectFill", 0);
        });
}
