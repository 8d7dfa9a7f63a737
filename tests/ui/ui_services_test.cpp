// The services the window thread calls: the menu's open and close with its save, and the remap
// capture's bindings as the Controls tab shows and stores them. The pad and the settings are
// process-wide, so each scenario runs in a fresh child.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/ui_state.h"
#include "ui/controls_tab.h"
#include "ui/settings_file.h"
#include "ui/ui_services.h"

namespace {

using ::testing::ExitedWithCode;

#define CHILD_CHECK_EQ(actual, expected)                                                           \
    do {                                                                                           \
        if ((actual) != (expected)) {                                                              \
            std::fprintf(stderr, "line %d: %s is \"%s\"\n", __LINE__, #actual,                     \
                         std::string{actual}.c_str());                                             \
            std::exit(1);                                                                          \
        }                                                                                          \
    } while (false)

TEST(UiServicesDeathTest, ClosingTheMenuSavesOnlyWhenSomethingChangedAndOnce) {
    EXPECT_EXIT(
        {
            const std::string path = "/tmp/zq_ui_services_" + std::to_string(getpid()) + ".ini";
            setenv("ZQ_CONFIG", path.c_str(), 1);
            Ui::InstallUiServices();
            Ui::UiServices& services = Ui::GetUiServices();
            services.SetMenuOpen(true);
            CHILD_CHECK_EQ(Ui::GetUiInputCapture().menu_open.load(), true);
            services.SetMenuOpen(false);
            CHILD_CHECK_EQ(std::filesystem::exists(path), false);
            services.SetMenuOpen(true);
            Ui::GetSettings().settings_changed = true;
            services.SetMenuOpen(false);
            CHILD_CHECK_EQ(std::filesystem::exists(path), true);
            CHILD_CHECK_EQ(Ui::GetSettings().settings_changed.load(), false);
            std::filesystem::remove(path);
            services.SetMenuOpen(false); // already closed: nothing happens
            CHILD_CHECK_EQ(std::filesystem::exists(path), false);
            std::exit(0);
        },
        ExitedWithCode(0), "");
}

TEST(UiServicesDeathTest, CapturesBindStoreAndResetToAnEmptyMap) {
    EXPECT_EXIT(
        {
            unsetenv("ZQ_PAD_MAP");
            unsetenv("ZQ_KEY_MAP");
            Ui::InstallUiServices();
            // A stored controller map the pad applies when it first loads its tables.
            Ui::SetSettingValue("pad_map", "cross=south|dpup");
            CHILD_CHECK_EQ(Ui::DescribeBinding(false, 0), std::string{"A / Cross, D-pad up"});

            // The window thread's capture of the A key for Cross.
            Ui::UiServices& services = Ui::GetUiServices();
            services.SetPadBinding(true, 0, 4);
            services.StoreBindingSettings();
            CHILD_CHECK_EQ(Ui::DescribeBinding(true, 0), std::string{"A"});
            CHILD_CHECK_EQ(Ui::GetSettingValue("key_map"), std::string{"cross=A"});
            CHILD_CHECK_EQ(Ui::GetSettings().settings_changed.load(), true);
            CHILD_CHECK_EQ(Ui::GetSettingValue("pad_map"), std::string{"cross=south|dpup"});

            // A cleared button reads empty; resets store empty maps.
            services.SetPadBinding(false, 0, -1);
            CHILD_CHECK_EQ(Ui::DescribeBinding(false, 0), std::string{});
            services.StoreBindingSettings();
            CHILD_CHECK_EQ(Ui::GetSettingValue("pad_map"), std::string{"cross=none"});
            Ui::ResetBindings(true);
            CHILD_CHECK_EQ(Ui::GetSettingValue("key_map"), std::string{});
            CHILD_CHECK_EQ(Ui::DescribeBinding(true, 0) != "A", true);
            Ui::ResetBindings(false);
            CHILD_CHECK_EQ(Ui::GetSettingValue("pad_map"), std::string{});
            CHILD_CHECK_EQ(Ui::DescribeBinding(false, 0), std::string{"A / Cross"});
            CHILD_CHECK_EQ(Ui::DescribeBinding(false, 16), std::string{});
            std::exit(0);
        },
        ExitedWithCode(0), "");
}

// A stored map longer than 1,023 bytes applies whole: its last entry is not cut off.
TEST(UiServicesDeathTest, ALongStoredMapAppliesToItsEnd) {
    EXPECT_EXIT(
        {
            unsetenv("ZQ_PAD_MAP");
            unsetenv("ZQ_KEY_MAP");
            Ui::InstallUiServices();
            std::string key_map;
            while (key_map.size() < 1100) {
                key_map += "options=Q,";
            }
            key_map += "right=B";
            Ui::SetSettingValue("key_map", key_map);
            CHILD_CHECK_EQ(Ui::DescribeBinding(true, 15), std::string{"B"});
            std::exit(0);
        },
        ExitedWithCode(0), "");
}

} // namespace
