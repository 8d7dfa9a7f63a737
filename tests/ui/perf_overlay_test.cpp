// The performance overlay's text, the frame timer on an injected clock and the sampler's life.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/hang_guard.h"
#include "support/scoped_env.h"
#include "ui/perf_overlay.h"

namespace {

// Nanoseconds in a millisecond, since FrameTimer::Update takes its clock in nanoseconds.
constexpr s64 Ms = 1'000'000;

TEST(OverlayText, ItemsJoinInTheirOrderWithTheLayoutsSeparator) {
    struct Case {
        // A bit mask: from the lowest bit up, frame rate, frame time, resolution, GPU, CPU, RAM
        // and VRAM. Layout 0 joins the pieces with three spaces, layout 1 with line breaks.
        u32 items;
        s32 layout;
        s32 image_width;
        float average_ms;
        const char* text;
    };
    // An average of 0 ms gives 0 FPS instead of a division by zero. The image height is 1080 in
    // each case, so a width of 0 alone turns the resolution into n/a.
    const Case cases[] = {
        {0b11, 0, 0, 1000.0f / 60.0f, "60 FPS   16.7 ms"},
        {0b11, 1, 0, 1000.0f / 60.0f, "60 FPS\n16.7 ms"},
        {0b1, 0, 0, 0.0f, "0 FPS"},
        {0b100, 0, 0, 10.0f, "n/a"},
        {0b100, 0, 1920, 10.0f, "1920x1080"},
        {0b1111000, 0, 0, 10.0f, "llvmpipe n/a   CPU n/a   RAM n/a   VRAM n/a"},
        {0, 0, 1920, 10.0f, ""},
    };
    Ui::PerfStats stats;
    stats.gpu_name = "llvmpipe";
    for (const Case& c : cases) {
        Ui::Settings settings;
        settings.overlay_items = c.items;
        settings.overlay_layout = c.layout;
        settings.game_image_width = c.image_width;
        settings.game_image_height = 1080;
        EXPECT_EQ(Ui::BuildOverlayText(settings, stats, c.average_ms), c.text) << c.items;
    }
}

TEST(OverlayText, KnownFiguresAndFallbackLabels) {
    Ui::Settings settings;
    // Without a GPU name the piece is labelled GPU. Loads round to whole numbers, 42.4 to 42 and
    // 7.6 to 8, and 3.25 prints as 3.2 because an exact tie rounds to the even digit.
    settings.overlay_items = 0b1111100;
    Ui::PerfStats stats;
    stats.resolution_text = "1280x720";
    stats.gpu_load = 42.4f;
    stats.cpu_load = 7.6f;
    stats.ram_used_gb = 3.25;
    stats.vram_used_gb = 1.0;
    stats.vram_total_gb = 8.0;
    EXPECT_EQ(Ui::BuildOverlayText(settings, stats, 0.0f),
              "1280x720   GPU 42%   CPU 8%   RAM 3.2 GB   VRAM 1.0 / 8.0 GB");
    // A piece never exceeds what its 160-byte buffer holds.
    stats.gpu_name = std::string(300, 'g');
    // Only the GPU piece is left, so its cut is seen alone: 159 characters and the terminating
    // zero fill the buffer, and the load after the name is lost.
    settings.overlay_items = 0b1000;
    EXPECT_EQ(Ui::BuildOverlayText(settings, stats, 0.0f), std::string(159, 'g'));
}

TEST(FrameTimer, AveragesIntervalsUnderASecondOnly) {
    TestSupport::ScopedEnv log{"ZQ_FPS_LOG", nullptr};
    Ui::FrameTimer timer;
    timer.Update(5000 * Ms); // the first frame: an interval from 0, left out
    EXPECT_EQ(timer.AverageMs(), 0.0f);
    timer.Update(5020 * Ms);
    EXPECT_FLOAT_EQ(timer.AverageMs(), 20.0f);
    timer.Update(7020 * Ms); // a two-second pause
    EXPECT_FLOAT_EQ(timer.LastFrameMs(), 2000.0f);
    EXPECT_FLOAT_EQ(timer.AverageMs(), 20.0f);
    s64 now = 7020 * Ms;
    // The earlier 20 ms interval cannot change the text: even if it still counts, (20 + 600 x
    // 16.667) / 601 is 16.67 ms, which prints as 16.7 and 60 FPS.
    for (int i = 0; i < 600; ++i) {
        now += 16'666'667;
        timer.Update(now);
    }
    Ui::Settings settings;
    settings.overlay_items = 0b11;
    EXPECT_EQ(Ui::BuildOverlayText(settings, {}, timer.AverageMs()), "60 FPS   16.7 ms");
}

TEST(FrameTimer, TheFpsLogPrintsOnceASecondWhenEnabled) {
    struct Case {
        const char* value;
        const char* output;
    };
    // Unset, empty and 0 all leave the log off. In the enabled case 61 frames in one second make
    // 61.0 FPS, or 1000 / 61 = 16.39 ms, and the next 60 make 60.0.
    const Case cases[] = {
        {nullptr, ""},
        {"", ""},
        {"0", ""},
        {"1", "[fps] 61.0 (16.39 ms)\n[fps] 60.0 (16.67 ms)\n"},
    };
    for (const Case& c : cases) {
        TestSupport::ScopedEnv log{"ZQ_FPS_LOG", c.value};
        Ui::FrameTimer timer;
        ::testing::internal::CaptureStderr();
        // 121 frames 1/60 s apart. The first window starts at the first frame and counts it, so it
        // closes at the 61st with 61 frames; the second counts the 60 after it.
        for (s64 i = 0; i <= 120; ++i) {
            // Multiplying before dividing keeps rounding from adding up: frame 60 falls exactly 1
            // s after the first and frame 120 exactly 2 s. Adding a truncated step each time would
            // fall short of the second and close the window a frame late.
            timer.Update(1000 * Ms + i * 1'000'000'000 / 60);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.output)
            << (c.value != nullptr ? c.value : "(unset)");
    }
}

TEST(StatsSampler, PublishesTheDeviceNameAndStops) {
    Ui::StatsSampler sampler;
    EXPECT_EQ(sampler.Snapshot().gpu_name, "");
    sampler.Start("Test GPU");
    sampler.Start("Other GPU"); // already running: nothing changes
    const auto start = std::chrono::steady_clock::now();
    // The name is published from the sampler's own thread, so it is polled for. If the guard time
    // runs out the loop ends and the name check fails, instead of the test hanging.
    while (sampler.Snapshot().gpu_name.empty() &&
           std::chrono::steady_clock::now() - start < TestSupport::kHangGuard) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    const Ui::PerfStats stats = sampler.Snapshot();
    EXPECT_EQ(stats.gpu_name, "Test GPU");
    // A negative figure means not known, and must not be taken for a load of 0.
    EXPECT_LT(stats.gpu_load, 0.0f);
    EXPECT_LT(stats.ram_total_gb, 0.0);
    // Stopping cuts the 500 ms sleep short and joins.
    sampler.Stop();
    EXPECT_FALSE(sampler.Running());
    // Stopping a sampler that is already stopped has to be harmless.
    sampler.Stop();
}

TEST(StatsSampler, TheOverlayStartsItOnlyForMachineItemsAndShutdownStopsIt) {
    Ui::Settings& settings = Ui::GetSettings();
    // These three bits are frame rate, frame time and resolution, none of which needs the sampler.
    // Bit 3, the GPU, is the first that does.
    settings.overlay_items = 0b111;
    Ui::SetStatsSource("Test GPU");
    static_cast<void>(Ui::DrawPerfOverlay());
    EXPECT_FALSE(Ui::GetStatsSampler().Running());
    settings.overlay_items = 0b1000;
    static_cast<void>(Ui::DrawPerfOverlay());
    EXPECT_TRUE(Ui::GetStatsSampler().Running());
    Ui::ShutdownStats();
    EXPECT_FALSE(Ui::GetStatsSampler().Running());
    static_cast<void>(Ui::DrawPerfOverlay()); // no source any more: not started again
    EXPECT_FALSE(Ui::GetStatsSampler().Running());
    // The settings are shared by the whole process, so the item mask is set back to 7 for the
    // tests that follow.
    settings.overlay_items = 7;
}

} // namespace
