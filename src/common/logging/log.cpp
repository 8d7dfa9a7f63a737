/*
 * Reads the log threshold from the environment and prints log lines to standard error. The
 * threshold is settled once, on first use, while a mutex keeps lines from different threads apart.
 */
#include "common/logging/log.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Common::Log {
namespace {

int ParseThreshold() {
    const char* value = std::getenv("ZQ_GPU_LOG");
    if (value == nullptr) {
        return Warning;
    }
    // A word's index is its Level value, so "error" gives 4. The match is exact and
    // case-sensitive: "Error", like other unlisted text, falls back to Warning.
    static constexpr std::array<const char*, 6> words{"trace",   "debug", "info",
                                                      "warning", "error", "critical"};
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (std::strcmp(value, words[i]) == 0) {
            return static_cast<int>(i);
        }
    }
    return Warning;
}

std::mutex& OutputLock() {
    static std::mutex lock;
    return lock;
}

} // namespace

int GetGpuLogLevel() {
    // Initialisation of a local static is thread-safe, so racing first callers still parse once.
    static const int threshold = ParseThreshold();
    return threshold;
}

std::string_view LevelName(int level) {
    static constexpr std::array<std::string_view, 6> names{"Trace",   "Debug", "Info",
                                                           "Warning", "Error", "Critical"};
    if (level < 0 || level >= static_cast<int>(names.size())) {
        return "Unknown";
    }
    return names[static_cast<std::size_t>(level)];
}

void WriteGpuLogLine(std::size_t class_length, const char* log_class, int level, const char* file,
                     int line, const char* function, const std::string& message) {
    const char* slash = std::strrchr(file, '/');
    const char* base_name = slash != nullptr ? slash + 1 : file;
    const std::string_view level_name = LevelName(level);
    std::scoped_lock guard{OutputLock()};
    // The class and level names are printed with explicit lengths, because a string view need not
    // end in a null character.
    std::fprintf(stderr, "GPU [%.*s] <%.*s> %s:%d %s: %s\n", static_cast<int>(class_length),
                 log_class, static_cast<int>(level_name.size()), level_name.data(), base_name, line,
                 function, message.c_str());
}

} // namespace Common::Log
