#pragma once

// The Neo-mode switch is read once per process, so each model's checks run in a fresh copy of the
// test program with ZQ_NEO_MODE set before anything reads it.

#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fresh_process.h"

namespace TestSupport {

/// Runs `check` in a fresh process with ZQ_NEO_MODE set to `neo_mode` (null: unset) and expects
/// it to find nothing; `check` returns one line per problem, which the failure shows.
inline void ExpectNoProblemsWithNeoMode(const char* neo_mode,
                                        const std::function<std::string()>& check) {
    FreshProcess fresh;
    EXPECT_EXIT(
        {
            SetEnv("ZQ_NEO_MODE", neo_mode);
            const std::string problems = check();
            fmt::print(stderr, "{}", problems);
            std::exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$")
        << "ZQ_NEO_MODE " << (neo_mode != nullptr ? neo_mode : "unset");
}

} // namespace TestSupport
