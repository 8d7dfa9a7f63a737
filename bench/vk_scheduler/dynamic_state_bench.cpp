// Cost per draw of the dynamic-state record on the recording thread: every setter called with the
// draw's values, then CommitWith through the scheduler's deferred Record, once with nothing
// changed and once with one state changed per draw. The reference is one deferred Record of an
// empty command, the least a draw can spend on the scheduler. All three run on lavapipe in one
// process; submissions that keep the command buffers small happen outside the timed region.

#include <array>
#include <cstdio>
#include <memory>

#include <benchmark/benchmark.h>

#include "support/vulkan_bench.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

constexpr int kRepetitions = 9;
constexpr u64 kDrawsPerSubmission = 16384;
/// The rasterizer flushes unforced after each draw.
constexpr u64 kDrawsPerFlush = 1;

Vulkan::Instance* g_instance = nullptr;

/// The state of one draw as the rasterizer would set it; `line_width` is the one that may change.
void SetDrawState(Vulkan::DynamicState& state, f32 line_width) {
    const VkViewport viewport{0, 0, 1920, 1080, 0, 1};
    const VkRect2D scissor{{0, 0}, {1920, 1080}};
    state.SetViewports({&viewport, 1});
    state.SetScissors({&scissor, 1});
    state.SetDepthTestEnabled(true);
    state.SetDepthWriteEnabled(true);
    state.SetDepthCompareOp(vk::CompareOp::eLessOrEqual);
    state.SetDepthBoundsTestEnabled(false);
    state.SetDepthBiasEnabled(false);
    state.SetStencilTestEnabled(true);
    const Vulkan::StencilOps ops{VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP,
                                 VK_COMPARE_OP_ALWAYS};
    state.SetStencilOps(ops, ops);
    state.SetStencilReferences(0x80, 0x80);
    state.SetStencilWriteMasks(0xFF, 0xFF);
    state.SetStencilCompareMasks(0xFF, 0xFF);
    state.SetPrimitiveRestartEnabled(false);
    state.SetRasterizerDiscardEnabled(false);
    state.SetCullMode(vk::CullModeFlagBits::eBack);
    state.SetFrontFace(vk::FrontFace::eCounterClockwise);
    state.SetBlendConstants({0, 0, 0, 0});
    std::array<vk::ColorComponentFlags, 8> masks;
    masks.fill(vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
               vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA);
    state.SetColorWriteMasks(masks);
    state.SetLineWidth(line_width);
    state.SetAttachmentFeedbackLoopEnabled({});
}

/// Runs `per_draw` once per iteration on a deferred scheduler, flushing and submitting as the
/// renderer would.
template <typename PerDraw>
void RunDraws(benchmark::State& state, PerDraw&& per_draw) {
    Vulkan::Scheduler scheduler{*g_instance, true};
    u64 draws = 0;
    for (auto _ : state) {
        per_draw(scheduler, draws);
        ++draws;
        if (draws % kDrawsPerFlush == 0) {
            scheduler.FlushChunks(false);
        }
        if (draws % kDrawsPerSubmission == 0) {
            state.PauseTiming();
            scheduler.Finish();
            state.ResumeTiming();
        }
    }
    scheduler.Finish();
}

/// Sets the draw's state and commits it through the scheduler.
void SetAndCommit(Vulkan::Scheduler& scheduler, f32 line_width) {
    Vulkan::DynamicState& dynamic = scheduler.GetDynamicState();
    SetDrawState(dynamic, line_width);
    dynamic.CommitWith(false, true, false, [&scheduler](auto&& command) {
        scheduler.Record(std::forward<decltype(command)>(command));
    });
}

void BM_CommitUnchanged(benchmark::State& state) {
    RunDraws(state, [](Vulkan::Scheduler& scheduler, u64) { SetAndCommit(scheduler, 1.0f); });
}
BENCHMARK(BM_CommitUnchanged)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_CommitOneChanged(benchmark::State& state) {
    RunDraws(state, [](Vulkan::Scheduler& scheduler, u64 draw) {
        SetAndCommit(scheduler, (draw & 1) != 0 ? 1.0f : 2.0f);
    });
}
BENCHMARK(BM_CommitOneChanged)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

void BM_RecordEmpty(benchmark::State& state) {
    RunDraws(state,
             [](Vulkan::Scheduler& scheduler, u64) { scheduler.Record([](vk::CommandBuffer) {}); });
}
BENCHMARK(BM_RecordEmpty)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunVulkanBenchmarks(
        argc, argv, g_instance, [](const Bench::MedianReporter& reporter) {
            Bench::PrintTimePair(reporter, "dynamic state per draw, nothing changed",
                                 "BM_CommitUnchanged", "BM_RecordEmpty", 0);
            Bench::PrintTimePair(reporter, "dynamic state per draw, one state changed",
                                 "BM_CommitOneChanged", "BM_RecordEmpty", 0);
        });
}
