#include "runtime/fault_report.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdlib>

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>

#include "common/startup_switches.h"
#include "core/fault/alt_signal_stack.h"
#include "core/fault/fault_handler_registry.h"
#include "core/fault/recovery_point.h"
#include "core/fault/signal_safe_print.h"
#include "core/fault/write_log.h"
#include "runtime/boot_file.h"
#include "runtime/startup_state.h"

namespace Runtime {

namespace {

constexpr int BacktraceDepth = 32;

long WriteLogSwitch() {
    const long value = Common::WriteLogLevel();
    return value < 0 ? 1 : value; // any value but 0 asks for the dump
}

void PrintWhere(int sig, u64 rip, void* address) {
    const GuestImage& image = GetBootFile().image;
    const u64 base = reinterpret_cast<u64>(image.base);
    // The game's code: the image, however large, and the first 256 MiB from its base, which
    // also hold the trap stubs and hook pages reserved after a small image.
    constexpr u64 NearImageWindow = 0x10000000;
    if (image.base != nullptr && rip - base < std::max<u64>(image.size, NearImageWindow)) {
        Core::SignalSafePrint("Guest fault (signal %d) at guest offset 0x%lx, address %p\n", sig,
                              static_cast<unsigned long>(rip - base), address);
        return;
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(rip), &info) != 0 && info.dli_fname != nullptr) {
        Core::SignalSafePrint(
            "Host fault (signal %d) in %s+0x%lx (%s), address %p\n", sig, info.dli_fname,
            static_cast<unsigned long>(rip - reinterpret_cast<u64>(info.dli_fbase)),
            info.dli_sname != nullptr ? info.dli_sname : "?", address);
        return;
    }
    Core::SignalSafePrint("Fault (signal %d) at RIP %p, address %p\n", sig,
                          reinterpret_cast<void*>(rip), address);
}

// Frames 0 and 1 are the handler and the signal trampoline; the report starts at the place of
// the fault.
void PrintBacktrace(void* const* frames, int count) {
    for (int i = 2; i < count; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr) {
            Core::SignalSafePrint("  #%d %s+0x%lx (%s)\n", i, info.dli_fname,
                                  static_cast<unsigned long>(reinterpret_cast<u64>(frames[i]) -
                                                             reinterpret_cast<u64>(info.dli_fbase)),
                                  info.dli_sname != nullptr ? info.dli_sname : "?");
        } else {
            Core::SignalSafePrint("  #%d %p\n", i, frames[i]);
        }
    }
}

// backtrace with a recovery point armed: the unwinder reads the code at every frame's address,
// and a fault that went to unreadable memory (a jump into data or a protected page) would make
// it fault again inside the handler. Such a backtrace is left out. This function's own frame is
// dropped, so that the result reads as if the handler had called backtrace itself.
int GuardedBacktrace(void** frames) {
    volatile int count = 0;
    std::jmp_buf point;
    if (setjmp(point) == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGSEGV);
        sigaddset(&set, SIGBUS);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        Core::SetRecoveryPoint(&point);
        count = backtrace(frames, BacktraceDepth);
        Core::SetRecoveryPoint(nullptr);
    }
    if (count == 0) {
        return 0;
    }
    for (int i = 1; i < count; ++i) {
        frames[i - 1] = frames[i];
    }
    return count - 1;
}

} // namespace

void OnGuestFault(int sig, siginfo_t* info, void* context) {
    const bool gpu_started = GetStartupState().gpu_started.load(std::memory_order_acquire);
    if (gpu_started && sig == SIGSEGV &&
        Core::GetFaultHandlerRegistry().Dispatch(context, info->si_addr)) {
        return;
    }
    if (sig == SIGSEGV || sig == SIGBUS) {
        if (std::jmp_buf* point = Core::TakeRecoveryPoint()) {
            // The kernel blocked sig for the handler; longjmp does not restore the mask.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, sig);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            std::longjmp(*point, 1);
        }
    }

    const ucontext_t* state = static_cast<const ucontext_t*>(context);
    PrintWhere(sig, static_cast<u64>(state->uc_mcontext.gregs[REG_RIP]), info->si_addr);
    if (gpu_started && WriteLogSwitch() != 0) {
        Core::DumpWriteLog(context);
    }
    void* frames[BacktraceDepth];
    PrintBacktrace(frames, GuardedBacktrace(frames));
    _exit(128 + sig);
}

void InstallFaultHandlers() {
    // Everything the report path would otherwise allocate on first use: the unwinder library
    // that backtrace loads, and the (empty) fault-handler registry.
    void* frames[1];
    backtrace(frames, 1);
    Core::GetFaultHandlerRegistry();
    Core::EnsureAltSignalStack();

    // On the thread's alternate stack, where it has one: a fault that comes from a full or
    // broken stack is reported too.
    struct sigaction action {};
    action.sa_sigaction = OnGuestFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGSEGV, SIGILL, SIGBUS}) {
        sigaction(sig, &action, nullptr);
    }
    Core::SetRecoveryPointsServed(true);
}

} // namespace Runtime
