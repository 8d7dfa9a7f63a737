// Pad reads on a scripted device: what reaches the game from the keyboard, the mouse buttons and
// the controller, what a UI capture withholds, the argument checks and the button-icon choice.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/libraries/pad/pad.h"
#include "runtime/libraries/pad/scripted_pad_device.h"
#include "support/scoped_env.h"

namespace {

using namespace PadTest;
using TestSupport::ScopedEnv;

// Each test gets a fresh device and service, already initialised and opened, and reads through
// handle 1. The environment members come before the service because members are built in
// declaration order, and the service must find the variables already set.
class PadReadTest : public ::testing::Test {
protected:
    ScopedEnv pad_map{"ZQ_PAD_MAP", nullptr};
    ScopedEnv key_map{"ZQ_KEY_MAP", nullptr};
    ScopedEnv pad_file{"ZQ_PAD_FILE", nullptr};
    ScopedEnv record{"ZQ_PAD_RECORD", nullptr};
    ScopedEnv icons{"ZQ_BUTTON_ICONS", nullptr};
    // Tests write to its values directly, and the service sees the change the next time it looks
    // the setting up.
    MapSettings settings;
    ScriptedPadDevice device;
    PadService pad{device};

    void SetUp() override {
        ASSERT_EQ(pad.Init(), 0);
        ASSERT_EQ(pad.Open(1, 0, 0), 1);
    }
    // The capture flags and the dead zone are shared by the whole process and outlive the fixture.
    // Without this reset, a test that stops early with a flag set would leave later tests reading
    // neutral input.
    void TearDown() override {
        Ui::UiInputCapture& capture = Ui::GetUiInputCapture();
        capture.menu_open.store(false);
        capture.text_entry_active.store(false);
        capture.choice_dialog_active.store(false);
        // 15 is the dead zone the controller tests assume when they set none.
        Ui::GetSettings().stick_dead_zone.store(15);
    }

