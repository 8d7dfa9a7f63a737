#pragma once

// The online-service (NP) functions that do more than report the service as unavailable: the
// sign-in state, id comparison and the trophy queries, which answer with empty records. Any
// thread.

#include "common/types.h"

namespace Libraries::Np {

constexpr s32 kErrorNpInvalidArgument = static_cast<s32>(0x80550003);
constexpr s32 kErrorNpIdsDiffer = static_cast<s32>(0x80550609);

/// Writes state 1 (signed out).
s32 sceNpGetState(s32 user_id, s32* state);
s32 sceNpRegisterGamePresenceCallback(void* callback, void* argument);
/// Compares the first 16 bytes (the online id) of two ids.
s32 sceNpCmpNpId(const void* first, const void* second);
inline constexpr auto& sceNpCmpOnlineId = sceNpCmpNpId;

} // namespace Libraries::Np

namespace Libraries::NpTrophy {

/// Writes the next service handle.
s32 sceNpTrophyCreateContext(s32* context, s32 user_id, u32 service_label, u64 options);
s32 sceNpTrophyCreateHandle(s32* handle);
/// Each given record whose u64 size field lies in 9 to 4095 has its bytes past the size zeroed.
s32 sceNpTrophyGetGameInfo(s32 context, s32 handle, void* details, void* data);
s32 sceNpTrophyGetTrophyInfo(s32 context, s32 handle, s32 trophy, void* details, void* data);
/// No trophy is unlocked: 16 zero bytes of flags and a count of 0.
s32 sceNpTrophyGetTrophyUnlockState(s32 context, s32 handle, void* flags, u32* count);

} // namespace Libraries::NpTrophy
