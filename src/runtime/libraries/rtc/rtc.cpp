/*
 * Converts between ticks, broken-down records, POSIX seconds, Windows file times and text, with
 * the tick as the common form. Records coming from the caller pass Calendar::Validate before they
 * become ticks, because the day arithmetic assumes a valid date. Local time is the UTC tick plus
 * the host's offset at that instant. Signed shifts are cast to u64 and added modulo 2^64, so a
 * negative shift subtracts. The functions share no mutable state of their own.
 */
#include "runtime/libraries/rtc/rtc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "runtime/libraries/rtc/calendar.h"

namespace Libraries::Rtc {

namespace Calendar {

// Splits the tick into whole days and the microseconds of the day, then takes each clock field by
// division and remainder. For 45'296'789'012 µs into a day: 12 hours; 754 minutes, % 60 = 34;
// 45'296 seconds, % 60 = 56; and 789'012 µs, so 12:34:56.789012.
DateTime DateTimeFromTick(u64 tick) {
    const Date date = DateFromDays(tick / kMicrosecondsPerDay);
    const u64 of_day = tick % kMicrosecondsPerDay;
    DateTime result{};
    result.year = static_cast<u16>(date.year);
    result.month = static_cast<u16>(date.month);
    result.day = static_cast<u16>(date.day);
    result.hour = static_cast<u16>(of_day / 3'600'000'000ull);
    result.minute = static_cast<u16>(of_day / 60'000'000ull % 60);
    result.second = static_cast<u16>(of_day / kTicksPerSecond % 60);
    result.microsecond = static_cast<u32>(of_day % kTicksPerSecond);
    return result;
}

s32 Validate(const DateTime& d) {
    if (d.year < 1 || d.year > 9999) {
        return kErrorBadYear;
    }
    if (d.month < 1 || d.month > 12) {
        return kErrorBadMonth;
    }
    // The month has to be checked first, since DaysInMonth uses it as an array index. 29 February
    // passes for 2024 and fails for 2023.
    if (d.day < 1 || d.day > DaysInMonth(d.year, d.month)) {
        return kErrorBadDay;
    }
    if (d.hour > 23) {
        return kErrorBadHour;
    }
    if (d.minute > 59) {
        return kErrorBadMinute;
    }
    // A leap second written as 60 is refused.
    if (d.second > 59) {
        return kErrorBadSecond;
    }
    if (d.microsecond > 999'999) {
        return kErrorBadMicrosecond;
    }
    return 0;
}

// The fields are widened to u64 before multiplying. 1970-01-01 00:00:00 is day 719'162, and
// 719'162 * 86'400'000'000 is kUnixEpochTick.
u64 TickFromDateTime(const DateTime& d) {
    const u64 seconds = u64{d.hour} * 3600 + u64{d.minute} * 60 + d.second;
    return DaysFromDate(d.year, d.month, d.day) * kMicrosecondsPerDay + seconds * kTicksPerSecond +
           d.microsecond;
}

s64 LocalOffsetSeconds(u64 utc_tick) {
    // Seconds relative to 1970, rounded toward the past so that instants before 1970 name the
    // second they lie in.
    const __int128 micros = static_cast<__int128>(utc_tick) - static_cast<__int128>(kUnixEpochTick);
    // Division truncates toward zero, so a negative remainder needs one step down: -1 µs divides
    // to 0 with remainder -1 and becomes second -1. The 128-bit type holds the signed difference
    // for any u64 tick.
    __int128 seconds = micros / static_cast<__int128>(kTicksPerSecond);
    if (micros % static_cast<__int128>(kTicksPerSecond) < 0) {
        --seconds;
    }
    // An instant that time_t cannot hold, or that localtime_r cannot convert, gets offset 0, so
    // its local time equals UTC.
    if (seconds > std::numeric_limits<std::time_t>::max()) {
        return 0;
    }
    const std::time_t instant = static_cast<std::time_t>(seconds);
    std::tm local{};
    // localtime_r fills the caller's own struct, so concurrent calls do not share a result buffer.
    if (localtime_r(&instant, &local) == nullptr) {
        return 0;
    }
    return local.tm_gmtoff;
}

} // namespace Calendar

namespace {

// Reads the wall clock, which can jump when the host's time is adjusted, so successive ticks may
// go backwards. Nanoseconds are cut down to whole microseconds.
u64 CurrentTick() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return kUnixEpochTick + static_cast<u64>(now.tv_sec) * kTicksPerSecond +
           static_cast<u64>(now.tv_nsec) / 1000;
}

// Indexed by WeekdayFromDays, so Sunday must stay first.
constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by month - 1.
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

s32 sceRtcGetCurrentTick(u64* tick) {
    if (tick == nullptr) {
        return kErrorNullPointer;
    }
    *tick = CurrentTick();
    return 0;
}

// The minutes are widened to s64 before multiplying, as even 60 minutes, 3'600'000'000 µs, exceeds
// 32 bits. An offset of -60 wraps when cast to u64, and the addition then moves the time back one
// hour.
s32 sceRtcGetCurrentClock(DateTime* date_time, s32 minutes_east) {
    if (date_time == nullptr) {
        return kErrorNullPointer;
    }
    *date_time = Calendar::DateTimeFromTick(CurrentTick() +
                                            static_cast<u64>(s64{minutes_east} * 60'000'000));
    return 0;
}

s32 sceRtcGetCurrentClockLocalTime(DateTime* date_time) {
    if (date_time == nullptr) {
        return kErrorNullPointer;
    }
    const u64 now = CurrentTick();
    const s64 offset = Calendar::LocalOffsetSeconds(now);
    *date_time = Calendar::DateTimeFromTick(
        now + static_cast<u64>(offset * static_cast<s64>(kTicksPerSecond)));
    return 0;
}

s32 sceRtcGetTick(const DateTime* date_time, u64* tick) {
    if (date_time == nullptr || tick == nullptr) {
        return kErrorNullPointer;
    }
    // A bad field returns its own code and leaves the output tick unchanged.
    if (const s32 error = Calendar::Validate(*date_time); error != 0) {
        return error;
    }
    *tick = Calendar::TickFromDateTime(*date_time);
    return 0;
}

s32 sceRtcSetTick(DateTime* date_time, const u64* tick) {
    if (date_time == nullptr || tick == nullptr) {
        return kErrorNullPointer;
    }
    *date_time = Calendar::DateTimeFromTick(*tick);
    return 0;
}

u32 sceRtcGetTickResolution() {
    return static_cast<u32>(kTicksPerSecond);
}

// Fractions of a second are dropped. Validation comes before the 1970 test, so an invalid record
// gives an error, not 0.
s32 sceRtcGetTime_t(const DateTime* date_time, s64* seconds) {
    if (date_time == nullptr || seconds == nullptr) {
        return kErrorNullPointer;
    }
    if (const s32 error = Calendar::Validate(*date_time); error != 0) {
        return error;
    }
    const u64 tick = Calendar::TickFromDateTime(*date_time);
    *seconds =
        tick < kUnixEpochTick ? 0 : static_cast<s64>((tick - kUnixEpochTick) / kTicksPerSecond);
    return 0;
}

s32 sceRtcSetTime_t(DateTime* date_time, s64 seconds) {
    if (date_time == nullptr) {
        return kErrorNullPointer;
    }
    // The largest second count for which the multiplication and the added epoch still fit in u64.
    constexpr u64 max_seconds =
        (std::numeric_limits<u64>::max() - kUnixEpochTick) / kTicksPerSecond;
    if (seconds < 0 || static_cast<u64>(seconds) > max_seconds) {
        return kErrorBadValue;
    }
    *date_time =
        Calendar::DateTimeFromTick(kUnixEpochTick + static_cast<u64>(seconds) * kTicksPerSecond);
    return 0;
}

// One microsecond is ten file-time units: a tick one second after 1601 gives 10'000'000.
s32 sceRtcGetWin32FileTime(const u64* tick, u64* file_time) {
    if (tick == nullptr || file_time == nullptr) {
        return kErrorNullPointer;
    }
    *file_time = *tick < kWin32FileTimeEpochTick ? 0 : (*tick - kWin32FileTimeEpochTick) * 10;
    return 0;
}

// The division drops what is finer than a microsecond: 10'000'019 units become 1'000'001 µs after
// 1601. Even the largest file time cannot overflow the sum, because it is divided by ten first.
s32 sceRtcSetWin32FileTime(u64* tick, u64 file_time) {
    if (tick == nullptr) {
        return kErrorNullPointer;
    }
    *tick = file_time / 10 + kWin32FileTimeEpochTick;
    return 0;
}

// The range checks run before the casts to u64, which would turn negative arguments into huge
// dates. Error codes are negative as s32, so they cannot be confused with 0 to 6. 1970-01-01 is
// day 719'162, and (719'162 + 1) % 7 = 4, a Thursday.
s32 sceRtcGetDayOfWeek(s32 year, s32 month, s32 day) {
    if (year < 1 || year > 9999) {
        return kErrorBadYear;
    }
    if (month < 1 || month > 12) {
        return kErrorBadMonth;
    }
    if (day < 1 || day > Calendar::DaysInMonth(year, month)) {
        return kErrorBadDay;
    }
    return static_cast<s32>(Calendar::WeekdayFromDays(Calendar::DaysFromDate(
        static_cast<u64>(year), static_cast<u64>(month), static_cast<u64>(day))));
}

s32 sceRtcConvertUtcToLocalTime(const u64* utc, u64* local) {
    if (utc == nullptr || local == nullptr) {
        return kErrorNullPointer;
    }
    // The input is already UTC, so the offset found is the one in force at exactly that instant.
    const s64 offset = Calendar::LocalOffsetSeconds(*utc);
    *local = *utc + static_cast<u64>(offset * static_cast<s64>(kTicksPerSecond));
    return 0;
}

s32 sceRtcConvertLocalTimeToUtc(const u64* local, u64* utc) {
    if (local == nullptr || utc == nullptr) {
        return kErrorNullPointer;
    }
    // The offset is the one in force at the local reading taken as UTC; near a DST change this
    // can be the neighbouring offset, as on the console.
    const s64 offset = Calendar::LocalOffsetSeconds(*local);
    *utc = *local - static_cast<u64>(offset * static_cast<s64>(kTicksPerSecond));
    return 0;
}

// The tick is taken as UTC; the printed date and time are shifted by minutes_east, and the suffix
// names that shift.
s32 sceRtcFormatRFC3339(char* out, const u64* tick, s32 minutes_east) {
    if (out == nullptr) {
        return kErrorNullPointer;
    }
    const u64 instant = tick != nullptr ? *tick : CurrentTick();
    const s64 minutes = minutes_east;
    const DateTime d = Calendar::DateTimeFromTick(instant + static_cast<u64>(minutes * 60'000'000));
    char zone[16] = "Z";
    if (minutes != 0) {
        // The sign is printed separately, so hours and minutes come from the magnitude: -90 gives
        // 90 / 60 = 1 and 90 % 60 = 30, printed as "-01:30". Working in s64 keeps the magnitude of
        // the smallest s32 representable.
        const s64 magnitude = std::llabs(minutes);
        std::snprintf(zone, sizeof(zone), "%c%02d:%02d", minutes < 0 ? '-' : '+',
                      static_cast<int>(magnitude / 60 % 100), static_cast<int>(magnitude % 60));
    }
    char text[64];
    // Hundredths are cut, not rounded: 789'012 µs prints as 78.
    const int length =
        std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%02u%s", d.year, d.month,
                      d.day, d.hour, d.minute, d.second, d.microsecond / 10'000, zone);
    // The extra byte copies the terminating NUL. The caller's buffer receives just the text and
    // that byte, not the full local array.
    std::memcpy(out, text, static_cast<std::size_t>(length) + 1);
    return 0;
}

s32 sceRtcFormatRFC2822LocalTime(char* out, const u64* tick) {
    if (out == nullptr) {
        return kErrorNullPointer;
    }
    const u64 instant = tick != nullptr ? *tick : CurrentTick();
    const s64 offset = Calendar::LocalOffsetSeconds(instant);
    const u64 local = instant + static_cast<u64>(offset * static_cast<s64>(kTicksPerSecond));
    const DateTime d = Calendar::DateTimeFromTick(local);
    // The weekday comes from the day count, so it is right for every tick the record can hold.
    const u32 weekday = Calendar::WeekdayFromDays(local / Calendar::kMicrosecondsPerDay);
    // Seconds of the offset are dropped, as the zone has only hours and minutes: -16'200 s is 270
    // minutes, printed as "-0430". The sign test below uses -60 so that an offset of less than a
    // minute prints as "+0000".
    const s64 offset_minutes = std::llabs(offset) / 60;
    char text[64];
    const int length = std::snprintf(
        text, sizeof(text), "%s, %02u %s %04u %02u:%02u:%02u %c%02d%02d", kDayNames[weekday], d.day,
        kMonthNames[d.month - 1], d.year, d.hour, d.minute, d.second, offset <= -60 ? '-' : '+',
        static_cast<int>(offset_minutes / 60), static_cast<int>(offset_minutes % 60));
    std::memcpy(out, text, static_cast<std::size_t>(length) + 1);
    return 0;
}

} // namespace Libraries::Rtc
