// First pixels: a PM4 command stream runs through the command processor with the real rasterizer,
// caches and scheduler on lavapipe. The stream describes a 64x64 linear R8G8B8A8 target with a
// pending fast clear, eliminates the clear (or leaves it to the draw's clear on load), sets the
// viewport, scissors and the two GCN shaders (assembled by llvm-mc into guest memory) and draws one
// triangle. The target read back is compared with a CPU reference: edge functions at the pixel
// centres give the clear colour outside the triangle and the exported colour inside.

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "common/temp_dir.h"
#include "core/memory/guest_access.h"
#include "core/platform.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "support/hang_guard.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_builder.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/draw_rig.h"
#include "video_core/renderer_vulkan/rasterizer/first_pixels_scene.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_rig.h"
#include "video_core/renderer_vulkan/rasterizer/guest_shader.h"
#include "video_core/renderer_vulkan/scheduler/gpu_profiler.h"
#include "video_core/renderer_vulkan/validated_run.h"

namespace FirstPixelsTest {

using namespace DrawRigTest;
using TestSupport::Pm4Builder;

using Gpu = GpuRig;

/// Runs the case on `gpu`; true when every judged pixel matches (within 1/255 per channel: the
/// colour is interpolated).
bool RunCaseOn(Gpu& gpu, const StreamCase& c) {
    EXPECT_TRUE(PlaceScene());
    const std::vector<u32> stream = Stream(c);
    if (!gpu.Run(stream)) {
        ADD_FAILURE() << c.name << ": the batch did not finish";
        return false;
    }
    const std::vector<u32> texels = gpu.ReadTarget();
    if (texels.size() != Size * Size) {
        ADD_FAILURE() << c.name << ": " << texels.size() << " texels";
        return false;
    }
    u32 mismatches = 0;
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            const std::optional<u32> expected = Expected(c, x, y);
            if (!expected) {
                continue;
            }
            const u32 got = texels[y * Size + x];
            if (!NearTexel(got, *expected) && ++mismatches <= 4) {
                ADD_FAILURE() << c.name << ": pixel " << x << "," << y << " is " << std::hex << got
                              << ", expected " << *expected;
            }
        }
    }
    return mismatches == 0;
}

/// Runs the case on a fresh command processor and rasterizer.
bool RunCase(const Vulkan::Instance& instance, const StreamCase& c) {
    Gpu gpu{instance};
    return RunCaseOn(gpu, c);
}

class FirstPixels : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SetUpPixelUserDirectory(); }
};

TEST_F(FirstPixels, TriangleThroughTheCommandProcessorUnderTheValidationLayer) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) { return RunCase(instance, {"triangle"}); },
        ::testing::_);
}

TEST_F(FirstPixels, StreamVariations) {
    const std::vector<StreamCase> cases{
        {"clear on load", false},
        {"MRT1 masked off", true, 0x0F},
        {"back faces culled", true, 0xFF, 2},
        {"narrow scissor", true, 0xFF, 0, 24},
        {"16-bit indices", true, 0xFF, 0, Size, true},
        {"instance count 0", true, 0xFF, 0, Size, false, true},
    };
    for (const StreamCase& c : cases) {
        EXPECT_TRUE(RunCase(SchedulerTest::SharedInstance(), c)) << c.name;
    }
}

// With a GPU profiler on the rasterizer's scheduler the draw's render pass is labelled just
// before it begins (a timestamp written inside the pass would end it, and the triangle would
// be drawn outside rendering), and the frame boundary closes the frame's slot and moves on.
TEST_F(FirstPixels, ProfiledPassIsLabelledBeforeItBeginsAndTheFrameCloses) {
    const Vulkan::Instance& instance = SchedulerTest::SharedInstance();
    Gpu gpu{instance};
    Vulkan::GpuProfiler profiler{instance, gpu.scheduler};
    Vulkan::GpuProfiler* const previous = Vulkan::ExchangeGpuProfiler(&profiler);
    EXPECT_TRUE(RunCaseOn(gpu, {"clear on load", false}));

    std::vector<std::string> passes;
    u32 slot = 0;
    u32 timestamps = 0;
    EXPECT_TRUE(gpu.liverpool->SendCommand<true>([&] {
        slot = profiler.CurrentSlot();
        timestamps = profiler.SlotTimestampCount(slot);
        for (const u64 key : profiler.SlotLabels(slot)) {
            const std::string* text = profiler.LabelText(key);
            if (text != nullptr && text->starts_with("pass ")) {
                passes.push_back(*text);
            }
        }
        gpu.rasterizer->BeginProfilerFrame();
    }));
    EXPECT_EQ(profiler.CurrentSlot(), (slot + 1) % Vulkan::GpuProfiler::SlotCount);
    // The closed slot holds its closing timestamp after the labelled ones.
    EXPECT_EQ(profiler.SlotTimestampCount(slot), timestamps + 1);
    EXPECT_TRUE(gpu.liverpool->SendCommand<true>([&] {
        gpu.scheduler.EndRendering();
        gpu.scheduler.Finish();
    }));
    Vulkan::ExchangeGpuProfiler(previous);

    ASSERT_EQ(passes.size(), 1u) << "one render pass";
    EXPECT_TRUE(passes[0].starts_with("pass 64x64 [R8G8B8A8Unorm ")) << passes[0];
    EXPECT_NE(passes[0].find("] depth - vs "), std::string::npos) << passes[0];
    EXPECT_EQ(passes[0].find("vs 0000000000000000"), std::string::npos) << passes[0];
}

} // namespace FirstPixelsTest
