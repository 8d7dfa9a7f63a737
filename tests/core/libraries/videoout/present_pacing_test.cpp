// Present pacing: the vblank rate and frame limit from the environment, the settings and the
// display; which vblanks carry out flips; the frame deadline on a virtual clock; and the present
// thread and worker on real time.

#include <algorithm>
#include <gtest/gtest.h>

#include "core/libraries/kernel/equeue_test_util.h"
#include "core/libraries/videoout/video_out_fixture.h"
#include "core/platform.h"
#include "support/hang_guard.h"
#include "support/thread_names.h"

namespace {

using namespace VideoOutTest;
using namespace std::chrono_literals;

struct SettingsCase {
    const char* vblank;
    const char* fps;
    double display; // refresh rate the display reports
    s32 settings_limit;
    u32 vblank_hz;
    u32 limit;
    const char* display_line; // null: the display is not asked
};

TEST(PacingSettings, EnvironmentSettingsAndDisplay) {
    for (const SettingsCase& c : {
             SettingsCase{nullptr, nullptr, 144.0, 0, 60, 0, nullptr},
             SettingsCase{"0", nullptr, 144.0, 0, 480, 120, "144 Hz"},
             SettingsCase{"0", nullptr, 143.6, 0, 480, 120, "144 Hz"},
             SettingsCase{"0", nullptr, 50.0, 0, 480, 60, "50 Hz"},
             SettingsCase{"-3", nullptr, 0.0, 0, 480, 60, "60 Hz"},
             SettingsCase{"fast", nullptr, 75.0, 0, 480, 75, "75 Hz"},
             SettingsCase{"0", "90", 144.0, 0, 480, 90, nullptr},
             SettingsCase{"120", nullptr, 144.0, 0, 120, 0, nullptr},
             SettingsCase{nullptr, "30", 60.0, 20, 60, 30, nullptr},
             SettingsCase{nullptr, nullptr, 60.0, 20, 60, 20, nullptr},
             SettingsCase{nullptr, "-1", 60.0, 20, 60, 0, nullptr},
             SettingsCase{"0", nullptr, 144.0, 90, 480, 90, "144 Hz"},
             SettingsCase{nullptr, "", 60.0, 20, 60, 20, nullptr},
         }) {
        bool asked = false;
        testing::internal::CaptureStdout();
        const PacingSettings pacing = MakePacingSettings(c.vblank, c.fps, [&] {
            asked = true;
            return c.display;
        });
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string what = std::string{c.vblank ? c.vblank : "unset"} + " / " +
                                 (c.fps ? c.fps : "unset") + " / " +
                                 std::to_string(c.settings_limit);
        EXPECT_EQ(pacing.vblank_hz, c.vblank_hz) << what;
        EXPECT_EQ(pacing.vblank_period_ns, 1'000'000'000u / c.vblank_hz) << what;
        EXPECT_EQ(EffectiveFrameLimit(pacing, c.settings_limit), c.limit) << what;
        EXPECT_EQ(asked, c.display_line != nullptr) << what;
        if (c.display_line != nullptr) {
            EXPECT_EQ(out, std::string{"GPU: vblank follows the display refresh rate, "} +
                               c.display_line + "\n")
                << what;
        } else {
            EXPECT_EQ(out, "") << what;
        }
    }
}

class PacingTest : public VideoOutFixture {
protected:
    void SetUp() override {
        VideoOutFixture::SetUp();
        EqueueTest::StartServiceOnce();
        presenter.clock = &clock;
        ASSERT_EQ(OpenWithBuffers(1), 0);
    }

    /// Queues a flip of buffer 0 as an end-of-pipe flip does (prepared on this thread).
    void QueueFlip(s64 arg) {
        Port().StoreLabel(0, 1);
        ASSERT_TRUE(Driver().SubmitFlip(&Port(), 0, arg, true));
    }
    u64 FlipCount() {
        FlipStatus status{};
        EXPECT_EQ(sceVideoOutGetFlipStatus(1, &status), 0);
        return status.count;
    }
    u64 VblankCount() {
        VblankStatus status{};
        EXPECT_EQ(sceVideoOutGetVblankStatus(1, &status), 0);
        return status.count;
    }
    std::vector<s64> PresentTimes() {
        std::vector<s64> times;
        for (const auto& call : presenter.Calls("Present")) {
            times.push_back(call.time);
        }
        return times;
    }
};

TEST_F(PacingTest, LockedFlipsOnlyOnVblanksDivisibleByRatePlusOne) {
    // The start line comes once, with the limit in effect.
    testing::internal::CaptureStdout();
    Driver().RunPresentIteration();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "VideoOut: vblank 60 Hz, frame limit 0 FPS\n");
    for (const s32 rate : {0, 1, 2}) {
        ASSERT_EQ(sceVideoOutSetFlipRate(1, rate), 0);
        std::vector<u64> flipped_at;
        QueueFlip(rate);
        for (int i = 0; i < 12; ++i) {
            const u64 vblank = VblankCount();
            const u64 before = FlipCount();
            Driver().RunPresentIteration();
            if (FlipCount() != before) {
                flipped_at.push_back(vblank);
                QueueFlip(rate);
            }
        }
        ASSERT_GE(flipped_at.size(), 3u) << rate;
        for (std::size_t i = 0; i < flipped_at.size(); ++i) {
            EXPECT_EQ(flipped_at[i] % static_cast<u64>(rate + 1), 0u) << rate;
            if (i > 0) {
                EXPECT_EQ(flipped_at[i] - flipped_at[i - 1], static_cast<u64>(rate + 1)) << rate;
            }
        }
        while (Driver().TakeRequest()) {
        }
    }
}

TEST_F(PacingTest, ThirtyFpsSpacesFlipsAndAStallCausesNoBurst) {
    fps_limit = 30;
    constexpr s64 kFrame = 1'000'000'000 / 30;
    QueueFlip(0);
    QueueFlip(1);
    while (FlipCount() < 2) {
        Driver().RunPresentIteration();
    }
    auto times = PresentTimes();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[1] - times[0], kFrame);

