#pragma once

// The parking place of one blocked semaphore or event-flag waiter: a host condition variable on
// the monotonic clock, used with its registry's mutex. The granting thread decides the waiter's
// result under that mutex and then signals, so a woken waiter only reads what it was handed.
// Host failures cannot be reported to the game: they stop the process with
// "STOP: <owner> host error <code>\n".

#include <ctime>
#include <string_view>

#include <pthread.h>

namespace Libraries::Kernel {

class WaiterCond {
public:
    /// `owner` names the family in the stop line ("semaphore", "event flag").
    explicit WaiterCond(std::string_view owner);
    ~WaiterCond();
    WaiterCond(const WaiterCond&) = delete;
    WaiterCond& operator=(const WaiterCond&) = delete;

    /// Waits for a signal; `mutex` is held by the caller. May return spuriously.
    void Wait(pthread_mutex_t* mutex);
    /// As Wait, until the monotonic `deadline`; false once the deadline has passed.
    bool WaitUntil(pthread_mutex_t* mutex, const timespec& deadline);
    void Signal();

private:
    [[noreturn]] void Fail(int host_result) const;

    std::string_view owner_;
    pthread_cond_t cond_;
};

/// Holds a registry's host mutex for a scope.
class RegistryLock {
public:
    explicit RegistryLock(pthread_mutex_t* mutex) : mutex_{mutex} { ::pthread_mutex_lock(mutex_); }
    ~RegistryLock() { ::pthread_mutex_unlock(mutex_); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    pthread_mutex_t* mutex_;
};

} // namespace Libraries::Kernel
