#pragma once

// The console's HTTP library, offline: requests never complete, but URI escaping does its work
// and waits take their time. Any thread.

#include "common/types.h"

namespace Libraries::Http {

constexpr s32 kErrorHttpOutOfSize = static_cast<s32>(0x80431022);
constexpr s32 kErrorHttpInvalidValue = static_cast<s32>(0x80431077);
constexpr s32 kErrorHttpInvalidUri = static_cast<s32>(0x804311FE);

/// Epoll handles are service handles moved past 256.
s32 sceHttpCreateEpoll(s32 context, u64* handle);
/// Sleeps a positive `timeout_us` in full; never an event.
s32 sceHttpWaitRequest(u64 epoll, void* events, s32 max_events, s32 timeout_us);

/// Percent-escapes every byte other than ASCII letters, digits and "-._~", with upper-case hex
/// digits. The size needed (terminator included) goes to `required` when given; without an output
/// buffer only the size is reported.
s32 sceHttpUriEscape(char* out, u64* required, u64 out_size, const char* in);

} // namespace Libraries::Http
