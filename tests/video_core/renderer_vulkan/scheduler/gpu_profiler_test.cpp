// GPU timestamp profiler: the switch, the per-frame timestamp limit and closing query, the report
// after five seconds of an injected clock, render-pass and image-scope labels (keys checked against
// a Python model), each interval charged to the label that opens it, and a frame slot whose work
// was never submitted.

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/scheduler_fixture.h"

namespace {

using namespace SchedulerTest;
using Vulkan::GpuProfiler;
using Vulkan::ProfiledImage;
using Vulkan::ProfiledPrograms;
using Vulkan::ProfiledRenderTargets;
using Vulkan::RenderState;
using Vulkan::Scheduler;

constexpr s32 Rgba8 = VK_FORMAT_R8G8B8A8_UNORM;
constexpr s32 D32 = VK_FORMAT_D32_SFLOAT;
constexpr u64 Second = 1'000'000'000;

/// The injected clock.
std::atomic<u64> fake_now{0};
u64 FakeClock() {
    return fake_now.load();
}

/// Installs a profiler as the process's one for its lifetime, then removes and destroys it.
class InstalledProfiler {
public:
    InstalledProfiler(Scheduler& scheduler, GpuProfiler::Clock clock = &FakeClock)
        : profiler{std::make_unique<GpuProfiler>(SharedInstance(), scheduler, clock)} {
        previous = Vulkan::ExchangeGpuProfiler(profiler.get());
    }
    ~InstalledProfiler() { Vulkan::ExchangeGpuProfiler(previous); }
    GpuProfiler* operator->() { return profiler.get(); }
    GpuProfiler& operator*() { return *profiler; }

private:
    std::unique_ptr<GpuProfiler> profiler;
    GpuProfiler* previous = nullptr;
};

/// Logs the query index of every timestamp written, and passes the call on.
struct TimestampSpy {
    static inline std::vector<u32> queries;
    static inline PFN_vkCmdWriteTimestamp2 real = nullptr;
    static void VKAPI_CALL Write(VkCommandBuffer cmdbuf, VkPipelineStageFlags2 stage,
                                 VkQueryPool pool, u32 query) {
        queries.push_back(query);
        real(cmdbuf, stage, pool, query);
    }
};

class ScopedTimestampSpy {
public:
    ScopedTimestampSpy() {
        TimestampSpy::queries.clear();
        TimestampSpy::real = entry.Original();
    }

private:
    ScopedEntry<PFN_vkCmdWriteTimestamp2> entry{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdWriteTimestamp2,
                                                &TimestampSpy::Write};
};

/// Render targets over a small image table; remembers which images were touched.
class FakeTargets final : public ProfiledRenderTargets {
public:
    std::array<u32, 8> colors;
    u32 depth = NoImage;
    std::map<u32, ProfiledImage> images;
    std::multiset<u32> touched;