    // A 200 ms stall, then six flips queued at once. The deadline is pulled forward to one frame
    // before the stall's end, so at most three flips go at once (the late one and two that take up
    // the pulled-forward frame); the rest follow a frame apart instead of catching up.
    clock.now += 200'000'000;
    const s64 stall_end = clock.now;
    for (int i = 0; i < 6; ++i) {
        QueueFlip(2 + i);
    }
    while (FlipCount() < 8) {
        Driver().RunPresentIteration();
    }
    times = PresentTimes();
    ASSERT_EQ(times.size(), 8u);
    EXPECT_EQ(std::count(times.begin(), times.end(), stall_end), 3);
    for (std::size_t i = 5; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], kFrame) << i;
        EXPECT_LT(times[i] - times[i - 1], kFrame + 1'000'000'000 / 60) << i;
    }

    // A change of the settings' limit while running is announced.
    fps_limit = 0;
    testing::internal::CaptureStdout();
    Driver().RunPresentIteration();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "VideoOut: frame limit 0 FPS\n");
}

TEST_F(PacingTest, PresentThreadAndWorkerOnRealTime) {
    presenter.clock = nullptr; // before the threads can present
    InstallDriver(true);
    // Until the port opens, the present thread may draw blank frames of its own: only the
    // presents of flipped frames are counted.
    const auto flip_presents = [&] {
        std::vector<PresenterCall> out;
        const auto prepared = presenter.Calls("PrepareFrame");
        for (const auto& call : presenter.Calls("Present")) {
            if (std::any_of(prepared.begin(), prepared.end(),
                            [&](const PresenterCall& p) { return p.frame == call.frame; })) {
                out.push_back(call);
            }
        }
        return out;
    };
    ASSERT_EQ(OpenWithBuffers(1), 0);
    const u64 start = VblankCount();
    QueueFlip(9);
    ASSERT_TRUE(WaitUntilTrue([&] { return !flip_presents().empty(); }));
    EXPECT_EQ(flip_presents()[0].thread, "zq:Present");
    EXPECT_EQ(flip_presents()[0].frame, presenter.Calls("PrepareFrame")[0].frame);
    // Vblanks go on by themselves.
    ASSERT_TRUE(WaitUntilTrue([&] { return VblankCount() >= start + 5; }));

    // With Present held, end-of-pipe flips keep being carried out and none stops the process.
    presenter.HoldPresent(true);
    for (int i = 0; i < 30; ++i) {
        QueueFlip(i);
    }
    ASSERT_TRUE(WaitUntilTrue([&] { return FlipCount() == 31; }));
    presenter.HoldPresent(false);
    ASSERT_TRUE(WaitUntilTrue([&] { return flip_presents().size() == 31; }));
}

