// The pad layer's device state through SDL 2: the game-controller API for the controller, the
// keyboard and mouse state of the video subsystem, and the steady clock.

#include <chrono>

#include <SDL.h>

#include "runtime/libraries/pad/pad_device.h"

namespace Libraries::Pad {

namespace {

// SDL types without a case here, such as Xbox, virtual or unknown controllers, end in Other, so a
// type added by a newer SDL needs no change to stay valid.
GamepadFamily FamilyOf(SDL_GameControllerType type) {
    switch (type) {
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5:
        return GamepadFamily::PlayStation;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
        return GamepadFamily::Nintendo;
    default:
        return GamepadFamily::Other;
    }
}

// Owns at most one open controller, kept in controller_, which is null while none is open. The
// controller queries test it first and answer with a neutral value (false, 0, an empty name,
// Other), so they can be polled without an open controller. Keyboard, mouse and clock do not
// depend on it.
class Sdl2PadDevice final : public PadDevice {
public:
    bool StartGamepadSubsystem() override {
        // SDL counts subsystem initialisations, so testing SDL_WasInit first keeps repeated calls
        // from raising that count.
        return SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0 ||
               SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
    }

    bool GamepadOpen() override { return controller_ != nullptr; }

    bool GamepadAttached() override {
        // An unplugged controller keeps its non-null handle until CloseGamepad, so GamepadOpen can
        // be true while this is false.
        if (controller_ == nullptr || SDL_GameControllerGetAttached(controller_) != SDL_TRUE) {
            return false;
        }
        SDL_Joystick* joystick = SDL_GameControllerGetJoystick(controller_);
        return joystick != nullptr && SDL_JoystickInstanceID(joystick) >= 0;
    }

    void CloseGamepad() override {
        if (controller_ != nullptr) {
            SDL_GameControllerClose(controller_);
            // Clearing the pointer makes a second call harmless and switches the queries back to
            // their neutral answers.
            controller_ = nullptr;
        }
    }

    // Stops at the first joystick that SDL has a controller mapping for; if opening that one
    // fails, later ones are not tried. The stored handle is overwritten, so an open controller has
    // to go through CloseGamepad first.
    bool OpenFirstGamepad() override {
        // A negative count, SDL's error result, skips the loop and gives false.
        const int count = SDL_NumJoysticks();
        for (int index = 0; index < count; ++index) {
            if (SDL_IsGameController(index) == SDL_TRUE) {
                controller_ = SDL_GameControllerOpen(index);
                return controller_ != nullptr;
            }
        }
        return false;
    }

    std::string GamepadName() override {
        const char* name = controller_ != nullptr ? SDL_GameControllerName(controller_) : nullptr;
        return name != nullptr ? name : "";
    }

    GamepadFamily Family() override {
        return controller_ != nullptr ? FamilyOf(SDL_GameControllerGetType(controller_))
                                      : GamepadFamily::Other;
    }

    bool Button(u32 button) override {
        // The range test comes before the cast, so an arbitrary number never reaches SDL as an
        // enum value; -1 passed as u32 is a huge number and is refused too.
        return controller_ != nullptr && button < SDL_CONTROLLER_BUTTON_MAX &&
               SDL_GameControllerGetButton(controller_,
                                           static_cast<SDL_GameControllerButton>(button)) != 0;
    }

    // SDL's range is -32768 to 32767 for sticks and 0 to 32767 for triggers; 0 is also the answer
    // for an unknown axis.
    s16 Axis(u32 axis) override {
        if (controller_ == nullptr || axis >= SDL_CONTROLLER_AXIS_MAX) {
            return 0;
        }
        return SDL_GameControllerGetAxis(controller_, static_cast<SDL_GameControllerAxis>(axis));
    }

    // Reads the first touchpad only. The result counts the slots written, not the fingers
    // touching: a two-finger pad with nobody touching it still gives 2, each slot marked as not
    // down.
    u32 TouchFingers(std::span<GamepadFinger> fingers) override {
        if (controller_ == nullptr || SDL_GameControllerGetNumTouchpads(controller_) <= 0) {
            return 0;
        }
        const int available = SDL_GameControllerGetNumTouchpadFingers(controller_, 0);
        u32 filled = 0;
        for (int finger = 0; finger < available && filled < fingers.size(); ++finger) {
            Uint8 state = 0;
            float x = 0.0f;
            float y = 0.0f;
            float pressure = 0.0f;
            GamepadFinger& out = fingers[filled++];
            // The slot is counted and cleared before the read, so a failed read leaves an empty
            // entry and slot n still belongs to finger n.
            out = {};
            if (SDL_GameControllerGetTouchpadFinger(controller_, 0, finger, &state, &x, &y,
                                                    &pressure) == 0) {
                out = {state != 0, x, y};
            }
        }
        return filled;
    }

    void Rumble(u16 low_frequency, u16 high_frequency, u32 duration_ms) override {
        if (controller_ != nullptr) {
            SDL_GameControllerRumble(controller_, low_frequency, high_frequency, duration_ms);
        }
    }

    bool VideoStarted() override { return SDL_WasInit(SDL_INIT_VIDEO) != 0; }

    // The span views SDL's own array, indexed by scancode. The array lives as long as the
    // application, but its contents change whenever SDL pumps events.
    std::span<const u8> Keyboard() override {
        int count = 0;
        const Uint8* state = SDL_GetKeyboardState(&count);
        if (state == nullptr || count <= 0) {
            return {};
        }
        return {state, static_cast<std::size_t>(count)};
    }

    MouseButtons Mouse() override {
        // The window under the pointer must also hold the keyboard focus for window_focused to be
        // set. The buttons are reported either way, so a caller that cares has to test the flag.
        SDL_Window* focus = SDL_GetMouseFocus();
        MouseButtons mouse;
        mouse.window_focused =
            focus != nullptr && (SDL_GetWindowFlags(focus) & SDL_WINDOW_INPUT_FOCUS) != 0;
        const Uint32 buttons = SDL_GetMouseState(nullptr, nullptr);
        mouse.left = (buttons & SDL_BUTTON_LMASK) != 0;
        mouse.right = (buttons & SDL_BUTTON_RMASK) != 0;
        return mouse;
    }

    // The steady clock's starting point is unspecified, so only differences between two results
    // mean anything.
    u64 NowUs() override {
        return static_cast<u64>(std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
    }

private:
    SDL_GameController* controller_ = nullptr;
};

} // namespace

PadDevice& SdlPadDevice() {
    // The device is created on first use and deliberately never deleted, so it stays usable while
    // other static objects are destroyed at exit.
    static Sdl2PadDevice* const device = new Sdl2PadDevice;
    return *device;
}

u32 ScancodeFromName(const std::string& name) {
    const SDL_Scancode code = SDL_GetScancodeFromName(name.c_str());
    // SDL gives 0, its unknown scancode, for a name it does not recognise, so 0 means no key here.
    return code > 0 ? static_cast<u32>(code) : 0;
}

std::string ScancodeName(u32 scancode) {
    if (scancode >= SDL_NUM_SCANCODES) {
        return {};
    }
    const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
    return name != nullptr ? name : "";
}

} // namespace Libraries::Pad
