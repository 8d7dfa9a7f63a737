/*
 * Answers system-service queries from constants, the environment and the host clock, keeping no
 * state of its own between calls. The parameter query checks its pointer and then picks the answer
 * by id; two small helpers work out the host-dependent answers afresh on each call.
 */
#include "runtime/libraries/services/system_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/libraries/kernel/stop.h"
#include "runtime/libraries/rtc/calendar.h"

namespace Libraries::SystemService {

namespace {

// Unset gives 1; text that does not start with a number gives 0, because strtol then converts
// nothing.
s32 LanguageParam() {
    const char* language = std::getenv("ZQ_LANGUAGE");
    return language != nullptr ? static_cast<s32>(std::strtol(language, nullptr, 10)) : 1;
}

s32 TimeZoneOffsetMinutes() {
    // localtime_r need not read TZ again; the offset must follow the current setting.
    tzset();
    u64 now = 0;
    Rtc::sceRtcGetCurrentTick(&now);
    // Whole minutes: an offset of 19,800 seconds gives 330.
    return static_cast<s32>(Rtc::Calendar::LocalOffsetSeconds(now) / 60);
}

} // namespace

s32 sceSystemServiceParamGetInt(s32 param_id, s32* value) {
    if (value == nullptr) {
        return kErrorNullArgument;
    }
    switch (static_cast<SystemParam>(param_id)) {
    case SystemParam::Language:
        *value = LanguageParam();
        break;
    case SystemParam::DateFormat:
    case SystemParam::TimeFormat:
    case SystemParam::EnterButtonAssign:
        *value = 1;
        break;
    case SystemParam::TimeZoneOffset:
        *value = TimeZoneOffsetMinutes();
        break;
    case SystemParam::Summertime:
    case SystemParam::GameParentalLevel:
        *value = 0;
        break;
    default:
        // An unlisted id ends the process instead of returning an error, so the return below is
        // reached only with *value written.
        Kernel::StopProcess("STOP: unsupported system parameter {}\n", param_id);
    }
    return 0;
}

s32 sceSystemServiceGetStatus(SystemServiceStatus* status) {
    if (status == nullptr) {
        return kErrorNullArgument;
    }
    std::memset(status, 0, sizeof(*status));
    return 0;
}

s32 sceSystemServiceGetDisplaySafeAreaInfo(float* info) {
    if (info == nullptr) {
        return kErrorNullArgument;
    }
    *info = 1.0f;
    return 0;
}

s32 sceSystemServiceReceiveEvent(void*) {
    return kErrorNoEvent;
}

s32 sceSystemServiceHideSplashScreen() {
    std::printf("Runtime: %s\n", "SystemService: splash screen hidden");
    return 0;
}

s32 sceSystemServiceLaunchWebBrowser(const char*, const void*) {
    std::printf("Runtime: %s\n", "SystemService: web browser request ignored (offline)");
    return 0;
}

s32 sceSystemServiceDisableMusicPlayer() {
    return 0;
}

} // namespace Libraries::SystemService
