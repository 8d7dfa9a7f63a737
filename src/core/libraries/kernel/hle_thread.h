#pragma once

// The host thread type that library code running on behalf of the game uses for its workers
// (the movie player's controller, demuxer and decoder threads): a stoppable host thread that
// adopts itself as a guest thread named "zq:hle" before running its work, and that can be joined
// robustly even when it detached itself or has already gone.
//
// Adopting a host thread as a guest thread belongs to the runtime's kernel library, which this
// layer may not link: the runtime installs its adopter at start-up; until then (and in tests of
// this layer) the workers run as plain host threads.

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "common/types.h"

namespace Libraries::Kernel {

/// Makes the calling host thread a guest thread (adopting it on first use) and names its record
/// "zq:hle". Runs first on every worker thread.
using HleThreadAdopter = void (*)();

/// Installs the adopter (null: none). Any thread, at any time; workers started later use it.
void SetHleThreadAdopter(HleThreadAdopter adopter);

class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    /// Requests a stop and joins (or detaches) a thread still attached.
    ~Thread();

    /// Starts `work` (must not be empty) on a new thread with its own stop token. A thread
    /// attached before is asked to stop and joined first. Called by the owner.
    void Run(std::function<void(std::stop_token)> work);

    /// Waits for the attached thread to end; called on that thread itself it detaches it. A
    /// failing join is reported on standard error and waited out for about 5 seconds, then the
    /// thread is detached; nothing is passed on.
    void JoinOrDetach();

    /// True once the latest thread's work has returned.
    bool IsFinished() const { return finished_ && finished_->load(std::memory_order_acquire); }

    /// True while a thread is attached whose work has not returned: a worker that ended by itself
    /// counts as not running even before its owner joined it. Called by the owner.
    bool IsRunning() const { return thread_.joinable() && !IsFinished(); }

    /// Asks the attached thread, if any, to stop. Called by the owner.
    void RequestStop() { thread_.request_stop(); }

private:
    std::jthread thread_;
    /// Shared with the running thread, which keeps its own reference after a later Run.
    std::shared_ptr<std::atomic<bool>> finished_;
};

} // namespace Libraries::Kernel