// A game that draws frame n once it has heard of the flip of frame n - 1, as the demo title does,
// gets ahead of presentation: with the first present held on the worker, the game hears of every
// flip and prepares every later frame, and the presents, once let go, come in flip order.
TEST_F(PacingTest, GameHearsOfFlipsWhilePresentsAreStillRunning) {
    presenter.clock = nullptr; // before the threads can present
    // Held before the threads start, so that not even a blank frame's present returns.
    presenter.HoldPresent(true);
    InstallDriver(true);
    ASSERT_EQ(OpenWithBuffers(2), 0);
    const s64 queue = EqueueTest::NewQueue("game");
    ASSERT_EQ(sceVideoOutAddFlipEvent(queue, 1, nullptr), 0);

    constexpr s64 kFrames = 4;
    s64 flipped = -1;
    // Waits for flip events until the flip of `frame` has been heard of; false after the guard.
    const auto hear_flip_of = [&](s64 frame) {
        while (flipped < frame) {
            const auto events = EqueueTest::Wait(queue, EqueueTest::kMustComeMicros);
            if (events.empty()) {
                return false;
            }
            for (const Kernel::GuestEvent& event : events) {
                flipped = std::max(flipped, static_cast<s64>(static_cast<u64>(event.data) >> 16));
            }
        }
        return true;
    };
    for (s64 frame = 0; frame < kFrames; ++frame) {
        ASSERT_TRUE(hear_flip_of(frame - 1)) << "no flip event before frame " << frame;
        const u32 buffer = static_cast<u32>(frame & 1);
        Port().StoreLabel(buffer, 1); // the game's end-of-pipe label write
        ASSERT_TRUE(Driver().SubmitFlip(&Port(), static_cast<s32>(buffer), frame, true));
    }
    ASSERT_TRUE(hear_flip_of(kFrames - 1)) << "no flip event of the last frame";
    // Every frame was prepared and flipped, yet the worker is still in its first present (a
    // blank frame of the closed port or frame 0): none has returned.
    EXPECT_EQ(presenter.Calls("PrepareFrame").size(), static_cast<size_t>(kFrames));
    EXPECT_EQ(FlipCount(), static_cast<u64>(kFrames));
    EXPECT_LE(presenter.Calls("Present").size(), 1u);

    presenter.HoldPresent(false);
    const auto prepared = presenter.Calls("PrepareFrame");
    const auto flip_presents = [&] {
        std::vector<Vulkan::Frame*> frames;
        for (const auto& call : presenter.Calls("Present")) {
            if (std::any_of(prepared.begin(), prepared.end(),
                            [&](const PresenterCall& p) { return p.frame == call.frame; })) {
                frames.push_back(call.frame);
            }
        }
        return frames;
    };
    ASSERT_TRUE(WaitUntilTrue([&] { return flip_presents().size() == kFrames; }));
    for (s64 frame = 0; frame < kFrames; ++frame) {
        EXPECT_EQ(flip_presents()[static_cast<size_t>(frame)],
                  prepared[static_cast<size_t>(frame)].frame)
            << frame;
    }
    EXPECT_EQ(Kernel::sceKernelDeleteEqueue(queue), 0);
}

