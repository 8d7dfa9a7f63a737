/*
 * Serves one fixed user: the id queries write constants, the name is read from the environment on
 * each call, and the login event comes from the shared service state, so it is delivered once per
 * process.
 */
#include "runtime/libraries/services/user_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/libraries/services/service_state.h"

namespace Libraries::UserService {

namespace {

const char* UserName() {
    const char* name = std::getenv("ZQ_USER_NAME");
    return name != nullptr ? name : "Ranger";
}

} // namespace

s32 sceUserServiceInitialize(const void*) {
    std::printf("Runtime: %s\n", "UserService initialized (user 1 logged in)");
    return 0;
}

s32 sceUserServiceTerminate() {
    return 0;
}

s32 sceUserServiceGetInitialUser(s32* user_id) {
    if (user_id == nullptr) {
        return kErrorInvalidArgument;
    }
    *user_id = kUserId;
    return 0;
}

s32 sceUserServiceGetLoginUserIdList(s32* list) {
    if (list == nullptr) {
        return kErrorInvalidArgument;
    }
    // The caller's array must have room for four ids; -1 fills the slots without a user.
    list[0] = kUserId;
    list[1] = -1;
    list[2] = -1;
    list[3] = -1;
    return 0;
}

s32 sceUserServiceGetEvent(UserServiceEvent* event) {
    if (event == nullptr) {
        return kErrorInvalidArgument;
    }
    // The null check comes first, so a call with a null pointer does not use up the one event.
    if (!Services::TakeLoginEvent()) {
        return kErrorNoEvent;
    }
    *event = {.type = 0, .user_id = kUserId};
    return 0;
}

s32 sceUserServiceGetUserName(s32 user_id, char* name, u64 size) {
    if (user_id != kUserId || name == nullptr) {
        return kErrorInvalidArgument;
    }
    const char* user_name = UserName();
    // The terminator counts: "Ranger" needs a size of 7.
    const u64 needed = std::strlen(user_name) + 1;
    if (size < needed) {
        return kErrorBufferTooShort;
    }
    std::memcpy(name, user_name, needed);
    return 0;
}

} // namespace Libraries::UserService
