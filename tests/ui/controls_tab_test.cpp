// The Controls tab on the process's UI context without a GPU, driven through the input adapter as
// the window thread drives it: a click on a cell starts a capture, the next key binds and stores,
// a right click clears a button, and "Reset keyboard" stores an empty key_map. The pad tables are
// process-wide, so the scenario runs in a fresh child.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "common/ui_state.h"
#include "runtime/libraries/pad/pad_device.h"
#include "ui/controls_tab.h"
#include "ui/settings_file.h"
#include "ui/settings_menu.h"
#include "ui/ui_frame_driver.h"
#include "ui/ui_input.h"
#include "ui/ui_services.h"

namespace {

using namespace UiFrameDriver;

constexpr u32 ScancodeK = 14; // the window system's scancode of the K key

#define CHILD_CHECK(condition)                                                                     \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "line %d: %s failed\n", __LINE__, #condition);                    \
            std::exit(1);                                                                          \
        }                                                                                          \
    } while (false)

// The id of button row `row`'s keyboard or controller cell, labelled `label`, in the tab's table.
ImGuiID CellId(const ImGuiWindow& body, s32 row, bool keyboard, const std::string& label) {
    const ImGuiID table = ImHashStr("##controls", 0, body.ID);
    const int scope = 2 * row + (keyboard ? 1 : 0);
    return ImHashStr(label.c_str(), 0, ImHashData(&scope, sizeof(scope), table));
}

std::string StoredKeyMap() {
    return Ui::GetSettingValue("key_map");
}

TEST(ControlsTab, ButtonIconsSelectTheirChoiceByExactText) {
    struct Case {
        const char* stored;
        s32 index;
    };
    for (const Case c : {Case{"", 0}, Case{"playstation", 1}, Case{"xbox", 2}, Case{"nintendo", 3},
                         Case{"PlayStation", 0}, Case{"xbox ", 0}, Case{"steam", 0}}) {
        EXPECT_EQ(Ui::ButtonIconIndex(c.stored), c.index) << c.stored;
    }
}

TEST(ControlsTabDeathTest, ACaptureBindsAndStoresAClearAndAResetStoreTheirMaps) {
    EXPECT_EXIT(
        {
            const std::string path = "/tmp/zq_controls_tab_" + std::to_string(getpid()) + ".ini";
            setenv("ZQ_CONFIG", path.c_str(), 1);
            unsetenv("ZQ_KEY_MAP");
            unsetenv("ZQ_PAD_MAP");
            Ui::InstallUiServices();
            CHILD_CHECK(Ui::CreateOverlayContext());
            FillAppInfo();
            Ui::UiState& ui = Ui::GetUiState();
            Ui::GetSettings().menu_tab = 2;
            Ui::SetMenuOpen(true);
            Frame(); // the saved tab is selected on the first frame, drawn on the next
            Frame();
            ImGuiWindow* body = ActiveChild(MenuTitle, "##body");
            CHILD_CHECK(body != nullptr);

            // Click Cross's keyboard cell: the capture starts and the cell asks for a key.
            const std::string cross_keys = Ui::DescribeBinding(true, 0);
            CHILD_CHECK(!cross_keys.empty());
            const auto cross =
                FindControl(MenuTitle, CellId(*body, 0, true, cross_keys), 0.6f, true);
            CHILD_CHECK(cross.has_value());
            Click();
            CHILD_CHECK(ui.remap_target == 0 && ui.remap_keyboard);
            Frame();
            CHILD_CHECK(ImGui::GetCurrentContext()->HoveredId ==
                        CellId(*body, 0, true, "press a key..."));

            // The window thread hands the next key over: bound and stored at once.
            {
                std::scoped_lock lock{ui.mutex};
                CHILD_CHECK(Ui::CaptureRemapKey(ui, ScancodeK, true));
            }
            CHILD_CHECK(ui.remap_target == -1);
            CHILD_CHECK(Ui::DescribeBinding(true, 0) == "K");
            CHILD_CHECK(StoredKeyMap() == "cross=K");
            CHILD_CHECK(Ui::GetSettings().settings_changed.load());

            // A right click on Circle's keyboard cell clears every key of it.
            const std::string circle_keys = Ui::DescribeBinding(true, 1);
            const auto circle =
                FindControl(MenuTitle, CellId(*body, 1, true, circle_keys), 0.6f, true);
            CHILD_CHECK(circle.has_value());
            Click(3);
            CHILD_CHECK(Ui::DescribeBinding(true, 1).empty());
            CHILD_CHECK(StoredKeyMap() == "cross=K,circle=none");
            CHILD_CHECK(Ui::GetSettingValue("pad_map").empty());
            CHILD_CHECK(ui.remap_target == -1); // a right click starts no capture

            // "Reset keyboard", scrolled into view, stores the empty map; the file keeps no line.
            MoveMouse(cross->x, cross->y);
            {
                std::scoped_lock lock{ui.mutex};
                Ui::SendMenuMouseWheel(ui, 0.0f, -40.0f);
            }
            Frame();
            const auto reset = FindControl(MenuTitle, ImHashStr("Reset keyboard", 0, body->ID));
            CHILD_CHECK(reset.has_value());
            Click();
            CHILD_CHECK(StoredKeyMap().empty());
            CHILD_CHECK(Ui::DescribeBinding(true, 0) == cross_keys);
            Ui::SetMenuOpen(false);
            std::ifstream saved{path};
            const std::string text(std::istreambuf_iterator<char>{saved}, {});
            std::filesystem::remove(path);
            CHILD_CHECK(!text.empty());
            CHILD_CHECK(text.find("key_map") == std::string::npos);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
