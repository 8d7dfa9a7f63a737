#pragma once

// The toggle-file watcher: lets a developer widen the live mask of disabled optimisations while
// the game runs, by writing a number into a file.

#include <optional>
#include <string>

#include "common/types.h"

namespace Core {

/// One pass of the watcher: reads one unsigned decimal number from the file (a missing file or a
/// failed scan counts as 0); when the start-up mask OR that number differs from `last`, publishes
/// it as the live mask, prints "Runtime: disabled optimizations mask=%llu" and remembers it.
void ToggleFilePass(const std::string& path, std::optional<u64>& last);

/// Runs ToggleFilePass every 250 ms, for ever (the first pass always publishes). The rasterizer
/// starts it on one detached thread when ZQ_TOGGLE_FILE is set.
[[noreturn]] void WatchToggleFile(std::string path);

} // namespace Core
