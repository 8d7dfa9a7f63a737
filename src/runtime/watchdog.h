#pragma once

// The watchdog: when the --timeout alarm fires, the run has lasted too long. It prints every
// thread's frames (its own, then each other thread's through the SIGUSR2 dump) and ends the
// process with status 128 + SIGALRM (142).

#include <csignal>

namespace Runtime {

/// Installs OnWatchdogTimeout for SIGALRM (SA_SIGINFO, empty blocked-signal mask). Start-up
/// arms the alarm afterwards. Main thread.
void InstallWatchdogHandler();

/// The signal handler itself; never returns.
[[noreturn]] void OnWatchdogTimeout(int sig, siginfo_t* info, void* context);

} // namespace Runtime
