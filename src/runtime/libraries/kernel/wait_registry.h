#pragma once

// What the semaphore and event-flag families share: a registry of live objects by id under one
// host mutex (also the mutex of every waiter's condition), and the parking of a queued waiter.

#include <ctime>
#include <unordered_map>

#include <pthread.h>

#include "runtime/libraries/kernel/waiter_cond.h"
#include "runtime/libraries/kernel/waiter_list.h"

namespace Libraries::Kernel {

/// Every field is guarded by `mutex`. Ids count from 1 and are never reused; deleted objects
/// leave `live` at once (a deleted object may outlive that while its waiters leave).
template <typename Id, typename Object, typename Statistics>
struct WaitRegistry {
    using Map = std::unordered_map<Id, Object*>;

    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    Map live;
    Id next_id = 1;
    Statistics statistics{};

    Object* Find(Id id) const {
        const auto it = live.find(id);
        return it == live.end() ? nullptr : it->second;
    }
};

/// Blocks the queued `waiter` until a granting thread sets its `woken` flag, or until the
/// monotonic `deadline` (when given) passes first; then the waiter is taken off `queue` and
/// false returned. The registry mutex is held on entry and on return.
template <typename Waiter>
bool ParkWaiter(Waiter& waiter, WaiterList<Waiter>& queue, pthread_mutex_t* mutex,
                const timespec* deadline) {
    while (!waiter.woken) {
        if (deadline == nullptr) {
            waiter.cond.Wait(mutex);
        } else if (!waiter.cond.WaitUntil(mutex, *deadline) && !waiter.woken) {
            queue.Remove(&waiter);
            return false;
        }
    }
    return true;
}

} // namespace Libraries::Kernel
