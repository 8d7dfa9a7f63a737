#pragma once

// The console's real-time-clock library. A tick counts microseconds since 0001-01-01 00:00:00 UTC
// in the proleptic Gregorian calendar; the broken-down record lives in guest memory. Every
// function returns 0 or one of the 0x80B5xxxx codes below, and may be called from any thread.

#include "common/types.h"

namespace Libraries::Rtc {

/// The console's broken-down date and time, 16 bytes in guest memory.
struct DateTime {
    u16 year;
    u16 month;
    u16 day;
    u16 hour;
    u16 minute;
    u16 second;
    u32 microsecond;
};
static_assert(sizeof(DateTime) == 16);

constexpr s32 kErrorNullPointer = static_cast<s32>(0x80B50002);
constexpr s32 kErrorBadValue = static_cast<s32>(0x80B50003); // malformed text, negative time
constexpr s32 kErrorBadYear = static_cast<s32>(0x80B50008);
constexpr s32 kErrorBadMonth = static_cast<s32>(0x80B50009);
constexpr s32 kErrorBadDay = static_cast<s32>(0x80B5000A);
constexpr s32 kErrorBadHour = static_cast<s32>(0x80B5000B);
constexpr s32 kErrorBadMinute = static_cast<s32>(0x80B5000C);
constexpr s32 kErrorBadSecond = static_cast<s32>(0x80B5000D);
constexpr s32 kErrorBadMicrosecond = static_cast<s32>(0x80B5000E);

constexpr u64 kTicksPerSecond = 1'000'000;
constexpr u64 kUnixEpochTick = 0xDCBFFEFF2BC000;          // 1970-01-01
constexpr u64 kWin32FileTimeEpochTick = 0xB36168B6A58000; // 1601-01-01

s32 sceRtcGetCurrentTick(u64* tick);
inline constexpr auto& sceRtcGetCurrentNetworkTick = sceRtcGetCurrentTick;
/// The current UTC time shifted by `minutes_east`, broken down.
s32 sceRtcGetCurrentClock(DateTime* date_time, s32 minutes_east);
/// The current time shifted by the host's local offset (DST included) at this moment.
s32 sceRtcGetCurrentClockLocalTime(DateTime* date_time);

/// Validates the record (year, month, day, hour, minute, second, microsecond, in that order).
s32 sceRtcGetTick(const DateTime* date_time, u64* tick);
/// Breaks any tick down; years above 65535 keep their low 16 bits.
s32 sceRtcSetTick(DateTime* date_time, const u64* tick);
u32 sceRtcGetTickResolution();

/// POSIX seconds of a validated record; dates before 1970 give 0.
s32 sceRtcGetTime_t(const DateTime* date_time, s64* seconds);
/// Negative seconds, and seconds past the last representable tick, are refused with the record
/// left unchanged.
s32 sceRtcSetTime_t(DateTime* date_time, s64 seconds);
/// Windows file time (100 ns units since 1601); ticks before 1601 give 0.
s32 sceRtcGetWin32FileTime(const u64* tick, u64* file_time);
s32 sceRtcSetWin32FileTime(u64* tick, u64 file_time);

/// 0 (Sunday) to 6 (Saturday), or the error code of the first invalid field.
s32 sceRtcGetDayOfWeek(s32 year, s32 month, s32 day);

s32 sceRtcConvertUtcToLocalTime(const u64* utc, u64* local);
s32 sceRtcConvertLocalTimeToUtc(const u64* local, u64* utc);

/// Writes "YYYY-MM-DDThh:mm:ss.ccZ" or with a "+hh:mm"/"-hh:mm" zone; a null tick means now. The
/// caller's buffer must hold 29 bytes (years up to 9999).
s32 sceRtcFormatRFC3339(char* out, const u64* tick, s32 minutes_east);
inline constexpr auto& sceRtcFormatRFC3339Precise = sceRtcFormatRFC3339;
/// Writes "Day, DD Mon YYYY hh:mm:ss +hhmm" in host local time; a null tick means now. The
/// caller's buffer must hold 32 bytes (years up to 9999).
s32 sceRtcFormatRFC2822LocalTime(char* out, const u64* tick);

/// Parses an RFC 3339 date-time into a UTC tick.
s32 sceRtcParseRFC3339(u64* tick, const char* text);
/// Parses RFC 3339, RFC 2822 ("Thu, 01 Jun 2023 12:00:00 GMT") or C-library style ("Thu Jun  1
/// 12:00:00 2023") text into a UTC tick.
s32 sceRtcParseDateTime(u64* tick, const char* text);

} // namespace Libraries::Rtc
