#pragma once

// State shared by the offline system services: one process-wide counter of service handles and
// the one pending user event, both guarded by the service mutex. Any thread.

#include "common/types.h"

namespace Libraries::Services {

/// The next service handle: 1 for the first call in the process, then one more per call. The
/// network, online, mouse and system-gesture functions that create objects all draw from it.
u32 NextServiceHandle();

/// Takes the pending login event of user 1: true the first time, false ever after.
bool TakeLoginEvent();

} // namespace Libraries::Services
