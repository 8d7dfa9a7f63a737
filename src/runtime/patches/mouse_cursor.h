#pragma once

// Mouse control of the battle map's cursor: every time the game updates the cursor, it moves over
// the ground by the mouse's motion since the last update, through the game's camera where the
// camera can be used ("camera") and by a fixed scale otherwise ("estimate"). When the game pulls
// the cursor back (at the map's edge), our position is restored and the left stick briefly
// nudged the way the mouse went, so the game scrolls. The game's function table slot of the
// cursor's update function is pointed at a hook; nothing in the game's code changes.

#include "common/types.h"
#include "runtime/guest_image.h"
#include "runtime/libraries/pad/host_mouse.h"

namespace Libraries::Pad {
class PadService;
}

namespace Runtime::Patches {

struct Vec3 {
    f32 x;
    f32 y;
    f32 z;
};

/// The camera fields the cursor follows: E, T, V and the rows X, Y, Z.
struct CameraFields {
    Vec3 e;
    Vec3 t;
    Vec3 v;
    Vec3 x;
    Vec3 y;
    Vec3 z;
};

/// Camera mode: the ground delta (x, z) that keeps a cursor at `cursor` under a mouse moved by
/// (dx, dy) points in a w by h window. False when the camera is degenerate (the caller falls back
/// to the estimate). `eye`, when given, receives the eye point found on the way.
bool CameraGroundDelta(const CameraFields& camera, Vec3 cursor, f32 dx, f32 dy, f32 w, f32 h,
                       f32& delta_x, f32& delta_z, Vec3* eye = nullptr);

/// Where the hook reads the mouse, the clock and the pad: the host and the process's pad unless a
/// test hands in others.
struct MouseSources {
    Libraries::Pad::HostMouseMotion (*motion)();
    u64 (*ticks_ns)();
    Libraries::Pad::PadService* pad;
};
void SetMouseSources(const MouseSources& sources);
/// The host's SDL readings and the process's pad.
MouseSources HostMouseSources();

/// Start-up step: puts the hook into the cursor's slot (unless ZQ_MOUSE is "0") and prints the
/// build variant, or the line that says the slot is foreign. Needs a supported build.
void InstallMouseCursorPatch(const GuestImage& image);

/// Moves the cursor object after the game's update ran. The game thread that updates it.
void MoveCursorWithMouse(u8* cursor);

} // namespace Runtime::Patches
