/*
 * Keeps one process-wide table of handlers and one mask per thread, both of which start out
 * zeroed. Handler entries are swapped atomically, and the thread_local mask needs no lock. Bad
 * arguments set the guest errno and return -1.
 */
#include "runtime/libraries/kernel/signals.h"
#include "runtime/libraries/kernel/console_errno.h"

#include <atomic>
#include <cstdio>

#include "runtime/libraries/kernel/guest_errno.h"

namespace Libraries::Kernel {

namespace {

// Slot 0 is never used, so the highest index is 127.
constexpr s32 kSignalCount = 128;

std::atomic<GuestSignalHandler> handlers[kSignalCount]{};
thread_local SignalMask thread_mask{};


} // namespace

GuestSignalHandler signal(s32 signal_number, GuestSignalHandler handler) {
    if (signal_number < 1 || signal_number >= kSignalCount) {
        SetGuestErrno(kEinval);
        return reinterpret_cast<GuestSignalHandler>(-1);
    }
    // A single exchange, so two threads setting the same signal each get back the entry they
    // really replaced.
    const GuestSignalHandler previous = handlers[signal_number].exchange(handler);
    std::printf("Runtime: guest signal(%d) handler recorded (host signals are not forwarded)\n",
                signal_number);
    return previous;
}

s32 _sigprocmask(s32 how, const SignalMask* set, SignalMask* old) {
    if (old != nullptr) {
        *old = thread_mask;
    }
    // With no new set this is a pure query: `how` is not examined.
    if (set == nullptr) {
        return 0;
    }
    // Signal 65, for example, is bit 0 of word 1.
    for (int word = 0; word < 2; ++word) {
        switch (how) {
        case 1:
            thread_mask.bits[word] |= set->bits[word];
            break;
        case 2:
            thread_mask.bits[word] &= ~set->bits[word];
            break;
        case 3:
            thread_mask.bits[word] = set->bits[word];
            break;
        default:
            // Reached on the first pass, before either word has changed.
            SetGuestErrno(kEinval);
            return -1;
        }
    }
    return 0;
}

s32 sigfillset(SignalMask* set) {
    if (set == nullptr) {
        SetGuestErrno(kEinval);
        return -1;
    }
    set->bits[0] = set->bits[1] = ~0ull;
    return 0;
}

s32 sigemptyset(SignalMask* set) {
    if (set == nullptr) {
        SetGuestErrno(kEinval);
        return -1;
    }
    set->bits[0] = set->bits[1] = 0;
    return 0;
}

} // namespace Libraries::Kernel
