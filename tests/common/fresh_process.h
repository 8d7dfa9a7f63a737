#pragma once

// For the lifetime of the object, death tests run in a freshly started copy of the test program
// instead of a fork of the current one: for process-wide state that is set once (the log
// threshold, the HLE symbol table) and that earlier tests may already have set.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace TestSupport {

class FreshProcess {
public:
    FreshProcess() : style_(GTEST_FLAG_GET(death_test_style)) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    ~FreshProcess() { GTEST_FLAG_SET(death_test_style, style_); }
    FreshProcess(const FreshProcess&) = delete;
    FreshProcess& operator=(const FreshProcess&) = delete;

private:
    std::string style_;
};

/// Sets the environment variable, or unsets it when `value` is null.
inline void SetEnv(const char* name, const char* value) {
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

} // namespace TestSupport
