#pragma once

// Feeding readers of small input files from bytes in memory, and naming their refusals.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/types.h"

namespace RuntimeTest {

/// Runs `read` on an anonymous temporary file holding `bytes` (positioned at its start) and
/// returns "ok", or the message of the std::runtime_error it threw.
template <typename Read>
std::string ReadFromBytes(const std::vector<u8>& bytes, Read&& read) {
    std::FILE* const file = std::tmpfile();
    if (!bytes.empty()) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
    }
    std::rewind(file);
    std::string result = "ok";
    try {
        read(file);
    } catch (const std::runtime_error& error) {
        result = error.what();
    }
    std::fclose(file);
    return result;
}

} // namespace RuntimeTest
