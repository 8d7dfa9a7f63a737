/*
 * Answers a few read-only queries, chosen by the first two name elements. Attempts to set a value
 * and unusable names are refused first; then the name selects random bytes or a fixed integer.
 * Failures set the guest errno and return -1.
 */
#include "runtime/libraries/kernel/sysctl.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/random.h>

#include "runtime/libraries/kernel/console_errno.h"
#include "runtime/libraries/kernel/guest_errno.h"
#include "runtime/libraries/kernel/stop.h"

namespace Libraries::Kernel {

namespace {

constexpr s32 kEnomem = 12;

s32 Fail(s32 console_errno) {
    SetGuestErrno(console_errno);
    return -1;
}

/// Fills the whole buffer: the host may hand out fewer bytes per call (large requests, signals).
s32 FillRandom(u8* out, u64 length) {
    u64 filled = 0;
    while (filled < length) {
        const ssize_t got = getrandom(out + filled, length - filled, 0);
        if (got < 0) {
            // Interrupted before any byte was delivered, so the same offset is tried again.
            if (errno == EINTR) {
                continue;
            }
            return Fail(ConsoleErrnoTable::Translate(errno));
        }
        filled += static_cast<u64>(got);
    }
    return 0;
}

// A null old_value asks for the size alone: *old_length becomes 4 and nothing is copied. A 3-byte
// buffer fails with kEnomem and leaves *old_length as it was; an 8-byte one receives 4 bytes and
// the length 4.
s32 AnswerInteger(s32 answer, void* old_value, u64* old_length) {
    if (old_length == nullptr) {
        return Fail(kEinval);
    }
    if (old_value != nullptr) {
        if (*old_length < sizeof(s32)) {
            return Fail(kEnomem);
        }
        std::memcpy(old_value, &answer, sizeof(answer));
    }
    *old_length = sizeof(s32);
    return 0;
}

} // namespace

s32 sysctl(const s32* name, u32 name_length, void* old_value, u64* old_length,
           const void* new_value, u64) {
    if (new_value != nullptr || name_length < 2 || name == nullptr) {
        return Fail(kEinval);
    }
    if (name[0] == 1 && name[1] == 37) { // random bytes
        if (old_value == nullptr || old_length == nullptr) {
            return Fail(kEinval);
        }
        // *old_length is only read here; a length of 0 succeeds without asking the host.
        return FillRandom(static_cast<u8*>(old_value), *old_length);
    }
    if (name[0] == 6 && name[1] == 7) { // page size
        return AnswerInteger(16384, old_value, old_length);
    }
    if (name[0] == 6 && name[1] == 3) {
        return AnswerInteger(7, old_value, old_length);
    }
    std::string line = "STOP: unsupported sysctl mib";
    // Prints at most eight elements, so {6, 9} ends the line with "mib 6 9".
    for (u32 i = 0; i < name_length && i < 8; ++i) {
        line += " " + std::to_string(name[i]);
    }
    line += '\n';
    StopProcess(line);
}

} // namespace Libraries::Kernel
