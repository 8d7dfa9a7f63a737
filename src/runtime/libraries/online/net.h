#pragma once

// The console's network and network-control libraries, offline: no socket ever works, the
// connection state reads "disconnected", and the byte-order and address-text helpers do their
// plain work. Any thread.

#include "common/types.h"

namespace Libraries::Net {

constexpr s32 kErrorNetAddressFamily = static_cast<s32>(0x80410116);
constexpr s32 kErrorNetCtlInvalidArgument = static_cast<s32>(0x80412107);
constexpr s32 kErrorNetCtlNotConnected = static_cast<s32>(0x80412108);

constexpr s32 kNetAfInet = 2;
constexpr s32 kNetErrnoAddressFamily = 47;

/// The one process-wide network error variable (not per thread, as on the console).
void SetNetErrno(s32 value);
s32* sceNetErrnoLoc();

s32 sceNetCtlGetState(s32* state);
s32 sceNetCtlGetInfo(s32 code, void* info);
/// Fills the NAT record: i32 0 at byte 4, i32 3 at byte 8, u32 0 at byte 12.
s32 sceNetCtlGetNatInfo(void* nat_info);
s32 sceNetCtlRegisterCallback(void* callback, void* argument, s32* id);

/// Swap the two low bytes; the upper 16 bits stay.
u32 sceNetHtons(u32 value);
inline constexpr auto& sceNetNtohs = sceNetHtons;
u32 sceNetHtonl(u32 value);
inline constexpr auto& sceNetNtohl = sceNetHtonl;

/// IPv4 only (family 2), through the host; other families set network error 47.
s32 sceNetInetPton(s32 family, const char* text, void* address);
const char* sceNetInetNtop(s32 family, const void* address, char* buffer, u32 size);

} // namespace Libraries::Net
