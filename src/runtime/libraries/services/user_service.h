#pragma once

// The console's user service on the PC: one user, id 1, always logged in, named by ZQ_USER_NAME
// (used even when empty) or "Ranger". Returns 0 or a 0x8096xxxx code; any thread.

#include "common/types.h"

namespace Libraries::UserService {

constexpr s32 kErrorInvalidArgument = static_cast<s32>(0x80960005);
constexpr s32 kErrorNoEvent = static_cast<s32>(0x80960007);
constexpr s32 kErrorBufferTooShort = static_cast<s32>(0x8096000A);

constexpr s32 kUserId = 1;

/// {i32 type, i32 user id}; type 0 is a login.
struct UserServiceEvent {
    s32 type;
    s32 user_id;
};

s32 sceUserServiceInitialize(const void* params);
s32 sceUserServiceTerminate();
s32 sceUserServiceGetInitialUser(s32* user_id);
/// Writes the four ids 1, -1, -1, -1.
s32 sceUserServiceGetLoginUserIdList(s32* list);
/// The login of user 1 once; 0x80960007 ever after.
s32 sceUserServiceGetEvent(UserServiceEvent* event);
/// Copies the name and its terminator; 0x8096000A when `size` cannot hold both.
s32 sceUserServiceGetUserName(s32 user_id, char* name, u64 size);

} // namespace Libraries::UserService
