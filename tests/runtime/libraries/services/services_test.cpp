// The user and system services: the one logged-in user and its name, the single login event, and
// the system parameters (language and time zone from the environment, a stop for unknown ids).

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/libraries/services/system_service.h"
#include "runtime/libraries/services/user_service.h"
#include "support/scoped_env.h"

namespace {

using namespace Libraries::UserService;
using namespace Libraries::SystemService;
namespace UserService = Libraries::UserService;
namespace SystemService = Libraries::SystemService;

using TestSupport::ScopedEnv;

// The pointer borrows the optional's own text, so the optional must outlive its use. An unset
// value becomes nullptr, which stays distinct from a variable set to the empty string.
const char* OrNull(const std::optional<std::string>& value) {
    return value ? value->c_str() : nullptr;
}

TEST(UserService, UserNameNeedsItsLengthPlusTerminator) {
    // The size counts the terminator: "Ranger" has 6 characters, so 6 is refused and 7 is enough.
    // A variable set to the empty string does not fall back to "Ranger"; it is a name of its own
    // that needs 1 byte.
    const struct {
        std::optional<std::string> env;
        u64 size;
        s32 result;
        const char* name;
    } cases[] = {
        {std::nullopt, 6, kErrorBufferTooShort, nullptr},
        {std::nullopt, 7, 0, "Ranger"},
        {std::nullopt, 64, 0, "Ranger"},
        {std::string{}, 0, kErrorBufferTooShort, nullptr},
        {std::string{}, 1, 0, ""},
        {std::string{"Ada"}, 3, kErrorBufferTooShort, nullptr},
        {std::string{"Ada"}, 4, 0, "Ada"},
    };
    for (const auto& c : cases) {
        ScopedEnv env{"ZQ_USER_NAME", OrNull(c.env)};
        char buffer[64];
        // The fill has no zero byte, so the terminator that EXPECT_STREQ finds must come from the
        // call, and a refused call shows as an untouched 'x'.
        std::memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(sceUserServiceGetUserName(kUserId, buffer, c.size), c.result)
            << c.env.value_or("(unset)") << " size " << c.size;
        if (c.name != nullptr) {
            EXPECT_STREQ(buffer, c.name);
        } else {
            EXPECT_EQ(buffer[0], 'x') << "a refused call wrote the buffer";
        }
    }
    char buffer[16];
    // The buffer is large enough for the name, so the refusal can only come from the user id.
    EXPECT_EQ(sceUserServiceGetUserName(2, buffer, sizeof(buffer)),
              UserService::kErrorInvalidArgument);
    EXPECT_EQ(sceUserServiceGetUserName(kUserId, nullptr, 16), UserService::kErrorInvalidArgument);
}

TEST(UserService, OneUserIsLoggedIn) {
    s32 user = 0;
    EXPECT_EQ(sceUserServiceGetInitialUser(&user), 0);
    EXPECT_EQ(user, 1);
    // Starts as zeros, so each -1 below must have been written by the call as the mark of an empty
    // slot.
    s32 list[4] = {};
    EXPECT_EQ(sceUserServiceGetLoginUserIdList(list), 0);
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[1], -1);
    EXPECT_EQ(list[2], -1);
    EXPECT_EQ(list[3], -1);
    EXPECT_EQ(sceUserServiceGetInitialUser(nullptr), UserService::kErrorInvalidArgument);
    EXPECT_EQ(sceUserServiceGetLoginUserIdList(nullptr), UserService::kErrorInvalidArgument);
}

/// Exits 0 when the process's first event is the login of user 1 and the next finds none.
[[noreturn]] void TakeTheLoginEvent() {
    // The refused null call must not use up the event, since the next call still expects the
    // login.
    bool ok = sceUserServiceGetEvent(nullptr) == UserService::kErrorInvalidArgument;
    // The login event has type 0, so a zeroed record would hide a call that wrote nothing; -5 is
    // neither an expected type nor an expected user.
    UserServiceEvent event{-5, -5};
    ok = ok && sceUserServiceGetEvent(&event) == 0 && event.type == 0 && event.user_id == 1;
    UserServiceEvent second{-5, -5};
    // Finding no event must leave the caller's record as it was, and asking again must give the
    // same answer.
    ok = ok && sceUserServiceGetEvent(&second) == UserService::kErrorNoEvent &&
         second.type == -5;
    ok = ok && sceUserServiceGetEvent(&second) == UserService::kErrorNoEvent;
    // The parent sees only the exit code, so all checks are folded into it; _Exit leaves without
    // running exit handlers or static destructors.
    std::_Exit(ok ? 0 : 1);
}

