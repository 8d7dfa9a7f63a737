// Skips that CI does not accept. Outside CI a test whose platform piece is missing (no X display,
// no validation layer) is skipped with its reason; in CI (the CI variable set, as CI services do)
// the same test fails, because CI installs everything the tests need.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace TestSupport {

inline bool InCi() {
    const char* value = std::getenv("CI");
    if (value == nullptr) {
        return false;
    }
    const std::string_view text{value};
    return !text.empty() && text != "0" && text != "false";
}

} // namespace TestSupport

/// Skips the current test with `reason` (a streamable text), or fails it in CI.
#define ZQ_SKIP_OUTSIDE_CI(reason)                                                                 \
    do {                                                                                           \
        if (::TestSupport::InCi()) {                                                               \
            FAIL() << reason << " (CI must run this test: install what scripts/setup installs)";   \
        }                                                                                          \
        GTEST_SKIP() << reason;                                                                    \
    } while (0)
