/*
 * Checks the GPU log from the outside: a child process sets the threshold variable, writes lines
 * to standard error and exits, and the parent judges it by exit status and captured text. The
 * threshold is read from the environment once and then kept, so the variable has to be set before
 * the first query or log call in that process. Tests that depend on the threshold therefore ask
 * for a fresh process. The last test sends standard error to a file instead, and the child itself
 * reads it back.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/fresh_process.h"
#include "common/logging/log.h"
#include "common/temp_dir.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::MatchesRegex;

// Null is passed on as it is, because the cases use it for an unset variable, which is not the
// same input as an empty one.
void SetThreshold(const char* value) {
    TestSupport::SetEnv("ZQ_GPU_LOG", value);
}

struct ThresholdCase {
    const char* value; // nullptr: unset
    // Runs from 0 for trace to 5 for critical. Unset, empty and unknown values give 3, the level
    // of warning.
    int expected;
};

class GpuLogThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(GpuLogThreshold, ParsedOnceFromEnvironment) {
    const ThresholdCase c = GetParam();
    TestSupport::FreshProcess fresh;
    // The outcome travels in the exit status, since a failed expectation inside the child would
    // not fail the parent. With "error" the first query gives 4, and the second must still give 4
    // although the variable now says "trace".
    EXPECT_EXIT(
        {
            SetThreshold(c.value);
            const int level = Common::Log::GetGpuLogLevel();
            setenv("ZQ_GPU_LOG", "trace", 1); // later changes have no effect
            std::exit(level == c.expected && Common::Log::GetGpuLogLevel() == level ? 0 : 1);
        },
        ExitedWithCode(0), "");
}

// Names match only as whole lower-case words. If case were ignored, "TRACE" would give 0 instead
// of 3; if blanks were trimmed, " error" would give 4.
INSTANTIATE_TEST_SUITE_P(Values, GpuLogThreshold,
                         ::testing::Values(ThresholdCase{nullptr, 3}, ThresholdCase{"", 3},
                                           ThresholdCase{"Warning", 3}, ThresholdCase{"trace", 0},
                                           ThresholdCase{"TRACE", 3}, ThresholdCase{"warn", 3},
                                           ThresholdCase{"debug", 1}, ThresholdCase{"info", 2},
                                           ThresholdCase{"warning", 3}, ThresholdCase{"error", 4},
                                           ThresholdCase{"critical", 5}, ThresholdCase{"0", 3},
                                           ThresholdCase{"trace ", 3}, ThresholdCase{" error", 3}));

// Each case writes one line per level; exactly the levels at or above the threshold appear.
struct GateCase {
    const char* value;
    // Has to match the child's entire standard error, so an extra line fails the case just as a
    // missing one does.
    const char* expected_regex;
};

class GpuLogGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(GpuLogGate, WritesLevelsAtOrAboveTheThreshold) {
    const GateCase c = GetParam();
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(
        {
            SetThreshold(c.value);
            LOG_TRACE(Lib_GnmDriver, "called");
            LOG_DEBUG(Lib_GnmDriver, "called");
            LOG_INFO(Lib_GnmDriver, "called");
            LOG_WARNING(Lib_GnmDriver, "called");
            LOG_ERROR(Lib_GnmDriver, "called");
            LOG_CRITICAL(Lib_GnmDriver, "called");
            std::exit(0);
        },
        ExitedWithCode(0), MatchesRegex(c.expected_regex));
}

// Pasted together from adjacent literals, so the level must itself be a string literal. The line
// number stays open, while the function is TestBody because the death test's statement runs inside
// the test's own body.
#define ZQ_GATE_LINE(level)                                                                        \
    "GPU \\[Lib\\.GnmDriver\\] <" level "> log_test\\.cpp:[0-9]+ TestBody: called\n"
INSTANTIATE_TEST_SUITE_P(
    Values, GpuLogGate,
    ::testing::Values(GateCase{nullptr, "^" ZQ_GATE_LINE("Warning") ZQ_GATE_LINE("Error")
                                            ZQ_GATE_LINE("Critical") "$"},
                      GateCase{"", "^" ZQ_GATE_LINE("Warning") ZQ_GATE_LINE("Error")
                                       ZQ_GATE_LINE("Critical") "$"},
                      GateCase{"trace", "^" ZQ_GATE_LINE("Trace") ZQ_GATE_LINE("Debug")
                                            ZQ_GATE_LINE("Info") ZQ_GATE_LINE("Warning")
                                                ZQ_GATE_LINE("Error") ZQ_GATE_LINE("Critical") "$"},
                      GateCase{"info", "^" ZQ_GATE_LINE("Info") ZQ_GATE_LINE("Warning")
                                           ZQ_GATE_LINE("Error") ZQ_GATE_LINE("Critical") "$"},
                      GateCase{"critical", "^" ZQ_GATE_LINE("Critical") "$"}));
#undef ZQ_GATE_LINE

// With the variable unset the info line must not appear. The other two show the formatting, 255
// becoming 0xff, and that a call inside a lambda is logged under the name operator().
TEST(GpuLog, LineFormatAndGate) {
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(
        {
            unsetenv("ZQ_GPU_LOG");
            LOG_INFO(Render_Vulkan, "hidden {}", 1);
            LOG_ERROR(Render_Vulkan, "value {:#x}", 255);
            [] { LOG_WARNING(Frontend, "in {}", "lambda"); }();
            std::exit(0);
        },
        ExitedWithCode(0),
        MatchesRegex("^GPU \\[Render\\.Vulkan\\] <Error> log_test\\.cpp:[0-9]+ TestBody: value "
                     "0xff\nGPU \\[Frontend\\] <Warning> log_test\\.cpp:[0-9]+ operator\\(\\): in "
                     "lambda\n$"));
}

// The first argument is the length of the name that follows, so the name need not end there: 12
// characters of "Kernel.EventXYZ" give "Kernel.Event". Directories are cut from the path, and a
// newline inside the message is written unchanged.
TEST(GpuLog, PathWithoutSlashPrintedWhole) {
    EXPECT_EXIT(
        {
            Common::Log::WriteGpuLogLine(6, "Kernel", Common::Log::Warning, "plain.cpp", 7, "Fn",
                                         "msg");
            Common::Log::WriteGpuLogLine(12, "Kernel.EventXYZ", Common::Log::Error,
                                         "/a/b/event.cpp", 8, "Gn", "two\nlines");
            std::exit(0);
        },
        ExitedWithCode(0),
        "^GPU \\[Kernel\\] <Warning> plain\\.cpp:7 Fn: msg\n"
        "GPU \\[Kernel\\.Event\\] <Error> event\\.cpp:8 Gn: two\nlines\n$");
}

// Lines written by several threads at once come out whole.
TEST(GpuLog, ConcurrentLinesStayWhole) {
    TestSupport::TempDir dir;
    const std::string log_path = (dir.Path() / "stderr.txt").string();
    // The child's exit status tells what went wrong: 2 if standard error could not be redirected,
    // 3 for a damaged line, 4 for a wrong number of lines.
    EXPECT_EXIT(
        {
            if (std::freopen(log_path.c_str(), "w", stderr) == nullptr) {
                std::_Exit(2);
            }
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([t] {
                    for (int i = 0; i < 500; ++i) {
                        // The run of x marks the end of the message, so a line cut short or mixed
                        // with another can be recognised.
                        LOG_ERROR(Render, "thread {} line {} {}", t, i, std::string(64, 'x'));
                    }
                });
            }
            for (auto& thread : threads) {
                // All writers must be done before the file is read, or lines still to come would
                // be missing from the count.
                thread.join();
            }
            std::fflush(stderr);
            std::ifstream in{log_path};
            // (std::regex trips a false warning of GCC 12 under the sanitizers.)
            const std::string head = "GPU [Render] <Error> log_test.cpp:";
            const std::string tail = std::string(64, 'x');
            std::string line;
            int count = 0;
            while (std::getline(in, line)) {
                // Besides the right start and end, a second "GPU" further along is looked for, as
                // it would betray two messages run together on one line.
                const bool whole = line.starts_with(head) && line.ends_with(" " + tail) &&
                                   line.find(" operator(): thread ") != std::string::npos &&
                                   line.find("GPU", 1) == std::string::npos &&
                                   line.find(" line ") != std::string::npos;
                if (!whole) {
                    std::_Exit(3);
                }
                // Four threads with 500 lines each must add up to 2000, so a line lost as a whole
                // is noticed too.
                ++count;
            }
            std::_Exit(count == 2000 ? 0 : 4);
        },
        ExitedWithCode(0), "");
}

} // namespace
