#include "runtime/restart.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/runtime_settings.h"

namespace {

// Descriptors the runtime opened (files, the memory file, event and timer descriptors) must not
// leak into the restarted program; standard input, output and error are kept.
void CloseDescriptorsOnExec() {
    if (syscall(SYS_close_range, 3u, UINT_MAX, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    syscall(SYS_close_range, 3u, UINT_MAX, 0u);
}

} // namespace

extern "C" void runtime_restart(const char* variable) {
    std::fflush(nullptr);
    for (const std::string& name : Runtime::CreatedRuntimeEnv()) {
        if (name.empty()) {
            break;
        }
        unsetenv(name.c_str());
    }
    const char* command = std::getenv(variable);
    std::printf("Runtime: restarting through %s\n", variable);
    std::fflush(stdout);
    if (command == nullptr || command[0] == '\0') {
        std::fprintf(stderr, "runtime_restart: %s is not set\n", variable);
        std::fflush(stderr);
        _exit(1);
    }
    CloseDescriptorsOnExec();
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    std::perror("runtime_restart: exec");
    std::fflush(stderr);
    _exit(1);
}
