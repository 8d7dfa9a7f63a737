/*
 * Checks the clock library against fixed tables and the host clock: validation, calendar
 * conversion, local time, formatting and parsing. Most expected ticks are built by a helper that
 * calls the library's own date-to-tick conversion, so the tests of that conversion support the
 * others. Tests that depend on local time set the zone through a scoped object, because the zone
 * belongs to the whole process. Output variables often start with a marker value, which shows
 * whether a failed call wrote to them.
 */
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "runtime/libraries/rtc/rtc.h"

namespace {

using namespace Libraries::Rtc;

/// Sets the host time zone for one test and restores the previous one.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ"); old != nullptr) {
            // Copies the text at once, because the pointer from getenv may stop being valid when
            // setenv replaces the variable.
            old_ = old;
            had_ = true;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    // Runs on an early return from a failed assertion too. An unset TZ is restored as unset, not
    // as empty text, which is why had_ is kept beside the string.
    ~ScopedTimeZone() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library keeps its own parsed copy of the zone, so changing the variable has to be
        // followed by tzset.
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

// Converts a date through the library itself. An invalid date records a test failure and returns
// 0, since a function with a return value cannot use ASSERT.
u64 TickOf(u16 year, u16 month, u16 day, u16 hour = 0, u16 minute = 0, u16 second = 0,
           u32 microsecond = 0) {
    const DateTime d{year, month, day, hour, minute, second, microsecond};
    u64 tick = 0;
    EXPECT_EQ(sceRtcGetTick(&d, &tick), 0);
    return tick;
}

// Ties the scale to known dates: tick 0 is the start of year 1, and one tick is a microsecond.
TEST(RtcTick, EpochConstantsAreTheirDates) {
    EXPECT_EQ(TickOf(1970, 1, 1), kUnixEpochTick);
    EXPECT_EQ(TickOf(1601, 1, 1), kWin32FileTimeEpochTick);
    EXPECT_EQ(TickOf(1, 1, 1), 0u);
    EXPECT_EQ(sceRtcGetTickResolution(), 1'000'000u);
}

TEST(RtcTick, RecordValidationNamesTheFirstBadField) {
    struct Case {
        DateTime d;
        s32 expected;
    };
    // Fields are checked from the largest unit down, and the first bad one decides the code. The
    // row with year 0 and month 13 is wrong in every field but reports the year. 1900 has no 29
    // February, being divisible by 100 but not by 400, while 2000 has one.
    const Case cases[] = {
        {{2000, 2, 29, 0, 0, 0, 0}, 0},
        {{1900, 2, 29, 0, 0, 0, 0}, kErrorBadDay},
        {{2023, 2, 29, 0, 0, 0, 0}, kErrorBadDay},
        {{2023, 4, 31, 0, 0, 0, 0}, kErrorBadDay},
        {{2023, 4, 0, 0, 0, 0, 0}, kErrorBadDay},
        {{0, 13, 0, 99, 99, 99, 9'999'999}, kErrorBadYear},
        {{10000, 1, 1, 0, 0, 0, 0}, kErrorBadYear},
        {{9999, 0, 1, 0, 0, 0, 0}, kErrorBadMonth},
        {{9999, 13, 1, 0, 0, 0, 0}, kErrorBadMonth},
        {{9999, 12, 31, 24, 0, 0, 0}, kErrorBadHour},
        {{9999, 12, 31, 23, 60, 60, 1'000'000}, kErrorBadMinute},
        {{9999, 12, 31, 23, 59, 60, 1'000'000}, kErrorBadSecond},
        {{9999, 12, 31, 23, 59, 59, 1'000'000}, kErrorBadMicrosecond},
        {{9999, 12, 31, 23, 59, 59, 999'999}, 0},
    };
    for (const Case& c : cases) {
        // Both outputs start at 0x1234, so a refused record must leave them as they were.
        u64 tick = 0x1234;
        s64 seconds = 0x1234;
        EXPECT_EQ(sceRtcGetTick(&c.d, &tick), c.expected) << c.d.year << "-" << c.d.month;
        EXPECT_EQ(sceRtcGetTime_t(&c.d, &seconds), c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(tick, 0x1234u);
            EXPECT_EQ(seconds, 0x1234);
        }
    }
}

// Each call gets one null pointer while its other arguments are valid, so the code can only come
// from the null.
TEST(RtcTick, NullPointersAreRefused) {
    DateTime d{2000, 1, 1, 0, 0, 0, 0};
    u64 tick = 0;
    EXPECT_EQ(sceRtcGetCurrentTick(nullptr), kErrorNullPointer);
    EXPECT_EQ(sceRtcGetCurrentNetworkTick(nullptr), kErrorNullPointer);
    EXPECT_EQ(sceRtcGetCurrentClock(nullptr, 0), kErrorNullPointer);
    EXPECT_EQ(sceRtcGetCurrentClockLocalTime(nullptr), kErrorNullPointer);
    EXPECT_EQ(sceRtcGetTick(nullptr, &tick), kErrorNullPointer);
    EXPECT_EQ(sceRtcGetTick(&d, nullptr), kErrorNullPointer);
    EXPECT_EQ(sceRtcSetTick(nullptr, &tick), kErrorNullPointer);
    EXPECT_EQ(sceRtcSetTick(&d, nullptr), kErrorNullPointer);
    EXPECT_EQ(sceRtcGetTime_t(&d, nullptr), kErrorNullPointer);
    EXPECT_EQ(sceRtcSetTime_t(nullptr, 0), kErrorNullPointer);
    EXPECT_EQ(sceRtcGetWin32FileTime(&tick, nullptr), kErrorNullPointer);
    EXPECT_EQ(sceRtcSetWin32FileTime(nullptr, 0), kErrorNullPointer);
    EXPECT_EQ(sceRtcConvertUtcToLocalTime(nullptr, &tick), kErrorNullPointer);
    EXPECT_EQ(sceRtcConvertLocalTimeToUtc(&tick, nullptr), kErrorNullPointer);
    EXPECT_EQ(sceRtcFormatRFC3339(nullptr, &tick, 0), kErrorNullPointer);
    EXPECT_EQ(sceRtcFormatRFC2822LocalTime(nullptr, &tick), kErrorNullPointer);
    EXPECT_EQ(sceRtcParseRFC3339(nullptr, "2000-01-01T00:00:00Z"), kErrorNullPointer);
    EXPECT_EQ(sceRtcParseDateTime(&tick, nullptr), kErrorNullPointer);
}

TEST(RtcTick, SetTickBreaksDownEveryTick) {
    DateTime d{};
    const u64 last = TickOf(9999, 12, 31, 23, 59, 59, 999'999);
    ASSERT_EQ(sceRtcSetTick(&d, &last), 0);
    EXPECT_EQ(d.year, 9999);
    EXPECT_EQ(d.microsecond, 999'999u);
    // Breaking down a tick has no upper limit at year 9999: one microsecond later gives 1 January
    // 10000, a year that sceRtcGetTick refuses.
    const u64 beyond = last + 1;
    ASSERT_EQ(sceRtcSetTick(&d, &beyond), 0);
    EXPECT_EQ(d.year, 10000);
    EXPECT_EQ(d.month, 1);
    EXPECT_EQ(d.day, 1);
    const u64 largest = ~0ull;
    // Only the result is checked. 2^64 microseconds are about 584,000 years, more than a 16-bit
    // year can hold.
    EXPECT_EQ(sceRtcSetTick(&d, &largest), 0);
}

TEST(RtcTick, DayOfWeekTable) {
    struct Case {
        s32 year, month, day, expected;
    };
    // Days count from Sunday as 0, so Thursday, 1 January 1970, is 4. Weekdays and error codes
    // share the return value, and the arguments are signed, so a negative year has to be refused
    // as well.
    const Case cases[] = {
        {1970, 1, 1, 4},
        {2000, 2, 29, 2},
        {1900, 2, 29, kErrorBadDay},
        {1, 1, 1, 1},
        {9999, 12, 31, 5},
        {2023, 6, 1, 4},
        {0, 1, 1, kErrorBadYear},
        {10000, 1, 1, kErrorBadYear},
        {-5, 1, 1, kErrorBadYear},
        {2023, 0, 1, kErrorBadMonth},
        {2023, 13, 1, kErrorBadMonth},
        {2023, 6, 31, kErrorBadDay},
        {2023, 6, 0, kErrorBadDay},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sceRtcGetDayOfWeek(c.year, c.month, c.day), c.expected)
            << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST(RtcTick, PosixTime) {
    // One second before 1970 succeeds but gives 0 instead of -1. Starting from -7 proves that the
    // 0 was written.
    const DateTime before{1969, 12, 31, 23, 59, 59, 0};
    s64 seconds = -7;
    EXPECT_EQ(sceRtcGetTime_t(&before, &seconds), 0);
    EXPECT_EQ(seconds, 0);
    // The fraction is dropped, not rounded: 1.999999 seconds give 1.
    const DateTime after{1970, 1, 1, 0, 0, 1, 999'999};
    EXPECT_EQ(sceRtcGetTime_t(&after, &seconds), 0);
    EXPECT_EQ(seconds, 1);

    // Every field holds a different nonzero value, so a partial write by a refused call would show
    // up in the comparison.
    DateTime d{1, 2, 3, 4, 5, 6, 7};
    const DateTime unchanged = d;
    EXPECT_EQ(sceRtcSetTime_t(&d, -1), kErrorBadValue);
    EXPECT_EQ(std::memcmp(&d, &unchanged, sizeof(d)), 0);
    // A time past the last tick the clock can hold is refused rather than wrapped.
    EXPECT_EQ(sceRtcSetTime_t(&d, INT64_MAX), kErrorBadValue);
    EXPECT_EQ(std::memcmp(&d, &unchanged, sizeof(d)), 0);
    ASSERT_EQ(sceRtcSetTime_t(&d, 1'685'620'800), 0); // 2023-06-01 12:00:00
    const DateTime expected{2023, 6, 1, 12, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&d, &expected, sizeof(d)), 0);
}

TEST(RtcTick, Win32FileTime) {
    u64 tick = 0;
    u64 file_time = 99;
    // Tick 0 lies before 1601, where Windows file time starts, and gives 0 instead of wrapping
    // below zero.
    EXPECT_EQ(sceRtcGetWin32FileTime(&tick, &file_time), 0);
    EXPECT_EQ(file_time, 0u);
    tick = kUnixEpochTick;
    EXPECT_EQ(sceRtcGetWin32FileTime(&tick, &file_time), 0);
    EXPECT_EQ(file_time, 116'444'736'000'000'000u); // the well-known Windows value of 1970
    u64 back = 0;
    // File time counts units of 100 nanoseconds, ten to a tick, so the 9 extra units are cut off
    // and the tick comes back unchanged.
    EXPECT_EQ(sceRtcSetWin32FileTime(&back, file_time + 9), 0);
    EXPECT_EQ(back, kUnixEpochTick);
}

TEST(RtcClock, CurrentTickFollowsTheHostClock) {
    u64 a = 0;
    u64 b = 0;
    // The readings are bracketed by the host clock's, so a pause between calls widens nothing.
    timespec host_before{};
    ::clock_gettime(CLOCK_REALTIME, &host_before);
    ASSERT_EQ(sceRtcGetCurrentTick(&a), 0);
    ASSERT_EQ(sceRtcGetCurrentNetworkTick(&b), 0);
    timespec host_after{};
    ::clock_gettime(CLOCK_REALTIME, &host_after);
    EXPECT_LE(a, b);
    // Subtracting the 1970 tick and dividing by the ticks per second gives whole seconds,
    // comparable with tv_sec. Equality is allowed on both sides, as all readings may fall within
    // one second.
    const s64 seconds = static_cast<s64>((a - kUnixEpochTick) / kTicksPerSecond);
    EXPECT_GE(seconds, host_before.tv_sec);
    EXPECT_LE(seconds, host_after.tv_sec);

    DateTime utc{};
    DateTime east{};
    ASSERT_EQ(sceRtcGetCurrentClock(&utc, 0), 0);
    // The offset is in minutes, so 24 * 60 moves the clock by one day, 86,400 seconds. The two
    // clocks are read one after the other, hence the tolerance of two seconds.
    ASSERT_EQ(sceRtcGetCurrentClock(&east, 24 * 60), 0);
    u64 utc_tick = 0;
    u64 east_tick = 0;
    ASSERT_EQ(sceRtcGetTick(&utc, &utc_tick), 0);
    ASSERT_EQ(sceRtcGetTick(&east, &east_tick), 0);
    EXPECT_NEAR(static_cast<double>(east_tick - utc_tick), 86'400e6, 2e6);
}

TEST(RtcClock, LocalTimeUsesTheHostZone) {
    // POSIX zone text counts offsets west of UTC as positive, so -5:30 means five and a half hours
    // east.
    ScopedTimeZone zone("IST-5:30");
    DateTime utc{};
    DateTime local{};
    ASSERT_EQ(sceRtcGetCurrentClock(&utc, 0), 0);
    ASSERT_EQ(sceRtcGetCurrentClockLocalTime(&local), 0);
    u64 utc_tick = 0;
    u64 local_tick = 0;
    ASSERT_EQ(sceRtcGetTick(&utc, &utc_tick), 0);
    ASSERT_EQ(sceRtcGetTick(&local, &local_tick), 0);
    // 5.5 hours are 19,800 seconds. The same two-second tolerance covers the gap between the
    // readings.
    EXPECT_NEAR(static_cast<double>(local_tick - utc_tick), 19'800e6, 2e6);

    const u64 noon = TickOf(2023, 6, 1, 12);
    u64 converted = 0;
    u64 back = 0;
    ASSERT_EQ(sceRtcConvertUtcToLocalTime(&noon, &converted), 0);
    EXPECT_EQ(converted, TickOf(2023, 6, 1, 17, 30));
    ASSERT_EQ(sceRtcConvertLocalTimeToUtc(&converted, &back), 0);
    EXPECT_EQ(back, noon);
}

// The offset has to come from the date being converted, not from today's: noon UTC becomes 07:00
// in January at five hours behind, but 08:00 in July at four.
TEST(RtcClock, LocalConversionFollowsDaylightSaving) {
    ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
    const u64 winter = TickOf(2023, 1, 15, 12);
    const u64 summer = TickOf(2023, 7, 15, 12);
    u64 local = 0;
    ASSERT_EQ(sceRtcConvertUtcToLocalTime(&winter, &local), 0);
    EXPECT_EQ(local, TickOf(2023, 1, 15, 7));
    ASSERT_EQ(sceRtcConvertUtcToLocalTime(&summer, &local), 0);
    EXPECT_EQ(local, TickOf(2023, 7, 15, 8));
    u64 utc = 0;
    // local still holds the July result, so the way back must apply daylight saving as well.
    ASSERT_EQ(sceRtcConvertLocalTimeToUtc(&local, &utc), 0);
    EXPECT_EQ(utc, summer);
}

TEST(RtcFormat, Rfc3339Table) {
    struct Case {
        u64 tick;
        s32 minutes;
        const char* expected;
    };
    // The fraction is cut to two digits, not rounded: 1.234567 seconds print as 01.23 and 0.999999
    // as 00.99. The offset moves the printed date and time too, so -330 minutes turn the start of
    // 1970 into the evening before. The 6001 minutes of the last row move the clock by the full
    // 100 hours and 1 minute, although the suffix shows +00:01.
    const Case cases[] = {
        {kUnixEpochTick + 1'234'567, 0, "1970-01-01T00:00:01.23Z"},
        {kUnixEpochTick + 1'234'567, -330, "1969-12-31T18:30:01.23-05:30"},
        {kUnixEpochTick, 60, "1970-01-01T01:00:00.00+01:00"},
        {kUnixEpochTick + 999'999, 765, "1970-01-01T12:45:00.99+12:45"},
        {0, 0, "0001-01-01T00:00:00.00Z"},
        // The hour field keeps two digits: hours modulo 100.
        {kUnixEpochTick, 6001, "1970-01-05T04:01:00.00+00:01"},
    };
    for (const Case& c : cases) {
        char out[64];
        // Filling the buffer with x makes a missing terminator visible, since the comparison would
        // then run on into the filler.
        std::memset(out, 'x', sizeof(out));
        ASSERT_EQ(sceRtcFormatRFC3339(out, &c.tick, c.minutes), 0);
        EXPECT_STREQ(out, c.expected);
        char precise[64];
        // The precise variant is expected to write the same two-digit fraction.
        ASSERT_EQ(sceRtcFormatRFC3339Precise(precise, &c.tick, c.minutes), 0);
        EXPECT_STREQ(precise, c.expected);
    }
}

TEST(RtcFormat, NullTickMeansNow) {
    char out[64];
    ASSERT_EQ(sceRtcFormatRFC3339(out, nullptr, 0), 0);
    // 23 characters are the date, T, the time, a two-digit fraction and Z.
    EXPECT_EQ(std::strlen(out), 23u);
    u64 parsed = 0;
    u64 now = 0;
    ASSERT_EQ(sceRtcParseRFC3339(&parsed, out), 0);
    ASSERT_EQ(sceRtcGetCurrentTick(&now), 0);
    // The text holds only hundredths of a second, so the parsed tick falls slightly behind the
    // clock. Two seconds cover that and the time between the calls.
    EXPECT_NEAR(static_cast<double>(now - parsed), 0.0, 2e6);

    ScopedTimeZone zone("UTC0");
    ASSERT_EQ(sceRtcFormatRFC2822LocalTime(out, nullptr), 0);
    EXPECT_EQ(std::strlen(out), 31u);
    // The date and time take 25 characters, so the offset starts there with its space. The UTC
    // zone set above makes it predictable.
    EXPECT_STREQ(out + 25, " +0000");
}

TEST(RtcFormat, Rfc2822LocalTable) {
    struct Case {
        const char* tz;
        u64 tick;
        const char* expected;
    };
    // Zones behind UTC can change the day and the weekday: 3:30 west turns Thursday 00:00 into
    // Wednesday 20:30. The July row expects -0400, so the printed offset follows daylight saving
    // at that tick.
    const Case cases[] = {
        {"UTC0", kUnixEpochTick, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {"IST-5:30", kUnixEpochTick, "Thu, 01 Jan 1970 05:30:00 +0530"},
        {"NST3:30", kUnixEpochTick, "Wed, 31 Dec 1969 20:30:00 -0330"},
        {"EST5EDT,M3.2.0,M11.1.0", TickOf(2023, 7, 15, 12), "Sat, 15 Jul 2023 08:00:00 -0400"},
        {"UTC0", 0, "Mon, 01 Jan 0001 00:00:00 +0000"},
    };
    for (const Case& c : cases) {
        ScopedTimeZone zone(c.tz);
        char out[64];
        ASSERT_EQ(sceRtcFormatRFC2822LocalTime(out, &c.tick), 0);
        EXPECT_STREQ(out, c.expected) << c.tz;
    }
}

TEST(RtcParse, Rfc3339Table) {
    const u64 ten = TickOf(2023, 6, 1, 10);
    const u64 noon = TickOf(2023, 6, 1, 12);
    struct Case {
        const char* text;
        s32 result;
        u64 tick;
    };
    // An offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00, and 12:00 at -00:30 is
    // 12:30, or noon plus 1,800,000,000 microseconds. Text without a zone counts as UTC. Of a long
    // fraction the first six digits are kept, so .1234567890 gives 123,456. The two ends differ:
    // an offset that leads before year 1 is refused, while one that leads past the end of 9999 is
    // accepted.
    const Case cases[] = {
        {"2023-06-01t12:00:00.5+02:00", 0, ten + 500'000},
        {"2023-06-01T12:00:00+0200", 0, ten},
        {"2023-06-01T12:00:00 EST", kErrorBadValue, 0},
        {"2023-06-01T12:00:00", 0, noon},
        {"2023-06-01 12:00:00Z", 0, noon},
        {"2023-06-01T12:00:00  z trailing", 0, noon},
        {"2023-06-01T12:00:00 GMT", 0, noon},
        {"2023-06-01T12:00:00UTC", 0, noon},
        {"2023-06-01T12:00:00.1234567890-00:30", 0, noon + 1'800'000'000 + 123'456},
        {"2023-06-01T12:00:00.", 0, noon},
        {"2023-06-01T12:00:00+2", kErrorBadValue, 0},
        {"2023-06-01T12:00:00+02:", kErrorBadValue, 0},
        {"2023-06-01X12:00:00Z", kErrorBadValue, 0},
        {"2023-6-01T12:00:00Z", kErrorBadValue, 0},
        {"2023-06-01T12:00", kErrorBadValue, 0},
        {"", kErrorBadValue, 0},
        {"2023-02-29T00:00:00Z", kErrorBadDay, 0},
        {"2000-02-29T00:00:00Z", 0, TickOf(2000, 2, 29)},
        {"0000-01-01T00:00:00Z", kErrorBadYear, 0},
        {"2023-13-01T00:00:00Z", kErrorBadMonth, 0},
        {"2023-06-01T24:00:00Z", kErrorBadHour, 0},
        {"2023-06-01T23:60:00Z", kErrorBadMinute, 0},
        {"2023-06-01T23:59:60Z", kErrorBadSecond, 0},
        // East of UTC, the first hour of year 1 lies before the calendar starts.
        {"0001-01-01T00:30:00+01:00", kErrorBadYear, 0},
        {"0001-01-01T01:00:00+01:00", 0, 0},
        {"9999-12-31T23:59:59-01:00", 0, TickOf(9999, 12, 31, 23, 59, 59) + 3'600'000'000},
    };
    for (const Case& c : cases) {
        u64 tick = 0xAAAA;
        EXPECT_EQ(sceRtcParseRFC3339(&tick, c.text), c.result) << c.text;
        // A failed parse must leave the marker 0xAAAA in place.
        EXPECT_EQ(tick, c.result == 0 ? c.tick : 0xAAAA) << c.text;
        // Text starting with a digit takes the same road through the general parser.
        u64 general = 0xAAAA;
        EXPECT_EQ(sceRtcParseDateTime(&general, c.text),
                  c.text[0] == '\0' ? kErrorBadValue : c.result)
            << c.text;
        if (c.result == 0) {
            EXPECT_EQ(general, c.tick) << c.text;
        }
    }
}

TEST(RtcParse, DateTimeTable) {
    const u64 noon = TickOf(2023, 6, 1, 12);
    struct Case {
        const char* text;
        s32 result;
        u64 tick;
    };
    // Two layouts are accepted: day, month, year, time and optional zone, or month, day, time and
    // year. Both follow a leading word that is skipped without being checked as a weekday, so even
    // commas will do. Leaving that word out is an error in the second layout. Month names ignore
    // case, the day takes at most two digits and the year needs four. Text with the right shape
    // but an impossible date, such as 31 June, gets the code of the bad field instead of the
    // general one.
    const Case cases[] = {
        {"Thu, 01 Jun 2023 12:00:00 GMT", 0, noon},
        {"Thursday, 1 jun 2023 12:00:00 +0000", 0, noon},
        {"Thu Jun  1 12:00:00 2023", 0, noon},
        {"Jun 1 12:00:00 2023", kErrorBadValue, 0},
        {"Thu, 01 Jun 2023 12:00:00", 0, noon},
        {"Thu, 01 JUN 2023 14:00:00 +02:00", 0, noon},
        {",,, 1 Jun 2023 11:00:00 -0100", 0, noon},
        {"x 01 Jun 2023 12:00:00 EST", kErrorBadValue, 0},
        {"Thu, 01 Jux 2023 12:00:00 GMT", kErrorBadValue, 0},
        {"Thu, 01 Jun 23 12:00:00 GMT", kErrorBadValue, 0},
        {"Thu, 001 Jun 2023 12:00:00 GMT", kErrorBadValue, 0},
        {"Thu, 31 Jun 2023 12:00:00 GMT", kErrorBadDay, 0},
        {"Thu, 29 Feb 1900 12:00:00 GMT", kErrorBadDay, 0},
        {"Thu, 01 Jun 2023 25:00:00 GMT", kErrorBadHour, 0},
        {"Thu Jun 31 12:00:00 2023", kErrorBadDay, 0},
        {"Thu Jun 1 12:00:00 0000", kErrorBadYear, 0},
        {"Thu Jun 1 12:00:00", kErrorBadValue, 0},
        {"Thursday", kErrorBadValue, 0},
        {"Thu ", kErrorBadValue, 0},
        {"", kErrorBadValue, 0},
    };
    for (const Case& c : cases) {
        u64 tick = 0xAAAA;
        EXPECT_EQ(sceRtcParseDateTime(&tick, c.text), c.result) << c.text;
        // As in the other parser, the tick is written only on success.
        EXPECT_EQ(tick, c.result == 0 ? c.tick : 0xAAAA) << c.text;
    }
}

} // namespace