    // The clock moves 1 ms after the read, so consecutive reads stay well inside the 500 ms
    // between two button-icon checks.
    PadData ReadPad() {
        PadData data{};
        EXPECT_EQ(pad.ReadState(1, &data), 0);
        device.now_us += 1000;
        return data;
    }
    void Press(std::initializer_list<u32> keys) {
        device.keys.fill(0);
        for (u32 key : keys) {
            device.keys[key] = 1;
        }
    }
    // Only lists the controller. The service opens it during its next call, which may be a read or
    // SetVibration.
    void ConnectGamepad() { device.gamepad_listed = true; }
};

// Runs the same sequence for each of the three capture flags, since any one of them alone must
// withhold input.
TEST_F(PadReadTest, ACapturedReadIsNeutralAndHeldButtonsWaitForARelease) {
    for (std::atomic<bool>* flag :
         {&Ui::GetUiInputCapture().menu_open, &Ui::GetUiInputCapture().text_entry_active,
          &Ui::GetUiInputCapture().choice_dialog_active}) {
        Press({kSpace, kA});
        flag->store(true);
        PadData data = ReadPad();
        EXPECT_EQ(data.buttons, 0u);
        EXPECT_EQ(data.left_x, 128);
        EXPECT_EQ(data.left_y, 128);
        // Neutral is not all zero: the pad still counts as connected, the sticks rest at 128 and
        // the last orientation value is 1.
        EXPECT_EQ(data.connected, 1);
        EXPECT_EQ(data.orientation[3], 1.0f);
        flag->store(false);
        // Space is still held when the menu closes: nothing until every button is up.
        EXPECT_EQ(ReadPad().buttons, 0u);
        // The release has to be seen by a read. The next read finds every button up and ends the
        // wait, and only then does a new press of Space count.
        Press({});
        EXPECT_EQ(ReadPad().buttons, 0u);
        Press({kSpace});
        EXPECT_EQ(ReadPad().buttons, kButtonCross);
    }
}

TEST_F(PadReadTest, AClickThatGivesFocusPressesNothing) {
    // The first value is the focus, the second the mouse button that acts as cross and the third
    // the one that acts as circle.
    device.mouse = {false, false, false};
    EXPECT_EQ(ReadPad().buttons, 0u);
    device.mouse = {true, true, false}; // the focusing click
    EXPECT_EQ(ReadPad().buttons, 0u);
    // The click is still held on the second focused read, so it has to stay ignored until it is
    // released and not just for one read.
    EXPECT_EQ(ReadPad().buttons, 0u);
    device.mouse = {true, false, false};
    EXPECT_EQ(ReadPad().buttons, 0u);
    device.mouse = {true, true, false};
    EXPECT_EQ(ReadPad().buttons, kButtonCross);
    device.mouse = {true, false, true};
    EXPECT_EQ(ReadPad().buttons, kButtonCircle);
}

// Each case is a set of held keys and the complete state expected from it. The cases share one
// service, so they also show that nothing carries over from one read to the next.
TEST_F(PadReadTest, KeyboardKeysAndWiredSticks) {
    struct Case {
        std::initializer_list<u32> keys;
        u32 buttons;
        std::array<u8, 4> sticks;
        u8 l2, r2;
        u8 touch_count;
        // Compared only when touch_count is 1.
        u16 touch_x;
    };
    // Opposite keys held together give 127, the middle of 0 and 255 rounded down, and not the
    // resting value 128. Tab touches at a quarter of the 1920 width and Backspace at three
    // quarters; with both held there is still one touch, the one at 1440.
    const Case cases[] = {
        {{kA, kD}, 0, {127, 128, 128, 128}, 0, 0, 0, 0},
        {{kA}, 0, {0, 128, 128, 128}, 0, 0, 0, 0},
        {{kD}, 0, {255, 128, 128, 128}, 0, 0, 0, 0},
        {{kW}, 0, {128, 0, 128, 128}, 0, 0, 0, 0},
        {{kS}, 0, {128, 255, 128, 128}, 0, 0, 0, 0},
        {{kW, kS}, 0, {128, 127, 128, 128}, 0, 0, 0, 0},
        {{kLeft}, 0, {128, 128, 0, 128}, 0, 0, 0, 0},
        {{kRight}, 0, {128, 128, 255, 128}, 0, 0, 0, 0},
        {{kUp}, 0, {128, 128, 128, 0}, 0, 0, 0, 0},
        {{kDown}, 0, {128, 128, 128, 255}, 0, 0, 0, 0},
        {{kTab}, kButtonTouchpad, {128, 128, 128, 128}, 0, 0, 1, 480},
        {{kBackspace}, kButtonTouchpad, {128, 128, 128, 128}, 0, 0, 1, 1440},
        {{kTab, kBackspace}, kButtonTouchpad, {128, 128, 128, 128}, 0, 0, 1, 1440},
        {{kR}, kButtonL2, {128, 128, 128, 128}, 255, 0, 0, 0},
        {{kF, kSpace}, kButtonR2 | kButtonCross, {128, 128, 128, 128}, 0, 255, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        Press(c.keys);
        const PadData data = ReadPad();
        EXPECT_EQ(data.buttons, c.buttons);
        EXPECT_EQ((std::array<u8, 4>{data.left_x, data.left_y, data.right_x, data.right_y}),
                  c.sticks);
        EXPECT_EQ(data.l2, c.l2);
        EXPECT_EQ(data.r2, c.r2);
        EXPECT_EQ(data.touch_count, c.touch_count);
        if (c.touch_count == 1) {
            EXPECT_EQ(data.touches[0].x, c.touch_x);
            // Half of the touchpad height of 943, rounded down.
            EXPECT_EQ(data.touches[0].y, 471);
        }
    }
}

TEST_F(PadReadTest, ControllerButtonsSticksTriggersAndTouches) {
    ConnectGamepad();
    device.buttons[0] = true;  // south
    device.buttons[14] = true; // D-pad right
    // The order is left x and y, right x and y, then the two triggers. 4900 is just under 15
    // percent of 32767, so the left stick stays at rest. The triggers are scaled down by 128, to
    // 31 and 30.
    device.axes = {4900, 0, 32767, -32768, 31 * 128, 30 * 128};
    PadData data = ReadPad();
    // The L2 bit is set at 31 while 30 leaves the R2 bit clear, so the two values sit on either
    // side of the threshold.
    EXPECT_EQ(data.buttons, kButtonCross | kButtonRight | kButtonL2);
    EXPECT_EQ(data.left_x, 128);
    EXPECT_EQ(data.left_y, 128);
    // Beyond full deflection the magnitude is cut to 1: the diagonal lands on the unit circle.
    EXPECT_EQ(data.right_x, 218);
    EXPECT_EQ(data.right_y, 37);
    EXPECT_EQ(data.l2, 31);
    EXPECT_EQ(data.r2, 30);

    // Two fingers become two touches with their finger index; the keyboard's touch replaces them.
    device.fingers = {{true, 0.0f, 1.0f}, {false, 0.5f, 0.5f}, {true, 0.5f, 0.25f}};
    data = ReadPad();
    ASSERT_EQ(data.touch_count, 2);
    EXPECT_EQ(data.touches[0].x, 0);
    EXPECT_EQ(data.touches[0].y, 942);
    EXPECT_EQ(data.touches[0].id, 0);
    EXPECT_EQ(data.touches[1].x, 960);
    EXPECT_EQ(data.touches[1].y, 236);
    EXPECT_EQ(data.touches[1].id, 2);
    Press({kBackspace});
    data = ReadPad();
    ASSERT_EQ(data.touch_count, 1);
    EXPECT_EQ(data.touches[0].x, 1440);
    EXPECT_EQ(data.touches[0].y, 471);
}

// Deflection beyond the dead zone is stretched over the full range. For 16384, about 0.5, a dead
// zone of 15 gives (0.5 - 0.15) / 0.85, about 0.41 of the way from the centre to the end, which is
// 180; without a dead zone it is 191.
TEST_F(PadReadTest, StickConversionFollowsTheDeadZoneSetting) {
    ConnectGamepad();
    struct Case {
        s32 dead_zone;
        s16 x;
        u8 out;
    };
    // A negative dead zone acts like 0. The two lowest axis values both give 0, and full
    // deflection still reaches 255 with a dead zone of 95.
    const Case cases[] = {
        {15, 4900, 128}, {15, 32767, 255}, {15, -32767, 0},  {15, -32768, 0},  {15, 16384, 180},
        {0, 16384, 191}, {-5, 16384, 191}, {95, 29490, 128}, {95, 32767, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dead zone " << c.dead_zone << " axis " << c.x);
        // The setting is changed between reads of an open pad, so it has to take effect without a
        // new Init.
        Ui::GetSettings().stick_dead_zone.store(c.dead_zone);
        device.axes[0] = c.x;
        EXPECT_EQ(ReadPad().left_x, c.out);
    }
}

TEST_F(PadReadTest, ABoundTriggerButtonReadsFullyPressed) {
    {
        // The fixture's service was set up without a map, so a second one is built while this
        // variable is set.
        ScopedEnv map{"ZQ_PAD_MAP", "l2=south"};
        PadService mapped{device};
        ASSERT_EQ(mapped.Init(), 0);
        ASSERT_EQ(mapped.Open(1, 2, 0), 1);
        ConnectGamepad();
        device.buttons[0] = true;
        PadData data{};
        ASSERT_EQ(mapped.ReadState(1, &data), 0);
        // South keeps its built-in cross binding.
        EXPECT_EQ(data.buttons, kButtonL2 | kButtonCross);
        // A button has no travel to report, so the trigger value goes straight to its maximum.
        EXPECT_EQ(data.l2, 255);
    }
}

TEST_F(PadReadTest, AGamepadThatGoesAwayIsReplacedAndCounted) {
    testing::internal::CaptureStdout();
    ConnectGamepad();
    EXPECT_EQ(ReadPad().connected_count, 1);
    EXPECT_EQ(pad.GamepadName(), "Scripted Pad");
    device.gamepad_listed = false;
    // The read is what notices the loss and clears the name. It prints nothing, as the expected
    // output has only the two connections.
    ReadPad();
    EXPECT_EQ(pad.GamepadName(), "");
    device.gamepad_listed = true;
    EXPECT_EQ(ReadPad().connected_count, 2);
    // Counts the three reads above, including the one without a controller.
    EXPECT_EQ(pad.Reads(), 3u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: gamepad connected: Scripted Pad\n"
                                                      "Runtime: gamepad connected: Scripted Pad\n");
}

TEST_F(PadReadTest, ArgumentAndStateErrors) {
    ScriptedPadDevice other_device;
    // The fixture's service is already open, so the checks on an uninitialised and an unopened pad
    // need one of their own.
    PadService fresh{other_device};
    EXPECT_EQ(fresh.Open(1, 0, 0), Libraries::Pad::kErrorNotInitialized);
    ASSERT_EQ(fresh.Init(), 0);
    EXPECT_EQ(fresh.Open(2, 0, 0), Libraries::Pad::kErrorInvalidArgument);
    EXPECT_EQ(fresh.Open(1, 1, 0), Libraries::Pad::kErrorInvalidArgument);
    EXPECT_EQ(fresh.Open(1, 0, 1), Libraries::Pad::kErrorInvalidArgument);
    PadData data{};
    // Without an open pad, handle 1 is refused even though it is the handle that Open returns
    // later.
    EXPECT_EQ(fresh.ReadState(1, &data), kErrorInvalidHandle);
    EXPECT_EQ(fresh.AcceptSetting(1), kErrorInvalidHandle);
    // Types 0 and 2 are accepted and type 1 is not. While the pad is open, a second Open fails
    // even with another valid type.
    EXPECT_EQ(fresh.Open(1, 2, 0), 1);
    EXPECT_EQ(fresh.Open(1, 0, 0), kErrorAlreadyOpened);
    EXPECT_EQ(fresh.AcceptSetting(1), 0);
    EXPECT_EQ(fresh.AcceptSetting(2), kErrorInvalidHandle);
    EXPECT_EQ(fresh.ReadState(2, &data), kErrorInvalidHandle);
    EXPECT_EQ(fresh.ReadState(1, nullptr), Libraries::Pad::kErrorInvalidArgument);
    // The count must be from 1 to 64.
    EXPECT_EQ(fresh.Read(1, &data, 65), Libraries::Pad::kErrorInvalidArgument);
    EXPECT_EQ(fresh.Read(1, &data, 0), Libraries::Pad::kErrorInvalidArgument);
    EXPECT_EQ(fresh.Read(1, nullptr, 3), Libraries::Pad::kErrorInvalidArgument);
    // One state is returned however many are asked for, so a single PadData is enough for these
    // calls.
    EXPECT_EQ(fresh.Read(1, &data, 3), 1);
    EXPECT_EQ(fresh.Read(1, &data, 64), 1);
    EXPECT_EQ(fresh.GetControllerInformation(1, nullptr), Libraries::Pad::kErrorInvalidArgument);
    EXPECT_EQ(fresh.SetVibration(1, nullptr), Libraries::Pad::kErrorInvalidArgument);
    EXPECT_EQ(fresh.Close(2), kErrorInvalidHandle);
    EXPECT_EQ(fresh.Close(1), 0);
    EXPECT_EQ(fresh.Close(1), kErrorInvalidHandle);
    EXPECT_EQ(fresh.Read(1, &data, 3), kErrorInvalidHandle);

    std::array<u8, 40> mouse;
    // Filled with a pattern so that the comparison shows all 40 bytes being written as zero, and
    // not just left as they were.
    mouse.fill(0xAA);
    EXPECT_EQ(sceMouseRead(1, mouse.data(), 1), 1);
    EXPECT_EQ(mouse, (std::array<u8, 40>{}));
    EXPECT_EQ(sceMouseRead(1, nullptr, 1), kErrorMouseInvalidArgument);
    EXPECT_EQ(sceMouseRead(1, mouse.data(), 0), kErrorMouseInvalidArgument);
    const s32 first = sceMouseOpen();
    // Every open returns a new handle, one higher than the last.
    EXPECT_EQ(sceMouseOpen(), first + 1);
}

TEST_F(PadReadTest, ControllerInformationBytes) {
    PadControllerInformation info;
    // A byte the call failed to write would keep 0xAA and break the comparison below.
    std::memset(&info, 0xAA, sizeof(info));
    ASSERT_EQ(pad.GetControllerInformation(1, &info), 0);
    const float density = 44.86f;
    // The expected bytes are spelled out to fix the layout as well as the values. The two-byte
    // numbers have their low byte first, so 0x80 0x07 is 0x0780 = 1920. Bytes 13 to 27 must be
    // zero.
    std::array<u8, 28> expected{};
    std::memcpy(expected.data(), &density, 4);
    expected[4] = 0x80; // 1920
    expected[5] = 0x07;
    expected[6] = 0xAF; // 943
    expected[7] = 0x03;
    expected[8] = 2;
    expected[9] = 2;
    expected[10] = 0;
    expected[11] = 1;
    expected[12] = 1;
    std::array<u8, 28> bytes;
    std::memcpy(bytes.data(), &info, 28);
    EXPECT_EQ(bytes, expected);
}

TEST_F(PadReadTest, VibrationReachesAnOpenController) {
    const PadVibration vibration{255, 1};
    EXPECT_EQ(pad.SetVibration(1, &vibration), 0);
    // Without a controller the call still succeeds, and nothing is sent.
    EXPECT_TRUE(device.rumbles.empty());
    ConnectGamepad();
    EXPECT_EQ(pad.SetVibration(1, &vibration), 0);
    ASSERT_EQ(device.rumbles.size(), 1u);
    // The motor values are stretched from one byte to two by multiplying by 257: 255 becomes 65535
    // and 1 becomes 257.
    EXPECT_EQ(device.rumbles[0], (std::array<u32, 3>{65535, 257, 1000}));
}

TEST_F(PadReadTest, SetPadBindingReplacesAButtonsEntries) {
    pad.SetPadBinding(true, 0, kW);
    // The second call replaces what the first one set for button 0, cross, so one entry with code
    // 44 remains.
    pad.SetPadBinding(true, 0, 44);
    // The first table is the controller's and the second the keyboard's. This is a copy, so it has
    // to be fetched again after each change.
    auto keyboard = pad.CurrentTables().second;
    std::vector<u32> cross;
    for (u64 i = 0; i < keyboard.count; ++i) {
        if (keyboard.entries[i].bit == kButtonCross) {
            cross.push_back(keyboard.entries[i].host_code);
        }
    }
    EXPECT_EQ(cross, std::vector<u32>{44});
    // -1 leaves the button without any entry.
    pad.SetPadBinding(true, 0, -1);
    keyboard = pad.CurrentTables().second;
    EXPECT_EQ(keyboard.count, 14u);
    // Outside 0 to 15 nothing changes, negative indices included.
    for (s32 index : {-1, -16, 16, 1000}) {
        // Both tables are tried, one with a code and one with a removal, and both must keep their
        // counts.
        pad.SetPadBinding(true, index, 44);
        pad.SetPadBinding(false, index, -1);
    }
    EXPECT_EQ(pad.CurrentTables().second.count, 14u);
    EXPECT_EQ(pad.CurrentTables().first.count, 15u);
    pad.SetPadBinding(false, 6, 5); // l2 on the guide button
    Press({});
    ConnectGamepad();
    device.buttons[5] = true;
    EXPECT_EQ(ReadPad().buttons, kButtonL2);
}

// The nudge lasts for two reads and is added to the resting stick: x is 128 + 60 = 188. The third
// read is back at 128.
TEST_F(PadReadTest, TheStickNudgeMovesTheLeftStickForItsReads) {
    {
        // The nudge is set with the service's mutex held, and the block releases it before the
        // reads start.
        std::scoped_lock lock{pad.Mutex()};
        pad.SetStickNudge(2, 60, -129);
    }
    for (int i = 0; i < 2; ++i) {
        const PadData data = ReadPad();
        EXPECT_EQ(data.left_x, 188);
        EXPECT_EQ(data.left_y, 255);
    }
    EXPECT_EQ(ReadPad().left_x, 128);
}

// Globals, so that the plain function used as the hook can report to the test. They keep their
// values after a test, which is why the count is reset at its start.
u32 g_icon_calls = 0;
s32 g_icon_set = -1;
void RecordIconSet(s32 set) {
    ++g_icon_calls;
    g_icon_set = set;
}

// Follows the choice through its sources in rising order of precedence: the controller's family,
// then the setting, then the variable. A new check needs 500 ms since the last one, hence the
// clock steps.
TEST_F(PadReadTest, ButtonIconsFollowTheVariableTheSettingAndTheController) {
    g_icon_calls = 0;
    // Without a hook nothing is chosen.
    ReadPad();
    EXPECT_EQ(g_icon_calls, 0u);
    pad.SetButtonIconHook(RecordIconSet);

    testing::internal::CaptureStdout();
    // The read without a hook does not count as a check, so this one chooses at once, although
    // only 1 ms has passed.
    ReadPad(); // no controller: Xbox
    EXPECT_EQ(g_icon_set, IconsXbox);
    ConnectGamepad();
    device.family = GamepadFamily::PlayStation;
    ReadPad(); // within 500 ms: no new check
    EXPECT_EQ(g_icon_set, IconsXbox);
    device.now_us += 500'000;
    ReadPad();
    EXPECT_EQ(g_icon_set, IconsPlayStation);
    device.now_us += 500'000;
    ReadPad(); // the same choice again: no line, no call
    device.family = GamepadFamily::Nintendo;
    device.now_us += 500'000;
    ReadPad();
    EXPECT_EQ(g_icon_set, IconsNintendo);
    // The setting wins over the connected controller, which is still of another family.
    settings.values["button_icons"] = "xbox";
    device.now_us += 500'000;
    ReadPad();
    EXPECT_EQ(g_icon_set, IconsXbox);
    {
        ScopedEnv variable{"ZQ_BUTTON_ICONS", "playstation"};
        device.now_us += 500'000;
        ReadPad();
        EXPECT_EQ(g_icon_set, IconsPlayStation);
    }
    // Not one of the three words (case matters): the controller decides.
    settings.values["button_icons"] = "Nintendo";
    device.now_us += 500'000;
    Ui::GetUiInputCapture().menu_open.store(true); // the choice runs while input is captured too
    ReadPad();
    EXPECT_EQ(g_icon_set, IconsNintendo);
    // One call for each change of the choice. The repeated check that found the same set adds
    // none.
    EXPECT_EQ(g_icon_calls, 6u);
    // The connection line comes after the first choice, because the controller is opened by the
    // read that falls within the 500 ms and makes no new choice.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: button icons: Xbox\n"
                                                      "Runtime: gamepad connected: Scripted Pad\n"
                                                      "Runtime: button icons: PlayStation\n"
                                                      "Runtime: button icons: Nintendo\n"
                                                      "Runtime: button icons: Xbox\n"
                                                      "Runtime: button icons: PlayStation\n"
                                                      "Runtime: button icons: Nintendo\n");
}

} // namespace
