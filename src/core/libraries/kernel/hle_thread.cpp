/*
 * Runs one piece of work at a time on a stoppable thread, with a shared flag that tells when the
 * work has returned. Run attaches a thread and gives it a fresh flag; JoinOrDetach lets go of it,
 * and falls back on polling that flag when the join throws.
 */
#include "core/libraries/kernel/hle_thread.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <time.h>

#include "common/assert.h"

namespace Libraries::Kernel {

namespace {
// Each round sleeps 1 ms (1000000 ns), so 5000 rounds make the 5 seconds.
constexpr int kFinishPollRounds = 5000;
std::atomic<HleThreadAdopter> installed_adopter{nullptr};
} // namespace

void SetHleThreadAdopter(HleThreadAdopter adopter) {
    installed_adopter.store(adopter, std::memory_order_release);
}

Thread::~Thread() {
    if (thread_.joinable()) {
        thread_.request_stop();
        JoinOrDetach();
    }
}

void Thread::Run(std::function<void(std::stop_token)> work) {
    ASSERT_MSG(static_cast<bool>(work), "HLE thread started without work");
    if (thread_.joinable()) {
        thread_.request_stop();
        JoinOrDetach();
    }
    finished_ = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::jthread([work = std::move(work), finished = finished_](std::stop_token stop) {
        if (const HleThreadAdopter adopt = installed_adopter.load(std::memory_order_acquire)) {
            adopt();
        }
        work(stop);
        finished->exchange(true, std::memory_order_acq_rel);
    });
}

void Thread::JoinOrDetach() {
    if (!thread_.joinable()) {
        return;
    }
    // A thread that joined itself would wait for its own end.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    try {
        thread_.join();
        return;
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "HLE thread: join failed (%s); waiting for it to finish\n",
                     error.what());
    }
    for (int round = 0; round < kFinishPollRounds && !IsFinished(); ++round) {
        timespec delay{0, 1000000};
        // nanosleep writes the time left back into delay, so an interrupted sleep resumes instead
        // of starting over.
        while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
        }
    }
    if (thread_.joinable()) {
        thread_.detach();
    }
}

} // namespace Libraries::Kernel
