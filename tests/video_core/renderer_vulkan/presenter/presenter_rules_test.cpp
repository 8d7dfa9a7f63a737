// The presenter's device-free decisions: blit rectangles and frame sizes for windows of other
// aspect ratios (with the 1 x 1 floor for extreme ones), the display view formats, the pipeline
// start-up mode from its switches, the loading screen's pace on a fake clock, the FSR and
// sharpening decisions with their status, and the limit on frames in flight.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/presenter/presenter_rules.h"

namespace {

using Vulkan::BlitRect;
using Vulkan::PipelineStartup;

// Checks the presenter's decision functions on fixed inputs, with no device, window or real clock.
// In the size test the values are chained: the frame size computed for a window feeds the blit
// rectangle, which feeds the check for bars. The start-up test hands its decision callbacks that
// log each read, so it checks which switches were consulted and in what order as well as the
// result. The pacing and frames-in-flight tests keep state between calls, so their calls must stay
// in order; the other tables have independent rows.
constexpr float Aspect16x9 = 16.0f / 9.0f;

TEST(PresenterRules, FramesKeepTheDisplayAspectAndAreBlittedCentred) {
    struct Case {
        u32 sw, sh;
        vk::Extent2D frame;
        // Left, top, right and bottom edges, not a width and height. For 2560 x 1080 the frame is
        // 1080 * 16 / 9 = 1920 wide, the bars are (2560 - 1920) / 2 = 320 each, and the right edge
        // is 320 + 1920 = 2240.
        BlitRect blit;
        bool fills; ///< no bars: presentation need not clear the image first
    };
    // In the 1281 x 720 row the spare pixel halves to 0 in integer division, so the frame starts
    // at 0 and ends at 1280. Column 1280 stays uncovered, which is why that row does not count as
    // filled.
    const Case cases[]{
        {2560, 1440, {2560, 1440}, {0, 0, 2560, 1440}, true},
        {2560, 1080, {1920, 1080}, {320, 0, 2240, 1080}, false},
        {1920, 1200, {1920, 1080}, {0, 60, 1920, 1140}, false},
        {1920, 1080, {1920, 1080}, {0, 0, 1920, 1080}, true},
        {1281, 720, {1280, 720}, {0, 0, 1280, 720}, false}, // a one-pixel bar on the right
    };
    for (const Case& c : cases) {
        const std::optional<vk::Extent2D> frame = Vulkan::FrameSizeFor(c.sw, c.sh, Aspect16x9);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(*frame, c.frame) << c.sw << "x" << c.sh;
        const BlitRect blit = Vulkan::FrameBlitRect(frame->width, frame->height, c.sw, c.sh);
        EXPECT_EQ(blit, c.blit) << c.sw << "x" << c.sh;
        EXPECT_EQ(Vulkan::BlitFillsTarget(blit, c.sw, c.sh), c.fills) << c.sw << "x" << c.sh;
    }
    // A frame made before a resize keeps its own aspect ratio in the new image.
    EXPECT_EQ(Vulkan::FrameBlitRect(1280, 720, 1920, 1200), (BlitRect{0, 60, 1920, 1140}));
    // Scaling to the full width gives 800 * 720 / 1280 = 450 rows, and (800 - 450) / 2 = 175 puts
    // them at 175 to 625.
    EXPECT_EQ(Vulkan::FrameBlitRect(1280, 720, 800, 800), (BlitRect{0, 175, 800, 625}));
}

TEST(PresenterRules, FrameSizesNeverReachZero) {
    // A display 5000 times wider than high in a 1920 x 1080 window would give frames 0 pixels high.
    EXPECT_EQ(Vulkan::FrameSizeFor(1920, 1080, 5000.0f), (vk::Extent2D{1920, 1}));
    // The same floor for the width: 1080 / 5000 is about 0.2, which would truncate to 0.
    EXPECT_EQ(Vulkan::FrameSizeFor(1920, 1080, 1.0f / 5000.0f), (vk::Extent2D{1, 1080}));
    // A window side of 0 is not raised to 1: there is no frame size at all, and callers must
    // handle the empty result.
    EXPECT_EQ(Vulkan::FrameSizeFor(0, 1080, Aspect16x9), std::nullopt);
    EXPECT_EQ(Vulkan::FrameSizeFor(1920, 0, Aspect16x9), std::nullopt);
}

TEST(PresenterRules, DisplayViewFormatsCoverTheFiveShownFormats) {
    using F = vk::Format;
    EXPECT_EQ(Vulkan::FrameViewFormat(0x80000000), F::eB8G8R8A8Srgb);
    EXPECT_EQ(Vulkan::FrameViewFormat(0x80002200), F::eR8G8B8A8Srgb);
    // The three 10-bit formats share one UNORM view, while the two 8-bit ones get sRGB views. The
    // view alone therefore no longer tells which 10-bit format was shown; the name lookup below
    // works from the original code.
    EXPECT_EQ(Vulkan::FrameViewFormat(0x88000000), F::eA2R10G10B10UnormPack32);
    EXPECT_EQ(Vulkan::FrameViewFormat(0x88060000), F::eA2R10G10B10UnormPack32);
    EXPECT_EQ(Vulkan::FrameViewFormat(0x88740000), F::eA2R10G10B10UnormPack32);
    // Video out accepts the 16-bit float format, but the presenter shows a blank frame for it.
    EXPECT_EQ(Vulkan::FrameViewFormat(0xC1060000), std::nullopt);
    EXPECT_STREQ(Vulkan::PixelFormatName(0x88740000), "A2R10G10B10Bt2020Pq");
    EXPECT_STREQ(Vulkan::PixelFormatName(0xC1060000), "unknown");
}

/// Environment switches of one case, and the names the decision read.
struct FakeSwitches {
    FakeSwitches() = default;
    explicit FakeSwitches(std::map<std::string, bool> values_) : values{std::move(values_)} {}

