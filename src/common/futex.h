#pragma once

// The kernel's wait-on-a-word primitive, for the few places that park a thread on a 32-bit word
// of their own with an absolute monotonic deadline (std::atomic::wait offers no deadline).
// Process-private words only. Any thread.

#include <atomic>
#include <ctime>

#include "common/types.h"

namespace Common {

/// Sleeps while `word` holds `expected`, until a FutexWake on it or the absolute CLOCK_MONOTONIC
/// `deadline` (none when null). Returns 0 when woken, interrupted, spuriously returned or when
/// `word` no longer held `expected` (callers re-read the word), ETIMEDOUT once the deadline has
/// passed, or the error number of a failed call.
int FutexWait(const std::atomic<u32>& word, u32 expected, const timespec* deadline);

/// Wakes up to `count` threads sleeping on `word`. Only the address is used: it may be called
/// after the word's owner has stopped caring about it (a wake that finds no sleeper is a no-op).
void FutexWake(const std::atomic<u32>* word, int count);

} // namespace Common
