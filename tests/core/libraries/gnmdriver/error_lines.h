#pragma once

// The Error lines that a call wrote to standard error, for tests that check the driver's messages.

#include <string>
#include <vector>

namespace TestSupport {

/// The messages of the Error lines in `captured` (standard error as gtest captured it), without
/// their class, file, line and function.
inline std::vector<std::string> ErrorLines(const std::string& captured) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < captured.size()) {
        const std::size_t end = captured.find('\n', start);
        const std::string line = captured.substr(start, end - start);
        if (const std::size_t colon = line.find(": ");
            line.find("<Error>") != std::string::npos && colon != std::string::npos) {
            lines.push_back(line.substr(colon + 2));
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

} // namespace TestSupport
