// Cost per call of the runtime's CopyBuffer recorded deferred (conflict test, record-chunk copy
// of the region, access marking) on disjoint 256-byte ranges, beside the same vkCmdCopyBuffer
// calls made by hand on a plain command buffer. Batches of 100,000 calls; the submissions that
// empty the command buffers happen outside the timed region. Both on lavapipe in one process.

#include <array>
#include <cstdio>
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "support/vulkan_bench.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

constexpr int kRepetitions = 5;
constexpr u64 kCalls = 100000;
constexpr u64 kRange = 256;

Vulkan::Instance* g_instance = nullptr;

VideoCore::Buffer MakeBenchBuffer() {
    return VideoCore::Buffer{*g_instance, 0, kCalls * kRange, VideoCore::MemoryUsage::DeviceLocal,
                             "copy bench"};
}

void BM_RuntimeCopyBuffer(benchmark::State& state) {
    const VideoCore::Buffer src = MakeBenchBuffer();
    const VideoCore::Buffer dst = MakeBenchBuffer();
    Vulkan::Scheduler scheduler{*g_instance, true};
    Vulkan::Runtime runtime{*g_instance, scheduler};
    scheduler.SetPreSubmitHook(Common::UniqueFunction<void, Vulkan::SubmitInfo&>{
        [&runtime](Vulkan::SubmitInfo&) { runtime.FlushBarriers(); }});
    for (auto _ : state) {
        for (u64 i = 0; i < kCalls; ++i) {
            const std::array region{VkBufferCopy{i * kRange, i * kRange, kRange}};
            runtime.CopyBuffer(src, dst, region);
            scheduler.FlushChunks(false);
        }
        state.PauseTiming();
        scheduler.Finish();
        state.ResumeTiming();
    }
    scheduler.Finish();
}
BENCHMARK(BM_RuntimeCopyBuffer)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_DirectCopyBuffer(benchmark::State& state) {
    const VideoCore::Buffer src = MakeBenchBuffer();
    const VideoCore::Buffer dst = MakeBenchBuffer();
    Bench::DirectCommands commands{*g_instance};
    const VkBuffer src_handle = src.Handle();
    const VkBuffer dst_handle = dst.Handle();
    for (auto _ : state) {
        state.PauseTiming();
        commands.Begin();
        state.ResumeTiming();
        for (u64 i = 0; i < kCalls; ++i) {
            const VkBufferCopy region{i * kRange, i * kRange, kRange};
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBuffer(commands.Handle(), src_handle,
                                                          dst_handle, 1, &region);
        }
        state.PauseTiming();
        commands.SubmitAndWait();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DirectCopyBuffer)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunVulkanBenchmarks(
        argc, argv, g_instance, [](const Bench::MedianReporter& reporter) {
            const auto per_call = [&](const char* name) {
                const auto nanos = reporter.Nanoseconds(name);
                return nanos ? std::optional<double>{*nanos / kCalls} : std::nullopt;
            };
            Bench::PrintComparison("CopyBuffer per call", per_call("BM_RuntimeCopyBuffer"),
                                   "direct vkCmdCopyBuffer", per_call("BM_DirectCopyBuffer"), "ns",
                                   Bench::Goal::AtMost(2));
        });
}
