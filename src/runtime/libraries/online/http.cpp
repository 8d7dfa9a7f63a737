/*
 * Plays the HTTP library without a network: creating an epoll yields only a number, and a wait
 * just sleeps and reports 0. URI escaping is done in full, in a counting pass and a writing pass
 * that must agree on which bytes are escaped.
 */
#include "runtime/libraries/online/http.h"

#include "runtime/libraries/kernel/time.h"
#include "runtime/libraries/services/service_state.h"

namespace Libraries::Http {

namespace {

bool IsUnreserved(u8 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

} // namespace

s32 sceHttpCreateEpoll(s32, u64* handle) {
    if (handle == nullptr) {
        return kErrorHttpInvalidValue;
    }
    *handle = u64{Services::NextServiceHandle()} + 256;
    return 0;
}

s32 sceHttpWaitRequest(u64, void*, s32, s32 timeout_us) {
    // Zero and negative timeouts return at once; the test also keeps a negative value from
    // becoming a huge unsigned sleep.
    if (timeout_us > 0) {
        Kernel::sceKernelUsleep(static_cast<u32>(timeout_us));
    }
    return 0;
}

s32 sceHttpUriEscape(char* out, u64* required, u64 out_size, const char* in) {
    if (in == nullptr) {
        return kErrorHttpInvalidUri;
    }
    // Starts at 1 for the terminator: "a b" needs 1 + 1 + 3 + 1 = 6 bytes and becomes "a%20b".
    u64 needed = 1;
    for (const char* p = in; *p != '\0'; ++p) {
        needed += IsUnreserved(static_cast<u8>(*p)) ? 1 : 3;
    }
    if (required != nullptr) {
        *required = needed;
    }
    if (out == nullptr) {
        return 0;
    }
    if (out_size < needed) {
        return kErrorHttpOutOfSize;
    }
    constexpr char kHex[] = "0123456789ABCDEF";
    for (const char* p = in; *p != '\0'; ++p) {
        // Unsigned, so that bytes from 0x80 up still index kHex with 0 to 15.
        const u8 c = static_cast<u8>(*p);
        if (IsUnreserved(c)) {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '%';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0xF];
        }
    }
    *out = '\0';
    return 0;
}

} // namespace Libraries::Http
