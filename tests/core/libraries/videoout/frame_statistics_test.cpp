// Frame diagnostics on a virtual clock: the pacing summary against a Python model, stall blocks,
// the wait profile's top sites, the capture trigger, and the address of the shown buffer.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "core/libraries/videoout/frame_statistics.h"
#include "core/libraries/videoout/video_out_fixture.h"
#include "support/command_output.h"

namespace {

using namespace VideoOutTest;

// Drives the frame statistics by hand: a test moves a virtual clock, calls OnFlip, and checks the
// text captured from stdout or the shared display state. RunFlips does this for a list of gaps,
// while tests that need time before the first flip or a trigger path build their own
// FrameStatistics. Hooks supply counters, wait sites and compiler figures, and their lambdas
// capture test locals by reference, so those locals must outlive the run. Reports come by virtual
// time, so a run's length decides how many are printed: 400 gaps of a 60 Hz frame give one, 700
// give two.
std::size_t CountOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Flips at the given gaps (ns) after a first flip; returns what was printed.
std::string RunFlips(const std::vector<s64>& gaps, FrameStatisticsHooks hooks = {},
                     bool perf_diag = false) {
    // The first flip comes with the clock unmoved since construction, so its sample is 0 ns, and N
    // gaps produce N + 1 flips.
    VirtualClock clock;
    FrameStatistics statistics{clock, true, perf_diag, "", 60, std::move(hooks)};
    testing::internal::CaptureStdout();
    statistics.OnFlip(0x1000);
    for (const s64 gap : gaps) {
        clock.now += gap;
        statistics.OnFlip(0x1000);
    }
    return testing::internal::GetCapturedStdout();
}

TEST(FrameStatistics, PacingLineMatchesAPythonModel) {
    // The seed fixes the generator, but the standard leaves the distribution's algorithm to the
    // library, so the gaps may differ between platforms. That is why the model gets the actual
    // gaps instead of the test holding a stored result.
    std::mt19937 random{58};
    std::uniform_int_distribution<s64> jitter{-2'000'000, 2'000'000};
    std::vector<s64> gaps;
    s64 total = 0;
    // Six seconds of about 60 FPS with a few long frames (below the stall threshold too).
    while (total < 5'000'000'000) {
        s64 gap = 16'666'667 + jitter(random);
        // Gaps 5, 42, 79 and so on become 30 ms: over 1.5 times a median near 16.7 ms (about 25
        // ms), so the last figure of the line is not zero.
        if (gaps.size() % 37 == 5) {
            gap = 30'000'000;
        }
        gaps.push_back(gap);
        // The loop ends with the first gap that reaches 5 s. The report has to fall on that last
        // flip, because the model below counts every gap.
        total += gap;
    }
    const std::string out = RunFlips(gaps);
    const auto at = out.find("Frame pacing: ");
    ASSERT_NE(at, std::string::npos) << out;
    // The newline is kept in the line because Python's print ends its output with one.
    const std::string line = out.substr(at, out.find('\n', at) - at + 1);
    EXPECT_EQ(CountOf(out, "Frame stats: "), 1u);

    std::string args;
    args += " 0"; // the first flip's own sample
    for (const s64 gap : gaps) {
        args += " " + std::to_string(gap);
    }
    // The script is passed to the shell in single quotes, so it must not contain one itself. The
    // median is the upper middle sample, without averaging: for 295 samples it is index 147, and
    // p99 is index 292. The variance is clamped at zero because rounding can make the difference
    // slightly negative.
    const std::string model = R"(
import math, sys
x = [int(v) / 1e6 for v in sys.argv[1:]]
n = len(x)
s = sorted(x)
median = s[n // 2]
p99 = s[min(99 * n // 100, n - 1)]
mean = sum(x) / n
var = max(sum(v * v for v in x) / n - mean * mean, 0.0)
over = sum(1 for v in x if v > 1.5 * median)
print("Frame pacing: median %.2f ms, stddev %.2f ms, p99 %.2f ms, %u frames over 1.5x median" %
      (median, math.sqrt(var), p99, over))
)";
    const auto expected =
        TestSupport::CommandOutput("python3 -c '" + model + "'" + args);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(line, *expected);
}

TEST(FrameStatistics, StallBlocks) {
    struct Case {
        const char* what;
        std::vector<s64> gaps;
        std::size_t stalls;
    };
    const s64 frame = 16'000'000;
    const s64 slow = 100'000'000;
    std::vector<s64> eleven;
    // Eleven pairs of 16 ms and 100 ms last 1.276 s, well inside one report period. Ten blocks are
    // expected for the eleven slow frames, which pins the cap on printed stalls.
    for (int i = 0; i < 11; ++i) {
        eleven.push_back(frame);
        eleven.push_back(slow);
    }
    for (const Case& c : {Case{"one slow frame", {frame, slow, frame}, 1},
                          Case{"eleven slow frames", eleven, 10},
                          Case{"only the first flip was slow", {}, 0},
                          Case{"40 ms is not a stall", {frame, 40'000'000}, 0}}) {
        VirtualClock clock;
        FrameStatistics statistics{clock, true, false, "", 60, {}};
        testing::internal::CaptureStdout();
        clock.now += slow; // before the first flip: never reported
        statistics.OnFlip(0x1000);
        for (const s64 gap : c.gaps) {
            clock.now += gap;
            statistics.OnFlip(0x1000);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(CountOf(out, "Stall: "), c.stalls) << c.what;
        // The leading spaces are part of the match: each stall line must bring its indented second
        // line, and the cap must hold back both together.
        EXPECT_EQ(CountOf(out, "       fault handlers: "), c.stalls) << c.what;
    }
}

TEST(FrameStatistics, StallLineShowsTheFrameDifferences) {
    FrameCounters counters{};
    FrameStatisticsHooks hooks;
    // Each reading adds the same amount, so the stall line must show one step (2 compiles, 3.0 ms)
    // and not the running total. An additional reading per flip would double the figures.
    hooks.read_counters = [&] {
        counters.compiles += 2;
        counters.gpu_tick_wait_ns += 3'000'000;
        return counters;
    };
    const std::string out = RunFlips({16'000'000, 50'000'000}, hooks);
    EXPECT_NE(out.find("Stall: 50.0 ms frame; waits: readback 0.0 ms, GPU ticks 3.0 ms, recorder "
                       "0.0 ms, host copies 0.0 ms; 2 compiles 0.0 ms; GC 0.0 ms\n"),
              std::string::npos)
        << out;
}

// Counters read once a period start from zero: the first report takes everything counted since
// the start (the compiles of the first frame come before its flip), each later one what came since.
TEST(FrameStatistics, ReportsCountFromTheStartThenFromTheLastReport) {
    FrameCounters counters{};
    counters.compiles = 5;
    int readings = 0;
    FrameStatisticsHooks hooks;
    hooks.read_counters = [&] {
        // The 300th gap brings the time to 5,000,000,100 ns and the first report; the second
        // follows some 300 flips later. Reading 400 therefore falls between them, and its two
        // compiles belong to the second report alone.
        if (++readings == 400) {
            counters.compiles += 2;
        }
        return counters;
    };
    const std::string out = RunFlips(std::vector<s64>(700, 16'666'667), hooks);
    const auto first = out.find("Frame stats: ");
    const auto second = out.find("Frame stats: ", first + 1);
    ASSERT_NE(second, std::string::npos) << out;
    // The search stops where the second report starts, so a 5 printed there cannot satisfy it. The
    // leading "); " keeps a number such as 15 from matching.
    EXPECT_NE(out.substr(first, second - first).find("); 5 shader/pipeline compiles,"),
              std::string::npos)
        << out;
    EXPECT_NE(out.substr(second).find("); 2 shader/pipeline compiles,"), std::string::npos)
        << out;
}

TEST(FrameStatistics, WaitProfileTopSixteenByBasename) {
    std::vector<WaitSite> sites;
    for (u32 i = 0; i < 20; ++i) {
        // Odd sites use forward slashes and even ones backslashes, so the basename must be cut at
        // either separator. Site i has i ms of CPU submit time, which makes the expected ranking
        // simply descending line numbers.
        sites.push_back({i % 2 ? "src/a/b/site.cpp" : "C:\\x\\win.cpp", i, 1, u64{i} * 1'000'000,
                         500'000, 250'000});
    }
    sites.push_back({"idle.cpp", 99, 0, 900'000'000, 0, 0});
    const std::string out = FormatWaitProfile(sites);
    std::istringstream lines{out};
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) {
        got.push_back(line);
    }
    // The idle site would rank first but has no calls; sites 19 down to 5 fill the rest.
    ASSERT_EQ(got.size(), 15u) << out;
    EXPECT_EQ(got[0], "Wait profile: site.cpp:19; 1 calls, CPU submit 19.000 ms, semaphore wait "
                      "0.500 ms, max wait 0.250 ms");
    EXPECT_EQ(got[1].rfind("Wait profile: win.cpp:18;", 0), 0u) << got[1];
    EXPECT_EQ(got[14].rfind("Wait profile: site.cpp:5;", 0), 0u) << got[14];

    FrameStatisticsHooks hooks;
    int taken = 0;
    hooks.take_wait_profile = [&] {
        ++taken;
        return std::vector<WaitSite>{{"x/y.cpp", 7, 2, 1'000'000, 0, 0}};
    };
    const std::string report = RunFlips(std::vector<s64>(400, 16'666'667), hooks, true);
    // Checked before the next run, which shares the same counter through the copied hook.
    EXPECT_EQ(taken, 1);
    EXPECT_NE(report.find("Wait profile: y.cpp:7; 2 calls"), std::string::npos) << report;
    EXPECT_EQ(RunFlips(std::vector<s64>(400, 16'666'667), hooks, false).find("Wait profile"),
              std::string::npos);
}

// The compiler line sits between the frame line and the wait profile, once per report, and only
// when the process has an asynchronous compiler.
TEST(FrameStatistics, CompilerStatsLineOnlyWithACompiler) {
    FrameStatisticsHooks hooks;
    int readings = 0;
    hooks.read_compiler_stats = [&]() -> std::optional<CompilerStats> {
        ++readings;
        // 1,250,000 ns is 1.25 ms, which binary floating point holds exactly; the tie rounds to
        // even, hence the 1.2 expected below.
        return CompilerStats{3, 12, 1'250'000, 40'000'000, 2, 7};
    };
    hooks.take_wait_profile = [] {
        return std::vector<WaitSite>{{"x/y.cpp", 7, 2, 1'000'000, 0, 0}};
    };
    const std::string report = RunFlips(std::vector<s64>(400, 16'666'667), hooks, true);
    EXPECT_EQ(readings, 1);
    const auto line = report.find("Compiler stats: capture queue 3, compile queue 12; queue waits: "
                                  "capture 1.2 ms, compile 40.0 ms; pools retained 2, reused 7\n");
    ASSERT_NE(line, std::string::npos) << report;
    EXPECT_LT(report.find("Frame stats: "), line);
    EXPECT_LT(line, report.find("Wait profile: "));

    // A hook that returns nothing and a hook that was never set must both leave the line out.
    hooks.read_compiler_stats = [] { return std::optional<CompilerStats>{}; };
    EXPECT_EQ(RunFlips(std::vector<s64>(400, 16'666'667), hooks).find("Compiler stats"),
              std::string::npos);
    EXPECT_EQ(RunFlips(std::vector<s64>(400, 16'666'667)).find("Compiler stats"),
              std::string::npos);
}

TEST(FrameStatistics, CaptureTriggerArmsOnceOnlyForARegularFile) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("zq_capture_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path trigger = dir / "trigger";
    VirtualClock clock;
    // Statistics output is off here, so the captured text can be compared whole with the capture
    // message.
    FrameStatistics statistics{clock, false, false, trigger.string(), 60, {}};
    DisplayState& display = GetDisplayState();
    // The display state is shared by the whole process, so the test sets it to idle before
    // starting and again at the end.
    display.capture_state = 0;

    const auto flip = [&] {
        testing::internal::CaptureStdout();
        statistics.OnFlip(0x1000);
        return testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(flip(), "");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // flip looks at it.
    std::ofstream{trigger} << "go";
    EXPECT_EQ(flip(), "Frame capture: armed\n");
    EXPECT_FALSE(fs::exists(trigger));
    EXPECT_EQ(display.capture_state.load(), 1u);
    // While armed the file is left alone.
    std::ofstream{trigger} << "again";
    EXPECT_EQ(flip(), "");
    EXPECT_TRUE(fs::exists(trigger));
    fs::remove(trigger);

    // A directory or a symlink (even to a regular file) is neither removed nor arms.
    display.capture_state = 0;
    fs::create_directory(trigger);
    EXPECT_EQ(flip(), "");
    EXPECT_TRUE(fs::is_directory(trigger));
    fs::remove(trigger);
    const fs::path target = dir / "target";
    std::ofstream{target} << "x";
    fs::create_symlink(target, trigger);
    // The check has to look at the link itself; following it would find a regular file and arm.
    EXPECT_EQ(flip(), "");
    EXPECT_TRUE(fs::is_symlink(trigger));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(display.capture_state.load(), 0u);

    // The window's capture key arms as well.
    display.capture_requested = 1;
    // The symlink is still in place, so this arming can come only from the request, which the flip
    // also clears.
    EXPECT_EQ(flip(), "Frame capture: armed\n");
    EXPECT_EQ(display.capture_requested.load(), 0u);
    display.capture_state = 0;
    fs::remove_all(dir);
}

using ShownBufferTest = VideoOutFixture;

TEST_F(ShownBufferTest, FlipsRecordTheShownAddress) {
    ASSERT_EQ(OpenWithBuffers(2), 0);
    // The frame pointer is a made-up non-null value, which works because the recording presenter
    // never dereferences frames. Buffer index 1 is the second registered buffer, at 0x2000.
    Driver().Flip({reinterpret_cast<Vulkan::Frame*>(1), &Port(), 0, 1, false});
    EXPECT_EQ(GetDisplayState().last_flip_address.load(), 0x2000u);
    // Index -1 names no buffer, so the recorded address must return to 0 instead of keeping the
    // previous one.
    Driver().Flip({reinterpret_cast<Vulkan::Frame*>(1), &Port(), 0, -1, false});
    EXPECT_EQ(GetDisplayState().last_flip_address.load(), 0u);
}

} // namespace
