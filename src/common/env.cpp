#include "common/env.h"

#include <cstdlib>

s64 GetEnvInt(const char* name, s64 default_value) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return default_value;
    }
    char* end = nullptr;
    const long number = std::strtol(value, &end, 10);
    // strtol consumes nothing when no digits follow the optional blanks and sign: an empty or
    // non-numeric value is treated as unset rather than as 0.
    if (end == value) {
        return default_value;
    }
    return static_cast<s64>(number);
}

bool GetEnvBool(const char* name, bool default_value) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return default_value;
    }
    return value[0] == '1' || value[0] == 'y' || value[0] == 't';
}
