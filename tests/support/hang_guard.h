// How long a test waits for something that must happen before it calls it a hang. Tests check
// the lower bound of a timed wait exactly and its upper bound only against this guard: a busy or
// slow machine (one core, sanitizers, other jobs) may take far longer than usual, and whether
// something is fast enough is measured in bench/, not asserted here.
#pragma once

#include <chrono>

#include <gtest/gtest.h>

namespace TestSupport {

inline constexpr std::chrono::seconds kHangGuard{30};

/// The upper bound of a wait that should take `expected`: it came back at all, within the guard.
/// Use as EXPECT_TRUE(ReturnedBeforeHangGuard(elapsed, expected)).
template <typename Rep, typename Period>
::testing::AssertionResult ReturnedBeforeHangGuard(
    std::chrono::duration<Rep, Period> elapsed,
    std::chrono::duration<Rep, Period> expected = std::chrono::duration<Rep, Period>::zero()) {
    if (elapsed < expected + kHangGuard) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "hung: returned after "
           << std::chrono::duration<double>(elapsed).count() << " s, the guard is "
           << std::chrono::duration<double>(expected + kHangGuard).count() << " s";
}

/// The same for waits measured in seconds.
inline ::testing::AssertionResult ReturnedBeforeHangGuard(double elapsed_seconds,
                                                          double expected_seconds = 0.0) {
    return ReturnedBeforeHangGuard(std::chrono::duration<double>(elapsed_seconds),
                                   std::chrono::duration<double>(expected_seconds));
}

} // namespace TestSupport
