#pragma once

// Proleptic Gregorian calendar arithmetic shared by the clock functions and the date parsers.
// Day numbers count from 0001-01-01 (day 0, a Monday).

#include "common/types.h"
#include "runtime/libraries/rtc/rtc.h"

namespace Libraries::Rtc::Calendar {

constexpr u64 kMicrosecondsPerDay = 86'400ull * kTicksPerSecond;

constexpr bool IsLeapYear(s64 year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr s32 DaysInMonth(s64 year, s64 month) {
    constexpr s32 days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

/// Days since 0001-01-01 of a valid date (year >= 1).
constexpr u64 DaysFromDate(u64 year, u64 month, u64 day) {
    // March-based years put the leap day last, so a 400-year cycle is uniform.
    const u64 y = month <= 2 ? year - 1 : year;
    const u64 era = y / 400;
    const u64 year_of_era = y - era * 400;
    const u64 day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const u64 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146'097 + day_of_era - 306; // 0000-03-01 is 306 days before 0001-01-01
}

struct Date {
    u64 year;
    u32 month;
    u32 day;
};

constexpr Date DateFromDays(u64 days) {
    const u64 z = days + 306;
    const u64 era = z / 146'097;
    const u64 day_of_era = z - era * 146'097;
    const u64 year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const u64 day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const u64 month_index = (5 * day_of_year + 2) / 153; // 0 = March
    const u32 day = static_cast<u32>(day_of_year - (153 * month_index + 2) / 5 + 1);
    const u32 month = static_cast<u32>(month_index < 10 ? month_index + 3 : month_index - 9);
    return Date{year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

/// 0 = Sunday.
constexpr u32 WeekdayFromDays(u64 days) {
    return static_cast<u32>((days + 1) % 7);
}

/// Breaks a tick down; the year keeps its low 16 bits.
DateTime DateTimeFromTick(u64 tick);

/// 0 when every field is in range, else the code of the first bad field in the order year, month,
/// day, hour, minute, second, microsecond.
s32 Validate(const DateTime& date_time);

/// Tick of a record that passed Validate.
u64 TickFromDateTime(const DateTime& date_time);

/// The host's offset east of UTC in seconds (DST included) at the instant of a UTC tick.
s64 LocalOffsetSeconds(u64 utc_tick);

} // namespace Libraries::Rtc::Calendar
