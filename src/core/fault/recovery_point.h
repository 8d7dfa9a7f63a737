#pragma once

// Per-thread recovery point: a thread arms it around code that may touch unmapped or protected
// guest memory, so that such a fault becomes a return to the armed place instead of a fault
// report.
//
//   std::jmp_buf point;
//   if (setjmp(point) == 0) {
//       Core::SetRecoveryPoint(&point);
//       ... reads of guest memory ...
//       Core::SetRecoveryPoint(nullptr);
//   } else {
//       ... a SIGSEGV or SIGBUS hit the reads; the point is already cleared ...
//   }
//
// The jump leaves the faulting code's frames without unwinding them: no destructor between the
// setjmp and the fault runs, so the armed region must not own resources.

#include <csetjmp>

namespace Core {

/// Arms (non-null) or clears (null) the calling thread's recovery point.
void SetRecoveryPoint(std::jmp_buf* point);

/// Returns the calling thread's recovery point and clears it; null when none is armed.
/// Async-signal-safe (the fault handler's side).
std::jmp_buf* TakeRecoveryPoint();

/// Set by the process's fault handler when it is installed (and cleared by whoever takes it away):
/// while set, a SIGSEGV or SIGBUS that no registered fault handler takes returns to an armed
/// recovery point. While clear (a test program, a benchmark without the runtime's handler) a fault
/// is a fault, so code that would touch memory it cannot vouch for must take another road.
void SetRecoveryPointsServed(bool served);
bool RecoveryPointsServed();

} // namespace Core
