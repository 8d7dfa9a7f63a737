#pragma once

// The console's system service on the PC: fixed answers, except the language (ZQ_LANGUAGE) and
// the time-zone offset (the host's local time). Returns 0 or a 0x80A1xxxx code; any thread.

#include "common/types.h"

namespace Libraries::SystemService {

constexpr s32 kErrorNullArgument = static_cast<s32>(0x80A10003);
constexpr s32 kErrorNoEvent = static_cast<s32>(0x80A10004);

/// The parameter ids the game may ask for; any other id stops the process.
enum class SystemParam : s32 {
    Language = 1,
    DateFormat = 2,
    TimeFormat = 3,
    TimeZoneOffset = 4, ///< minutes east of UTC
    Summertime = 5,
    GameParentalLevel = 7,
    EnterButtonAssign = 1000,
};

/// The first 12 bytes of the console's status record: an event count and flags.
struct SystemServiceStatus {
    s32 event_count;
    u8 flags[8];
};

s32 sceSystemServiceParamGetInt(s32 param_id, s32* value);
/// Zeroes the first 12 bytes (no events, every flag false).
s32 sceSystemServiceGetStatus(SystemServiceStatus* status);
/// Writes f32 1.0 (the whole screen is safe) into the first field.
s32 sceSystemServiceGetDisplaySafeAreaInfo(float* info);
/// Never an event: 0x80A10004.
s32 sceSystemServiceReceiveEvent(void* event);
s32 sceSystemServiceHideSplashScreen();
s32 sceSystemServiceLaunchWebBrowser(const char* uri, const void* params);
s32 sceSystemServiceDisableMusicPlayer();

} // namespace Libraries::SystemService