// Game threads change the event lists and the flip rate while the present thread flips and ticks.
TEST_F(PacingTest, EventsAndRateChangeWhileFlipsRun) {
    presenter.clock = nullptr; // before the threads can present
    InstallDriver(true);
    ASSERT_EQ(OpenWithBuffers(1), 0);
    const s64 queue = EqueueTest::NewQueue("churn");
    std::thread game{[&] {
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(sceVideoOutAddFlipEvent(queue, 1, nullptr), 0);
            EXPECT_EQ(sceVideoOutAddVblankEvent(queue, 1, nullptr), 0);
            EXPECT_EQ(sceVideoOutSetFlipRate(1, i % 2), 0);
            EXPECT_EQ(RemoveFlipEvent(queue, 1), 0);
            EXPECT_EQ(RemoveVblankEvent(queue, 1), 0);
        }
    }};
    for (int i = 0; i < 20; ++i) {
        QueueFlip(i);
    }
    game.join();
    EXPECT_EQ(sceVideoOutSetFlipRate(1, 0), 0);
    ASSERT_TRUE(WaitUntilTrue([&] { return FlipCount() == 20; }));
    EXPECT_TRUE(Port().flip_events.empty());
    EXPECT_EQ(Kernel::sceKernelDeleteEqueue(queue), 0);
}

TEST_F(PacingTest, WithoutTheWorkerThePresentThreadPresents) {
    SetVideoOutDriver(nullptr);
    presenter.clock = nullptr;
    setenv("ZQ_PRESENT_THREAD", "0", 1);
    VideoOutHosts hosts;
    hosts.gpu = gpu.get();
    hosts.presenter = &presenter;
    hosts.images = &registrar;
    SetVideoOutDriver(std::make_unique<VideoOutDriver>(1920, 1080, std::move(hosts)));
    EXPECT_FALSE(Driver().UsesPresentWorker());
    ASSERT_EQ(OpenWithBuffers(1), 0);
    QueueFlip(3);
    ASSERT_TRUE(WaitUntilTrue([&] { return !presenter.Calls("Present").empty(); }));
    EXPECT_EQ(presenter.Calls("Present")[0].thread, "Corvane:Present");
    EXPECT_EQ(TestSupport::CountThreadsNamed("zq:Present"), 0);
}

// On real time the vblank comes at the default 60 Hz: never sooner (the lower bound of the time
// is exact), and it comes at all (the upper bound is the hang guard).
TEST_F(PacingTest, VblanksOnRealTimeComeAtSixtyHertz) {
    presenter.clock = nullptr;
    const auto before = std::chrono::steady_clock::now();
    InstallDriver(true);
    ASSERT_TRUE(WaitUntilTrue([&] { return VblankCount() >= 30; }));
    const u64 count = VblankCount();
    const auto elapsed = std::chrono::steady_clock::now() - before;
    // The first tick is due at once; every further one a period after the one before.
    EXPECT_GE(elapsed, (count - 1) * 1'000'000'000ns / 60) << count << " vblanks";
    EXPECT_TRUE(TestSupport::ReturnedBeforeHangGuard(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
}

TEST_F(PacingTest, ClosedPortShowsBlankFramesOnlyWhileTheWorkerIsIdle) {
    presenter.HoldPresent(true);
    presenter.clock = nullptr;
    InstallDriver(true);
    ASSERT_TRUE(WaitUntilTrue([&] { return !presenter.Calls("Present").empty(); }));
    const u64 vblank = VblankCount();
    ASSERT_TRUE(WaitUntilTrue([&] { return VblankCount() >= vblank + 5; }));
    const auto blanks = presenter.Calls("PrepareBlankFrame");
    ASSERT_EQ(blanks.size(), 1u);
    EXPECT_TRUE(blanks[0].flag);
    EXPECT_EQ(blanks[0].thread, "zq:Present");
    presenter.HoldPresent(false);
}

} // namespace
