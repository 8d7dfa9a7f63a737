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
#include "video_core/renderer_vulkan/validated_run.h"

namespace FirstPixelsTest {

using namespace DrawRigTest;
using TestSupport::Pm4Builder;

using Gpu = GpuRig;

/// Runs the case on a fresh command processor and rasterizer; true when every judged pixel
/// matches (within 1/255 per channel: the colour is interpolated).
bool RunCase(const Vulkan::Instance& instance, const StreamCase& c) {
    Gpu gpu{instance};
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

} // namespace FirstPixelsTest
