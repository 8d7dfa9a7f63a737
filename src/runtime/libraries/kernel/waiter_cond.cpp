/*
 * Wraps a host condition variable so that a failing call ends in Fail, which stops the process,
 * and callers handle only wake-ups and timeouts. The waits need the mutex locked by the caller and
 * return with it locked again.
 */
#include "runtime/libraries/kernel/waiter_cond.h"

#include <cerrno>

#include "runtime/libraries/kernel/stop.h"

namespace Libraries::Kernel {

WaiterCond::WaiterCond(std::string_view owner) : owner_{owner} {
    pthread_condattr_t attr;
    int rc = ::pthread_condattr_init(&attr);
    if (rc == 0) {
        // Deadlines are monotonic readings; the default clock is wall time, where a clock change
        // would move them.
        rc = ::pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (rc == 0) {
            rc = ::pthread_cond_init(&cond_, &attr);
        }
        ::pthread_condattr_destroy(&attr);
    }
    if (rc != 0) {
        Fail(rc);
    }
}

WaiterCond::~WaiterCond() {
    if (const int rc = ::pthread_cond_destroy(&cond_); rc != 0) {
        Fail(rc);
    }
}

void WaiterCond::Wait(pthread_mutex_t* mutex) {
    if (const int rc = ::pthread_cond_wait(&cond_, mutex); rc != 0) {
        Fail(rc);
    }
}

bool WaiterCond::WaitUntil(pthread_mutex_t* mutex, const timespec& deadline) {
    const int rc = ::pthread_cond_timedwait(&cond_, mutex, &deadline);
    // A timeout is the one nonzero result that is not a failure.
    if (rc == ETIMEDOUT) {
        return false;
    }
    if (rc != 0) {
        Fail(rc);
    }
    return true;
}

void WaiterCond::Signal() {
    if (const int rc = ::pthread_cond_signal(&cond_); rc != 0) {
        Fail(rc);
    }
}

void WaiterCond::Fail(int host_result) const {
    StopProcess("STOP: {} host error {}\n", owner_, host_result);
}

} // namespace Libraries::Kernel
