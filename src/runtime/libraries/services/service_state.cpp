/*
 * Hands out process-wide handles and a one-shot login flag from one lazily built state. Both
 * functions hold its mutex across the read and the change, so concurrent callers cannot both take
 * the login.
 */
#include "runtime/libraries/services/service_state.h"

#include <mutex>

namespace Libraries::Services {

namespace {

struct ServiceState {
    std::mutex mutex;
    u32 next_handle = 1;
    bool login_event_pending = true;
};

ServiceState& State() {
    static ServiceState state;
    return state;
}

} // namespace

u32 NextServiceHandle() {
    ServiceState& state = State();
    std::scoped_lock lock{state.mutex};
    return state.next_handle++;
}

bool TakeLoginEvent() {
    ServiceState& state = State();
    std::scoped_lock lock{state.mutex};
    const bool pending = state.login_event_pending;
    state.login_event_pending = false;
    return pending;
}

} // namespace Libraries::Services
