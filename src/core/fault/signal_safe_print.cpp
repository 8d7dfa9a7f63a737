/*
 * Formats a message on the stack and pushes it to standard error, looping until every byte is out
 * or write fails.
 */
#include "core/fault/signal_safe_print.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <unistd.h>

namespace Core {

void SignalSafeWrite(const char* data, unsigned long size) {
    // write may change errno, and the interrupted code must find its own value again.
    const int saved_errno = errno;
    while (size != 0) {
        const ssize_t written = write(STDERR_FILENO, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        data += written;
        size -= static_cast<unsigned long>(written);
    }
    errno = saved_errno;
}

void SignalSafePrint(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (length <= 0) {
        return;
    }
    // vsnprintf returns the uncut length: 600 becomes 511, which leaves out the terminator.
    const unsigned long size =
        static_cast<unsigned long>(length) < sizeof(buffer) ? length : sizeof(buffer) - 1;
    SignalSafeWrite(buffer, size);
}

} // namespace Core
