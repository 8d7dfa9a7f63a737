#pragma once

// Runs a shell command (an oracle script) and collects what it wrote to standard output.

#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace TestSupport {

/// A finished command: its exit status (-1 when it could not be started or did not exit
/// normally) and its standard output.
struct CommandResult {
    int status = -1;
    std::string output;
};

inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        result.output = "cannot run " + command;
        return result;
    }
    char chunk[65536];
    while (const std::size_t n = std::fread(chunk, 1, sizeof(chunk), pipe)) {
        result.output.append(chunk, n);
    }
    const int status = pclose(pipe);
    result.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

/// The command's standard output, or nothing when it could not be started or did not exit with
/// status 0.
inline std::optional<std::string> CommandOutput(const std::string& command) {
    CommandResult result = RunCommand(command);
    if (result.status != 0) {
        return std::nullopt;
    }
    return std::move(result.output);
}

} // namespace TestSupport
