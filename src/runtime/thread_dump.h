#pragma once

// The thread-state dump: on SIGUSR2 the interrupted thread prints its registers' view of where
// it is (the frame-pointer chain from the interrupted rip), with async-signal-safe code, and
// carries on. The watchdog uses it to dump every thread before it stops the run.

namespace Runtime {

/// Prints the frames of the thread whose signal context (a ucontext_t) is given: one line with
/// the thread id and rdi, then up to 24 lines with each frame's rip as an absolute address, an
/// image-relative and a host-relative offset. Frames are read with process_vm_readv, so a broken
/// chain ends the walk instead of faulting. No allocation, no stdio.
void DumpThreadState(const void* context);

/// Installs the SIGUSR2 handler (SA_SIGINFO | SA_RESTART, empty blocked-signal mask). Main
/// thread, at start-up.
void InstallThreadDumpHandler();

} // namespace Runtime
