/*
 * Gives the many offline entry points their few shared results; the bodies differ only in the code
 * returned and in whether they set the network error or take a handle.
 */
#include "runtime/libraries/online/offline_stubs.h"

#include "runtime/libraries/online/net.h"
#include "runtime/libraries/services/service_state.h"

namespace Libraries::Online {

s32 OfflineSuccess() {
    return 0;
}

s32 OnlineServiceUnavailable() {
    return kErrorNpUnavailable;
}

s32 NextOfflineHandle() {
    return static_cast<s32>(Services::NextServiceHandle());
}

s32 NetOperationUnavailable() {
    // Callers may look at the error variable after the failure, so both are set together.
    Net::SetNetErrno(kNetErrnoNetworkDown);
    return kErrorNetUnavailable;
}

s32 HttpRequestUnavailable() {
    return kErrorHttpUnavailable;
}

s32 PollAsyncUnavailable(s32, s32* result) {
    if (result != nullptr) {
        *result = kErrorNpUnavailable;
    }
    return 0;
}

s32 ReleaseTrophyObject(s32 handle) {
    return handle <= 0 ? kErrorTrophyInvalidArgument : 0;
}

} // namespace Libraries::Online
