#pragma once

// The runtime statistics block: seventeen fixed lines that close every orderly end of the process
// (guest exit and _exit, the unbound-import trap, the debug stops). Each line's counters belong to
// the service that counts them; that service registers a source for its line here, and a line
// without a source prints zeros (and "none" for the gamepad).

#include <array>
#include <string>

#include "common/types.h"

namespace Runtime {

/// The lines of the block, in printing order.
enum class StatsLine : u32 {
    CRuntime,           ///< _init_env, atexit, __cxa_atexit, registered handlers
    StaticGuards,       ///< guards acquired, released
    GuestThreads,       ///< created, exited, joined
    Mutexes,            ///< created, locks, unlocks
    ConditionVariables, ///< created, waits, wakeups
    Rwlocks,            ///< created, reads, writes, unlocks
    Semaphores,         ///< created, deleted, acquired, signals, timeouts
    EventFlags,         ///< created, deleted, sets, waits, timeouts
    AppContent,         ///< references, initialized, parameter queries, list queries (32-bit)
    DirectMemory,       ///< allocations, maps, live, budget
    FlexibleMemory,     ///< maps, in use, protects, queries, regions
    Ajm,                ///< batches, jobs, ATRAC9 frames decoded
    AudioOut,           ///< ports opened, buffers output
    Pad,                ///< pad reads; `text` is the open gamepad's name
    SaveData,           ///< mounts, memory writes
    Files,              ///< opened, reads, bytes read, writes, not found
    MemoryOperations,   ///< counted memset, memcpy, memmove and memcmp calls
    Count,
};

/// One line's values, in the order the line prints them.
struct StatsValues {
    std::array<u64, 5> numbers{};
    /// Only the Pad line prints text; empty there prints "none".
    std::string text;
};

/// Produces a snapshot of one line's counters. It reads counters that other threads update
/// atomically with atomic loads, and takes its registry's lock where the line needs one.
using StatsSource = StatsValues (*)();

/// Installs (or, with null, removes) the source of one line. Any thread.
void SetStatsSource(StatsLine line, StatsSource source);

/// Prints the seventeen lines on standard output. Any thread; takes no global lock.
void PrintRuntimeStats();

/// Registers the sources of the counters that exist and installs PrintRuntimeStats as the
/// statistics dump of the kernel library's process-ending functions. Called once at start-up.
void RegisterRuntimeStatistics();

} // namespace Runtime
