#pragma once

// Ends the process on a condition the runtime cannot survive or report to the game. A stop line
// is written to standard error after standard output has been flushed, and the process ends at
// once (no exit handlers: other guest threads may still hold the objects they would tear down).

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace Libraries::Kernel {

/// Writes `line` (the whole text, usually "STOP: ...\n") to standard error and ends the process
/// with status 21.
[[noreturn]] void StopProcess(std::string_view line);

/// Formats the stop line first; same stop as StopProcess.
template <typename... Args>
[[noreturn]] void StopProcess(fmt::format_string<Args...> format, Args&&... args) {
    StopProcess(std::string_view{fmt::format(format, std::forward<Args>(args)...)});
}

/// `perror(what)` with the current errno, then ends the process with `status`.
[[noreturn]] void StopWithPerror(const char* what, int status);

} // namespace Libraries::Kernel
