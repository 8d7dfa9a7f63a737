// The date parsers. Every reader stops at the text's NUL: a NUL never matches a digit, a letter or
// a separator, so no reader looks past the end of the text.

#include <cctype>

#include "runtime/libraries/rtc/calendar.h"
#include "runtime/libraries/rtc/rtc.h"

namespace Libraries::Rtc {

namespace {

constexpr bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

/// Reads exactly `count` digits.
bool ReadDigits(const char*& p, int count, u32& value) {
    u32 result = 0;
    for (int i = 0; i < count; ++i) {
        if (!IsDigit(p[i])) {
            return false;
        }
        result = result * 10 + static_cast<u32>(p[i] - '0');
    }
    p += count;
    value = result;
    return true;
}

bool Expect(const char*& p, char c) {
    if (*p != c) {
        return false;
    }
    ++p;
    return true;
}

/// "hh:mm:ss".
bool ReadClock(const char*& p, DateTime& d) {
    u32 hour, minute, second;
    if (!ReadDigits(p, 2, hour) || !Expect(p, ':') || !ReadDigits(p, 2, minute) ||
        !Expect(p, ':') || !ReadDigits(p, 2, second)) {
        return false;
    }
    d.hour = static_cast<u16>(hour);
    d.minute = static_cast<u16>(minute);
    d.second = static_cast<u16>(second);
    return true;
}

/// A day of one or two digits.
bool ReadDay(const char*& p, DateTime& d) {
    if (!IsDigit(*p)) {
        return false;
    }
    u32 day = static_cast<u32>(*p++ - '0');
    if (IsDigit(*p)) {
        day = day * 10 + static_cast<u32>(*p++ - '0');
    }
    d.day = static_cast<u16>(day);
    return true;
}

/// Three letters naming a month, in any case.
bool ReadMonthName(const char*& p, DateTime& d) {
    constexpr const char* names[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
    for (int month = 0; month < 12; ++month) {
        bool equal = true;
        for (int i = 0; i < 3 && equal; ++i) {
            // The NUL compares unequal to every letter, so the loop stops at the end of the text.
            equal = std::tolower(static_cast<unsigned char>(p[i])) == names[month][i];
        }
        if (equal) {
            p += 3;
            d.month = static_cast<u16>(month + 1);
            return true;
        }
    }
    return false;
}

/// The zone suffix: offset east of UTC in minutes. Characters after a valid zone are not examined.
bool ReadZone(const char* p, s32& minutes) {
    while (*p == ' ') {
        ++p;
    }
    if (*p == 'Z' || *p == 'z' || *p == '\0' || (p[0] == 'G' && p[1] == 'M' && p[2] == 'T') ||
        (p[0] == 'U' && p[1] == 'T')) {
        minutes = 0;
        return true;
    }
    if (*p != '+' && *p != '-') {
        return false;
    }
    const s32 sign = *p++ == '-' ? -1 : 1;
    u32 hours, mins;
    if (!ReadDigits(p, 2, hours)) {
        return false;
    }
    if (*p == ':') {
        ++p;
    }
    if (!ReadDigits(p, 2, mins)) {
        return false;
    }
    minutes = sign * static_cast<s32>(hours * 60 + mins);
    return true;
}

/// Validates the record and stores its tick moved to UTC.
s32 Finish(const DateTime& d, s32 zone_minutes, u64* tick) {
    if (const s32 error = Calendar::Validate(d); error != 0) {
        return error;
    }
    const s64 shift = s64{zone_minutes} * 60'000'000;
    const u64 local = Calendar::TickFromDateTime(d);
    // A zone east of UTC can move the first hours of year 1 before the start of the calendar.
    if (shift > 0 && local < static_cast<u64>(shift)) {
        return kErrorBadYear;
    }
    *tick = local - static_cast<u64>(shift);
    return 0;
}

s32 ParseRfc3339(u64* tick, const char* p) {
    DateTime d{};
    u32 year, month, day;
    if (!ReadDigits(p, 4, year) || !Expect(p, '-') || !ReadDigits(p, 2, month) || !Expect(p, '-') ||
        !ReadDigits(p, 2, day)) {
        return kErrorBadValue;
    }
    if (*p != 'T' && *p != 't' && *p != ' ') {
        return kErrorBadValue;
    }
    ++p;
    if (!ReadClock(p, d)) {
        return kErrorBadValue;
    }
    d.year = static_cast<u16>(year);
    d.month = static_cast<u16>(month);
    d.day = static_cast<u16>(day);
    if (*p == '.') {
        ++p;
        u32 scale = 100'000;
        for (; IsDigit(*p); ++p) {
            d.microsecond += static_cast<u32>(*p - '0') * scale;
            scale /= 10; // digits after the sixth add 0
        }
    }
    s32 zone = 0;
    if (!ReadZone(p, zone)) {
        return kErrorBadValue;
    }
    return Finish(d, zone, tick);
}

/// "D Mon YYYY hh:mm:ss zone", after the day name.
s32 ParseRfc2822(u64* tick, const char* p) {
    DateTime d{};
    u32 year;
    if (!ReadDay(p, d) || !Expect(p, ' ') || !ReadMonthName(p, d) || !Expect(p, ' ') ||
        !ReadDigits(p, 4, year) || !Expect(p, ' ') || !ReadClock(p, d)) {
        return kErrorBadValue;
    }
    d.year = static_cast<u16>(year);
    s32 zone = 0;
    if (!ReadZone(p, zone)) {
        return kErrorBadValue;
    }
    return Finish(d, zone, tick);
}

/// "Mon D hh:mm:ss YYYY" (spaces before the day), after the day name; always UTC.
s32 ParseMonthFirst(u64* tick, const char* p) {
    DateTime d{};
    u32 year;
    if (!ReadMonthName(p, d)) {
        return kErrorBadValue;
    }
    while (*p == ' ') {
        ++p;
    }
    if (!ReadDay(p, d) || !Expect(p, ' ') || !ReadClock(p, d) || !Expect(p, ' ') ||
        !ReadDigits(p, 4, year)) {
        return kErrorBadValue;
    }
    d.year = static_cast<u16>(year);
    return Finish(d, 0, tick);
}

} // namespace

s32 sceRtcParseRFC3339(u64* tick, const char* text) {
    if (tick == nullptr || text == nullptr) {
        return kErrorNullPointer;
    }
    return ParseRfc3339(tick, text);
}

s32 sceRtcParseDateTime(u64* tick, const char* text) {
    if (tick == nullptr || text == nullptr) {
        return kErrorNullPointer;
    }
    const char* p = text;
    if (IsDigit(*p)) {
        return ParseRfc3339(tick, p);
    }
    // The first word (a day name such as "Thu" or "Thursday") is always skipped.
    while (*p != '\0' && *p != ' ' && *p != ',') {
        ++p;
    }
    if (*p == '\0') {
        return kErrorBadValue;
    }
    while (*p == ' ' || *p == ',') {
        ++p;
    }
    return IsDigit(*p) ? ParseRfc2822(tick, p) : ParseMonthFirst(tick, p);
}

} // namespace Libraries::Rtc
