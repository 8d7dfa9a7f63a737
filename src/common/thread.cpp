/*
 * Sizes worker pools by the CPUs the thread may use and names threads for the system's tools.
 */
#include "common/thread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "common/error.h"
#include "common/logging/log.h"

namespace Common {

u32 GetUsableCpuCount() {
    cpu_set_t mask; // 1,024 CPUs
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        return static_cast<u32>(std::max(CPU_COUNT(&mask), 1));
    }
    // sysconf returns -1 on failure, which the maximum turns into 1.
    return static_cast<u32>(std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L));
}

void SetCurrentThreadName(const char* name) {
    // The kernel keeps 16 bytes including the terminator; longer names are shortened, not refused.
    constexpr std::size_t max_name_length = 15;
    const std::string short_name(name, strnlen(name, max_name_length));
    const int result = pthread_setname_np(pthread_self(), short_name.c_str());
    if (result != 0) {
        // pthread_setname_np returns its error and need not set errno, so the code is copied there
        // before the message is built.
        errno = result;
        LOG_ERROR(Common, "Failed to set thread name to '{}': {}", short_name, GetErrnoMessage());
    }
}

} // namespace Common
