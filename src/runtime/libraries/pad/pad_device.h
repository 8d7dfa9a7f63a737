#pragma once

// What the pad layer reads from the host: the first game controller, the keyboard and the mouse
// buttons, taken straight from the device state at the moment the game reads the pad, and the
// monotonic clock of the pad file, recording and replay. The SDL 2 device is the real one; tests
// script a fake. Used under the pad mutex only.

#include <span>
#include <string>

#include "common/types.h"

namespace Libraries::Pad {

/// Controller families as far as the button-icon choice tells them apart.
enum class GamepadFamily : u8 {
    Other,       ///< Xbox, generic and every controller the host cannot name
    PlayStation, ///< DualShock 3, DualShock 4, DualSense
    Nintendo,    ///< Switch Pro controller and Joy-Cons
};

/// One finger on the controller's first touch pad, in the pad's 0 to 1 coordinates.
struct GamepadFinger {
    bool down = false;
    float x = 0.0f;
    float y = 0.0f;
};

/// The mouse as the pad sees it: whether a window has mouse focus and input focus, and the
/// left and right buttons.
struct MouseButtons {
    bool window_focused = false;
    bool left = false;
    bool right = false;
};

class PadDevice {
public:
    virtual ~PadDevice() = default;

    /// True when the game-controller subsystem is already up or can be started now.
    virtual bool StartGamepadSubsystem() = 0;
    /// Whether a controller is open.
    virtual bool GamepadOpen() = 0;
    /// Whether the open controller is still attached.
    virtual bool GamepadAttached() = 0;
    virtual void CloseGamepad() = 0;
    /// Opens the first listed controller; false when none is listed or it cannot be opened.
    virtual bool OpenFirstGamepad() = 0;
    /// The open controller's name ("" when it has none).
    virtual std::string GamepadName() = 0;
    virtual GamepadFamily Family() = 0;
    /// Buttons and axes of the open controller, numbered 0 to 20 and 0 to 5 as SDL numbers them.
    virtual bool Button(u32 button) = 0;
    virtual s16 Axis(u32 axis) = 0;
    /// The fingers of touch pad 0 (empty without a touch pad); at most `fingers.size()` are filled.
    virtual u32 TouchFingers(std::span<GamepadFinger> fingers) = 0;
    virtual void Rumble(u16 low_frequency, u16 high_frequency, u32 duration_ms) = 0;

    /// Whether the video subsystem (keyboard and mouse state) is up.
    virtual bool VideoStarted() = 0;
    /// The keyboard state indexed by scancode; empty when there is none.
    virtual std::span<const u8> Keyboard() = 0;
    virtual MouseButtons Mouse() = 0;

    /// The monotonic clock in microseconds.
    virtual u64 NowUs() = 0;
};

/// The process's SDL 2 device (game controller API, keyboard and mouse state, steady clock).
PadDevice& SdlPadDevice();

/// Scancode names as SDL 2 spells them: the scancode for a name (0 for an unknown name) and the
/// name of a scancode ("" for none).
u32 ScancodeFromName(const std::string& name);
std::string ScancodeName(u32 scancode);

} // namespace Libraries::Pad
