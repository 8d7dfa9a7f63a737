#pragma once

// The content profile (--content-profile): the five integer application parameters the game
// reads through the application-content service, which refuses to work without them.
//
// Format: exactly 28 bytes, "G3CONT01" followed by five i32 little-endian values.

#include <array>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "common/types.h"

namespace Runtime {

inline constexpr u64 ContentProfileSize = 28;

/// The process-wide profile, written once at start-up before any other thread exists.
struct ContentProfile {
    std::array<s32, 5> app_params{};
    bool loaded = false;
    /// The application-content service's counts of its initialisations and of references to it
    /// (its statistics line shows them); a profile arriving after either is non-zero is late.
    std::atomic<u64> service_initializations{0};
    std::atomic<u64> service_references{0};
};

ContentProfile& GetContentProfile();

/// A refused profile; what() is the run's message.
class ContentProfileError : public std::runtime_error {
public:
    explicit ContentProfileError(const char* message) : std::runtime_error(message) {}
};

/// Reads the five values; throws ContentProfileError("invalid content profile") unless the file
/// holds exactly 28 bytes that begin with the magic.
std::array<s32, 5> ReadContentProfile(std::FILE* file);

/// Reads the profile at path and installs it. Stops the run with "cannot open content profile"
/// or "invalid content profile"; once the application-content service has been used it prints
/// "ERROR: invalid or late content profile" and exits with status 1.
void LoadContentProfile(const char* path);

} // namespace Runtime
