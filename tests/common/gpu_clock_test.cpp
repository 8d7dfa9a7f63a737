// The GPU clock scaling against exact integer arithmetic in Python, and the one cached time-stamp
// frequency.

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/gpu_clock.h"
#include "support/command_output.h"

namespace {

TEST(GpuClock, ScalingEqualsExactFloorModulo64) {
    const char* source_dir = std::getenv("ZQ_SOURCE_DIR");
    ASSERT_NE(source_dir, nullptr);
    const std::string command =
        std::string("python3 ") + source_dir + "/tests/common/gpu_clock.py 20261213 100000";
    const std::optional<std::string> output = TestSupport::CommandOutput(command);
    ASSERT_TRUE(output.has_value()) << command;

    std::istringstream lines{*output};
    u64 t, f, g, expected;
    int compared = 0;
    int mismatches = 0;
    // Extraction stops at the end of the output or at text that is not a number. The count check
    // after the loop turns a short or empty output into a failure instead of a silent pass.
    while (lines >> t >> f >> g >> expected) {
        const u64 actual = Common::ScaleTscToGpuClock(t, f, g);
        // The && raises the counter on mismatches only; the first five are printed, the rest just
        // counted.
        if (actual != expected && ++mismatches <= 5) {
            ADD_FAILURE() << "t=" << t << " f=" << f << " g=" << g << ": " << actual
                          << " != " << expected;
        }
        ++compared;
    }
    EXPECT_EQ(compared, 200000);
    EXPECT_EQ(mismatches, 0);
}

TEST(GpuClock, FrequencyIsMeasuredOnceAndCounterAdvances) {
    const u64 frequency = Common::TscFrequency();
    EXPECT_GT(frequency, 0u);
    // Exact equality shows the value is cached, as a second measurement would likely differ
    // slightly.
    EXPECT_EQ(Common::TscFrequency(), frequency);
    EXPECT_EQ(Common::GpuCoreClockFrequency(), 800'000'000u); // ZQ_NEO_MODE is unset in tests
    const u64 first = Common::GpuClockCounter();
    // Equality is allowed because two close reads can fall on the same tick.
    EXPECT_GE(Common::GpuClockCounter(), first);
}

} // namespace
