/*
 * Checks the table of placeholder GnmDriver functions in two ways: as data and by calling its
 * entries. The first test compares names, addresses, NIDs and kind counts with the runtime's NID
 * table, without calling anything. The death tests hand a callback to a fresh-process helper, and
 * the callback calls functions through raw casts, captures stderr and returns a string of
 * problems, empty on success. The log threshold comes from the environment given to that process,
 * so the expectations in the callback have to match it.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/neo_mode_process.h"
#include "core/libraries/gnmdriver/unimplemented_functions.h"
#include "runtime/nid_rule.h"
#include "runtime/nid_table.h"

namespace {
namespace unimplemented_functions {

using namespace Libraries::GnmDriver;
using Kind = UnimplementedKind;

// Linear search by exact name; gives a pointer to the table's own entry, or null when no entry has
// that name.
const UnimplementedFunction* Find(std::string_view name) {
    for (const UnimplementedFunction& f : UnimplementedFunctions()) {
        if (name == f.name) {
            return &f;
        }
    }
    return nullptr;
}

TEST(UnimplementedFunctions, TableHoldsEachFunctionOnceWithItsNid) {
    const auto table = UnimplementedFunctions();
    ASSERT_EQ(table.size(), 185u);
    std::map<Kind, int> kinds;
    std::set<std::string> names;
    // Addresses have to be unique as well as names, so two entries can't share one implementation.
    std::set<const void*> functions;
    for (const UnimplementedFunction& f : table) {
        SCOPED_TRACE(f.name);
        ++kinds[f.kind];
        EXPECT_TRUE(names.insert(f.name).second);
        EXPECT_TRUE(functions.insert(f.function).second);
        // A NID the table holds must be the one the name gives, so that a typo in either shows.
        const std::string nid = UnimplementedFunctionNid(f);
        EXPECT_EQ(nid, Runtime::NidOfFunctionName(f.name));
        // Binding by name finds the function in every library it is bound in.
        for (const char* library : {f.library, f.second_library}) {
            // A null second_library means the function is bound in one library only.
            if (library == nullptr) {
                continue;
            }
            const Runtime::NidName* entry = Runtime::FindNidByFunction(f.name, library);
            ASSERT_NE(entry, nullptr) << library;
            EXPECT_EQ(std::string{entry->import_name}, fmt::format("{}#{}", nid, library));
        }
    }
    // The four counts add up to the table size, 60 + 123 + 1 + 1 = 185, so adding an entry means
    // changing both its kind's count and the total.
    EXPECT_EQ(kinds[Kind::Stubbed], 60);
    EXPECT_EQ(kinds[Kind::Quiet], 123);
    EXPECT_EQ(kinds[Kind::FlushGarlic], 1);
    EXPECT_EQ(kinds[Kind::PassMask], 1);
    for (const char* name : {"Func_4774D83BB4DDBF9A", "Func_BADE7B4C199140DD"}) {
        const UnimplementedFunction* f = Find(name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_STREQ(f->library, "libSceGnmDriver");
        EXPECT_STREQ(f->second_library, "libSceGnmWaitFreeSubmit");
    }
}

// Calls every function once with `threshold` and returns the problems found: a result other than
// the fixed one, or a log other than the one line its kind writes at that threshold.
std::string CallEveryFunction(bool trace) {
    // The trace flag only selects which log is expected; it does not set the level. Problems are
    // collected rather than asserted, so one run reports each function that differs.
    std::string problems;
    for (const UnimplementedFunction& f : UnimplementedFunctions()) {
        constexpr u64 First = 0xDEADBEEF12345678ull;
        constexpr u32 Second = 0x00C0FFEE;
        // Capture has to start before the call and end right after it, so that the log holds this
        // function's output alone.
        testing::internal::CaptureStderr();
        std::optional<u32> result;
        // The cast must agree with has_result: a void function is called as void and leaves result
        // empty, which later compares unequal to any expected number.
        if (f.has_result) {
            result = reinterpret_cast<u32 (*)(u64, u32)>(f.function)(First, Second);
        } else {
            reinterpret_cast<void (*)(u64, u32)>(f.function)(First, Second);
        }
        const std::string log = testing::internal::GetCapturedStderr();

        std::optional<u32> expected_result;
        std::string line; // level and message
        // Stubbed functions log an error at both thresholds, while the other kinds are silent
        // unless tracing. FlushGarlic leaves expected_result empty because it must return nothing.
        switch (f.kind) {
        case Kind::Stubbed:
            expected_result = f.result;
            line = "<Error> {}: (STUBBED) called";
            break;
        case Kind::Quiet:
            expected_result = f.has_result ? std::optional<u32>{f.result} : std::nullopt;
            line = trace ? "<Trace> {}: called" : "";
            break;
        case Kind::FlushGarlic:
            line = trace ? "<Trace> {}: (STUBBED) called" : "";
            break;
        case Kind::PassMask:
            expected_result = Second;
            // The doubled braces survive this first formatting as {}, leaving a slot for the
            // function name. The mask is printed in decimal, so 0x00C0FFEE appears as 12648430.
            line = trace ? fmt::format("<Info> {{}}: called, logical_cu_mask: {}", Second) : "";
            break;
        }
        // The source position is inserted before the name's slot, and the name is filled in last.
        // A stubbed entry f gives "GPU [Lib.GnmDriver] <Error> unimplemented_functions.cpp:LINE f:
        // (STUBBED) called" and a newline.
        const std::string expected_log =
            line.empty()
                ? ""
                : fmt::format("GPU [Lib.GnmDriver] {}\n",
                              fmt::format(fmt::runtime(line.replace(line.find("{}"), 2,
                                                                    "unimplemented_functions."
                                                                    "cpp:LINE {}")),
                                          f.name));
        // The line number is the table's business; compare the rest.
        std::string log_without_line = log;
        // Turns ".cpp:42 " into ".cpp:LINE "; the 5 is the length of ".cpp:". Only the first match
        // is rewritten, and an empty log passes through unchanged.
        if (const std::size_t colon = log_without_line.find(".cpp:"); colon != std::string::npos) {
            const std::size_t digits = colon + 5;
            std::size_t end = digits;
            while (end < log_without_line.size() && std::isdigit(log_without_line[end])) {
                ++end;
            }
            log_without_line.replace(digits, end - digits, "LINE");
        }
        if (result != expected_result || log_without_line != expected_log) {
            problems += fmt::format(
                "{}: result {}, log '{}' (expected {}, '{}')\n", f.name,
                result ? fmt::format("{:#x}", *result) : "none", log,
                expected_result ? fmt::format("{:#x}", *expected_result) : "none", expected_log);
        }
    }
    return problems;
}

TEST(UnimplementedFunctionsDeathTest, EveryFunctionAtTheDefaultThreshold) {
    // The false here goes with the null ZQ_GPU_LOG; the two have to change together.
    TestSupport::ExpectNoProblemsInFreshProcess({{"ZQ_GPU_LOG", nullptr}},
                                                [] { return CallEveryFunction(false); });
}

TEST(UnimplementedFunctionsDeathTest, EveryFunctionAtTrace) {
    TestSupport::ExpectNoProblemsInFreshProcess({{"ZQ_GPU_LOG", "trace"}},
                                                [] { return CallEveryFunction(true); });
}

// The cases named for this table, spelled out rather than taken from it.
TEST(UnimplementedFunctionsDeathTest, NamedCases) {
    TestSupport::ExpectNoProblemsInFreshProcess({{"ZQ_GPU_LOG", nullptr}}, [] {
        std::string problems;
        // Reads a u32 result and dereferences the lookup directly, so it is only for names that
        // are in the table and return a value.
        const auto call = [](const char* name, u32 second, std::string& log) {
            testing::internal::CaptureStderr();
            const u32 result = reinterpret_cast<u32 (*)(u64, u32)>(Find(name)->function)(0, second);
            log = testing::internal::GetCapturedStderr();
            return result;
        };
        std::string log;
        if (call("sceGnmSqttInit", 0, log) != 0x8EEE00FFu || !log.empty()) {
            problems += "sceGnmSqttInit\n";
        }
        // The leading space makes the whole name match, and the newline count rejects a second
        // line before the expected one.
        if (call("sceGnmSetGsRingSizes", 0, log) != 0 || log.find("<Error>") == std::string::npos ||
            !log.ends_with(" sceGnmSetGsRingSizes: (STUBBED) called\n") ||
            std::count(log.begin(), log.end(), '\n') != 1) {
            problems += fmt::format("sceGnmSetGsRingSizes: '{}'\n", log);
        }
        // The mask must come back unchanged; the log is not checked here.
        if (call("sceGnmLogicalCuMaskToPhysicalCuMask", 0x5A5A, log) != 0x5A5A) {
            problems += "sceGnmLogicalCuMaskToPhysicalCuMask\n";
        }
        // Only looked up, not called, since the helper above would read a result that a void
        // function doesn't give.
        if (Find("sceGnmFlushGarlic")->has_result) {
            problems += "sceGnmFlushGarlic has a result\n";
        }
        return problems;
    });
}

} // namespace unimplemented_functions
} // namespace
