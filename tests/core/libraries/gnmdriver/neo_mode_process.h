#pragma once

// The Neo-mode switch and the GPU log threshold are read once per process, so checks that depend
// on them run in a fresh copy of the test program with the variables set before anything reads
// them.

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fresh_process.h"

namespace TestSupport {

/// Runs `check` in a fresh process with each variable of `environment` set (a null value: unset)
/// and expects it to find nothing; `check` returns one line per problem, which the failure shows.
inline void
ExpectNoProblemsInFreshProcess(const std::vector<std::pair<const char*, const char*>>& environment,
                               const std::function<std::string()>& check) {
    FreshProcess fresh;
    std::string described;
    for (const auto& [name, value] : environment) {
        described += fmt::format("{}={} ", name, value != nullptr ? value : "(unset)");
    }
    EXPECT_EXIT(
        {
            for (const auto& [name, value] : environment) {
                SetEnv(name, value);
            }
            const std::string problems = check();
            fmt::print(stderr, "{}", problems);
            std::exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$")
        << described;
}

/// The same with ZQ_NEO_MODE set to `neo_mode` (null: unset).
inline void ExpectNoProblemsWithNeoMode(const char* neo_mode,
                                        const std::function<std::string()>& check) {
    ExpectNoProblemsInFreshProcess({{"ZQ_NEO_MODE", neo_mode}}, check);
}

} // namespace TestSupport
