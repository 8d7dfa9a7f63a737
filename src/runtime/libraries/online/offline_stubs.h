#pragma once

// The shared bodies of the offline network and online-service libraries. The system runs
// offline: hundreds of console functions either succeed without effect or report the service as
// unavailable, and each is bound to one of these bodies by name. They print nothing. Any thread.

#include "common/types.h"

namespace Libraries::Online {

constexpr s32 kErrorNpUnavailable = static_cast<s32>(0x80550006);
constexpr s32 kErrorNetUnavailable = static_cast<s32>(0x80410133);
constexpr s32 kErrorHttpUnavailable = static_cast<s32>(0x80431063);
constexpr s32 kErrorTrophyInvalidArgument = static_cast<s32>(0x80551604);

/// The network error number of a socket operation that finds no network.
constexpr s32 kNetErrnoNetworkDown = 51;

/// Succeeds without effect: 0.
s32 OfflineSuccess();
/// The online service cannot be reached: 0x80550006.
s32 OnlineServiceUnavailable();
/// Creates nothing but hands out the next service handle.
s32 NextOfflineHandle();
/// Socket, epoll and resolver operations: network error 51 and 0x80410133.
s32 NetOperationUnavailable();
/// HTTP request operations: 0x80431063.
s32 HttpRequestUnavailable();
/// Asynchronous online polls: the request's result is "unavailable" (when asked for); 0.
s32 PollAsyncUnavailable(s32 request, s32* result);
/// Trophy handle and context destruction: 0x80551604 for a handle <= 0, else 0.
s32 ReleaseTrophyObject(s32 handle);

} // namespace Libraries::Online
