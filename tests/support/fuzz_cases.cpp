/*
 * Runs a test body over numbered random cases and turns the first failure into a report that can
 * be replayed. RunFuzzCases picks the index range from the two environment variables, builds a
 * FuzzCase for each index, and compares the count of failed gtest parts before and after the body
 * to tell whether that case failed. While a body runs, a global record points at its case, so that
 * a sanitizer's death callback can produce the same report as an ordinary failure. Both paths go
 * through CaseReport, which also writes the input the case kept to disk.
 */
#include "support/fuzz_cases.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define ZQ_FUZZ_DEATH_CALLBACK 1
#endif

namespace TestSupport {
namespace {

std::string CurrentTestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : "unknown";
}

// Counts the failed assertions recorded so far in the current test, fatal or not. The total covers
// the whole test, so only the difference between two calls says anything about one case.
int FailedParts() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) {
        return 0;
    }
    const ::testing::TestResult* result = info->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) {
        failed += result->GetTestPartResult(i).failed();
    }
    return failed;
}

/// A whole number of digits only that fits in u32; nothing else.
std::optional<u32> ParseCount(std::string_view text) {
    // Ten digits are enough for the largest u32, 4294967295, and keep the u64 sum below from
    // overflowing: 9999999999 still fits there and is then refused by the range check. Longer text
    // is refused even when it is only padded with zeros.
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    u64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<u64>(c - '0');
    }
    if (value > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<u32>(value);
}

// The variable can raise the count but not lower it: with a default of 200, "50" still gives 200
// and "1000" gives 1000. Zero or malformed text fails the test, which then runs its default count.
u32 CaseCount(u32 default_cases) {
    const char* text = std::getenv("ZQ_FUZZ_CASES");
    if (!text) {
        return default_cases;
    }
    const std::optional<u32> count = ParseCount(text);
    if (!count || *count == 0) {
        ADD_FAILURE() << "ZQ_FUZZ_CASES must be a positive whole number, not \"" << text << "\"";
        return default_cases;
    }
    return std::max(*count, default_cases);
}

/// The case named for this test by ZQ_FUZZ_REPLAY ("Suite.Name:index"), if any.
std::optional<u32> ReplayCase(const std::string& test) {
    const char* text = std::getenv("ZQ_FUZZ_REPLAY");
    if (!text) {
        return std::nullopt;
    }
    const std::string_view value{text};
    const std::size_t colon = value.rfind(':');
    // A value naming another test is no error: this test then runs its usual cases.
    if (colon == std::string_view::npos || value.substr(0, colon) != test) {
        return std::nullopt;
    }
    const std::optional<u32> index = ParseCount(value.substr(colon + 1));
    if (!index) {
        ADD_FAILURE() << "ZQ_FUZZ_REPLAY must read " << test << ":<case index>, not \"" << value
                      << "\"";
    }
    return index;
}

std::string ExecutablePath() {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("<test program>") : path.string();
}

/// Writes the failing case's input under the build tree; returns the file, or why there is none.
std::string WriteInput(const std::string& test, u64 seed, const FuzzCase& c) {
    // A kept but empty text still gets a file; empty raw bytes count as nothing kept.
    if (c.Kept().empty() && !c.KeptText()) {
        return "(the case kept no input)";
    }
    const char* binary_dir = std::getenv("ZQ_BINARY_DIR");
    const std::filesystem::path dir =
        std::filesystem::path(binary_dir ? binary_dir : ".") / "fuzz-failures" / test;
    std::error_code error;
    // The error is not examined here: without the directory the file cannot be opened, and the
    // stream check below reports that.
    std::filesystem::create_directories(dir, error);
    const std::filesystem::path file =
        dir / ("seed-" + std::to_string(seed) + "-case-" + std::to_string(c.index) +
               (c.KeptText() ? ".txt" : ".bin"));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(c.Kept().data()),
              static_cast<std::streamsize>(c.Kept().size()));
    // Closing flushes the buffered bytes, so a late write error shows in the stream state tested
    // next.
    out.close();
    if (!out) {
        return "(could not write " + file.string() + ")";
    }
    return file.string();
}

