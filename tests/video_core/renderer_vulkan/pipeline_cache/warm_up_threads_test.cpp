// The background warm-up while the game runs, also under ThreadSanitizer: the lookup thread
// dispatches a permutation that is not on disk (compiling it and pumping the warm-up) and two
// draw-preparation workers refresh a draw's key in look-up-only mode, while the pool reads the
// records, makes their modules and builds their pipelines. Afterwards every stored pipeline is
// found without compiling.

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "graphics_scene.h"
#include "warm_up_fixture.h"

namespace {

using namespace WarmUpTesting;

TEST_F(WarmUpTest, LookupsAndDrawPreparationGoOnWhileTheBackgroundWarmUpLoads) {
    // The first run leaves both compute permutations and the scene's graphics pipeline.
    AmdGpu::RegisterFile regs{};
    SceneTest::SetUpScene(regs, window_ + 0x8000);
    {
        auto first = NewCache();
        first->GetStageContext().regs = &regs;
        ASSERT_NE(first->GetGraphicsPipeline({}, nullptr), nullptr);
    }
    Populate();

    auto cache = NewCache();
    cache->GetStageContext().regs = &regs;
    cache->SetWarmUpClock(&SteppingClock); // every lookup's pump ticks
    testing::internal::CaptureStdout();
    ASSERT_TRUE(cache->StartBackgroundWarmUp());
    const auto* state = cache->GetBackgroundWarmup();
    ASSERT_NE(state, nullptr);
    {
        std::vector<std::jthread> workers;
        for (int w = 0; w < 2; ++w) {
            workers.emplace_back([&cache, regs] {
                AmdGpu::RegisterFile own = regs;
                Vulkan::DrawPreparationRecord record;
                Vulkan::StageContext context{};
                context.regs = &own;
                context.draw_preparation = &record;
                for (int round = 0; round < 200; ++round) {
                    record.stages.clear();
                    record.failed = false;
                    context.stage_failed = false;
                    context.fetch_shader.reset();
                    static_cast<void>(cache->RefreshGraphicsKey(context));
                }
            });
        }
        // Rounds of lookups, each while the builds the last one queued run, then a wait for
        // the pool.
        SetOutputStride(8);
        for (int round = 0; round < 1000 && !state->finished; ++round) {
            ASSERT_NE(cache->GetComputePipeline(cs), nullptr);
            ASSERT_TRUE(state->pool->WaitIdleFor(TestSupport::kHangGuard)) << "a task hung";
        }
    }
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(state->finished);
    // Every record read settles once. The reader may also meet the record of the permutation the
    // lookups compiled, when its append comes before the reader's end: the game built that one
    // first.
    EXPECT_EQ(state->done.load(), state->read.load());
    EXPECT_GE(state->read.load(), 3u);
    EXPECT_LE(state->read.load(), 4u);
    EXPECT_EQ(state->preloaded, 3u);
    // What the warm-up loaded is found without compiling.
    const u32 before = Compiles();
    for (const u32 stride : {0u, 4u}) {
        SetOutputStride(stride);
        ASSERT_NE(cache->GetComputePipeline(cs), nullptr);
    }
    ASSERT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
    EXPECT_EQ(Compiles(), before);
    EXPECT_EQ(cache->ComputePipelineCount(), 3u);
    EXPECT_EQ(cache->GraphicsPipelineCount(), 1u);
    cache->SetWarmUpClock(&Vulkan::CompileClockNs);
}

} // namespace
