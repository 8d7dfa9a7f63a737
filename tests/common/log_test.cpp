#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logging/log.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::MatchesRegex;

// The threshold is read once per process, so every case runs in a fresh child process.
struct ThresholdCase {
    const char* value; // nullptr: unset
    int expected;
};

class GpuLogThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(GpuLogThreshold, ParsedOnceFromEnvironment) {
    const ThresholdCase c = GetParam();
    EXPECT_EXIT(
        {
            if (c.value != nullptr) {
                setenv("ZQ_GPU_LOG", c.value, 1);
            } else {
                unsetenv("ZQ_GPU_LOG");
            }
            const int level = Common::Log::GetGpuLogLevel();
            setenv("ZQ_GPU_LOG", "trace", 1); // later changes have no effect
            std::exit(level == c.expected && Common::Log::GetGpuLogLevel() == level ? 0 : 1);
        },
        ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Values, GpuLogThreshold,
                         ::testing::Values(ThresholdCase{nullptr, 3}, ThresholdCase{"", 3},
                                           ThresholdCase{"Warning", 3}, ThresholdCase{"trace", 0},
                                           ThresholdCase{"TRACE", 3}, ThresholdCase{"warn", 3},
                                           ThresholdCase{"debug", 1}, ThresholdCase{"info", 2},
                                           ThresholdCase{"warning", 3}, ThresholdCase{"error", 4},
                                           ThresholdCase{"critical", 5}));

TEST(GpuLog, LineFormatAndGate) {
    EXPECT_EXIT(
        {
            unsetenv("ZQ_GPU_LOG");
            LOG_INFO(Render_Vulkan, "hidden {}", 1);
            LOG_ERROR(Render_Vulkan, "value {:#x}", 255);
            std::exit(0);
        },
        ExitedWithCode(0),
        MatchesRegex("^GPU \\[Render\\.Vulkan\\] <Error> log_test\\.cpp:[0-9]+ TestBody: value "
                     "0xff\n$"));
}

TEST(GpuLog, PathWithoutSlashPrintedWhole) {
    EXPECT_EXIT(
        {
            Common::Log::WriteGpuLogLine(6, "Kernel", Common::Log::Warning, "plain.cpp", 7, "Fn",
                                         "msg");
            std::exit(0);
        },
        ExitedWithCode(0), "^GPU \\[Kernel\\] <Warning> plain\\.cpp:7 Fn: msg\n$");
}

} // namespace
