/*
 * Holds four independent functions that keep no state between calls: three only judge their
 * arguments, and one lays a short command into the caller's buffer.
 */
#include "core/libraries/gnmdriver/small_queries.h"

namespace Libraries::GnmDriver {

namespace {
constexpr s32 NullArgument = 3;
constexpr u32 StreamCount = 16;
constexpr u32 LabelCommandWords = 8;
constexpr u64 AddressLimit = 0x1000000000000000ULL;
} // namespace

s32 Func_8A1C6B6ECA122967(u32 stream, u64* out) {
    if (out == nullptr) {
        return NullArgument;
    }
    const bool valid = stream < StreamCount;
    *out = valid ? 1 : 0;
    return valid ? 0 : 1;
}

s32 Func_E6E7409BEE9BA158(const void* object, u32* out) {
    if (object == nullptr || out == nullptr) {
        return NullArgument;
    }
    *out = 1;
    return 0;
}

s32 Func_C040F8657085253D(u32* cmd, u32 words, u64 address, u32 flags) {
    if (cmd == nullptr || words != LabelCommandWords || address == 0 || (address & 3) != 0) {
        return -1;
    }
    // Bit 0 of flags becomes the header's lowest bit and bits 3-4 go into cmd[3]: flags 0x19 gives
    // 0xC0021603 here and 0x19 there.
    cmd[0] = 0xC0021602u | (flags & 1);
    cmd[1] = static_cast<u32>(address);
    cmd[2] = static_cast<u32>(address >> 32);
    cmd[3] = (flags & 0x18) | 1;
    // A type-3 NOP whose body is words 5 to 7; only its first body word is cleared.
    cmd[4] = 0xC0021000u;
    cmd[5] = 0;
    return 0;
}

s32 Func_15ADF1EF938E2D10(u64 address) {
    // The limit itself is refused, so 0x0FFFFFFFFFFFFFFF is the highest address answered with 0.
    return (address == 0 || address >= AddressLimit) ? 2 : 0;
}

} // namespace Libraries::GnmDriver
