#pragma once

// The GPU layer's diagnostic log on standard error. A site formats its message only when its level
// passes the threshold read once from ZQ_GPU_LOG, so Trace sites may sit on hot paths.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace Common::Log {

enum Level : int {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Critical = 5,
};

/// The process-wide threshold (0 to 5). The first call parses ZQ_GPU_LOG; later calls return the
/// stored value. Safe to call from any thread.
int GetGpuLogLevel();

/// Writes one whole line "GPU [class] <Level> file:line function: message" under the output lock.
/// Does not test the threshold: the caller has.
void WriteGpuLogLine(std::size_t class_length, const char* log_class, int level, const char* file,
                     int line, const char* function, const std::string& message);

/// Name printed for a level ("Trace" ... "Critical").
std::string_view LevelName(int level);

template <typename... Args>
void LogSite(std::string_view log_class, int level, const char* file, int line,
             const char* function, fmt::format_string<Args...> format, Args&&... args) {
    if (level < GetGpuLogLevel()) {
        return;
    }
    WriteGpuLogLine(log_class.size(), log_class.data(), level, file, line, function,
                    fmt::format(format, std::forward<Args>(args)...));
}

} // namespace Common::Log

// Log sites name their class as a literal, for example LOG_ERROR(Render_Vulkan, ...) prints the
// class "Render.Vulkan": underscores in the token become dots.
#define ZQ_LOG_CLASS_NAME(log_class) ::Common::Log::Detail::ClassName(#log_class)

namespace Common::Log::Detail {
template <std::size_t N>
struct ClassNameBuffer {
    char text[N]{};
    std::size_t length{};
};
template <std::size_t N>
constexpr ClassNameBuffer<N> MakeClassName(const char (&token)[N]) {
    ClassNameBuffer<N> name{};
    for (std::size_t i = 0; i + 1 < N; ++i) {
        name.text[i] = token[i] == '_' ? '.' : token[i];
    }
    name.length = N - 1;
    return name;
}
} // namespace Common::Log::Detail

#define ZQ_LOG(log_class, level, ...)                                                              \
    do {                                                                                           \
        static constexpr auto zq_log_class_ = ::Common::Log::Detail::MakeClassName(#log_class);   \
        ::Common::Log::LogSite(std::string_view{zq_log_class_.text, zq_log_class_.length},         \
                               (level), __FILE__, __LINE__, __func__, __VA_ARGS__);               \
    } while (0)

#define LOG_TRACE(log_class, ...) ZQ_LOG(log_class, ::Common::Log::Trace, __VA_ARGS__)
#define LOG_DEBUG(log_class, ...) ZQ_LOG(log_class, ::Common::Log::Debug, __VA_ARGS__)
#define LOG_INFO(log_class, ...) ZQ_LOG(log_class, ::Common::Log::Info, __VA_ARGS__)
#define LOG_WARNING(log_class, ...) ZQ_LOG(log_class, ::Common::Log::Warning, __VA_ARGS__)
#define LOG_ERROR(log_class, ...) ZQ_LOG(log_class, ::Common::Log::Error, __VA_ARGS__)
#define LOG_CRITICAL(log_class, ...) ZQ_LOG(log_class, ::Common::Log::Critical, __VA_ARGS__)
