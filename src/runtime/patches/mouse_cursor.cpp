/*
 * Makes the battle map cursor follow the mouse by replacing one function pointer in the game
 * image. InstallMouseCursorPatch identifies the build by the pointer it finds, saves it and puts
 * the hook in its place; the hook then reaches MoveCursorWithMouse after the game's own update.
 * Each call gathers movement from the host mouse and the pad file, turns it into a ground distance
 * with CameraGroundDelta or a fixed scale, and shifts the cursor. The shared hook state remembers
 * the last position set, so that the following calls can notice the game pulling the cursor back.
 */
#include "runtime/patches/mouse_cursor.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/ui_state.h"
#include "runtime/libraries/pad/pad.h"

// The game's update function that the hook calls first (set once at start-up), and the hook's
// entry into MoveCursorWithMouse. Both are reached from cursor_update_hook.S.
extern "C" {
u64 zq_saved_cursor_update = 0;
void zq_move_cursor_with_mouse(u8* cursor) {
    Runtime::Patches::MoveCursorWithMouse(cursor);
}
void CursorUpdateHook();
}

namespace Runtime::Patches {

namespace {

constexpr u32 CursorSlot = 0x15012F0;
// The last byte of the highest pointer read, 0x234EEF0 + 7. An image must be larger than this for
// every offset in Variants to be readable.
constexpr u64 SmallestImage = 0x234EEF7;
// 200 ms; movement that arrives after a longer pause between two calls is dropped.
constexpr u64 MotionGapNs = 200'000'000;
constexpr f32 DefaultWidth = 1381.0f;
constexpr f32 DefaultHeight = 776.0f;

// The update function's offset identifies the build; the other two are image offsets of 8-byte
// pointers that are read afresh on each call.
struct Variant {
    const char* name;
    u64 update_function;
    u64 state_pointer;
    u64 camera_holder;
};
constexpr Variant Variants[] = {{"v01.04", 0x4569B0, 0x234EEC0, 0x234EED0},
                                {"Hong Kong 1.05", 0x4575E0, 0x234EEE0, 0x234EEF0}};

// Cursor object fields.
constexpr u32 CursorX = 0xA0;
constexpr u32 CursorY = 0xA4;
constexpr u32 CursorZ = 0xA8;
// A second copy of the x and z position, written together with the first so that the two do not
// drift apart.
constexpr u32 SecondX = 0xB0;
constexpr u32 SecondZ = 0xB8;

// Set at start-up, then read by the hook on the game's cursor thread, which alone touches the
// rest.
struct HookState {
    u8* image_base = nullptr;
    u64 state_pointer = 0;
    u64 camera_holder = 0;
    bool debug = false;
    MouseSources sources{};
    u64 previous_ns = 0;
    // How many more calls compare the cursor with last_x and last_z; set to 4 after each move, and
    // 0 means no check.
    s32 pull_back = 0;
    f32 last_dx = 0.0f;
    f32 last_dy = 0.0f;
    f32 last_x = 0.0f;
    f32 last_z = 0.0f;
};
HookState hook;

Vec3 operator+(Vec3 a, Vec3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec3 operator-(Vec3 a, Vec3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3 operator*(f32 s, Vec3 a) {
    return {s * a.x, s * a.y, s * a.z};
}
f32 Dot(Vec3 a, Vec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec3 Cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

f32 FloatAt(const u8* object, u32 offset) {
    f32 value;
    std::memcpy(&value, object + offset, sizeof(value));
    return value;
}
void SetFloat(u8* object, u32 offset, f32 value) {
    std::memcpy(object + offset, &value, sizeof(value));
}
Vec3 VecAt(const u8* object, u32 offset) {
    return {FloatAt(object, offset), FloatAt(object, offset + 4), FloatAt(object, offset + 8)};
}
u64 WordAt(const u8* at) {
    u64 value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// The camera object, or null when the chain has a null.
const u8* Camera() {
    const u64 holder = WordAt(hook.image_base + hook.camera_holder);
    if (holder == 0) {
        return nullptr;
    }
    // The result may itself be null, so the caller tests it before reading camera fields.
    return reinterpret_cast<const u8*>(WordAt(reinterpret_cast<const u8*>(holder) + 0xAE38));
}

// Adds the same distance to both copies, which keeps any difference between them.
void MoveBy(u8* cursor, f32 delta_x, f32 delta_z) {
    SetFloat(cursor, CursorX, FloatAt(cursor, CursorX) + delta_x);
    SetFloat(cursor, CursorZ, FloatAt(cursor, CursorZ) + delta_z);
    SetFloat(cursor, SecondX, FloatAt(cursor, SecondX) + delta_x);
    SetFloat(cursor, SecondZ, FloatAt(cursor, SecondZ) + delta_z);
}

bool AnyCapture() {
    const Ui::UiInputCapture& capture = Ui::GetUiInputCapture();
    return capture.choice_dialog_active.load() || capture.text_entry_active.load() ||
           capture.menu_open.load();
}

} // namespace

// Finds how far the cursor must move on the ground to follow a mouse movement of dx, dy in a w by
// h window. It projects the cursor onto the screen plane, shifts that point by the mouse movement
// and casts a ray from the eye back down to the cursor's height. On false, delta_x and delta_z are
// untouched, though the eye may already be stored.
bool CameraGroundDelta(const CameraFields& c, Vec3 k, f32 dx, f32 dy, f32 w, f32 h, f32& delta_x,
                       f32& delta_z, Vec3* eye) {
    const Vec3 yz = Cross(c.y, c.z);
    const f32 d = Dot(c.x, yz);
    // The determinant is the divisor below, so near-parallel axes are refused. The negated
    // comparison also catches NaN, as do the similar tests further down.
    if (!(std::fabs(d) > 0.0001f)) {
        return false;
    }
    // The eye point by Cramer's rule: X . p = X . E, Y . p = Y . T, Z . p = Z . E.
    const Vec3 numerator =
        Dot(c.x, c.e) * yz + Dot(c.y, c.t) * Cross(c.z, c.x) + Dot(c.z, c.e) * Cross(c.x, c.y);
    const Vec3 eye_point = {numerator.x / d, numerator.y / d, numerator.z / d};
    if (eye != nullptr) {
        *eye = eye_point;
    }
    // f and g span the screen plane from the corner c.e; their squared lengths are divisors below,
    // hence the minimum.
    const Vec3 f = c.t - c.e;
    const Vec3 g = c.v - c.e;
    const f32 ff = Dot(f, f);
    const f32 gg = Dot(g, g);
    if (!(ff > 1.0f) || !(gg > 1.0f)) {
        return false;
    }
    const f32 s = std::sqrt(ff / gg);
    const Vec3 n = Cross(f, g);
    const Vec3 to_cursor = k - eye_point;
    const f32 facing = Dot(n, to_cursor);
    // Near zero means the line from the eye to the cursor runs along the screen plane and never
    // crosses it at one point.
    if (!(std::fabs(facing) >= 0.000001f)) {
        return false;
    }
    // q is where the line from the eye to the cursor meets the screen plane.
    const f32 lambda = Dot(n, c.e - eye_point) / facing;
    const Vec3 q = eye_point + lambda * to_cursor;
    const Vec3 r = q - c.e;
    // s is the picture's width divided by its height, and m the height in points of the largest
    // such picture that fits the window. With s = 2 in a 1000 by 1000 window, m is 500, so dx =
    // 100 adds 0.1 to u and dy = 100 adds 0.2 to v.
    const f32 m = std::fmin(w / s, h);
    const f32 u = Dot(r, f) / ff + dx / (m * s);
    const f32 v = Dot(r, g) / gg + dy / m;
    const Vec3 screen = c.e + u * f + v * g;
    // The ray has to descend and start above the cursor, otherwise it would not reach the cursor's
    // height in front of the eye.
    if (!(screen.y - eye_point.y < -0.0001f) || !(eye_point.y > k.y)) {
        return false;
    }
    // Stretches the ray to the cursor's height: eye at 100, screen point at 90 and cursor at 0
    // give mu = 10.
    const f32 mu = (k.y - eye_point.y) / (screen.y - eye_point.y);
    const Vec3 ground = eye_point + mu * (screen - eye_point);
    delta_x = ground.x - k.x;
    delta_z = ground.z - k.z;
    return true;
}

// Sources set before InstallMouseCursorPatch are kept, since it fills in the host's only when
// there is no motion source.
void SetMouseSources(const MouseSources& sources) {
    hook.sources = sources;
}

MouseSources HostMouseSources() {
    return {&Libraries::Pad::TakeHostMouseMotion, &Libraries::Pad::HostTicksNs,
            &Libraries::Pad::GetPad()};
}

void InstallMouseCursorPatch(const GuestImage& image) {
    const char* const variable = std::getenv("ZQ_MOUSE");
    // Only the exact value "0" turns the patch off; an unset variable leaves it on.
    if ((variable != nullptr && std::strcmp(variable, "0") == 0) || image.size <= SmallestImage) {
        return;
    }
    u8* const slot = image.base + CursorSlot;
    const u64 function = WordAt(slot);
    const Variant* found = nullptr;
    for (const Variant& variant : Variants) {
        // The slot holds an absolute address, so each known offset is converted before the
        // comparison. Without a match the slot stays as it is.
        if (function == image.Address(variant.update_function)) {
            found = &variant;
        }
    }
    if (found == nullptr) {
        std::printf("Mouse: the battle map cursor is not where known builds have it: the mouse "
                    "only clicks\n");
        return;
    }
    // The saved function and the hook state must be complete before the slot is replaced, because
    // the hook relies on them from its first call.
    zq_saved_cursor_update = function;
    hook.image_base = image.base;
    hook.state_pointer = found->state_pointer;
    hook.camera_holder = found->camera_holder;
    hook.debug = std::getenv("ZQ_MOUSE_DEBUG") != nullptr;
    hook.previous_ns = 0;
    hook.pull_back = 0;
    if (hook.sources.motion == nullptr) {
        hook.sources = HostMouseSources();
    }
    const u64 replacement = reinterpret_cast<u64>(&CursorUpdateHook);
    std::memcpy(slot, &replacement, sizeof(replacement));
    std::printf("Mouse: the battle map cursor follows the mouse (%s)\n", found->name);
}

void MoveCursorWithMouse(u8* cursor) {
    f32 dx = 0.0f;
    f32 dy = 0.0f;
    f32 w = 0.0f;
    f32 h = 0.0f;
    const Libraries::Pad::HostMouseMotion motion = hook.sources.motion();
    if (motion.video_started) {
        dx = motion.dx;
        dy = motion.dy;
        // Host movement is discarded while the window lacks focus or an input capture is active.
        // The size stays 0 then, so the default size applies to movement from the pad file, which
        // is still added.
        if (!motion.focused || AnyCapture()) {
            dx = 0.0f;
            dy = 0.0f;
        } else {
            w = static_cast<f32>(motion.width);
            h = static_cast<f32>(motion.height);
        }
    }
    Libraries::Pad::PadService& pad = *hook.sources.pad;
    {
        // The inner block releases the mutex before the stick nudge below takes it again.
        std::scoped_lock lock{pad.Mutex()};
        pad.PollPadFile();
        const auto [file_dx, file_dy] = pad.TakeMouseMovement();
        dx += file_dx;
        dy += file_dy;
    }
    if (w < 1.0f || h < 1.0f) {
        w = DefaultWidth;
        h = DefaultHeight;
    }
    const u64 now = hook.sources.ticks_ns();
    // previous_ns starts at 0, so the first call normally counts as a pause too and its movement
    // is dropped.
    if (now - hook.previous_ns > MotionGapNs) {
        dx = 0.0f;
        dy = 0.0f;
    }
    hook.previous_ns = now;

    const u64 state = WordAt(hook.image_base + hook.state_pointer);
    // Without a state object, or with a nonzero word at 0xB98, the cursor is left alone. Clearing
    // pull_back keeps a later call from restoring a position from before this interruption.
    if (state == 0 || WordAt(reinterpret_cast<const u8*>(state) + 0xB98) != 0) {
        hook.pull_back = 0;
        return;
    }
    Ui::MouseHookLastDriveTime().store(Ui::MonotonicNs());

    // This runs before the test for zero movement, so a pull-back is also noticed while the mouse
    // rests.
    if (hook.pull_back > 0) {
        --hook.pull_back;
        const f32 moved = std::fabs(FloatAt(cursor, CursorX) - hook.last_x) +
                          std::fabs(FloatAt(cursor, CursorZ) - hook.last_z);
        // The x and z differences are added up; a total of up to 1.0 is tolerated and not
        // corrected.
        if (moved > 1.0f) {
            SetFloat(cursor, CursorX, hook.last_x);
            SetFloat(cursor, SecondX, hook.last_x);
            SetFloat(cursor, CursorZ, hook.last_z);
            SetFloat(cursor, SecondZ, hook.last_z);
            const f32 length = std::sqrt(hook.last_dx * hook.last_dx + hook.last_dy * hook.last_dy);
            if (length > 0.0f) {
                // The stick's x follows the mouse's x and its y the mouse's y.
                std::scoped_lock lock{pad.Mutex()};
                // Scales the last movement to length 60 and keeps its direction: dx = 3 and dy = 4
                // have length 5 and give 36 and 48. The length test above prevents a division by
                // zero.
                pad.SetStickNudge(2, static_cast<s32>(hook.last_dx / length * 60.0f),
                                  static_cast<s32>(hook.last_dy / length * 60.0f));
            }
            if (hook.debug) {
                std::printf("Mouse: the game pulled the cursor back: nudging the stick\n");
            }
        }
    }
    if (dx == 0.0f && dy == 0.0f) {
        return;
    }

    f32 delta_x = 0.0f;
    f32 delta_z = 0.0f;
    const char* mode = "camera";
    const u8* const camera = Camera();
    bool solved = false;
    if (camera != nullptr) {
        const CameraFields fields{VecAt(camera, 0x470), VecAt(camera, 0x480), VecAt(camera, 0x4A0),
                                  VecAt(camera, 0x4B0), VecAt(camera, 0x4C0), VecAt(camera, 0x4E0)};
        const Vec3 k{FloatAt(cursor, CursorX), FloatAt(cursor, CursorY), FloatAt(cursor, CursorZ)};
        solved = CameraGroundDelta(fields, k, dx, dy, w, h, delta_x, delta_z);
    }
    // Used without a camera or when the projection refuses. The scale depends on the window height
    // alone: at h = 776, a dx of 77.6 moves x by 92.5 and the same dy moves z by 163.
    if (!solved) {
        mode = "estimate";
        delta_x = dx / h * 925.0f;
        delta_z = dy / h * 1630.0f;
    }
    MoveBy(cursor, delta_x, delta_z);
    hook.pull_back = 4;
    hook.last_dx = dx;
    hook.last_dy = dy;
    // Read back after the move, so the next calls compare with the position actually stored.
    hook.last_x = FloatAt(cursor, CursorX);
    hook.last_z = FloatAt(cursor, CursorZ);
    if (hook.debug) {
        std::printf("Mouse: moved %.0f %.0f points (%s) -> cursor %.1f %.1f\n", dx, dy, mode,
                    hook.last_x, hook.last_z);
    }
}

} // namespace Runtime::Patches
