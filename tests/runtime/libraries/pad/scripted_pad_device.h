/*
 * Stands in for the hardware and settings a pad reads. Most device overrides return the current
 * value of a public field on each call, so a test changes state simply by assigning between two
 * reads, and time stands still until the test moves it. Information flows back through the
 * recorded rumble calls and through the open flag, which opening and closing rewrite. The settings
 * map registers itself globally on construction, so it must be alive before code under test looks
 * up a key.
 */
#pragma once

// A pad device whose controller, keyboard, mouse and clock a test sets field by field, and a
// settings stand-in that answers the pad's settings keys.

#include <array>
#include <map>
#include <string>
#include <vector>

#include "common/ui_state.h"
#include "runtime/libraries/pad/pad_device.h"

namespace PadTest {

using namespace Libraries::Pad;

// Scancodes the tests press.
constexpr u32 kA = 4, kD = 7, kF = 9, kR = 21, kS = 22, kW = 26, kSpace = 44, kBackspace = 42,
              kTab = 43, kF9 = 66, kRight = 79, kLeft = 80, kDown = 81, kUp = 82;

class ScriptedPadDevice final : public PadDevice {
public:
    bool subsystem = true;
    // Listed and open are separate: clearing this while gamepad_open stays true gives a pad that
    // is open but no longer attached.
    bool gamepad_listed = false;
    bool gamepad_open = false;
    std::string name = "Scripted Pad";
    GamepadFamily family = GamepadFamily::Other;
    std::array<bool, 21> buttons{};
    std::array<s16, 6> axes{};
    std::vector<GamepadFinger> fingers;
    std::vector<std::array<u32, 3>> rumbles;
    bool video = true;
    std::array<u8, 512> keys{};
    MouseButtons mouse{true, false, false};
    u64 now_us = 1'000'000;

    bool StartGamepadSubsystem() override { return subsystem; }
    bool GamepadOpen() override { return gamepad_open; }
    bool GamepadAttached() override { return gamepad_listed; }
    void CloseGamepad() override { gamepad_open = false; }
    // Succeeds exactly when a gamepad is listed. With none listed it also clears gamepad_open.
    bool OpenFirstGamepad() override {
        gamepad_open = gamepad_listed;
        return gamepad_open;
    }
    std::string GamepadName() override { return name; }
    GamepadFamily Family() override { return family; }
    // Numbers past the array read as released, so button 21 gives false instead of an out-of-range
    // access.
    bool Button(u32 button) override { return button < buttons.size() && buttons[button]; }
    s16 Axis(u32 axis) override { return axis < axes.size() ? axes[axis] : 0; }
    // Copies as many fingers as both sides allow: three scripted fingers and room for two return
    // 2.
    u32 TouchFingers(std::span<GamepadFinger> out) override {
        u32 n = 0;
        for (; n < fingers.size() && n < out.size(); ++n) {
            out[n] = fingers[n];
        }
        return n;
    }
    void Rumble(u16 low, u16 high, u32 ms) override { rumbles.push_back({low, high, ms}); }
    bool VideoStarted() override { return video; }
    // The span views the member array, so later edits to keys show through it.
    std::span<const u8> Keyboard() override { return keys; }
    MouseButtons Mouse() override { return mouse; }
    u64 NowUs() override { return now_us; }
};

/// Answers GetSettingValue from a map; installed for one scope.
class MapSettings final : public Ui::UiServices {
public:
    std::map<std::string, std::string> values;

    MapSettings() { Ui::SetUiServices(this); }
    // Uninstalls by setting null, not by restoring an earlier object, so scopes of this type must
    // not be nested.
    ~MapSettings() override { Ui::SetUiServices(nullptr); }
    void LoadSettings() override {}
    std::string GetSettingValue(const std::string& key) override {
        const auto found = values.find(key);
        return found != values.end() ? found->second : "";
    }
    void SetMenuOpen(bool) override {}
    void SetPadBinding(bool, s32, u32) override {}
    void StoreBindingSettings() override {}
    void ReleaseChoicePictures() override {}
};

} // namespace PadTest
