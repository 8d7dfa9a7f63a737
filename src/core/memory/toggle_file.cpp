/*
 * Polls a text file for a decimal bit mask and publishes it, combined with the start-up mask,
 * whenever the result changes.
 */
#include "core/memory/toggle_file.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/startup_switches.h"

namespace Core {

void ToggleFilePass(const std::string& path, std::optional<u64>& last) {
    unsigned long long number = 0;
    if (std::FILE* file = std::fopen(path.c_str(), "r"); file != nullptr) {
        if (std::fscanf(file, "%llu", &number) != 1) {
            // Without a leading number the file counts as 0, just like a missing one.
            number = 0;
        }
        std::fclose(file);
    }
    Common::DisabledOptimizationsMask& mask = Common::GetDisabledOptimizationsMask();
    // The file can only add bits: start-up 4 with file 3 gives 7.
    const u64 value = mask.startup | number;
    if (last.has_value() && *last == value) {
        return;
    }
    last = value;
    mask.live.store(value, std::memory_order_relaxed);
    fmt::print(stdout, "Runtime: disabled optimizations mask={}\n", value);
    std::fflush(stdout);
}

// Never returns, so it needs a thread of its own.
void WatchToggleFile(std::string path) {
    // Empty at first, so the first pass stores and prints even a 0.
    std::optional<u64> last;
    for (;;) {
        ToggleFilePass(path, last);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

} // namespace Core
