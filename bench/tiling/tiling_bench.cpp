// Detiling a 16 MiB 32-bit Thin2DThin image (2048 x 2048): on the GPU with the tile manager's
// pipeline against a vkCmdCopyBuffer of the same bytes (both recorded through the scheduler and
// waited for, on lavapipe, on buffers touched once before timing), and with the CPU reference
// against memcpy. Four figures, two ratios.

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/vulkan_bench.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/stream_buffer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/tile_manager.h"
#include "video_core/texture_cache/tiling_reference.h"

namespace {

constexpr int kRepetitions = 7;
constexpr u32 kExtent = 2048;

Vulkan::Instance* g_instance = nullptr;

VideoCore::ImageInfo BenchImage() {
    VideoCore::ImageInfo info;
    info.tile_mode = 14; // Thin2DThin
    info.array_mode = static_cast<u32>(AmdGpu::GetArrayMode(info.tile_mode));
    info.props.tiled = true;
    info.width = info.pitch = info.height = kExtent;
    info.num_bits = 32;
    info.UpdateSize();
    return info;
}

/// Device-local source and destination of the image's size, the parameter ring and the manager.
struct GpuRig {
    GpuRig()
        : info{BenchImage()}, scheduler{*g_instance, false},
          tiled{*g_instance, 0, info.guest_size, VideoCore::MemoryUsage::DeviceLocal, "tiled"},
          linear{*g_instance, 0, info.guest_size, VideoCore::MemoryUsage::DeviceLocal, "linear"},
          params{*g_instance, scheduler, VideoCore::MemoryUsage::Stream, 1 << 20}, tiles{
                                                                                       *g_instance,
                                                                                       scheduler,
                                                                                       params} {}

    /// One GPU copy of the whole image from the tiled to the linear buffer, waited for.
    void Copy() {
        scheduler.Record([this](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyBuffer(tiled.Handle(), linear.Handle(), vk::BufferCopy{0, 0, info.guest_size});
        });
        scheduler.Finish();
    }

    /// Both buffers touched once, untimed: first touches of fresh device memory fault in its pages
    /// on lavapipe, which costs far more than the copy and is no part of either figure.
    void Warm() { Copy(); }

    VideoCore::ImageInfo info;
    Vulkan::Scheduler scheduler;
    VideoCore::Buffer tiled;
    VideoCore::Buffer linear;
    VideoCore::StreamBuffer params;
    VideoCore::TileManager tiles;
};

void BM_GpuDetile(benchmark::State& state) {
    GpuRig rig;
    const vk::Pipeline pipeline = rig.tiles.GetTilingPipeline(rig.info, false);
    const VideoCore::TilingInfo record = VideoCore::MakeTilingInfo(rig.info);
    const u64 alignment = g_instance->GetProperties().limits.minUniformBufferOffsetAlignment;
    const auto detile = [&] {
        const u64 offset = rig.params.Copy(&record, sizeof(record), alignment);
        rig.tiles.RecordTilingDispatch(pipeline, {rig.tiled.Handle(), 0, rig.info.guest_size},
                                       {rig.linear.Handle(), 0, rig.info.guest_size},
                                       {rig.params.Handle(), offset, sizeof(record)},
                                       VideoCore::TileManager::GroupCount(rig.info));
        rig.scheduler.Finish();
    };
    rig.Warm();
    detile();
    for (auto _ : state) {
        detile();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * rig.info.guest_size);
}
BENCHMARK(BM_GpuDetile)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();

void BM_GpuCopyBuffer(benchmark::State& state) {
    GpuRig rig;
    rig.Warm();
    for (auto _ : state) {
        rig.Copy();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * rig.info.guest_size);
}
BENCHMARK(BM_GpuCopyBuffer)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();

void BM_CpuDetile(benchmark::State& state) {
    const VideoCore::ImageInfo info = BenchImage();
    const VideoCore::TilingParams params = VideoCore::MakeTilingParams(info, false);
    std::vector<u8> tiled(info.guest_size, 0x3C);
    std::vector<u8> linear(info.guest_size);
    const u32 elements = VideoCore::TileManager::GroupCount(info) * 64;
    for (auto _ : state) {
        VideoCore::ConvertTiling(params, elements, tiled, linear);
        benchmark::DoNotOptimize(linear.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * info.guest_size);
}
BENCHMARK(BM_CpuDetile)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
    const VideoCore::ImageInfo info = BenchImage();
    std::vector<u8> tiled(info.guest_size, 0x3C);
    std::vector<u8> linear(info.guest_size);
    for (auto _ : state) {
        std::memcpy(linear.data(), tiled.data(), info.guest_size);
        benchmark::DoNotOptimize(linear.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * info.guest_size);
}
BENCHMARK(BM_Memcpy)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunVulkanBenchmarks(
        argc, argv, g_instance, [](const Bench::MedianReporter& reporter) {
            Bench::PrintTimePair(reporter, "GPU detile of 16 MiB (Thin2DThin, 32 bits)",
                                 "BM_GpuDetile", "BM_GpuCopyBuffer", 2.0);
            Bench::PrintTimePair(reporter, "CPU reference detile of 16 MiB", "BM_CpuDetile",
                                 "BM_Memcpy", 0);
        });
}