/// "case I of seed S <what>", the input file and the command that replays the case.
std::string CaseReport(const std::string& test, u64 seed, const FuzzCase& c, const char* what) {
    // Building the report writes the input file as a side effect; if that fails, the reason takes
    // the place of the path.
    return test + ": case " + std::to_string(c.index) + " of seed " + std::to_string(seed) + " " +
           what + "\n  input: " + WriteInput(test, seed, c) + "\n  replay: ZQ_FUZZ_REPLAY=" + test +
           ":" + std::to_string(c.index) + " " + ExecutablePath() + " --gtest_filter=" + test;
}

/// The case running now. A sanitizer report ends the process before the case can fail its test,
/// so the sanitizer's death callback reports the case from here.
struct ActiveCase {
    // Borrowed pointers, valid only while an ActiveCaseScope is alive; a null fuzz_case means that
    // no case is running.
    const std::string* test = nullptr;
    u64 seed = 0;
    const FuzzCase* fuzz_case = nullptr;
};
ActiveCase g_active_case;

[[maybe_unused]] void ReportActiveCaseAtDeath() {
    if (g_active_case.fuzz_case) {
        const std::string report = CaseReport(*g_active_case.test, g_active_case.seed,
                                              *g_active_case.fuzz_case, "ended the process");
        std::fprintf(stderr, "%s\n", report.c_str());
    }
}

/// Sets the active case for the lifetime of one case's body.
class ActiveCaseScope {
public:
    ActiveCaseScope(const std::string& test, u64 seed, const FuzzCase& c) {
#ifdef ZQ_FUZZ_DEATH_CALLBACK
        // The static initialiser installs the callback once per process, at the first case.
        static const bool installed = [] {
            __sanitizer_set_death_callback(ReportActiveCaseAtDeath);
            return true;
        }();
        (void)installed;
#endif
        g_active_case = {&test, seed, &c};
    }
    // Clearing the record keeps a later sanitizer report from being blamed on a finished case or
    // following dangling pointers.
    ~ActiveCaseScope() { g_active_case = {}; }
    ActiveCaseScope(const ActiveCaseScope&) = delete;
    ActiveCaseScope& operator=(const ActiveCaseScope&) = delete;
};

} // namespace

FuzzCase::FuzzCase(u64 seed, u32 case_index) : index{case_index} {
    // seed_seq works on 32-bit words, so the seed goes in as two halves, with the index as a third
    // word that gives each case its own sequence.
    std::seed_seq sequence{static_cast<u32>(seed), static_cast<u32>(seed >> 32), case_index};
    rng.seed(sequence);
}

void FuzzCase::Keep(std::span<const u8> bytes) {
    kept_.assign(bytes.begin(), bytes.end());
    text_ = false;
}

void FuzzCase::KeepText(std::string_view text) {
    kept_.assign(text.begin(), text.end());
    text_ = true;
}

FuzzRun RunFuzzCases(u64 seed, u32 default_cases, const std::function<void(FuzzCase&)>& body) {
    const std::string test = CurrentTestName();
    const std::optional<u32> replay = ReplayCase(test);
    const u32 count = CaseCount(default_cases);
    const u32 first = replay ? *replay : 0;
    // Replaying case 7 gives the range [7, 8). The index is not checked against the count, so a
    // case found in a longer run replays without setting ZQ_FUZZ_CASES again.
    const u32 end = replay ? *replay + 1 : count;
    FuzzRun run{.replay = replay.has_value()};
    if (replay) {
        std::fprintf(stderr, "%s: replaying case %u of seed %llu\n", test.c_str(), first,
                     static_cast<unsigned long long>(seed));
    }
    for (u32 index = first; index < end; ++index) {
        // Taken afresh for each case, so failures recorded earlier, such as a malformed
        // environment variable, are not charged to it.
        const int failed_before = FailedParts();
        FuzzCase c{seed, index};
        {
            const ActiveCaseScope active{test, seed, c};
            body(c);
        }
        ++run.cases;
        if (FailedParts() > failed_before) {
            run.failed = true;
            ADD_FAILURE() << CaseReport(test, seed, c, "failed");
            break;
        }
    }
    ::testing::Test::RecordProperty("fuzz_seed", std::to_string(seed));
    ::testing::Test::RecordProperty("fuzz_cases", static_cast<int>(run.cases));
    return run;
}

} // namespace TestSupport
