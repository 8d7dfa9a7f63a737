// A frame capture of a real PM4 stream, with the detail texts on: the textured scene
// (textured_scene.h) runs through the command processor with the real rasterizer, caches and
// scheduler on lavapipe. An armed capture starts at the first draw into the display buffer, a
// blended draw into another target follows, and the next draw into the display buffer ends the
// frame. The file written equals the golden file frame_capture_stream.txt: passes, targets,
// sampled images, buffer dumps, and the draw, texture, vertex-buffer and blend lines.
// A program of its own: ZQ_CAPTURE_DETAIL is read once per process.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"
#include "video_core/amdgpu/display_buffers.h"
#include "video_core/renderer_vulkan/frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_rig.h"
#include "video_core/renderer_vulkan/rasterizer/textured_scene.h"

namespace {

using namespace DrawRigTest;
using namespace TexturedScene;

constexpr u64 Offscreen = GuestBase + (2ull << 20);
// Blending on: source alpha, one minus source alpha, added.
constexpr u32 BlendControl = 1u << 30 | 4u | 5u << 8;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(FrameCaptureStream, ARealStreamWithDetailTextsWritesTheGoldenFile) {
    setenv("ZQ_CAPTURE_DETAIL", "1", 1);
    ASSERT_TRUE(FrameCapture::DetailEnabled());
    SetUpPixelUserDirectory();
    const TestSupport::TempDir captures;
    const TestSupport::ScopedEnv where{"ZQ_CAPTURE_DIR", captures.Path().c_str()};
    GpuRig gpu{SchedulerTest::SharedInstance()};
    ASSERT_NO_FATAL_FAILURE(PlaceScene());
    VideoCore::AddDisplayBufferAddress(Target);
    VideoCore::GetDisplayState().last_flip_address.store(Target);

    FrameCapture::SetMode(FrameCapture::Armed);
    ASSERT_TRUE(gpu.Run(Stream())) << "the batch did not finish";
    ASSERT_EQ(FrameCapture::Mode(), FrameCapture::Capturing);
    ASSERT_TRUE(gpu.Run(Stream({.target = Offscreen, .blend_control = BlendControl}))) << "the batch did not finish";
    ASSERT_TRUE(gpu.Run(Stream())) << "the batch did not finish";
    EXPECT_EQ(FrameCapture::Mode(), FrameCapture::Off);

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator{captures.Path()}) {
        files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u);
    const std::string golden = ReadFile(std::filesystem::path{TestSupport::SourceDir()} /
                                        "tests/video_core/renderer_vulkan/rasterizer/"
                                        "frame_capture_stream.txt");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(ReadFile(files[0]), golden);
}

} // namespace
