/*
 * Runs a program as a child with a time limit and collects how it ended and what it wrote.
 * RunProcess lets StartProcess send both output streams to temporary files, polls until the child
 * is reaped, then reads the files and removes them. Since the output goes to files and not pipes,
 * a talkative child cannot block on a full pipe.
 */
#include "subprocess.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/spawn.h"
#include "support/test_paths.h"

namespace LoaderTest {

std::string ReadFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

pid_t StartProcess(const std::vector<std::string>& argv, const std::string& out_path,
                   const std::string& err_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const pid_t pid = TestSupport::Spawn(argv, actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string BinaryDir() {
    return ::TestSupport::BinaryDir();
}

std::string ZqportPath() {
    return BinaryDir() + "/src/zqport";
}

// The process id keeps test processes running side by side apart; within one process the same name
// gives the same path.
std::string TempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/zq_loader_" + std::to_string(getpid()) +
           "_" + name;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, int timeout_seconds) {
    static int counter = 0;
    const std::string base = TempPath("run" + std::to_string(counter++));
    const std::string out_path = base + ".out";
    const std::string err_path = base + ".err";
    ProcessResult result;
    const pid_t pid = StartProcess(argv, out_path, err_path);
    // A failed start returns the defaults: exited false with status -1, which no signal number
    // equals.
    if (pid < 0) {
        return result;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        // WNOHANG returns 0 while the child runs, which leaves room to check the deadline.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child and fills status, so the result normally reads exited false,
            // status SIGKILL.
            waitpid(pid, &status, 0);
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    result.out = ReadFile(out_path);
    result.err = ReadFile(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return result;
}

} // namespace LoaderTest
