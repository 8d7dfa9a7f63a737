#pragma once

// The CPU time-stamp counter's frequency, measured once per process, and the console GPU's core
// clock counter derived from it. The kernel's frequency query and the command processor's fences
// read the same cached value.

#include "common/types.h"

namespace Common {

/// Time-stamp counter ticks per second: measured over a 20 ms sleep by the first call (an elapsed
/// time of 0 counts as 1 ns), then cached for the process. Any thread.
u64 TscFrequency();

/// The GPU core clock in Hz: 800 MHz, or 911 MHz in Neo mode.
u64 GpuCoreClockFrequency();

/// floor(tsc × gpu_clock / tsc_frequency) modulo 2^64 without a 128-bit product: with q = t / f
/// and r = t mod f, q × g + r × (g / f) + (r × (g mod f)) / f, each step wrapping. `gpu_clock`
/// must be below 2^32 and `tsc_frequency` not 0.
u64 ScaleTscToGpuClock(u64 tsc, u64 tsc_frequency, u64 gpu_clock);

/// The GPU clock counter now: the time-stamp counter read between two load fences, scaled to the
/// GPU core clock.
u64 GpuClockCounter();

} // namespace Common
