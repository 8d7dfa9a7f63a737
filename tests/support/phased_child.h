// Runs a piece of a test in a forked child, for code whose clean failure ends the process (the
// GPU assertion path exits with status 23). The child reports how far it got by writing one phase
// character at a time to a pipe; its standard output and error go to /dev/null, and a 60 s alarm
// ends a hang (a guard, not a bound).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

struct PhasedChildResult {
    bool clean = false;   ///< ended with exit status 0 or 23
    bool success = false; ///< ended with exit status 0
    char phase = 0;       ///< the last phase the child reported (`initial` when none)
    int status = 0;       ///< the child's wait status (exit code or signal)
};

/// Forks; the child calls `body(mark)` with `mark(char phase)` writing one phase, then exits 0.
template <typename Body>
PhasedChildResult RunPhasedChild(char initial, Body&& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        dup2(null, STDOUT_FILENO);
        alarm(60);
        const int phase_fd = fds[1];
        body([phase_fd](char phase) { [[maybe_unused]] auto n = write(phase_fd, &phase, 1); });
        _exit(0);
    }
    close(fds[1]);
    PhasedChildResult result;
    result.phase = initial;
    char phase;
    while (read(fds[0], &phase, 1) == 1) {
        result.phase = phase;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = status;
    const bool exited = WIFEXITED(status);
    result.success = exited && WEXITSTATUS(status) == 0;
    result.clean = exited && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 23);
    return result;
}

} // namespace TestSupport
