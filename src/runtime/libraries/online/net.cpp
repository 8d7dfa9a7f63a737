/*
 * Answers network queries as a machine without a connection: the state is 0, info is refused, and
 * a registered callback gets an id but is not kept. Address conversions do real work, with text
 * forms handled by the host for IPv4 alone. One error word serves the whole process: SetNetErrno
 * writes it and sceNetErrnoLoc gives out its address.
 */
#include "runtime/libraries/online/net.h"

#include <atomic>
#include <cstring>

#include <arpa/inet.h>

#include "runtime/libraries/services/service_state.h"

namespace Libraries::Net {

namespace {

// Threads may write it at once; the game reads it through the address it was given.
alignas(4) s32 net_errno = 0;

} // namespace

void SetNetErrno(s32 value) {
    std::atomic_ref<s32>{net_errno}.store(value, std::memory_order_relaxed);
}

s32* sceNetErrnoLoc() {
    return &net_errno;
}

s32 sceNetCtlGetState(s32* state) {
    if (state == nullptr) {
        return kErrorNetCtlInvalidArgument;
    }
    *state = 0;
    return 0;
}

s32 sceNetCtlGetInfo(s32, void*) {
    return kErrorNetCtlNotConnected;
}

s32 sceNetCtlGetNatInfo(void* nat_info) {
    if (nat_info == nullptr) {
        return kErrorNetCtlInvalidArgument;
    }
    auto* bytes = static_cast<u8*>(nat_info);
    const s32 stun_status = 0;
    const s32 nat_type = 3;
    const u32 mapped_address = 0;
    // The buffer must hold at least 16 bytes; its first four are left as they were. memcpy asks no
    // alignment of the caller's pointer.
    std::memcpy(bytes + 4, &stun_status, 4);
    std::memcpy(bytes + 8, &nat_type, 4);
    std::memcpy(bytes + 12, &mapped_address, 4);
    return 0;
}

s32 sceNetCtlRegisterCallback(void*, void*, s32* id) {
    if (id == nullptr) {
        return kErrorNetCtlInvalidArgument;
    }
    *id = static_cast<s32>(Services::NextServiceHandle());
    return 0;
}

u32 sceNetHtons(u32 value) {
    // Swaps the two low bytes and keeps the upper half: 0x12345678 becomes 0x12347856.
    return (value & 0xFFFF0000u) | ((value & 0xFFu) << 8) | ((value >> 8) & 0xFFu);
}

u32 sceNetHtonl(u32 value) {
    return __builtin_bswap32(value);
}

s32 sceNetInetPton(s32 family, const char* text, void* address) {
    if (family != kNetAfInet) {
        SetNetErrno(kNetErrnoAddressFamily);
        return kErrorNetAddressFamily;
    }
    // The host's result goes back unchanged: 1 when parsed, 0 when the text is not an IPv4
    // address.
    return ::inet_pton(AF_INET, text, address);
}

const char* sceNetInetNtop(s32 family, const void* address, char* buffer, u32 size) {
    if (family != kNetAfInet) {
        SetNetErrno(kNetErrnoAddressFamily);
        return nullptr;
    }
    return ::inet_ntop(AF_INET, address, buffer, size);
}

} // namespace Libraries::Net