TEST(UserService, TheLoginIsTheOnlyEvent) {
    // The pending event belongs to the process: look at it in a fresh one.
    // A forked child would inherit this process's state: run the check in a new one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TakeTheLoginEvent(), ::testing::ExitedWithCode(0), "");
}

TEST(SystemService, ParametersAnswerFixedOrFromTheEnvironment) {
    // POSIX zone names count the other way round: Etc/GMT-2 lies two hours east of UTC, hence the
    // 120 minutes expected for parameter 4.
    ScopedEnv tz{"TZ", "Etc/GMT-2"};
    // Makes the C library read the changed TZ before the offset is asked for.
    tzset();
    // "12x" gives 12 because the leading digits count and the rest is dropped; without the
    // variable the language is 1.
    const struct {
        std::optional<std::string> language;
        s32 id;
        s32 value;
    } cases[] = {
        {std::string{"7"}, 1, 7}, {std::nullopt, 1, 1}, {std::string{"12x"}, 1, 12},
        {std::nullopt, 2, 1},     {std::nullopt, 3, 1}, {std::nullopt, 1000, 1},
        {std::nullopt, 4, 120},   {std::nullopt, 5, 0}, {std::nullopt, 7, 0},
    };
    for (const auto& c : cases) {
        ScopedEnv language{"ZQ_LANGUAGE", OrNull(c.language)};
        s32 value = -99;
        EXPECT_EQ(sceSystemServiceParamGetInt(c.id, &value), 0) << c.id;
        EXPECT_EQ(value, c.value) << "parameter " << c.id;
    }
    EXPECT_EQ(sceSystemServiceParamGetInt(1, nullptr), SystemService::kErrorNullArgument);
}

TEST(SystemService, TimeZoneOffsetFollowsTheHostZone) {
    // None of these zones keeps daylight saving time, so the results do not depend on the day of
    // the run. Kolkata, at 5 h 30 min, catches an offset rounded to whole hours.
    const struct {
        const char* tz;
        s32 minutes;
    } cases[] = {{"Etc/GMT-2", 120}, {"Etc/GMT+5", -300}, {"UTC", 0}, {"Asia/Kolkata", 330}};
    for (const auto& c : cases) {
        ScopedEnv tz{"TZ", c.tz};
        tzset();
        s32 value = -99;
        EXPECT_EQ(sceSystemServiceParamGetInt(4, &value), 0);
        EXPECT_EQ(value, c.minutes) << c.tz;
    }
}

TEST(SystemService, UnknownParameterStopsTheProcess) {
    s32 value = 0;
    // Id 6 is the gap between the known 5 and 7. The stop ends the process, so the call runs in a
    // child whose exit code and error output are matched.
    EXPECT_EXIT(sceSystemServiceParamGetInt(6, &value), ::testing::ExitedWithCode(21),
                "^STOP: unsupported system parameter 6\n$");
}

TEST(SystemService, StatusSafeAreaAndEvents) {
    SystemServiceStatus status;
    // Filled with non-zero bytes so that the zeros below must come from the call.
    std::memset(&status, 0xAB, sizeof(status));
    EXPECT_EQ(sceSystemServiceGetStatus(&status), 0);
    EXPECT_EQ(status.event_count, 0);
    for (u8 flag : status.flags) {
        EXPECT_EQ(flag, 0);
    }
    // The call writes one float; the 5.0 behind it is a guard that must survive.
    float safe_area[2] = {0.0f, 5.0f};
    EXPECT_EQ(sceSystemServiceGetDisplaySafeAreaInfo(safe_area), 0);
    EXPECT_EQ(safe_area[0], 1.0f);
    EXPECT_EQ(safe_area[1], 5.0f);
    EXPECT_EQ(sceSystemServiceGetStatus(nullptr), SystemService::kErrorNullArgument);
    EXPECT_EQ(sceSystemServiceGetDisplaySafeAreaInfo(nullptr), SystemService::kErrorNullArgument);
    EXPECT_EQ(sceSystemServiceReceiveEvent(&status), SystemService::kErrorNoEvent);
}

} // namespace
