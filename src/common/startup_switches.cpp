#include "common/startup_switches.h"

#include <cstdlib>

namespace Common {

bool Detail::ReadFrameStatsSwitch() {
    const char* value = std::getenv("ZQ_FRAME_STATS");
    return value != nullptr && value[0] == '1';
}

u64 ParseDisabledOptimizations(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return 0;
    }
    return std::strtoull(text, nullptr, 0);
}

DisabledOptimizationsMask& GetDisabledOptimizationsMask() {
    static DisabledOptimizationsMask mask;
    // Filled by the first caller; the static initialisation makes later callers wait for it.
    static const bool filled = [] {
        mask.startup = ParseDisabledOptimizations(std::getenv("ZQ_DISABLED_OPTIMIZATIONS"));
        mask.live.store(mask.startup);
        return true;
    }();
    static_cast<void>(filled);
    return mask;
}

} // namespace Common
