/*
 * Answers small process, module and debug queries, largely with fixed values, and ends the process
 * for requests it cannot serve. The ending paths share one installable statistics callback, which
 * they run just before the host's _exit. That call skips stdio flushing, so each path flushes
 * standard output itself beforehand. Until SetStatisticsDump has stored a callback, the statistics
 * step does nothing.
 */
#include "runtime/libraries/kernel/misc.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>
#include <unistd.h>

#include "common/neo_mode.h"
#include "runtime/libraries/kernel/console_errno.h"
#include "runtime/libraries/kernel/guest_errno.h"
#include "runtime/libraries/kernel/kernel_error.h"

namespace Libraries::Kernel {

namespace {

constexpr int kDebugStopStatus = 23;

std::atomic<void (*)()> statistics_dump{nullptr};

// A writable array rather than a literal, because getargv hands the guest non-const pointers to
// it.
char program_name[] = "eboot.bin";
char* argument_vector[2] = {program_name, nullptr};

/// Ends the process after a stop line on standard error and the statistics.
[[noreturn]] void DebugStop(const char* line) {
    // Flushed first so that earlier output comes before the stop line when both streams share a
    // destination.
    std::fflush(stdout);
    std::fputs(line, stderr);
    std::fflush(stderr);
    RunStatisticsDump();
    // The dump may have written more to standard output, which would be lost in the buffer without
    // this.
    std::fflush(stdout);
    ::_exit(kDebugStopStatus);
}

} // namespace

void SetStatisticsDump(void (*dump)()) {
    // Release pairs with the acquire in RunStatisticsDump, so a thread that sees the callback also
    // sees what the installer wrote before storing it.
    statistics_dump.store(dump, std::memory_order_release);
}

void RunStatisticsDump() {
    // Loaded once, so the null test and the call use the same pointer.
    if (void (*dump)() = statistics_dump.load(std::memory_order_acquire); dump != nullptr) {
        dump();
    }
}

s32 sceKernelIsNeoMode() {
    return Common::NeoMode();
}

s32 getpagesize() {
    return 16384;
}

s32 getpid() {
    return 1000;
}

s32 getargc() {
    // Matches argument_vector, which holds one name followed by the terminating null.
    return 1;
}

char** getargv() {
    return argument_vector;
}

s32 sceKernelIsAddressSanitizerEnabled() {
    return 0;
}

s32 sceKernelMlock(const void*, u64) {
    return 0;
}

s32 msync(void*, u64, s32) {
    return 0;
}

s32 __elf_phdr_match_addr(void*, u64) {
    return 0;
}

s32 _is_signal_return(const s64*) {
    return 0;
}

void __pthread_cxa_finalize(void*) {
}

s32 sceKernelInternalMemoryGetModuleSegmentInfo(void*) {
    return KernelError(2); // ENOENT
}

s32 sceKernelGetModuleInfoFromAddr(u64, s32 flags, void* info) {
    // Tested before the pointer, so flags of 3 with a null info give EINVAL, not EFAULT.
    if (flags > 2) {
        return kErrorInvalid;
    }
    if (info == nullptr) {
        return KernelError(14); // EFAULT
    }
    return kErrorSrch;
}

s32 sceKernelGetModuleInfoForUnwind(u64, s32, void* info) {
    if (info == nullptr) {
        return KernelError(14); // EFAULT
    }
    return kErrorSrch;
}

s32 sceKernelStopUnloadModule(s32 handle, u64, const void*, u32, const void*, s32*) {
    std::printf("Runtime: sceKernelStopUnloadModule(%d): no such module\n", handle);
    return kErrorSrch;
}

s32 sceKernelPrintBacktraceWithModuleInfo() {
    std::fputs("Runtime: guest requested a backtrace (not available)\n", stderr);
    return 0;
}

s32 getrusage(s32 who, ConsoleRusage* usage) {
    if ((who != 0 && who != 1) || usage == nullptr) {
        SetGuestErrno(22);
        return -1;
    }
    // The console's 0 and 1 (process, calling thread) are the host's RUSAGE_SELF and RUSAGE_THREAD.
    rusage host{};
    // The leading :: selects the host function; without it the name would find this one.
    if (::getrusage(who == 0 ? RUSAGE_SELF : RUSAGE_THREAD, &host) != 0) {
        // Host and console numbers can differ: EAGAIN is 11 on Linux but 35 on the console.
        SetGuestErrno(ConsoleErrnoTable::Translate(errno));
        return -1;
    }
    // Clears the 14 trailing fields, which are not filled below.
    std::memset(usage, 0, sizeof(*usage));
    usage->user_seconds = host.ru_utime.tv_sec;
    usage->user_microseconds = host.ru_utime.tv_usec;
    usage->system_seconds = host.ru_stime.tv_sec;
    usage->system_microseconds = host.ru_stime.tv_usec;
    return 0;
}

void _exit(s32 status) {
    std::printf("Runtime: guest requested _exit(%d)\n", status);
    RunStatisticsDump();
    std::fflush(stdout);
    ::_exit(status);
}

void sceKernelDebugRaiseException(u32 code, u64 argument) {
    char line[128];
    // The longest line is 79 characters (55 fixed, 8 and 16 hex digits), so it fits the buffer
    // uncut.
    std::snprintf(line, sizeof(line),
                  "STOP: guest raised debug exception code=0x%x argument=0x%llx\n", code,
                  static_cast<unsigned long long>(argument));
    DebugStop(line);
}

void sigreturn() {
    DebugStop("STOP: guest C++ exception unwinding (sigreturn/__Ux86_64_setcontext) is not "
              "supported\n");
}

} // namespace Libraries::Kernel

namespace Libraries::NpTrophy {

s32 sceNpTrophyUnlockTrophy(s32, s32, s32 trophy_id, s32* platinum_id) {
    std::printf("Runtime: trophy %d unlocked\n", trophy_id);
    if (platinum_id != nullptr) {
        *platinum_id = -1;
    }
    return 0;
}

} // namespace Libraries::NpTrophy
