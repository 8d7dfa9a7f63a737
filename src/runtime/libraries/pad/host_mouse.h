#pragma once

// What the runtime's game patches take from the host window through SDL 2: the mouse motion since
// the last look, SDL's clock, and the quit request that the window thread answers by closing.

#include "common/types.h"

namespace Libraries::Pad {

struct HostMouseMotion {
    bool video_started = false; ///< SDL's video part is up (else nothing below was read)
    f32 dx = 0.0f;              ///< relative motion since the last call, in window points
    f32 dy = 0.0f;
    bool focused = false; ///< a window has the mouse and the input focus
    s32 width = 0;        ///< that window's size, when focused
    s32 height = 0;
};

/// Reads and clears SDL's relative mouse motion. Any thread.
HostMouseMotion TakeHostMouseMotion();

/// SDL's monotonic clock in nanoseconds.
u64 HostTicksNs();

/// Pushes SDL's quit event (all other fields zero); the window thread ends the process on it.
void PushHostQuitEvent();

} // namespace Libraries::Pad
