// Debug labels close the piped road: with ZQ_VK_MARKERS on (read once per process, hence a program
// of its own) and ZQ_DRAW_PIPE=1, the pipe exists but the first-pixels scene runs on the direct
// road through the command processor and the real rasterizer on lavapipe. No packet is queued,
// an in-order callback runs at once, the labels reach the command buffer in balanced scopes
// around the clear and the draw, and the pixels match the CPU reference; also under the
// validation layer. The game's own marker packets become labels too.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/handoff.h"
#include "video_core/renderer_vulkan/rasterizer/first_pixels_scene.h"
#include "video_core/renderer_vulkan/rasterizer/gpu_rig.h"
#include "video_core/renderer_vulkan/validated_run.h"

namespace DrawMarkersRoadTest {

using namespace DrawRigTest;

// Read once, at the first rasterizer; the command processor reads it at construction.
const bool markers_on = [] { return setenv("ZQ_VK_MARKERS", "1", 1) == 0; }();

/// The label commands recorded, in order: "begin <text>", "insert <text>", "end".
TestSupport::EventLog* trace = nullptr;

struct Originals {
    PFN_vkCmdBeginDebugUtilsLabelEXT begin;
    PFN_vkCmdEndDebugUtilsLabelEXT end;
    PFN_vkCmdInsertDebugUtilsLabelEXT insert;
} originals{};

void BeginLabel(VkCommandBuffer cmd, const VkDebugUtilsLabelEXT* label) {
    trace->Add(std::string{"begin "} + label->pLabelName);
    originals.begin(cmd, label);
}
void EndLabel(VkCommandBuffer cmd) {
    trace->Add("end");
    originals.end(cmd);
}
/// The colour of the last inserted label.
std::array<float, 4> inserted_colour{};

void InsertLabel(VkCommandBuffer cmd, const VkDebugUtilsLabelEXT* label) {
    trace->Add(std::string{"insert "} + label->pLabelName);
    std::copy(std::begin(label->color), std::end(label->color), inserted_colour.begin());
    originals.insert(cmd, label);
}

/// Logs the label commands while it lives; made before the scheduler whose command buffers get
/// them exists and destroyed after it is gone.
class ScopedLabelTrace {
public:
    explicit ScopedLabelTrace(TestSupport::EventLog& log) {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        trace = &log;
        originals = {d.vkCmdBeginDebugUtilsLabelEXT, d.vkCmdEndDebugUtilsLabelEXT,
                     d.vkCmdInsertDebugUtilsLabelEXT};
        d.vkCmdBeginDebugUtilsLabelEXT = &BeginLabel;
        d.vkCmdEndDebugUtilsLabelEXT = &EndLabel;
        d.vkCmdInsertDebugUtilsLabelEXT = &InsertLabel;
    }
    ~ScopedLabelTrace() {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkCmdBeginDebugUtilsLabelEXT = originals.begin;
        d.vkCmdEndDebugUtilsLabelEXT = originals.end;
        d.vkCmdInsertDebugUtilsLabelEXT = originals.insert;
        trace = nullptr;
    }
    ScopedLabelTrace(const ScopedLabelTrace&) = delete;
    ScopedLabelTrace& operator=(const ScopedLabelTrace&) = delete;
};

bool in_order_ran = false;
void NoteInOrder(AmdGpu::Liverpool&, std::span<const u32>) {
    in_order_ran = true;
}

/// Runs the labelled scene on `instance`, whose entry points are in the dispatcher; true when
/// every check passed.
bool RunLabelledScene(const Vulkan::Instance& instance) {
    using namespace FirstPixelsTest;
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    if (d.vkCmdBeginDebugUtilsLabelEXT == nullptr || d.vkCmdEndDebugUtilsLabelEXT == nullptr ||
        d.vkCmdInsertDebugUtilsLabelEXT == nullptr) {
        ADD_FAILURE() << "no debug labels on this device";
        return false;
    }
    in_order_ran = false;

    const StreamCase c{"eliminate first"};
    TestSupport::EventLog log;
    std::vector<u32> texels;
    {
        const ScopedLabelTrace tracing{log};
        setenv("ZQ_DRAW_PIPE", "1", 1);
        GpuRig gpu{instance};
        unsetenv("ZQ_DRAW_PIPE");
        Vulkan::DrawPipe* pipe = gpu.rasterizer->GetDrawPipe();
        EXPECT_TRUE(gpu.rasterizer->MarkersEnabled());
        if (pipe == nullptr || !PlaceScene() || !gpu.Run(Stream(c))) {
            ADD_FAILURE() << "no draw pipe, or the scene did not run";
            return false;
        }
        texels = gpu.ReadTarget();
        EXPECT_TRUE(gpu.liverpool->SendCommand<true>([&] {
            const std::array<u32, 1> payload{0};
            EXPECT_FALSE(gpu.rasterizer->RunInOrder(&NoteInOrder, *gpu.liverpool, payload, 38));
            EXPECT_TRUE(in_order_ran) << "an in-order callback was queued";
            EXPECT_EQ(pipe->PacketsEnqueued(), 0u);
            EXPECT_EQ(pipe->WritePosition(), 0u);
            EXPECT_EQ(pipe->WaitedDrains(), 0u);
        }));
    }

    // Balanced scopes, one around the clear and one around the draw.
    const std::vector<std::string> calls = log.Names();
    s32 depth = 0;
    for (const std::string& call : calls) {
        depth += call.starts_with("begin ") ? 1 : call == "end" ? -1 : 0;
        EXPECT_GE(depth, 0) << call;
    }
    EXPECT_EQ(depth, 0);
    const auto begins = [&](std::string_view text) {
        return std::any_of(calls.begin(), calls.end(), [&](const std::string& call) {
            return call.starts_with("begin ") && call.find(text) != std::string::npos;
        });
    };
    EXPECT_TRUE(begins("EliminateFastClear:MRT=")) << calls.size() << " label commands";
    EXPECT_TRUE(begins(":DrawIndex")) << calls.size() << " label commands";

    if (texels.size() != Size * Size) {
        ADD_FAILURE() << texels.size() << " texels";
        return false;
    }
    u32 mismatches = 0;
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            const std::optional<u32> expected = Expected(c, x, y);
            if (expected && !NearTexel(texels[y * Size + x], *expected) && ++mismatches <= 4) {
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex
                              << texels[y * Size + x] << ", expected " << *expected;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
    return !::testing::Test::HasFailure();
}

/// The game's own markers (push, colour, pop) in the stream before the scene's packets reach the
/// command buffer as a begun, an inserted and an ended label, in stream order.
bool RunGameMarkers(const Vulkan::Instance& instance) {
    using namespace FirstPixelsTest;
    using Tag = AmdGpu::Pm4NopTag;
    using TestSupport::Pm4Builder;
    Pm4Builder b;
    b.Marker(Tag::PushMarker, "shadow pass");
    // "red" and its zero in dword 2; the colour 0xAARRGGBB 8 bytes after the zero, at dword 5.
    b.Type3(AmdGpu::Pm4ItOpcode::Nop,
            {static_cast<u32>(Tag::PushColorMarker), 0x00646572, 0, 0, 0x80FF4000});
    b.Raw(Stream(StreamCase{"eliminate first"}));
    b.Nop(static_cast<u32>(Tag::PopMarker), 5);

    TestSupport::EventLog log;
    {
        const ScopedLabelTrace tracing{log};
        GpuRig gpu{instance};
        if (!PlaceScene() || !gpu.Run(b.Dwords())) {
            ADD_FAILURE() << "the scene did not run";
            return false;
        }
    }
    std::vector<std::string> calls = log.Names();
    const auto at = [&](std::string_view call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    const auto count = static_cast<std::ptrdiff_t>(calls.size());
    EXPECT_LT(at("begin shadow pass"), at("insert red"));
    EXPECT_LT(at("insert red"), count);
    // The last command is the game's pop, after the scene's own balanced scopes.
    EXPECT_EQ(calls.empty() ? "" : calls.back(), "end");
    EXPECT_LT(at("begin shadow pass"), count - 1);
    EXPECT_NEAR(inserted_colour[0], 1.0f, 1e-6);
    EXPECT_NEAR(inserted_colour[1], 64.0f / 255.0f, 1e-6);
    EXPECT_NEAR(inserted_colour[2], 0.0f, 1e-6);
    EXPECT_NEAR(inserted_colour[3], 128.0f / 255.0f, 1e-6);
    return !::testing::Test::HasFailure();
}

class DrawMarkersRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(markers_on);
        SetUpPixelUserDirectory();
    }
};

TEST_F(DrawMarkersRoad, LabelsTakeTheDirectRoadWithThePipeClosed) {
    EXPECT_TRUE(RunLabelledScene(SchedulerTest::SharedInstance()));
}

TEST_F(DrawMarkersRoad, GameMarkersBecomeLabels) {
    EXPECT_TRUE(RunGameMarkers(SchedulerTest::SharedInstance()));
}

TEST_F(DrawMarkersRoad, GameMarkersAreCleanUnderTheValidationLayer) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) { return RunGameMarkers(instance); }, ::testing::_);
}

TEST_F(DrawMarkersRoad, LabelledSceneIsCleanUnderTheValidationLayer) {
    VulkanTest::ExpectCleanValidatedRun(
        [](const Vulkan::Instance& instance) { return RunLabelledScene(instance); }, ::testing::_);
}

} // namespace DrawMarkersRoadTest
