/*
 * Checks the deadline arithmetic: adding microseconds to a timespec with the carry into seconds,
 * and turning a monotonic deadline back into the microseconds left.
 */
#include <gtest/gtest.h>

#include "runtime/libraries/kernel/deadline.h"

namespace Libraries::Kernel {
namespace {

struct AddCase {
    timespec base;
    u64 micros;
    timespec expected;
};

TEST(DeadlineTest, AddMicrosCarriesIntoSeconds) {
    // In the row with 1'999'999 microseconds, 1 s and 999'999'000 ns are added to 10 s and
    // 999'999'999 ns. The nanoseconds reach 1'999'998'999, so one second is carried, giving 12 s
    // and 999'998'999 ns.
    const AddCase cases[] = {
        {{10, 0}, 0, {10, 0}},
        {{10, 0}, 1, {10, 1'000}},
        {{10, 999'999'999}, 1, {11, 999}},
        {{10, 999'000'000}, 1'000, {11, 0}},
        {{10, 500'000'000}, 1'500'000, {12, 0}},
        {{10, 999'999'999}, 1'999'999, {12, 999'998'999}},
        {{0, 0}, 0xFFFFFFFFull, {4294, 967'295'000}},
    };
    for (const AddCase& c : cases) {
        const timespec sum = AddMicros(c.base, c.micros);
        EXPECT_EQ(sum.tv_sec, c.expected.tv_sec) << c.base.tv_sec << " " << c.micros;
        EXPECT_EQ(sum.tv_nsec, c.expected.tv_nsec) << c.base.tv_nsec << " " << c.micros;
    }
}

TEST(DeadlineTest, MicrosUntilMonotonicCountsDown) {
    const timespec deadline = MonotonicDeadlineAfterMicros(2'000'000);
    const u32 left = MicrosUntilMonotonic(deadline);
    // The lower bound allows a slow machine a full second between the two calls.
    EXPECT_GT(left, 1'000'000u);
    EXPECT_LE(left, 2'000'000u);
    // A deadline long past gives 0; an unsigned difference must not wrap to a huge wait.
    EXPECT_EQ(MicrosUntilMonotonic(timespec{0, 0}), 0u);
}

} // namespace
} // namespace Libraries::Kernel
