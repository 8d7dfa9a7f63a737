// The demo's frames through the command processor with the real rasterizer, caches and scheduler
// on lavapipe. The frame code the guest runs (tests/guests/demo/frame.c) places its shaders and
// textures and writes each dumped frame's vertex data and command buffer into the test's guest
// window; the command buffer runs as the guest submits it (its unpatched flip placeholder is a
// NOP), and the display buffer read back must agree with the scene model (model.py compare: at most
// 2/255 off away from triangle edges).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "common/temp_dir.h"
#include "guests/demo/frame.h"
#include "support/command_output.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_rig.h"

#include "demo_scene.h"

namespace DemoFrameTest {

using namespace DrawRigTest;

constexpr u64 DemoMemory = GuestBase + (16ull << 20);

/// Compilation looks up patch modules in the user directory: a fresh one for the process.
void SetUpUserDirectory() {
    static const TestSupport::TempDir user_dir;
    ASSERT_FALSE(user_dir.Path().empty());
    setenv("ZQ_GPU_USER_DIR", user_dir.Path().c_str(), 1);
    ASSERT_TRUE(Common::InitUserPaths());
}

/// The model's verdict on a raw display image of dump `index`: its exit status and its output.
TestSupport::CommandResult CompareWithModel(const std::string& raw, int index) {
    return TestSupport::RunCommand(std::string(ZQ_PYTHON) + " " + ZQ_DEMO_MODEL + " compare " +
                                   raw + " " + std::to_string(index) + " 2>&1");
}

TEST(DemoFrame, DumpedFramesAgreeWithTheSceneModel) {
    ASSERT_NO_FATAL_FAILURE(SetUpUserDirectory());
    const TestSupport::TempDir out;
    ASSERT_FALSE(out.Path().empty());
    GpuRig gpu{SchedulerTest::SharedInstance()};
    auto* const memory = reinterpret_cast<unsigned char*>(DemoMemory);
    DemoPlaceResources(memory);
    for (int index = 0; index < DemoDumpCount; ++index) {
        const int frame = DemoDumpedFrames[index];
        unsigned int size = 0;
        const unsigned int* dcb = DemoWriteFrame(memory, frame, frame & 1, 0, &size);
        ASSERT_TRUE(gpu.Run(std::vector<u32>(dcb, dcb + size / 4))) << "frame " << frame;
        // The target holds the tiled surface's whole slice (its rows padded to whole macro
        // tiles); the picture is its first DemoHeight rows.
        std::vector<u32> texels = gpu.ReadTarget();
        ASSERT_GE(texels.size(), std::size_t{DemoWidth} * DemoHeight) << "frame " << frame;
        texels.resize(std::size_t{DemoWidth} * DemoHeight);
        const std::string raw = out.Path().string() + "/display_" + std::to_string(index) + ".raw";
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(texels.data()),
                   static_cast<std::streamsize>(texels.size() * 4));
        const auto [status, output] = CompareWithModel(raw, index);
        EXPECT_EQ(status, 0) << "frame " << frame << ":\n" << output;
    }
}

} // namespace DemoFrameTest
