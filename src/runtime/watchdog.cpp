/*
 * Handles the timeout signal: the handler prints a stop line, dumps its own thread, then signals
 * the other threads in turn so that each dumps itself, and ends the process. Pauses between these
 * steps are the only synchronisation, as no thread reports back. InstallWatchdogHandler has to run
 * before the alarm is armed, because the default action of SIGALRM kills the process without a
 * dump.
 */
#include "runtime/watchdog.h"

#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/types.h"
#include "core/fault/signal_safe_print.h"
#include "runtime/thread_dump.h"

namespace Runtime {

namespace {

void SleepMilliseconds(long milliseconds) {
    // All of the time goes into tv_nsec, which must stay below one second, so pass less than 1000.
    timespec delay{0, milliseconds * 1000000L};
    // An interrupted nanosleep leaves the remaining time in delay, so the loop sleeps only the
    // rest.
    while (nanosleep(&delay, &delay) != 0) {
    }
}

// Layout of the records getdents64 returns.
struct LinuxDirent64 {
    u64 d_ino;
    s64 d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Sends SIGUSR2 to every other thread of the process, one at a time, so that each dump is
// written before the next begins.
void DumpOtherThreads() {
    const int directory = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return;
    }
    const pid_t pid = getpid();
    const pid_t self = gettid();
    alignas(8) char buffer[4096];
    for (;;) {
        const long length = syscall(SYS_getdents64, directory, buffer, sizeof(buffer));
        if (length <= 0) {
            break;
        }
        for (long offset = 0; offset < length;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + offset);
            offset += entry->d_reclen;
            // The entries "." and ".." parse to 0 and are skipped.
            const long tid = std::strtol(entry->d_name, nullptr, 10);
            if (tid > 0 && tid != self) {
                syscall(SYS_tgkill, pid, tid, SIGUSR2);
                SleepMilliseconds(20);
            }
        }
    }
    close(directory);
}

} // namespace

void OnWatchdogTimeout(int sig, siginfo_t*, void* context) {
    static constexpr char message[] = "STOP: watchdog timeout; thread stacks:\n";
    Core::SignalSafeWrite(message, sizeof(message) - 1);
    DumpThreadState(context);
    DumpOtherThreads();
    SleepMilliseconds(100);
    _exit(128 + sig);
}

void InstallWatchdogHandler() {
    struct sigaction action {};
    action.sa_sigaction = OnWatchdogTimeout;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
}

} // namespace Runtime
