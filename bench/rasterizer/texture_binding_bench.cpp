// CPU time to bind a fragment stage of 8 sampled textures and one sampler for a prepared draw, the
// same stage bound draw after draw as a game's repeated draws do: with the texture-binding memo,
// and as the reference the same stage with the memo switched off (bit 45 of the
// disabled-optimisations mask), which looks every texture up through the description records and
// the texture cache and brings it up to date. Each binding is committed as a draw would. On
// lavapipe, the rasterizer without a command processor.

#include <array>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/startup_switches.h"
#include "shader_recompiler/info.h"
#include "support/guest_window.h"
#include "support/vulkan_bench.h"
#include "video_core/renderer_vulkan/draw_preparation/prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

constexpr int kRepetitions = 5;
constexpr u32 kBindings = 1000;
constexpr u32 kTextures = 8;
constexpr u64 kGuestBase = 0x800000000;
constexpr u64 kGuestBytes = 32ull << 20;
constexpr u64 kProgramHash = 0xB1D0'0008;

Vulkan::Instance* g_instance = nullptr;

/// A linear 64 x 64 RGBA8 T# at `address`.
std::array<u32, 8> Sharp(u64 address) {
    const u64 base = address >> 8;
    return {static_cast<u32>(base),
            static_cast<u32>(base >> 32) | (10u << 20),
            63 | (63u << 14),
            0xFACu | (8u << 20) | (9u << 28),
            63u << 13,
            0,
            0,
            0};
}

/// The rasterizer, a fragment stage of 8 textures and a sampler, and its prepared record.
struct Rig {
    Rig()
        : scheduler{*g_instance, true}, runtime{*g_instance, scheduler},
          rasterizer{std::make_unique<Vulkan::Rasterizer>(
              *g_instance, scheduler, runtime, nullptr,
              VideoCore::BufferCache::Options{.space_bits = 36})} {
        info.stage = Shader::HwStage::Fragment;
        info.program_hash = kProgramHash;
        for (u32 i = 0; i < kTextures; ++i) {
            Shader::ImageResource image{};
            image.sharp.constants = Sharp(kGuestBase + (u64{i} << 20));
            info.images.push_back(image);
            sharps[i] = image.sharp.constants;
            keys[i] = 0x7E57'0000ull + i;
        }
        info.samplers.push_back({});
        stages[static_cast<u32>(Shader::SwStage::Fragment)] = &info;
        prepared.stage_count = 1;
        Vulkan::PreparedStage& stage = prepared.stages[0];
        stage.program_hash = kProgramHash;
        stage.hw_stage = static_cast<u32>(Shader::HwStage::Fragment);
        stage.images = sharps.data();
        stage.image_keys = keys.data();
        stage.samplers = &sampler;
        stage.image_count = kTextures;
        stage.sampler_count = 1;
    }
    ~Rig() {
        scheduler.Finish();
        rasterizer.reset();
        scheduler.Finish();
    }

    /// Binds and commits the stage `count` times; false when a binding fails.
    [[nodiscard]] bool Bind(u32 count) {
        for (u32 i = 0; i < count; ++i) {
            if (!rasterizer->BindStageResources(stages, false, &stages, &prepared)) {
                return false;
            }
            rasterizer->CommitResourceAccesses(false);
        }
        return true;
    }

    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    Shader::Info info{};
    Vulkan::StageInfos stages{};
    std::array<std::array<u32, 8>, kTextures> sharps{};
    std::array<u64, kTextures> keys{};
    std::array<u32, 4> sampler{};
    Vulkan::PreparedDraw prepared;
};

void BindRepeatedStage(benchmark::State& state, bool memo) {
    if (!Bench::MapGuestWindow(kGuestBase, kGuestBytes)) {
        state.SkipWithError("guest memory could not be mapped");
        return;
    }
    auto& mask = Common::GetDisabledOptimizationsMask().live;
    const u64 previous = mask.load();
    mask.store(memo ? previous & ~Vulkan::TextureBindingMemo::DisabledBit
                    : previous | Vulkan::TextureBindingMemo::DisabledBit);
    Rig rig;
    // The first binding creates, fills and remembers the images.
    if (!rig.Bind(1)) {
        state.SkipWithError("the stage's resources could not be bound");
        mask.store(previous);
        return;
    }
    for (auto _ : state) {
        if (!rig.Bind(kBindings)) {
            state.SkipWithError("the stage's resources could not be bound");
            break;
        }
    }
    const auto& counters = rig.rasterizer->TextureSetStats();
    state.counters["memo_hits"] = static_cast<double>(counters.hits);
    mask.store(previous);
}

void BM_RepeatedStageWithTheMemo(benchmark::State& state) {
    BindRepeatedStage(state, true);
}

void BM_RepeatedStageWithoutTheMemo(benchmark::State& state) {
    BindRepeatedStage(state, false);
}

BENCHMARK(BM_RepeatedStageWithTheMemo)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RepeatedStageWithoutTheMemo)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunVulkanBenchmarks(
        argc, argv, g_instance, [](const Bench::MedianReporter& reporter) {
            Bench::PrintTimePair(
                reporter, "1,000 bindings of a repeated 8-texture stage, memo on vs off",
                "BM_RepeatedStageWithTheMemo", "BM_RepeatedStageWithoutTheMemo", 0.0);
        });
}
