/*
 * Checks that a failed assertion or a reached unreachable mark ends the process with status 23 and
 * the expected text on stderr. Failing cases run in a death-test child, whose output is matched
 * against a regular expression; the passing case runs in the test process itself.
 */
#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/fresh_process.h"

namespace {

using ::testing::ExitedWithCode;

// The $ lets nothing follow the stop line.
constexpr const char* StopLine = "STOP: GPU library assertion failed \\(see GPU log above\\)\n$";

TEST(GpuAssert, BareAssertionStopsWithStatus23) {
    EXPECT_EXIT(ASSERT(1 + 1 == 3), ExitedWithCode(23),
                std::string("^GPU \\[Debug\\] <Critical> assert_test\\.cpp:[0-9]+ TestBody: "
                            "Assertion Failed!\n") +
                    StopLine);
}

TEST(GpuAssert, MessageFollowsOnItsOwnLine) {
    EXPECT_EXIT(ASSERT_MSG(false, "bad index {}", 7), ExitedWithCode(23),
                std::string("Assertion Failed!\nbad index 7\n") + StopLine);
}

TEST(GpuAssert, UnreachableUsesTheSameStop) {
    EXPECT_EXIT(UNREACHABLE(), ExitedWithCode(23), std::string("Unreachable code!\n") + StopLine);
    EXPECT_EXIT(UNREACHABLE_MSG("op {}", "x"), ExitedWithCode(23),
                std::string("Unreachable code!\nop x\n") + StopLine);
}

// The ^ anchor proves that LOG_ERROR was dropped, as its line would otherwise come first. setenv
// runs in the child, so the parent's environment is untouched.
TEST(GpuAssert, CriticalIsWrittenAtEveryThreshold) {
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(
        {
            setenv("ZQ_GPU_LOG", "critical", 1);
            LOG_ERROR(Render, "below the threshold");
            ASSERT(false);
        },
        ExitedWithCode(23),
        std::string("^GPU \\[Debug\\] <Critical> assert_test\\.cpp:[0-9]+ TestBody: Assertion "
                    "Failed!\n") +
            StopLine);
}

TEST(GpuAssert, PassingAssertionDoesNothing) {
    ASSERT(true);
    ASSERT_MSG(2 > 1, "never {}", 0);
}

} // namespace
