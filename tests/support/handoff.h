#pragma once

// Pieces for tests of threads that hand work to each other: waiting for a condition under the
// hang guard, a job that holds its thread until released, and a log of what ran on which thread.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/hang_guard.h"

namespace TestSupport {

/// Polls `condition` until it holds (true) or the hang guard has passed (false).
template <typename Condition>
bool Eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

/// Work that blocks its thread in Pass until the test opens the gate.
struct SpinGate {
    std::atomic<bool> open{false};
    std::atomic<bool> entered{false};
    void Pass() {
        entered.store(true);
        while (!open.load()) {
            std::this_thread::yield();
        }
    }
};

/// What ran, in order, and on which thread.
struct EventLog {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::thread::id> threads;

    void Add(std::string name) {
        std::scoped_lock lock{mutex};
        names.push_back(std::move(name));
        threads.push_back(std::this_thread::get_id());
    }
    std::size_t Size() {
        std::scoped_lock lock{mutex};
        return names.size();
    }
    std::vector<std::string> Names() {
        std::scoped_lock lock{mutex};
        return names;
    }
};

} // namespace TestSupport
