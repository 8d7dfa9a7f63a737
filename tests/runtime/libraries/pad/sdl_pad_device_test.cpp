// The pad on SDL 2's own virtual controller, opened through the game-controller API as a real
// one would be: button and axis numbers, the stick and trigger conversions on SDL's values, and
// vibration reaching the device. No display is needed.

#include <array>
#include <vector>

#include <SDL.h>

#include <gtest/gtest.h>

#include "common/ui_state.h"
#include "runtime/libraries/pad/pad.h"

namespace {

using namespace Libraries::Pad;

// RecordRumble ignores its user pointer, so what it receives goes to a global. It outlives a
// single test and has to be cleared before calls are counted.
std::vector<std::array<u16, 2>> g_rumbles;

int RecordRumble(void*, Uint16 low, Uint16 high) {
    g_rumbles.push_back({low, high});
    // Zero tells SDL that the rumble succeeded.
    return 0;
}

// Sets up a virtual controller with two handles: the test writes raw input through the joystick
// and reads through the observer what SDL itself reports, so a wrong value can be traced to SDL or
// to the pad.
class SdlPadDeviceTest : public ::testing::Test {
protected:
    SDL_Joystick* joystick = nullptr;
    SDL_GameController* observer = nullptr;

    void SetUp() override {
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        // Sets one bit for each button below the maximum. With no gaps in the masks, the
        // joystick's raw indexes match the controller constants, which SetAxis and SetButton rely
        // on.
        desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
        desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
        desc.name = "zq virtual pad";
        desc.Rumble = RecordRumble;
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        ASSERT_GE(index, 0) << SDL_GetError();
        ASSERT_EQ(SDL_IsGameController(index), SDL_TRUE);
        joystick = SDL_JoystickOpen(index);
        observer = SDL_GameControllerOpen(index);
        ASSERT_NE(joystick, nullptr);
        ASSERT_NE(observer, nullptr);
    }
    // The dead zone lives in shared settings, so it is put back to 15 even when an assertion ends
    // the test early.
    void TearDown() override { Ui::GetSettings().stick_dead_zone.store(15); }

    void SetAxis(int axis, s16 value) {
        SDL_JoystickSetVirtualAxis(joystick, axis, value);
        // Setting a virtual value only stores it; the update makes SDL deliver it to the state
        // that readers see.
        SDL_JoystickUpdate();
    }
    void SetButton(int button, bool down) {
        SDL_JoystickSetVirtualButton(joystick, button, down ? 1 : 0);
        SDL_JoystickUpdate();
    }
};

TEST_F(SdlPadDeviceTest, TheVirtualControllerDrivesThePad) {
    PadService pad{SdlPadDevice()};
    ASSERT_EQ(pad.Init(), 0);
    ASSERT_EQ(pad.Open(1, 0, 0), 1);
    PadData data{};
    // The capture wraps only the first ReadState, so the connection message has to come from that
    // read.
    testing::internal::CaptureStdout();
    ASSERT_EQ(pad.ReadState(1, &data), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: gamepad connected: zq virtual pad\n");
    EXPECT_EQ(pad.GamepadName(), "zq virtual pad");

    // Buttons by SDL's numbers: east is circle, back is touchpad.
    SetButton(SDL_CONTROLLER_BUTTON_B, true);
    SetButton(SDL_CONTROLLER_BUTTON_BACK, true);
    ASSERT_EQ(SDL_GameControllerGetButton(observer, SDL_CONTROLLER_BUTTON_BACK), 1);
    ASSERT_EQ(pad.ReadState(1, &data), 0);
    EXPECT_EQ(data.buttons, kButtonCircle | kButtonTouchpad);
    // Holding the touchpad button reports one touch, although the test never placed a finger.
    EXPECT_EQ(data.touch_count, 1);
    SetButton(SDL_CONTROLLER_BUTTON_B, false);
    SetButton(SDL_CONTROLLER_BUTTON_BACK, false);

    Ui::GetSettings().stick_dead_zone.store(15);
    // 4900 is about 14.95 percent of 32767 and still reads as the centre, 128, with the dead zone
    // at 15. Both -32767 and -32768 must give 0, so the extra negative value may not wrap.
    const struct {
        s16 value;
        u8 out;
    } sticks[] = {{4900, 128}, {32767, 255}, {-32767, 0}, {-32768, 0}, {0, 128}};
    for (const auto& c : sticks) {
        SCOPED_TRACE(c.value);
        SetAxis(SDL_CONTROLLER_AXIS_LEFTX, c.value);
        SetAxis(SDL_CONTROLLER_AXIS_RIGHTY, c.value);
        ASSERT_EQ(SDL_GameControllerGetAxis(observer, SDL_CONTROLLER_AXIS_LEFTX), c.value);
        ASSERT_EQ(pad.ReadState(1, &data), 0);
        EXPECT_EQ(data.left_x, c.out);
        EXPECT_EQ(data.right_y, c.out);
        // This axis is never moved, so it shows whether one stick direction leaks into another.
        EXPECT_EQ(data.left_y, 128);
    }

    // Triggers: analog = SDL's trigger value / 128; above 30 the button is down too.
    for (const s16 raw : {-32768, -24832, -24700, -24500, 0, 32767}) {
        SetAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, raw);
        SetAxis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, raw);
        // SDL maps the raw range -32768 to 32767 onto 0 to 32767 for triggers, so the expected
        // result starts from the observer's value, not from raw.
        const s16 value = SDL_GameControllerGetAxis(observer, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
        SCOPED_TRACE(value);
        ASSERT_EQ(pad.ReadState(1, &data), 0);
        // The largest value gives 32767 / 128 = 255, which just fits a u8.
        const u8 analog = static_cast<u8>(std::max<s32>(value, 0) / 128);
        EXPECT_EQ(data.l2, analog);
        EXPECT_EQ(data.r2, analog);
        EXPECT_EQ(data.buttons, analog > 30 ? kButtonL2 | kButtonR2 : 0u);
    }

    g_rumbles.clear();
    const PadVibration vibration{200, 3};
    ASSERT_EQ(pad.SetVibration(1, &vibration), 0);
    ASSERT_EQ(g_rumbles.size(), 1u);
    // Multiplying by 257 spreads 8 bits over 16, as 255 * 257 = 65535. Here 200 becomes 51400 for
    // the low motor and 3 becomes 771 for the high one.
    EXPECT_EQ(g_rumbles[0], (std::array<u16, 2>{200 * 257, 3 * 257}));
}

} // namespace
