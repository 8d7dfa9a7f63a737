/*
 * Checks how integers and booleans are parsed from environment variables, with one table of inputs
 * for each. Every case sets or unsets the same variable, compares the result and unsets it again,
 * so no case sees another's value.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/env.h"

namespace {

constexpr const char* Variable = "ZQ_TEST_ENV_VALUE";

struct IntCase {
    const char* value; // nullptr: unset
    s64 expected;
};

class GetEnvIntTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(GetEnvIntTest, ReadsBase10AndTakesTheDefaultOnlyWhenUnset) {
    const IntCase c = GetParam();
    if (c.value != nullptr) {
        setenv(Variable, c.value, 1);
    } else {
        unsetenv(Variable);
    }
    EXPECT_EQ(GetEnvInt(Variable, -99), c.expected) << (c.value ? c.value : "(unset)");
    unsetenv(Variable);
}

// An empty or non-numeric value gives 0, not the default. Parsing stops at the first character
// that does not fit: "12abc" is 12 and "0x10" is 0, while "010" is 10 because a leading zero does
// not mean octal.
INSTANTIATE_TEST_SUITE_P(
    Values, GetEnvIntTest,
    ::testing::Values(IntCase{nullptr, -99}, IntCase{"", 0}, IntCase{"abc", 0}, IntCase{" x1", 0},
                      IntCase{"-", 0}, IntCase{"0", 0}, IntCase{"1920", 1920}, IntCase{"  42", 42},
                      IntCase{"-7", -7}, IntCase{"+5", 5}, IntCase{"12abc", 12}, IntCase{"0x10", 0},
                      IntCase{"010", 10}, IntCase{"9223372036854775807", 9223372036854775807LL}));

struct BoolCase {
    const char* value;
    bool default_value;
    bool expected;
};

class GetEnvBoolTest : public ::testing::TestWithParam<BoolCase> {};

TEST_P(GetEnvBoolTest, FirstCharacterDecides) {
    const BoolCase c = GetParam();
    if (c.value != nullptr) {
        setenv(Variable, c.value, 1);
    } else {
        unsetenv(Variable);
    }
    EXPECT_EQ(GetEnvBool(Variable, c.default_value), c.expected) << (c.value ? c.value : "(unset)");
    unsetenv(Variable);
}

// Matching is case-sensitive and skips no spaces: "Yes" and " 1" are false even with a default of
// true.
INSTANTIATE_TEST_SUITE_P(
    Values, GetEnvBoolTest,
    ::testing::Values(BoolCase{nullptr, true, true}, BoolCase{nullptr, false, false},
                      BoolCase{"", true, false}, BoolCase{"1", false, true},
                      BoolCase{"yes", false, true}, BoolCase{"true", false, true},
                      BoolCase{"t", false, true}, BoolCase{"0", true, false},
                      BoolCase{"Yes", true, false}, BoolCase{"on", true, false},
                      BoolCase{" 1", true, false}));

} // namespace
