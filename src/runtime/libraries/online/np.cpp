/*
 * Answers sign-in, id comparison and trophy calls with fixed results and no service behind them.
 * Trophy contexts and handles are plain numbers from Services, and the query calls blank the
 * caller's records and report success, so nothing about a trophy is remembered between calls.
 */
#include "runtime/libraries/online/np.h"

#include <cstring>

#include "runtime/libraries/online/offline_stubs.h"
#include "runtime/libraries/services/service_state.h"

namespace Libraries::Np {

s32 sceNpGetState(s32, s32* state) {
    if (state == nullptr) {
        return kErrorNpInvalidArgument;
    }
    *state = 1;
    return 0;
}

s32 sceNpRegisterGamePresenceCallback(void*, void*) {
    return 0;
}

s32 sceNpCmpNpId(const void* first, const void* second) {
    if (first == nullptr || second == nullptr) {
        return kErrorNpInvalidArgument;
    }
    // memcmp covers all 16 bytes, so bytes after a terminating zero count as well.
    return std::memcmp(first, second, 16) != 0 ? kErrorNpIdsDiffer : 0;
}

} // namespace Libraries::Np

namespace Libraries::NpTrophy {

namespace {

s32 WriteHandle(s32* out) {
    if (out == nullptr) {
        return Online::kErrorTrophyInvalidArgument;
    }
    *out = static_cast<s32>(Services::NextServiceHandle());
    return 0;
}

/// A trophy record starts with its own u64 size; an empty answer zeroes what follows it.
void ClearSizedRecord(void* record) {
    if (record == nullptr) {
        return;
    }
    u64 size = 0;
    std::memcpy(&size, record, sizeof(size));
    // The size counts its own 8 bytes, so 9 is the least that leaves something to clear. A size of
    // 16 zeroes bytes 8 to 15; a size outside the range leaves the record untouched.
    if (size >= 9 && size <= 4095) {
        std::memset(static_cast<u8*>(record) + 8, 0, size - 8);
    }
}

} // namespace

s32 sceNpTrophyCreateContext(s32* context, s32, u32, u64) {
    return WriteHandle(context);
}

s32 sceNpTrophyCreateHandle(s32* handle) {
    return WriteHandle(handle);
}

s32 sceNpTrophyGetGameInfo(s32, s32, void* details, void* data) {
    ClearSizedRecord(details);
    ClearSizedRecord(data);
    return 0;
}

s32 sceNpTrophyGetTrophyInfo(s32, s32, s32, void* details, void* data) {
    ClearSizedRecord(details);
    ClearSizedRecord(data);
    return 0;
}

s32 sceNpTrophyGetTrophyUnlockState(s32 context, s32 handle, void* flags, u32* count) {
    // Nothing is written unless all four arguments pass.
    if (flags == nullptr || count == nullptr || context <= 0 || handle <= 0) {
        return Online::kErrorTrophyInvalidArgument;
    }
    std::memset(flags, 0, 16);
    *count = 0;
    return 0;
}

} // namespace Libraries::NpTrophy
