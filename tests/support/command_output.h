#pragma once

// Runs a shell command (an oracle script) and returns what it wrote to standard output, or nothing
// when it could not be started or did not exit with status 0.

#include <cstdio>
#include <optional>
#include <string>

namespace TestSupport {

inline std::optional<std::string> CommandOutput(const std::string& command) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char chunk[65536];
    while (const std::size_t n = std::fread(chunk, 1, sizeof(chunk), pipe)) {
        output.append(chunk, n);
    }
    if (pclose(pipe) != 0) {
        return std::nullopt;
    }
    return output;
}

} // namespace TestSupport
