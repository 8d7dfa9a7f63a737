/*
 * Writes where an interrupted thread stands by following saved frame pointers from the signal's
 * register context. Each line is put together by hand in a stack buffer and written with one call,
 * because stdio and allocation are not async-signal-safe. The offsets rely on the boot image base
 * and on host_image_base, which start-up stores before it installs the handler.
 */
#include "runtime/thread_dump.h"

#include <csignal>
#include <cstring>

#include <ucontext.h>
#include <unistd.h>

#include "core/fault/own_memory.h"
#include "core/fault/signal_safe_print.h"
#include "runtime/boot_file.h"
#include "runtime/startup_state.h"

namespace Runtime {

namespace {

constexpr int MaxFrames = 24;

// Appends text without its NUL.
char* Put(char* out, const char* text) {
    const std::size_t length = std::strlen(text);
    std::memcpy(out, text, length);
    return out + length;
}

// Appends value as 16 lower-case hexadecimal digits.
char* PutHex(char* out, u64 value) {
    static constexpr char digits[] = "0123456789abcdef";
    // Fills from the right, lowest digit first: 0x2a puts 'a' at out[15], '2' at out[14] and zeros
    // before them.
    for (int i = 15; i >= 0; --i) {
        out[i] = digits[value & 0xF];
        value >>= 4;
    }
    return out + 16;
}

void OnThreadDumpSignal(int, siginfo_t*, void* context) {
    DumpThreadState(context);
}

} // namespace

void DumpThreadState(const void* context) {
    const mcontext_t& machine = static_cast<const ucontext_t*>(context)->uc_mcontext;
    const u64 tid = static_cast<u64>(gettid());
    const u64 image_base = reinterpret_cast<u64>(GetBootFile().image.base);
    const u64 host_base = GetStartupState().host_image_base;

    // Put and PutHex do not check bounds; the longest line, a frame line, takes 107 characters.
    char line[128];
    char* end = Put(line, "  tid=");
    end = PutHex(end, tid);
    end = Put(end, " rdi=");
    end = PutHex(end, static_cast<u64>(machine.gregs[REG_RDI]));
    end = Put(end, "\n");
    Core::SignalSafeWrite(line, static_cast<unsigned long>(end - line));

    u64 frame = static_cast<u64>(machine.gregs[REG_RBP]);
    u64 ip = static_cast<u64>(machine.gregs[REG_RIP]);
    for (int i = 0; i < MaxFrames; ++i) {
        end = Put(line, "  tid=");
        end = PutHex(end, tid);
        end = Put(end, " rip=");
        end = PutHex(end, ip);
        end = Put(end, " image-relative=");
        // Unsigned subtraction: an address below the base wraps to a very large offset, which
        // shows that the frame lies outside that image.
        end = PutHex(end, ip - image_base);
        end = Put(end, " host-relative=");
        end = PutHex(end, ip - host_base);
        end = Put(end, "\n");
        Core::SignalSafeWrite(line, static_cast<unsigned long>(end - line));

        if (frame == 0) {
            break;
        }
        // With frame pointers, the caller's rbp is stored at [rbp] and the return address at [rbp
        // + 8].
        u64 next[2];
        // The stack grows downwards, so a caller's frame must lie higher; this also stops a chain
        // that loops.
        if (Core::ReadOwnMemory(frame, next, sizeof(next)) != sizeof(next) || next[0] <= frame) {
            break;
        }
        frame = next[0];
        ip = next[1];
    }
}

void InstallThreadDumpHandler() {
    struct sigaction action {};
    action.sa_sigaction = OnThreadDumpSignal;
    // SA_SIGINFO makes the kernel pass the context that DumpThreadState reads.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
}

} // namespace Runtime
