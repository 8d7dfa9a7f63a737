#pragma once

// Translation of host (Linux) error numbers into the console's error numbers. Console functions
// return 0x80020000 plus the console number; their POSIX twins store the bare number in the guest
// errno.

#include <array>

#include "common/types.h"

namespace Libraries::Kernel {

/// The console's EINVAL, as stored in the guest errno.
constexpr s32 kEinval = 22;

namespace Detail {
constexpr int kConsoleErrnoTableSize = 126;

constexpr std::array<s32, kConsoleErrnoTableSize> BuildConsoleErrnoTable() {
    std::array<s32, kConsoleErrnoTableSize> table{};
    for (int host = 0; host < kConsoleErrnoTableSize; ++host) {
        table[host] = 5; // EIO
    }
    const auto same = [&](int first, int last) {
        for (int host = first; host <= last; ++host) {
            table[host] = host;
        }
    };
    same(0, 10);
    same(12, 14);
    same(16, 25);
    same(27, 32);
    table[11] = 35;  // EAGAIN
    table[34] = 34;  // ERANGE
    table[35] = 11;  // EDEADLK
    table[36] = 63;  // ENAMETOOLONG
    table[38] = 78;  // ENOSYS
    table[39] = 66;  // ENOTEMPTY
    table[40] = 62;  // ELOOP
    table[75] = 84;  // EOVERFLOW
    table[110] = 60; // ETIMEDOUT
    table[125] = 85; // ECANCELED
    return table;
}
} // namespace Detail

/// Console error number for host error numbers 0 to 125; every other host number maps to 5 (EIO).
struct ConsoleErrnoTable {
    static constexpr int kSize = Detail::kConsoleErrnoTableSize;
    static constexpr s32 kFallback = 5;
    static constexpr std::array<s32, kSize> kTable = Detail::BuildConsoleErrnoTable();

    static constexpr s32 Translate(int host_errno) {
        if (host_errno < 0 || host_errno >= kSize) {
            return kFallback;
        }
        return kTable[host_errno];
    }
};

/// The console function result for a host error number: 0 stays 0, else 0x80020000 plus the
/// translated number.
constexpr s32 ConsoleErrorCode(int host_errno) {
    const s32 console = ConsoleErrnoTable::Translate(host_errno);
    return console == 0 ? 0 : static_cast<s32>(0x80020000u | static_cast<u32>(console));
}

} // namespace Libraries::Kernel
