#pragma once

// Process-wide switches read from the environment once, before any other thread exists, and read
// by every layer afterwards without locking.

#include <atomic>

#include "common/types.h"

namespace Common {

namespace Detail {
/// Reads ZQ_FRAME_STATS; only FrameStatsEnabled calls it.
bool ReadFrameStatsSwitch();
/// Whether ZQ_FRAME_STATS is set at all; only FrameStatsSet calls it.
bool ReadFrameStatsPresence();
} // namespace Detail

/// On when ZQ_FRAME_STATS is set and begins with '1'. Read on the first call; every later call
/// returns that first answer. Inline: gated timers on hot paths test it twice per scope.
inline bool FrameStatsEnabled() {
    static const bool enabled = Detail::ReadFrameStatsSwitch();
    return enabled;
}

/// On when ZQ_FRAME_STATS is set to any value (the end-of-pipe latency statistics use this
/// wider rule). Read on the first call.
inline bool FrameStatsSet() {
    static const bool set = Detail::ReadFrameStatsPresence();
    return set;
}

/// ZQ_WRITE_LOG as a decimal number (unset or not a number: 0), parsed by the first call and
/// cached; lock-free, so a fault handler may call it.
long WriteLogLevel();

/// The mask of disabled optimisations. Each consumer tests its own bits of `live`.
struct DisabledOptimizationsMask {
    /// From ZQ_DISABLED_OPTIMIZATIONS; never changes.
    u64 startup = 0;
    /// Starts equal to `startup`; only the toggle-file watcher widens it later.
    std::atomic<u64> live{0};
};

namespace Detail {
/// The process's mask once it is filled; null before. Hot paths test the mask many times per
/// draw: this keeps the test to one inline load.
inline constinit std::atomic<DisabledOptimizationsMask*> filled_disabled_optimizations{nullptr};
/// Fills the mask on the first call (later callers wait for it) and returns it.
DisabledOptimizationsMask& FillDisabledOptimizationsMask();
} // namespace Detail

/// The process's mask, filled from ZQ_DISABLED_OPTIMIZATIONS on the first call.
inline DisabledOptimizationsMask& GetDisabledOptimizationsMask() {
    if (DisabledOptimizationsMask* mask =
            Detail::filled_disabled_optimizations.load(std::memory_order_acquire)) {
        return *mask;
    }
    return Detail::FillDisabledOptimizationsMask();
}

/// Whether bit `bit` of the live mask is set: that optimisation is off now.
inline bool OptimizationDisabled(u64 bit) {
    return ((GetDisabledOptimizationsMask().live.load(std::memory_order_relaxed) >> bit) & 1) != 0;
}

/// A ZQ_DISABLED_OPTIMIZATIONS value as a number: the base comes from the text ("0x" hexadecimal,
/// a leading 0 octal, else decimal) and reading stops at the first character that does not fit.
/// Null or empty gives 0.
u64 ParseDisabledOptimizations(const char* text);

} // namespace Common
