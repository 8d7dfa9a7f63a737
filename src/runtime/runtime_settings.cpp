#include "runtime/runtime_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    const char* config = std::getenv("ZQ_CONFIG");
    if (config == nullptr) {
        return;
    }
    std::FILE* file = std::fopen(config, "r");
    if (file == nullptr) {
        return;
    }
    const std::size_t key_length = std::strlen(key);
    // A line longer than the buffer arrives as several pieces; each piece is tested on its own.
    char line[256];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        if (std::strncmp(line, key, key_length) == 0 && line[key_length] == '=') {
            CopySetting(line + key_length + 1, out);
        }
    }
    std::fclose(file);
}

void SetRuntimeEnv(const char* name, const char* value, int flags) {
    if (std::strcmp(name, RestartCommandVariable) == 0) {
        std::fprintf(stderr, "Runtime: %s is only taken from the user's environment\n", name);
        return;
    }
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