    FakeTargets() { colors.fill(NoImage); }
    u32 ColorTargetImage(u32 index) const override { return colors[index]; }
    u32 DepthTargetImage() const override { return depth; }
    ProfiledImage TouchImage(u32 id) override {
        touched.insert(id);
        return images.at(id);
    }
};

RenderState PassState(u16 width, u16 height, u16 colors) {
    RenderState state{};
    state.width = width;
    state.height = height;
    state.num_layers = 1;
    state.num_color_attachments = colors;
    return state;
}

/// Registers a label text and writes its timestamp.
void Mark(GpuProfiler& profiler, u64 key) {
    profiler.Mark(key, [key] { return "label " + std::to_string(key); });
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream{text};
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

class Profiler : public ::testing::Test {
protected:
    void SetUp() override { fake_now = 0; }
    Vulkan::Instance& instance = SharedInstance();
};

TEST_F(Profiler, MadeOnlyWhenTheSwitchBeginsWithOne) {
    struct Case {
        const char* value; // null: unset
        bool made;
    };
    const Case cases[]{{nullptr, false}, {"", false}, {"0", false},
                       {"yes", false},   {"1", true}, {"10", true}};
    Scheduler scheduler{instance, false};
    ASSERT_EQ(Vulkan::GetGpuProfiler(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        ScopedEnv env{"ZQ_GPU_PROFILE", c.value};
        ::testing::internal::CaptureStdout();
        GpuProfiler* const made = Vulkan::CreateGpuProfilerFromEnvironment(instance, scheduler);
        const std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(made != nullptr, c.made);
        EXPECT_EQ(Vulkan::GetGpuProfiler(), made);
        EXPECT_EQ(output, c.made ? "GPU profile: on (timestamp period 1.00 ns)\n" : "");
        if (made != nullptr) {
            // A second call while one exists makes no other.
            EXPECT_EQ(Vulkan::CreateGpuProfilerFromEnvironment(instance, scheduler), made);
            delete Vulkan::ExchangeGpuProfiler(nullptr);
        }
    }
}

TEST_F(Profiler, FullFrameKeepsItsLastQueryForTheClosingTimestamp) {
    Scheduler scheduler{instance, false};
    InstalledProfiler profiler{scheduler};
    ScopedTimestampSpy spy;
    profiler->BeginFrame(); // an empty frame is not closed; slot 1 is next
    EXPECT_TRUE(TimestampSpy::queries.empty());
    ASSERT_EQ(profiler->CurrentSlot(), 1u);
    for (u32 i = 0; i < GpuProfiler::QueriesPerSlot; ++i) {
        Mark(*profiler, 1 + i % 7);
    }
    ASSERT_EQ(TimestampSpy::queries.size(), 4095u) << "the 4,096th labelled timestamp was kept";
    EXPECT_EQ(TimestampSpy::queries.back(), 4096u + 4094u);
    profiler->BeginFrame();
    ASSERT_EQ(TimestampSpy::queries.size(), 4096u);
    EXPECT_EQ(TimestampSpy::queries.back(), 4096u + 4095u);
    scheduler.Finish();
}

/// Records one frame with `labels` distinct labels, submits it and collects it three frames
/// later, with the clock at `collect_at`; returns the standard output of the collecting frame.
std::string FrameReport(Scheduler& scheduler, GpuProfiler& profiler, u32 labels, u64 collect_at) {
    for (u32 i = 0; i < labels; ++i) {
        Mark(profiler, 100 + i);
    }
    profiler.BeginFrame();
    scheduler.Finish();
    profiler.BeginFrame();
    profiler.BeginFrame();
    fake_now = collect_at;
    ::testing::internal::CaptureStdout();
    profiler.BeginFrame();
    return ::testing::internal::GetCapturedStdout();
}

TEST_F(Profiler, ReportAfterFiveSecondsShowsAtMostThirtyLabels) {
    struct Case {
        u32 labels;
        std::size_t lines;
    };
    for (const Case c : {Case{3, 3}, Case{35, 30}}) {
        SCOPED_TRACE(c.labels);
        fake_now = 0;
        Scheduler scheduler{instance, true};
        InstalledProfiler profiler{scheduler};
        const std::string output = FrameReport(scheduler, *profiler, c.labels, 5 * Second);
        const std::vector<std::string> lines = Lines(output);
        ASSERT_EQ(lines.size(), 1 + c.lines) << output;
        EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                                  "GPU profile: [0-9]+\\.[0-9]{2} ms/frame over 1 frames, " +
                                  std::to_string(c.labels) + " labels"));
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_THAT(lines[i], ::testing::MatchesRegex(
                                      " +[0-9]+\\.[0-9]{3} ms/frame +1\\.0/frame  label 1[0-9]+"));
        }
        EXPECT_EQ(profiler->CollectedFrames(), 0u) << "the report keeps its frames";
    }
}

TEST_F(Profiler, NoReportBeforeFiveSecondsOrWithoutACollectedFrame) {
    Scheduler scheduler{instance, true};
    InstalledProfiler profiler{scheduler};
    // Collected, but the window is one nanosecond short.
    EXPECT_EQ(FrameReport(scheduler, *profiler, 2, 5 * Second - 1), "");
    EXPECT_EQ(profiler->CollectedFrames(), 1u);
    // Past the window with a collected frame: both frames are reported.
    const std::string output = FrameReport(scheduler, *profiler, 2, 5 * Second);
    EXPECT_THAT(output, ::testing::StartsWith("GPU profile: "));
    EXPECT_THAT(output, ::testing::HasSubstr(" over 2 frames, 2 labels\n"));
    // Ten seconds on, no frame collected in the window: nothing.
    fake_now = 15 * Second;
    ::testing::internal::CaptureStdout();
    profiler->BeginFrame();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    scheduler.Finish();
}

