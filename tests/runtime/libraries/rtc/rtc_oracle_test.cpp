// Compares the clock library with Python's datetime and email.utils over thousands of random
// ticks, in several host time zones. The cases come from one python3 run per zone.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/libraries/rtc/rtc.h"

namespace {

using namespace Libraries::Rtc;

// Cuts a line at each tab and keeps empty fields, so the result has at least one entry and f[0]
// can be read even for an empty line. At the last field tab is npos, and substr then clamps the
// length to the rest of the line.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// Sets the zone in this process first, so the python3 child inherits it and both sides convert
// local time by the same rules. The zone stays set for the caller. If the pipe cannot be opened
// the result is empty, and the caller's case count then fails.
std::string RunOracle(const char* tz, int seed, int count) {
    setenv("TZ", tz, 1);
    tzset();
    // Single quotes keep a script path with spaces together as one shell argument.
    const std::string command = std::string("python3 '") + ZQ_RTC_ORACLE_SCRIPT + "' " +
                                std::to_string(seed) + " " + std::to_string(count);
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    std::string output;
    char buffer[4096];
    std::size_t n;
    // Reads to the end before pclose, which waits for the child; a child blocked on a full pipe
    // would otherwise not finish normally.
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

class RtcOracle : public ::testing::TestWithParam<const char*> {
protected:
    // Runs after the body, also when an assertion ends it early, so the zone does not leak into
    // the next test.
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

TEST_P(RtcOracle, AgreesWithPython) {
    constexpr int kCount = 1500;
    // The fixed seed gives the same cases on each run, so a failure can be repeated.
    const std::string output = RunOracle(GetParam(), 20261213, kCount);
    std::istringstream lines(output);
    std::string line;
    int cases = 0;
    int failures = 0;
    // Counts each mismatch but prints only the first ten, so one broken conversion does not flood
    // the log. It captures line by reference and therefore shows the case being read at that
    // moment.
    const auto fail = [&](const std::string& what) {
        if (++failures <= 10) {
            ADD_FAILURE() << what << "\n  case: " << line;
        }
    };
    while (std::getline(lines, line)) {
        const std::vector<std::string> f = Split(line);
        ++cases;
        // A tick with its date fields and, in f[9], its weekday. The tick is broken down, and the
        // expected date is then turned back into a tick, so each direction is checked against
        // Python separately.
        if (f[0] == "T") {
            const u64 tick = std::stoull(f[1]);
            DateTime d{};
            ASSERT_EQ(sceRtcSetTick(&d, &tick), 0);
            const DateTime expected{
                static_cast<u16>(std::stoi(f[2])), static_cast<u16>(std::stoi(f[3])),
                static_cast<u16>(std::stoi(f[4])), static_cast<u16>(std::stoi(f[5])),
                static_cast<u16>(std::stoi(f[6])), static_cast<u16>(std::stoi(f[7])),
                static_cast<u32>(std::stoul(f[8]))};
            if (std::memcmp(&d, &expected, sizeof(d)) != 0) {
                fail("sceRtcSetTick");
            }
            u64 back = 0;
            if (sceRtcGetTick(&expected, &back) != 0 || back != tick) {
                fail("sceRtcGetTick");
            }
            if (sceRtcGetDayOfWeek(expected.year, expected.month, expected.day) !=
                std::stoi(f[9])) {
                fail("sceRtcGetDayOfWeek");
            }
        } else if (f[0] == "F3") {
            const u64 tick = std::stoull(f[1]);
            char out[64];
            // f[2] is the offset in minutes handed to the formatter.
            ASSERT_EQ(sceRtcFormatRFC3339(out, &tick, std::stoi(f[2])), 0);
            if (f[3] != out) {
                fail(std::string("sceRtcFormatRFC3339 wrote ") + out);
            }
        } else if (f[0] == "F2") {
            const u64 tick = std::stoull(f[1]);
            char out[64];
            ASSERT_EQ(sceRtcFormatRFC2822LocalTime(out, &tick), 0);
            if (f[2] != out) {
                fail(std::string("sceRtcFormatRFC2822LocalTime wrote ") + out);
            }
        } else if (f[0] == "P3") {
            u64 tick = 0;
            const s32 result = sceRtcParseRFC3339(&tick, f[1].c_str());
            // ERR marks text that Python's side refuses, and any nonzero code then passes.
            // Otherwise the result must be 0 and the tick must match.
            if (f[2] == "ERR" ? result == 0 : (result != 0 || tick != std::stoull(f[2]))) {
                fail("sceRtcParseRFC3339 gave " + std::to_string(result) + ", tick " +
                     std::to_string(tick));
            }
        } else if (f[0] == "P2") {
            u64 tick = 0;
            const s32 result = sceRtcParseDateTime(&tick, f[1].c_str());
            // This kind has no ERR form, so each text must parse.
            if (result != 0 || tick != std::stoull(f[2])) {
                fail("sceRtcParseDateTime gave " + std::to_string(result) + ", tick " +
                     std::to_string(tick));
            }
        } else {
            fail("unknown case kind");
        }
    }
    // Five kinds of 1500 cases make 7500 lines. Without this check, empty output would skip the
    // loop and pass.
    EXPECT_EQ(cases, kCount * 5) << "python3 produced too few cases";
    EXPECT_EQ(failures, 0);
}

// POSIX zone rules (no zone database needed): no offset, a half-hour offset east, a zone with
// northern daylight saving, a southern one west of UTC with half-hour steps, and a 45-minute one.
INSTANTIATE_TEST_SUITE_P(TimeZones, RtcOracle,
                         ::testing::Values("UTC0", "IST-5:30", "EST5EDT,M3.2.0,M11.1.0",
                                           "<-0330>3:30<-0230>,M10.1.0,M3.5.0", "<+0545>-5:45"));

} // namespace
