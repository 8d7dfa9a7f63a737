/*
 * Both functions flush standard output by hand, because _exit drops whatever stdio still buffers.
 */
#include "runtime/libraries/kernel/stop.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace Libraries::Kernel {

namespace {
constexpr int kStopStatus = 21;
} // namespace

void StopProcess(std::string_view line) {
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    _exit(kStopStatus);
}

void StopWithPerror(const char* what, int status) {
    // The flush may overwrite errno, and perror must describe the caller's failure.
    const int saved = errno;
    std::fflush(stdout);
    errno = saved;
    std::perror(what);
    std::fflush(stderr);
    _exit(status);
}

} // namespace Libraries::Kernel
