// One UI frame without a GPU: the overlay's context (no settings file, the embedded font
// registered as a texture), the UI scale that follows the image height, the frame delta from the
// frame timer, which screens a frame draws in which state, and where the performance overlay sits.
// The context is the process's, as in the program; each test resets the flags it sets.

#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "common/ui_state.h"
#include "common/ui_state_reset.h"
#include "ui/overlay.h"
#include "ui/perf_overlay.h"
#include "ui/ui_frame_driver.h"

namespace {

class OverlayFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Ui::CreateOverlayContext());
        UiFrameDriver::FillAppInfo();
        Reset();
    }
    void TearDown() override { Reset(); }

    static void Reset() { UiFlagsTest::ResetUiFlags(); }

    /// Whether the window named `name` took part in the last frame.
    static bool Drawn(const char* name) {
        const ImGuiWindow* window = ImGui::FindWindowByName(name);
        return window != nullptr && window->Active;
    }
};

TEST_F(OverlayFrameTest, ContextWritesNoSettingsFileAndRegistersTheEmbeddedFont) {
    const ImGuiIO& io = ImGui::GetIO();
    EXPECT_EQ(io.IniFilename, nullptr);
    EXPECT_STREQ(io.BackendPlatformName, "zq");
    EXPECT_NE(io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard, 0);
    EXPECT_NE(io.ConfigFlags & ImGuiConfigFlags_NavEnableGamepad, 0);
    // A TrueType file begins with the version 1.0 tag.
    const std::span<const u8> font = Ui::EmbeddedFont();
    ASSERT_GT(font.size(), 4u);
    EXPECT_EQ(font[0], 0);
    EXPECT_EQ(font[1], 1);
    auto* texture = static_cast<Ui::UiTexture*>(io.Fonts->TexID);
    ASSERT_NE(texture, nullptr);
    EXPECT_TRUE(Ui::GetUiState().textures.Contains(texture));
    EXPECT_EQ(texture->pixels.size(), std::size_t{texture->width} * texture->height * 4);
    // A second set-up reuses the context.
    ImGuiContext* context = ImGui::GetCurrentContext();
    ASSERT_TRUE(Ui::CreateOverlayContext());
    EXPECT_EQ(ImGui::GetCurrentContext(), context);
    EXPECT_EQ(io.Fonts->TexID, texture);
}

TEST_F(OverlayFrameTest, UiScaleFollowsTheImageHeightAboveAFloor) {
    struct Case {
        u32 height;
        float scale;
    };
    Ui::BuildUiFrame(1920, 1080);
    const ImGuiStyle at_1080 = ImGui::GetStyle();
    for (const Case c : {Case{720, 0.75f}, Case{1080, 1.0f}, Case{1085, 1.0f}, Case{2160, 2.0f},
                         Case{400, 0.75f}, Case{1080, 1.0f}}) {
        Ui::BuildUiFrame(1920, c.height);
        EXPECT_FLOAT_EQ(Ui::CurrentUiScale(), c.scale) << c.height;
        EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, c.scale) << c.height;
    }
    // Back at 1080 the sizes are those of the set-up: scaling starts from the base style each
    // time, so whole-pixel truncation does not add up.
    const ImGuiStyle& style = ImGui::GetStyle();
    for (const auto& [now, then] : {std::pair{style.FramePadding, at_1080.FramePadding},
                                    std::pair{style.WindowPadding, at_1080.WindowPadding},
                                    std::pair{style.ItemSpacing, at_1080.ItemSpacing},
                                    std::pair{style.ItemInnerSpacing, at_1080.ItemInnerSpacing}}) {
        EXPECT_FLOAT_EQ(now.x, then.x);
        EXPECT_FLOAT_EQ(now.y, then.y);
    }
    EXPECT_FLOAT_EQ(style.ScrollbarSize, at_1080.ScrollbarSize);
    EXPECT_FLOAT_EQ(style.GrabMinSize, at_1080.GrabMinSize);
    EXPECT_FLOAT_EQ(style.WindowRounding, at_1080.WindowRounding);
    // 1085 pixels differ from 1080 by less than 0.01 of scale: the style is left alone.
    const float padding = ImGui::GetStyle().WindowPadding.x;
    Ui::BuildUiFrame(1920, 1085);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowPadding.x, padding);
    EXPECT_FLOAT_EQ(Ui::CurrentUiScale(), 1.0f);
}

