/*
 * Turns a failed check into a log line and a process exit. The assertion macros all expand to one
 * stop-site macro, which builds the text with AssertMessage, logs it, then calls the stop function
 * it was given. It has to be a macro so that file, line and function name the place of the check.
 */
#pragma once

// The GPU layer's assertion and unreachable stops: a Critical "Debug" log line, then
// "STOP: GPU library assertion failed (see GPU log above)" and exit status 23, with no unwinding.

#include "common/logging/log.h"

namespace Common {

/// Flushes standard output, writes the STOP line and ends the process with status 23 at once.
[[noreturn]] void GpuAssertFail();
/// Same stop as GpuAssertFail.
[[noreturn]] void GpuUnreachable();

namespace Detail {
inline std::string AssertMessage(const char* head) {
    return head;
}
// The caller's text is formatted first and then passed as an argument, so braces it contains are
// not parsed again. With "size {}" and 3 the result is "Assertion Failed!", a newline, then "size
// 3".
template <typename... Args>
std::string AssertMessage(const char* head, fmt::format_string<Args...> format, Args&&... args) {
    return fmt::format("{}\n{}", head, fmt::format(format, std::forward<Args>(args)...));
}
} // namespace Detail

} // namespace Common

// The threshold is fetched but not tested: Critical is 5 and the threshold is at most 5, so the
// line would pass anyway. The 5 before "Debug" is that word's length. __VA_OPT__ adds the comma
// only when a message follows, which selects the matching AssertMessage overload.
#define ZQ_STOP_SITE(stop, head, ...)                                                              \
    do {                                                                                           \
        static_cast<void>(::Common::Log::GetGpuLogLevel());                                        \
        ::Common::Log::WriteGpuLogLine(                                                            \
            5, "Debug", ::Common::Log::Critical, __FILE__, __LINE__, __func__,                     \
            ::Common::Detail::AssertMessage(head __VA_OPT__(, ) __VA_ARGS__));                     \
        stop();                                                                                    \
    } while (0)

#define ASSERT(condition)                                                                          \
    do {                                                                                           \
        if (!(condition)) [[unlikely]] {                                                           \
            ZQ_STOP_SITE(::Common::GpuAssertFail, "Assertion Failed!");                            \
        }                                                                                          \
    } while (0)

// The message arguments are evaluated only when the condition is false.
#define ASSERT_MSG(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) [[unlikely]] {                                                           \
            ZQ_STOP_SITE(::Common::GpuAssertFail, "Assertion Failed!", __VA_ARGS__);               \
        }                                                                                          \
    } while (0)

#define UNREACHABLE() ZQ_STOP_SITE(::Common::GpuUnreachable, "Unreachable code!")
#define UNREACHABLE_MSG(...)                                                                       \
    ZQ_STOP_SITE(::Common::GpuUnreachable, "Unreachable code!", __VA_ARGS__)

#ifdef NDEBUG
// With NDEBUG the condition is not evaluated at all, so it must have no side effect the program
// needs.
#define DEBUG_ASSERT(condition) ((void)0)
#else
#define DEBUG_ASSERT(condition) ASSERT(condition)
#endif
