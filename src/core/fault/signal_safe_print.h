#pragma once

// Output for signal handlers: the line is formatted into a fixed 512-byte buffer on the stack
// (longer lines are cut) and written to standard error with write(2). No allocation and no
// stdio stream locks, so it works when the fault hit inside malloc or inside stdio.

namespace Core {

[[gnu::format(printf, 1, 2)]] void SignalSafePrint(const char* format, ...);

/// Writes the bytes to standard error with write(2), retrying short writes.
void SignalSafeWrite(const char* data, unsigned long size);

} // namespace Core
