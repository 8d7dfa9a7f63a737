/*
 * Looks up one start-up setting at a time, first in the environment and then in the settings file,
 * and sets environment variables while recording the names that did not exist before. The record
 * is a three-slot static array filled from the front: SetRuntimeEnv writes it and
 * CreatedRuntimeEnv hands it out by reference.
 */
#include "runtime/runtime_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "common/settings_path.h"

namespace Runtime {

namespace {

std::array<std::string, 3>& CreatedNames() {
    static std::array<std::string, 3> names;
    return names;
}

// Copies at most 63 characters of `text`, stopping at a carriage return or line feed.
void CopySetting(const char* text, char (&out)[64]) {
    std::size_t length = std::strcspn(text, "\r\n");
    if (length > sizeof(out) - 1) {
        length = sizeof(out) - 1;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
}

} // namespace

void ReadRuntimeSetting(const char* variable, const char* key, char (&out)[64]) {
    out[0] = '\0';
    if (const char* value = std::getenv(variable); value != nullptr && value[0] != '\0') {
        std::snprintf(out, sizeof(out), "%s", value);
        return;
    }
    if (std::strcmp(variable, RestartCommandVariable) == 0) {
        return;
    }
    const std::optional<std::filesystem::path> path = Common::SettingsFilePath();
    if (!path) {
        return;
    }
    // A file that cannot be opened fails the first getline, so `out` stays empty.
    std::ifstream file{*path, std::ios::binary};
    const std::string prefix = std::string{key} + '=';
    // Whole lines: a long line is never taken in pieces that could look like a key of their own.
    std::string line;
    while (std::getline(file, line)) {
        // The prefix includes '=', so key "a" does not match "ab=1". The loop runs on after a
        // match, so a later line replaces an earlier one.
        if (line.compare(0, prefix.size(), prefix) == 0) {
            CopySetting(line.c_str() + prefix.size(), out);
        }
    }
}

void SetRuntimeEnv(const char* name, const char* value, int flags) {
    if (std::strcmp(name, RestartCommandVariable) == 0) {
        std::fprintf(stderr, "Runtime: %s is only taken from the user's environment\n", name);
        return;
    }
    // Must be read before setenv, after which the variable exists either way.
    const bool present = std::getenv(name) != nullptr;
    if (present && (flags & KeepExistingValue) != 0) {
        return;
    }
    if (setenv(name, value, 1) != 0 || present) {
        return;
    }
    for (std::string& slot : CreatedNames()) {
        if (slot.empty()) {
            slot = name;
            return;
        }
    }
}

const std::array<std::string, 3>& CreatedRuntimeEnv() {
    return CreatedNames();
}

} // namespace Runtime
