// How long a test waits for something that must happen before it calls it a hang. Tests check
// the lower bound of a timed wait exactly and its upper bound only against this guard: a busy or
// slow machine (one core, sanitizers, other jobs) may take far longer than usual, and whether
// something is fast enough is measured in bench/, not asserted here.
#pragma once

#include <chrono>

namespace TestSupport {

inline constexpr std::chrono::seconds kHangGuard{30};

} // namespace TestSupport
