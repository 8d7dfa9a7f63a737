#pragma once

// Starting a program from a test without forking the test process.

#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace TestSupport {

/// Starts argv[0] (looked up in PATH when it names no directory) with the arguments and this
/// process's environment, its descriptors set up by `actions`; returns the child's pid, or -1 when
/// it could not be started. The caller waits for it. Spawned, not forked: a fork copies the page
/// tables of the test process (lavapipe and LLVM, or FFmpeg's hundred-odd libraries, loaded), and
/// every page the test writes while the child lives then faults.
inline pid_t Spawn(const std::vector<std::string>& argv,
                   const posix_spawn_file_actions_t& actions) {
    std::vector<char*> args;
    for (const std::string& word : argv) {
        args.push_back(const_cast<char*>(word.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0 ? pid : -1;
}

} // namespace TestSupport