TEST_F(Profiler, RenderPassLabels) {
    Scheduler scheduler{instance, false};
    InstalledProfiler profiler{scheduler};
    FakeTargets targets;
    targets.images = {{1, {Rgba8, 64, 32}}, {2, {Rgba8, 64, 32}}, {3, {D32, 64, 32}}};
    const ProfiledPrograms programs{0x1111, 0x2222};

    // Two passes over different images of the same extent and formats share one label.
    targets.colors[0] = 1;
    targets.depth = 3;
    const RenderState first = PassState(64, 32, 2);
    profiler->MarkRenderPass(targets, programs, first);
    const u64 key = profiler->LastLabel();
    ASSERT_NE(profiler->LabelText(key), nullptr);
    EXPECT_EQ(*profiler->LabelText(key),
              "pass 64x32 [R8G8B8A8Unorm - ] depth D32Sfloat vs 0000000000001111 ps "
              "0000000000002222");
    EXPECT_EQ(targets.touched, (std::multiset<u32>{1, 3}));
    targets.colors[0] = 2;
    RenderState second = first;
    second.writer_words[0] = 1;
    profiler->MarkRenderPass(targets, programs, second);
    EXPECT_EQ(profiler->LastLabel(), key);
    EXPECT_EQ(profiler->SlotTimestampCount(0), 2u);

    // Another pixel program is another pass.
    profiler->MarkRenderPass(targets, ProfiledPrograms{0x1111, 0x3333}, second);
    EXPECT_NE(profiler->LastLabel(), key);
    // A colour target past the attachment count does not enter the key.
    targets.colors[5] = 1;
    profiler->MarkRenderPass(targets, programs, second);
    EXPECT_EQ(profiler->LastLabel(), key);

    // The same state as the open pass marks nothing: beginning it again starts no pass.
    scheduler.BeginRendering(second);
    const u32 count = profiler->SlotTimestampCount(0);
    profiler->MarkRenderPass(targets, programs, second);
    EXPECT_EQ(profiler->SlotTimestampCount(0), count);
    EXPECT_TRUE(scheduler.IsRendering());
    // A timestamp is never written inside rendering.
    profiler->MarkRenderPass(targets, programs, first);
    EXPECT_FALSE(scheduler.IsRendering());
    EXPECT_EQ(profiler->SlotTimestampCount(0), count + 1);

    // One colour target without an image, no depth target.
    FakeTargets bare;
    profiler->MarkRenderPass(bare, ProfiledPrograms{}, PassState(16, 8, 1));
    EXPECT_EQ(*profiler->LabelText(profiler->LastLabel()),
              "pass 16x8 [- ] depth - vs 0000000000000000 ps 0000000000000000");
    scheduler.Finish();
}

TEST_F(Profiler, ImageScopes) {
    static constexpr const char* Download = "image download";
    Scheduler scheduler{instance, false};
    Scheduler other{instance, false};
    InstalledProfiler profiler{scheduler};
    const ProfiledImage image{Rgba8, 64, 32};
    {
        Vulkan::ImageProfileScope scope;
        GpuProfiler::BeginImageScope(scope, other, Download, image);
        EXPECT_TRUE(scope.IsInert());
    }
    EXPECT_EQ(profiler->SlotTimestampCount(0), 0u);

    Mark(*profiler, 7);
    {
        Vulkan::ImageProfileScope scope;
        GpuProfiler::BeginImageScope(scope, scheduler, Download, image);
        const u64 key = GpuProfiler::ImageScopeKey(reinterpret_cast<u64>(Download), image);
        EXPECT_EQ(profiler->LastLabel(), key);
        ASSERT_NE(profiler->LabelText(key), nullptr);
        EXPECT_EQ(*profiler->LabelText(key), "image download R8G8B8A8Unorm 64x32");
    }
    // Closing resumed the enclosing label.
    EXPECT_EQ(profiler->LastLabel(), 7u);
    EXPECT_EQ(profiler->SlotTimestampCount(0), 3u);
    EXPECT_EQ(GpuProfiler::FormatName(0x7FFF0000), "invalid ( 7fff0000 )");
    scheduler.Finish();
}

TEST(ProfilerKeys, ImageScopeKeysMatchAPythonModel) {
    const std::string command =
        std::string("python3 '") + ZQ_IMAGE_SCOPE_KEY_MODEL + "' 20261213 2000";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        output.append(buffer, n);
    }
    ASSERT_EQ(pclose(pipe), 0) << command;
    int cases = 0;
    for (const std::string& line : Lines(output)) {
        std::istringstream fields{line};
        u64 address = 0;
        u64 width = 0;
        u64 height = 0;
        s64 format = 0;
        u64 key = 0;
        fields >> address >> width >> height >> format >> key;
        const ProfiledImage image{static_cast<s32>(format), static_cast<u32>(width),
                                  static_cast<u32>(height)};
        EXPECT_EQ(GpuProfiler::ImageScopeKey(address, image), key) << line;
        ++cases;
    }
    EXPECT_EQ(cases, 2000);
}

