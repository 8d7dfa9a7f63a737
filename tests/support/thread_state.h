#pragma once

// Waiting until a thread of this process sleeps in the kernel, as /proc reports it: a waiter that
// has queued itself and blocked. Sleeping for a time alone would not survive a loaded machine.

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <sys/types.h>

#include "support/hang_guard.h"

namespace TestSupport {

/// Waits (at most the hang guard) until the thread whose kernel id `tid` holds is asleep (state S
/// in its stat line); 0 in `tid` means not started yet. False when the guard passed first.
inline bool WaitUntilAsleep(const std::atomic<pid_t>& tid) {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < give_up) {
        const pid_t id = tid.load();
        if (id != 0) {
            std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
            std::string line;
            std::getline(stat, line);
            // "tid (name) S ...": the name may hold spaces and parentheses.
            const auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace TestSupport