TEST_F(OverlayFrameTest, FrameDeltaComesFromTheLastIntervalInsideOneSecond) {
    Ui::FrameTimer& timer = Ui::GetFrameTimer();
    struct Case {
        s64 interval_ns;
        float delta;
    };
    s64 now = 1'000'000'000'000;
    for (const Case c : {Case{0, 1.0f / 60.0f}, Case{20'000'000, 0.02f},
                         Case{1'000'000'000, 1.0f / 60.0f}, Case{5'000'000, 0.005f}}) {
        now += c.interval_ns;
        timer.Update(now);
        Ui::BuildUiFrame(1280, 720);
        EXPECT_NEAR(ImGui::GetIO().DeltaTime, c.delta, 1e-6) << c.interval_ns;
    }
}

TEST_F(OverlayFrameTest, ScreensFollowTheirStatesAndTheMenuHidesTheSmallOnes) {
    Ui::GetSettings().show_fps = true;
    Ui::GetSettings().overlay_items = 1;
    Ui::SetLoadingProgress(true, 1, 2);
    Ui::GetWarmupProgress().total = 10;
    Ui::GetUiInputCapture().text_entry_active = true;
    Ui::GetUiState().key_legend = true;
    Ui::BuildUiFrame(1280, 720);
    // The loading screen hides the legend and the background progress, not the overlay.
    EXPECT_TRUE(Drawn("##loading"));
    EXPECT_TRUE(Drawn("##fps"));
    EXPECT_TRUE(Drawn("##text_entry"));
    EXPECT_FALSE(Drawn("##background_loading"));
    EXPECT_FALSE(Drawn("##key_legend"));

    Ui::SetLoadingProgress(false, 0, 0);
    Ui::BuildUiFrame(1280, 720);
    EXPECT_FALSE(Drawn("##loading"));
    EXPECT_TRUE(Drawn("##background_loading"));
    EXPECT_TRUE(Drawn("##key_legend"));
    EXPECT_FALSE(Drawn("##key_hint"));

    // The menu hides the overlay, the background progress and the legend, not the loading screen
    // and the text entry.
    Ui::SetLoadingProgress(true, 0, 0);
    Ui::GetUiInputCapture().menu_open = true;
    Ui::BuildUiFrame(1280, 720);
    EXPECT_TRUE(Drawn("##loading"));
    EXPECT_TRUE(Drawn("##text_entry"));
    EXPECT_FALSE(Drawn("##fps"));
    EXPECT_FALSE(Drawn("##background_loading"));
    EXPECT_FALSE(Drawn("##key_legend"));

    // Without the legend, the hint shows until its deadline.
    Reset();
    Ui::GetUiState().keyboard_hint_deadline = Ui::MonotonicNs() + 60'000'000'000;
    Ui::BuildUiFrame(1280, 720);
    EXPECT_TRUE(Drawn("##key_hint"));
    Ui::GetUiState().keyboard_hint_deadline = Ui::MonotonicNs() - 1;
    Ui::BuildUiFrame(1280, 720);
    EXPECT_FALSE(Drawn("##key_hint"));
}

TEST_F(OverlayFrameTest, OverlayInTheBottomRightCornerSitsOneMarginFromIt) {
    Ui::Settings& settings = Ui::GetSettings();
    settings.show_fps = true;
    settings.overlay_items = 3;
    settings.overlay_corner = 3;
    for (const u32 height : {1080u, 2160u}) {
        const float width = 1.5f * static_cast<float>(height);
        Ui::BuildUiFrame(static_cast<u32>(width), height);
        Ui::BuildUiFrame(static_cast<u32>(width), height); // sized to its contents by now
        const ImGuiWindow* window = ImGui::FindWindowByName("##fps");
        ASSERT_NE(window, nullptr);
        const float margin = 12.0f * Ui::CurrentUiScale();
        // Dear ImGui keeps windows on whole pixels.
        EXPECT_NEAR(window->Pos.x + window->Size.x, width - margin, 1.0f) << height;
        EXPECT_NEAR(window->Pos.y + window->Size.y, static_cast<float>(height) - margin, 1.0f)
            << height;
    }
    settings.overlay_corner = 1;
    settings.overlay_items = 7;
}

} // namespace
