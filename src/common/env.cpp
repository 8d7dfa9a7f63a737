#include "common/env.h"

#include <cstdlib>

s64 GetEnvInt(const char* name, s64 default_value) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return default_value;
    }
    // Set but empty or not a number reads as 0, as strtol gives it: only an unset variable takes
    // the default.
    return static_cast<s64>(std::strtol(value, nullptr, 10));
}

bool GetEnvBool(const char* name, bool default_value) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return default_value;
    }
    return value[0] == '1' || value[0] == 'y' || value[0] == 't';
}