/// Replaces the timestamps of every three-query read-back with `values`.
struct QueryResultsSpy {
    static inline std::array<u64, 3> values{};
    static inline PFN_vkGetQueryPoolResults real = nullptr;
    static VkResult VKAPI_CALL Get(VkDevice device, VkQueryPool pool, u32 first, u32 count,
                                   std::size_t size, void* data, VkDeviceSize stride,
                                   VkQueryResultFlags flags) {
        const VkResult result = real(device, pool, first, count, size, data, stride, flags);
        if (result == VK_SUCCESS && count == values.size()) {
            std::memcpy(data, values.data(), sizeof(values));
        }
        return result;
    }
};

TEST_F(Profiler, EachIntervalIsChargedToTheLabelThatOpensIt) {
    Scheduler scheduler{instance, true};
    InstalledProfiler profiler{scheduler};
    ScopedEntry<PFN_vkGetQueryPoolResults> entry{
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetQueryPoolResults, &QueryResultsSpy::Get};
    QueryResultsSpy::real = entry.Original();
    QueryResultsSpy::values = {100, 400, 1000};
    // Two labels and the frame's closing timestamp, collected when slot 0 comes round again.
    Mark(*profiler, 7);
    Mark(*profiler, 8);
    profiler->BeginFrame();
    scheduler.Finish();
    for (int frame = 0; frame < 3; ++frame) {
        profiler->BeginFrame();
    }
    ASSERT_EQ(profiler->TimestampPeriod(), 1.0) << "lavapipe counts in nanoseconds";
    EXPECT_EQ(profiler->CollectedFrames(), 1u);
    const auto [first_ms, first_count] = profiler->LabelTotal(7);
    const auto [second_ms, second_count] = profiler->LabelTotal(8);
    EXPECT_DOUBLE_EQ(first_ms, 0.0003);
    EXPECT_DOUBLE_EQ(second_ms, 0.0006);
    EXPECT_EQ(first_count, 1u);
    EXPECT_EQ(second_count, 1u);
}

TEST_F(Profiler, SlotNeverSubmittedIsDroppedWithoutWaiting) {
    Scheduler scheduler{instance, false};
    InstalledProfiler profiler{scheduler};
    // Four frames without a submission: the fourth BeginFrame comes back to slot 0.
    std::future<void> frames = std::async(std::launch::async, [&] {
        for (int frame = 0; frame < 4; ++frame) {
            Mark(*profiler, 10 + frame);
            profiler->BeginFrame();
        }
    });
    ASSERT_EQ(frames.wait_for(std::chrono::seconds{30}), std::future_status::ready)
        << "BeginFrame waited for a frame that was never submitted";
    frames.get();
    EXPECT_EQ(profiler->CollectedFrames(), 0u);
    EXPECT_EQ(profiler->SlotTimestampCount(0), 0u);

    // Slot 1 is dropped the same way; once submitted, slots 2, 3 and the reused slot 0 are
    // collected.
    Mark(*profiler, 20);
    profiler->BeginFrame();
    EXPECT_EQ(profiler->CollectedFrames(), 0u);
    scheduler.Finish();
    for (int frame = 0; frame < 3; ++frame) {
        profiler->BeginFrame();
    }
    EXPECT_EQ(profiler->CollectedFrames(), 3u);
}

TEST_F(Profiler, SubmissionMarksTheIdleLabelOnItsOwnSchedulerOnly) {
    Scheduler scheduler{instance, false};
    Scheduler other{instance, false};
    InstalledProfiler profiler{scheduler};
    other.Finish();
    EXPECT_EQ(profiler->SlotTimestampCount(0), 0u);
    scheduler.Finish();
    EXPECT_EQ(profiler->LastLabel(), Vulkan::ProfilerLabels::GpuIdleKey);
    ASSERT_NE(profiler->LabelText(Vulkan::ProfilerLabels::GpuIdleKey), nullptr);
    EXPECT_EQ(*profiler->LabelText(Vulkan::ProfilerLabels::GpuIdleKey),
              "(between submissions: GPU idle)");
}

} // namespace