    std::map<std::string, bool> values;
    // Null stands for a switch that is not set, which differs from the empty string; both lead to
    // a background warm-up.
    const char* warm_up = nullptr;
    bool cache_enabled = true;
    bool binaries_supported = true;
    // Grows with every callback and is not cleared by Decide, so a check of the exact list needs a
    // fresh object.
    std::vector<std::string> read;

    // Binary support is passed as a plain value, so unlike the three callbacks it leaves no trace
    // in the log.
    PipelineStartup Decide() {
        return Vulkan::ChoosePipelineStartup(
            [this](const char* name, bool fallback) {
                // Logged before the lookup, so names that fall back to the caller's default are
                // recorded too.
                read.emplace_back(name);
                const auto it = values.find(name);
                return it == values.end() ? fallback : it->second;
            },
            [this] {
                read.emplace_back("cache");
                return cache_enabled;
            },
            binaries_supported,
            [this] {
                read.emplace_back("ZQ_BACKGROUND_WARMUP");
                return warm_up;
            });
    }
};

TEST(PresenterRules, PipelineStartupFollowsItsSwitches) {
    FakeSwitches defaults;
    EXPECT_EQ(defaults.Decide(), PipelineStartup::OnDemand);
    // The capture-only switch is missing because isolation is off, and the warm-up switch because
    // on-demand start-up was already settled.
    EXPECT_EQ(defaults.read, (std::vector<std::string>{"ZQ_PIPELINE_BINARIES",
                                                       "ZQ_PIPELINE_BINARY_ISOLATED", "cache"}));

    FakeSwitches no_binaries{{{"ZQ_PIPELINE_BINARIES", false}}};
    EXPECT_EQ(no_binaries.Decide(), PipelineStartup::Background);
    // With binaries off the cache is not asked about, and the decision goes on to the warm-up
    // switch.
    EXPECT_EQ(no_binaries.read,
              (std::vector<std::string>{"ZQ_PIPELINE_BINARIES", "ZQ_PIPELINE_BINARY_ISOLATED",
                                        "ZQ_BACKGROUND_WARMUP"}));

    // Isolation gives up on-demand start-up only together with capture-only; the next case sets
    // isolation alone and stays on demand.
    FakeSwitches capture_only{
        {{"ZQ_PIPELINE_BINARY_ISOLATED", true}, {"ZQ_PIPELINE_CAPTURE_ONLY", true}}};
    EXPECT_EQ(capture_only.Decide(), PipelineStartup::Background);
    FakeSwitches isolated_only{{{"ZQ_PIPELINE_BINARY_ISOLATED", true}}};
    EXPECT_EQ(isolated_only.Decide(), PipelineStartup::OnDemand);

    FakeSwitches no_cache;
    no_cache.cache_enabled = false;
    EXPECT_EQ(no_cache.Decide(), PipelineStartup::Background);
    FakeSwitches unsupported;
    unsupported.binaries_supported = false;
    EXPECT_EQ(unsupported.Decide(), PipelineStartup::Background);

    // A leading 0 selects blocking even with more text after it, as "0x" shows; the empty string
    // does not.
    for (const auto& [value, mode] :
         std::vector<std::pair<const char*, PipelineStartup>>{{"0", PipelineStartup::Blocking},
                                                              {"0x", PipelineStartup::Blocking},
                                                              {"1", PipelineStartup::Background},
                                                              {"", PipelineStartup::Background}}) {
        // Binaries must be off here, or the on-demand choice would be made before the warm-up
        // value is read.
        FakeSwitches warm{{{"ZQ_PIPELINE_BINARIES", false}}};
        warm.warm_up = value;
        EXPECT_EQ(warm.Decide(), mode) << "ZQ_BACKGROUND_WARMUP=" << value;
    }
}

TEST(PresenterRules, ALoadingScreenIsRedrawnAtMostEveryQuarterSecond) {
    // A warm-up of 1.1 s reporting progress every millisecond: four redraws, at 0.25 s steps.
    constexpr u64 Start = 5'000'000'000;
    Vulkan::LoadingRedrawPace pace{Start};
    std::vector<u64> redraws;
    for (u64 ms = 1; ms <= 1100; ++ms) {
        // A true answer also restarts the interval. After the redraw at 1000 ms the next would be
        // due at 1250 ms, past the end of the loop, so four remain.
        if (pace.Due(Start + ms * 1'000'000)) {
            redraws.push_back(ms);
        }
    }
    EXPECT_EQ(redraws, (std::vector<u64>{250, 500, 750, 1000}));
    Vulkan::LoadingRedrawPace exact{0};
    // A refusal must not move the start of the interval, or the call one nanosecond later would be
    // refused as well.
    EXPECT_FALSE(exact.Due(249'999'999));
    EXPECT_TRUE(exact.Due(250'000'000));
}

TEST(PresenterRules, FsrAndSharpeningFollowTheSizesAndSettings) {
    struct Case {
        const char* name;
        u32 w, h, fw, fh;
        // In order: the FSR switch, the RCAS switch and the sharpening strength in percent. A
        // strength outside 0 to 100 is treated as 75, as the rows with 101 and -5 show.
        Vulkan::FrameSettings settings;
        // Enlarging needs the FSR switch, equal sizes need only the RCAS switch, and a reduction
        // never runs FSR. The last row keeps its width but loses height, so it counts as a
        // reduction.
        bool run_fsr;
        float sharpen;
        bool sharpening_applied;
        // Falls as the strength rises: 2 - 2 * strength / 100, so 40 gives 1.2, 75 gives 0.5 and
        // 100 gives 0.
        float attenuation;
    };
    const Case cases[]{
        {"upscale, fsr on", 1280, 720, 1920, 1080, {true, true, 75}, true, 0.0f, true, 0.5f},
        {"upscale, fsr on, no rcas",
         1280,
         720,
         1920,
         1080,
         {true, false, 75},
         true,
         0.0f,
         false,
         0.5f},
        {"upscale, fsr off", 1280, 720, 1920, 1080, {false, true, 75}, false, 0.0f, false, 0.5f},
        {"equal, rcas on", 1920, 1080, 1920, 1080, {false, true, 100}, true, 0.0f, true, 0.0f},
        {"equal, rcas off", 1920, 1080, 1920, 1080, {true, false, 100}, false, 0.0f, false, 0.0f},
        {"reduce, strength 40", 2560, 1440, 1920, 1080, {true, true, 40}, false, 0.4f, true, 1.2f},
        {"reduce, strength 0", 2560, 1440, 1920, 1080, {true, true, 0}, false, 0.0f, false, 2.0f},
        {"reduce, strength 101",
         2560,
         1440,
         1920,
         1080,
         {true, true, 101},
         false,
         0.75f,
         true,
         0.5f},
        {"reduce, negative strength",
         2560,
         1440,
         1920,
         1080,
         {true, true, -5},
         false,
         0.75f,
         true,
         0.5f},
        {"reduce, rcas off", 2560, 1440, 1920, 1080, {true, false, 40}, false, 0.0f, false, 1.2f},
        {"narrower frame", 1920, 1080, 1920, 800, {true, true, 50}, false, 0.5f, true, 1.0f},
    };
    for (const Case& c : cases) {
        const Vulkan::FrameDecision decision =
            Vulkan::DecideFrame(c.w, c.h, c.fw, c.fh, c.settings);
        EXPECT_EQ(decision.run_fsr, c.run_fsr) << c.name;
        EXPECT_FLOAT_EQ(decision.sharpen, c.sharpen) << c.name;
        EXPECT_EQ(decision.sharpening_applied, c.sharpening_applied) << c.name;
        EXPECT_FLOAT_EQ(decision.fsr.rcas_attenuation, c.attenuation) << c.name;
        // The user's switches are passed on unchanged whatever was decided: with equal sizes and
        // RCAS on, FSR runs although this flag is false.
        EXPECT_EQ(decision.fsr.enable, c.settings.fsr1) << c.name;
        EXPECT_EQ(decision.fsr.use_rcas, c.settings.rcas) << c.name;
    }
}

TEST(PresenterRules, FramesInFlightWaitForTheSurplusOldestTicks) {
    std::deque<u64> ticks;
    std::vector<u64> waited;
    const auto wait = [&waited](u64 tick) { waited.push_back(tick); };
    // Limit 1: every frame waits for the one before it.
    for (u64 tick = 1; tick <= 3; ++tick) {
        // The new tick is queued and the oldest are waited for until the limit holds: tick 2 waits
        // for 1, tick 3 waits for 2, and 3 stays queued.
        Vulkan::LimitFramesInFlight(ticks, tick, 1, wait);
    }
    EXPECT_EQ(waited, (std::vector<u64>{1, 2}));
    EXPECT_EQ(ticks, (std::deque<u64>{3}));
    // Limit 2: growing the limit waits for nothing, then the one before the previous.
    waited.clear();
    Vulkan::LimitFramesInFlight(ticks, 4, 2, wait);
    EXPECT_TRUE(waited.empty());
    // The queue holds 3, 4 and 5 against a limit of 2, so only 3 is waited for.
    Vulkan::LimitFramesInFlight(ticks, 5, 2, wait);
    EXPECT_EQ(waited, (std::vector<u64>{3}));
    // Shrinking waits for the surplus at once; 0 forgets every tick.
    waited.clear();
    // Ticks 4, 5 and 6 are queued for one place, so two waits happen in one call, oldest first.
    Vulkan::LimitFramesInFlight(ticks, 6, 1, wait);
    EXPECT_EQ(waited, (std::vector<u64>{4, 5}));
    Vulkan::LimitFramesInFlight(ticks, 7, 0, wait);
    EXPECT_TRUE(ticks.empty());
    // The list was not cleared before the call with limit 0, so a size still at 2 shows that ticks
    // 6 and 7 were dropped without a wait.
    EXPECT_EQ(waited.size(), 2u);
}

} // namespace
