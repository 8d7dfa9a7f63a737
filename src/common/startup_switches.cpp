/*
 * Turns environment variables into process-wide values that later calls read without parsing
 * again. The two frame-statistics readers cache nothing themselves; their inline callers keep the
 * answer. The log level and the mask are cached here, each behind an atomic that tells whether the
 * value is ready.
 */
#include "common/startup_switches.h"

#include <atomic>
#include <climits>
#include <cstdlib>

namespace Common {

bool Detail::ReadFrameStatsSwitch() {
    const char* value = std::getenv("ZQ_FRAME_STATS");
    // An empty value counts as off, and "10" is on just like "1".
    return value != nullptr && value[0] == '1';
}

bool Detail::ReadFrameStatsPresence() {
    return std::getenv("ZQ_FRAME_STATS") != nullptr;
}

long WriteLogLevel() {
    // LONG_MIN until the first read; racing first readers parse the same text.
    static std::atomic<long> level{LONG_MIN};
    long value = level.load(std::memory_order_acquire);
    if (value == LONG_MIN) {
        const char* text = std::getenv("ZQ_WRITE_LOG");
        value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
        // strtol clamps to LONG_MIN, which would read as not parsed yet and repeat the parse on
        // every call.
        if (value == LONG_MIN) {
            value = LONG_MIN + 1;
        }
        level.store(value, std::memory_order_release);
    }
    return value;
}

u64 ParseDisabledOptimizations(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return 0;
    }
    return std::strtoull(text, nullptr, 0);
}

DisabledOptimizationsMask& Detail::FillDisabledOptimizationsMask() {
    static DisabledOptimizationsMask mask;
    // Filled by the first caller; the static initialisation makes later callers wait for it.
    static const bool filled = [] {
        mask.startup = ParseDisabledOptimizations(std::getenv("ZQ_DISABLED_OPTIMIZATIONS"));
        mask.live.store(mask.startup);
        // Published after both fields are filled, so an acquire load that sees the pointer sees
        // them too.
        filled_disabled_optimizations.store(&mask, std::memory_order_release);
        return true;
    }();
    static_cast<void>(filled);
    return mask;
}

} // namespace Common
