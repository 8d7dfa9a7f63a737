#pragma once

// The guest fault handler: the last stop for SIGSEGV, SIGILL and SIGBUS. A fault that a
// registered host fault handler or the thread's recovery point takes is not reported; any other
// is reported (where it happened, in game or host code, the write log when asked, a backtrace)
// and ends the process with status 128 + the signal.

#include <csignal>

namespace Runtime {

/// Installs OnGuestFault for SIGSEGV, SIGILL and SIGBUS, in that order, with SA_SIGINFO,
/// SA_ONSTACK and an empty blocked-signal mask, and gives the calling thread its alternate signal
/// stack. Also prepares what the report would otherwise allocate inside a fault (the unwinder
/// library, the fault-handler registry), so that a fault inside the allocator is reported too.
/// Main thread, at start-up.
void InstallFaultHandlers();

/// The signal handler itself.
void OnGuestFault(int sig, siginfo_t* info, void* context);

} // namespace Runtime
