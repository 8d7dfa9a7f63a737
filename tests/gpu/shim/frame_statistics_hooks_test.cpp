// The frame statistics' hooks over the process's counters: what they read, what they take from
// the counters' owners, and that the totals they hand out never shrink.

#include <gtest/gtest.h>

#include "gpu/shim/frame_statistics_hooks.h"
#include "gpu/shim/presenter_host.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_programs.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/wait_statistics.h"

namespace {

// The counters belong to the whole process and may already be above zero, so the checks compare
// differences from a first reading.
TEST(FrameStatisticsHooks, TakenCountersAddUpAndPlainOnesAreRead) {
    AmdGpu::Liverpool gpu;
    Zqgpu::PresenterHost presenter; // never built: no pipeline cache, so no compiler line
    const Libraries::VideoOut::FrameStatisticsHooks hooks =
        Zqgpu::MakeFrameStatisticsHooks(gpu, presenter);
    ASSERT_TRUE(hooks.read_counters && hooks.take_wait_profile && hooks.read_compiler_stats);
    EXPECT_FALSE(hooks.read_compiler_stats().has_value());

    Vulkan::WaitStatistics& waits = Vulkan::GetWaitStatistics();
    const Libraries::VideoOut::FrameCounters before = hooks.read_counters();
    waits.host_copy_waits += 3;
    Vulkan::GetStageCompileCounters().compile.count += 4;
    Vulkan::DrawCallCount() += 7;
    const Libraries::VideoOut::FrameCounters first = hooks.read_counters();
    EXPECT_EQ(first.host_copy_waits - before.host_copy_waits, 3u);
    // Reading moved the 3 waits out of the counter and into the hooks' own running total, leaving
    // zero behind.
    EXPECT_EQ(waits.host_copy_waits.load(), 0u) << "a per-period counter is taken";
    EXPECT_EQ(first.compiles - before.compiles, 4u);
    EXPECT_EQ(first.draws - before.draws, 7u);

    waits.host_copy_waits += 2;
    const Libraries::VideoOut::FrameCounters second = hooks.read_counters();
    // The counter held just the 2 new waits, so 5 can only come from adding them to the 3 taken
    // earlier.
    EXPECT_EQ(second.host_copy_waits - before.host_copy_waits, 5u)
        << "what was taken before still counts";
    EXPECT_EQ(second.compiles, first.compiles);
    // Two readings have passed and the owner's count still stands 4 above the baseline, so reading
    // did not reset it.
    EXPECT_EQ(Vulkan::GetStageCompileCounters().compile.count.load() - before.compiles, 4u)
        << "a total that only grows is left to its owner";
}

TEST(FrameStatisticsHooks, WaitProfileIsTakenOnce) {
    AmdGpu::Liverpool gpu;
    Zqgpu::PresenterHost presenter;
    const Libraries::VideoOut::FrameStatisticsHooks hooks =
        Zqgpu::MakeFrameStatisticsHooks(gpu, presenter);
    // Throws away waits that earlier code in this process may have recorded, so the next take
    // holds this test's site alone.
    static_cast<void>(hooks.take_wait_profile());
    // Both calls name the same file and line and so merge into one site: submit 1'000 + 1'000 =
    // 2'000, wait 3'000 + 5'000 = 8'000, longest wait 5'000.
    Vulkan::AccountWait("src/somewhere/site.cpp", 12, 1'000, 3'000);
    Vulkan::AccountWait("src/somewhere/site.cpp", 12, 1'000, 5'000);
    const std::vector<Libraries::VideoOut::WaitSite> sites = hooks.take_wait_profile();
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].file, "src/somewhere/site.cpp");
    EXPECT_EQ(sites[0].line, 12u);
    EXPECT_EQ(sites[0].calls, 2u);
    EXPECT_EQ(sites[0].submit_ns, 2'000u);
    EXPECT_EQ(sites[0].wait_ns, 8'000u);
    EXPECT_EQ(sites[0].max_wait_ns, 5'000u);
    // Taking the profile empties it, so a second take without new waits returns nothing.
    EXPECT_TRUE(hooks.take_wait_profile().empty());
}

} // namespace
