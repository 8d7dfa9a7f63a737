// The input adapter on the process's UI context: keys with their modifiers, characters, the mouse
// and held controller buttons reach Dear ImGui 1.86 as the menu reads them, and the held buttons
// are refilled into the navigation inputs Dear ImGui clears every frame.

#include <gtest/gtest.h>

#include "common/ui_state.h"
#include "common/ui_state_reset.h"
#include "ui/ui_frame_driver.h"
#include "ui/ui_input.h"

namespace {

class UiInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Ui::CreateOverlayContext());
        UiFrameDriver::FillAppInfo();
        UiFlagsTest::ResetUiFlags();
        std::scoped_lock lock{Ui::GetUiState().mutex};
        Ui::ReleaseMenuInput(Ui::GetUiState());
    }
    void TearDown() override {
        std::scoped_lock lock{Ui::GetUiState().mutex};
        Ui::ReleaseMenuInput(Ui::GetUiState());
    }

    /// Runs `check` inside a frame built from what was sent.
    template <typename Check>
    void InFrame(Check check) {
        Ui::UiState& ui = Ui::GetUiState();
        std::scoped_lock lock{ui.mutex};
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = {640.0f, 480.0f};
        Ui::RefillNavInputs(ui, io);
        ImGui::NewFrame();
        check();
        ImGui::EndFrame();
    }

    static void Send(auto send) {
        Ui::UiState& ui = Ui::GetUiState();
        std::scoped_lock lock{ui.mutex};
        send(ui);
    }
};

TEST_F(UiInputTest, KeysTextAndMouseReachTheContext) {
    Send([](Ui::UiState& ui) {
        Ui::SendMenuKey(ui, Ui::MenuKeyTab, true, {.ctrl = true});
        Ui::SendMenuKey(ui, Ui::MenuKeyNone, true, {.shift = true}); // only the modifiers
        Ui::SendMenuText(ui, "a\xC3\xA9");
        Ui::SendMenuMousePosition(ui, 10.7f, 20.2f);
        Ui::SendMenuMouseButton(ui, 3, true);
        Ui::SendMenuMouseButton(ui, 4, true); // not one of the three
        Ui::SendMenuMouseWheel(ui, 0.0f, 1.0f);
    });
    ImGuiIO& io = ImGui::GetIO();
    ASSERT_EQ(io.InputQueueCharacters.Size, 2);
    EXPECT_EQ(io.InputQueueCharacters[0], u'a');
    EXPECT_EQ(io.InputQueueCharacters[1], 0xE9);
    InFrame([&] {
        EXPECT_TRUE(ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab), false));
        EXPECT_FALSE(io.KeyCtrl); // the later event's modifiers replace the earlier ones
        EXPECT_TRUE(io.KeyShift);
        EXPECT_EQ(ImGui::GetMousePos().x, 10.0f); // whole pixels
        EXPECT_EQ(ImGui::GetMousePos().y, 20.0f);
        EXPECT_TRUE(ImGui::IsMouseDown(ImGuiMouseButton_Right));
        EXPECT_FALSE(ImGui::IsMouseDown(ImGuiMouseButton_Left));
        EXPECT_FALSE(ImGui::IsMouseDown(ImGuiMouseButton_Middle));
        EXPECT_EQ(io.MouseWheel, 1.0f);
    });
    // The same position again is not queued: a position set meanwhile stays.
    io.MousePos = {1.0f, 1.0f};
    Send([](Ui::UiState& ui) { Ui::SendMenuMousePosition(ui, 10.2f, 20.9f); });
    EXPECT_EQ(io.MousePos.x, 1.0f);
}

TEST_F(UiInputTest, TextIsWantedOnlyByATextFieldOfTheOpenMenu) {
    Ui::UiState& ui = Ui::GetUiState();
    ImGuiIO& io = ImGui::GetIO();
    io.WantTextInput = true;
    EXPECT_FALSE(Ui::MenuWantsText(ui)); // the menu is closed
    Ui::GetUiInputCapture().menu_open = true;
    ui.overlay_initialized = true;
    EXPECT_TRUE(Ui::MenuWantsText(ui));
    io.WantTextInput = false;
    EXPECT_FALSE(Ui::MenuWantsText(ui));
    io.WantTextInput = true;
    ui.overlay_initialized = false;
    EXPECT_FALSE(Ui::MenuWantsText(ui));
    io.WantTextInput = false;
    Ui::GetUiInputCapture().menu_open = false;
}

TEST_F(UiInputTest, HeldControllerButtonsAreRefilledUntilReleased) {
    Send([](Ui::UiState& ui) {
        Ui::SendMenuControllerButton(ui, 0, true);  // south: activate
        Ui::SendMenuControllerButton(ui, 11, true); // D-pad up
        Ui::SendMenuControllerButton(ui, 5, true);  // guide: not taken
        Ui::SendMenuControllerButton(ui, 99, true); // out of range
    });
    ImGuiIO& io = ImGui::GetIO();
    for (int frame = 0; frame < 2; ++frame) {
        InFrame([&] {
            EXPECT_EQ(io.NavInputs[ImGuiNavInput_Activate], 1.0f);
            EXPECT_EQ(io.NavInputs[ImGuiNavInput_DpadUp], 1.0f);
        });
    }
    EXPECT_FALSE(Ui::GetUiState().held_buttons[5]);
    Send([](Ui::UiState& ui) { Ui::SendMenuControllerButton(ui, 0, false); });
    InFrame([&] {
        EXPECT_EQ(io.NavInputs[ImGuiNavInput_Activate], 0.0f);
        EXPECT_EQ(io.NavInputs[ImGuiNavInput_DpadUp], 1.0f);
    });
}

TEST_F(UiInputTest, TabStepReadsPressesOfThisFrameInItsOrder) {
    struct Case {
        std::vector<Ui::MenuKey> keys;
        std::vector<u32> buttons;
        s32 step;
    };
    const Case cases[]{
        {{Ui::MenuKeyE}, {}, 1},
        {{Ui::MenuKeyQ}, {}, -1},
        {{}, {10}, 1},                          // R1
        {{}, {9}, -1},                          // L1
        {{Ui::MenuKeyQ}, {10}, 1},              // R1 is tested first
        {{Ui::MenuKeyE, Ui::MenuKeyQ}, {9}, 1}, // then E
        {{Ui::MenuKeyTab}, {0}, 0},
    };
    for (const Case& c : cases) {
        Send([&](Ui::UiState& ui) {
            for (const Ui::MenuKey key : c.keys) {
                Ui::SendMenuKey(ui, key, true, {});
            }
            for (const u32 button : c.buttons) {
                Ui::SendMenuControllerButton(ui, button, true);
            }
        });
        InFrame([&] { EXPECT_EQ(Ui::MenuTabStep(), c.step); });
        // Still held on the next frame: no new step.
        InFrame([&] { EXPECT_EQ(Ui::MenuTabStep(), 0); });
        Send([](Ui::UiState& ui) { Ui::ReleaseMenuInput(ui); });
        InFrame([] {});
    }
}

} // namespace
