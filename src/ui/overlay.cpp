/*
 * Builds the Dear ImGui draw data shown over the game image. CreateOverlayContext has to run
 * first: it sets up the style, keeps an unscaled copy of it and turns the font atlas into a
 * texture. BuildUiFrame then prepares size, time, scale and input, opens the frame, draws the
 * screens that the shared flags ask for and hands back the result. Each screen places its own
 * window from the display size. The scale, the unscaled style and the font texture are kept in one
 * static FrameState.
 */
#include "ui/overlay.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <string>

#include <imgui.h>

#include "common/ui_state.h"
#include "ui/choice_dialog.h"
#include "ui/controls_tab.h"
#include "ui/perf_overlay.h"
#include "ui/settings_menu.h"
#include "ui/ui_input.h"

// The second symbol marks the address just past the font's last byte, so the font's size is the
// difference between the two.
extern "C" const unsigned char zq_dejavu_sans_ttf[];
extern "C" const unsigned char zq_dejavu_sans_ttf_end[];

namespace Ui {

namespace {

/// Every screen: no title bar, resizing, scroll bar or collapsing, no mouse input, no focus when
/// it appears, outside keyboard and controller navigation.
constexpr ImGuiWindowFlags ScreenFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMouseInputs |
    ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoSavedSettings;
// For windows that follow the size of their contents; the loading screen sets its own size and so
// takes ScreenFlags alone.
constexpr ImGuiWindowFlags SizedScreenFlags = ScreenFlags | ImGuiWindowFlags_AlwaysAutoResize;

/// The UI state of the presenting thread.
struct FrameState {
    // The scale last applied. It starts at 1 to match base_style, so an image 1080 pixels high
    // needs no rescaling on the first frame.
    float ui_scale = 1.0f;
    /// The style as set up, at scale 1: every scale starts from it, because scaling truncates
    /// sizes to whole pixels and scaling the live style again would drift.
    ImGuiStyle base_style;
    // Owns the texture whose address the font atlas uses as its texture ID, so it has to outlive
    // the drawing.
    std::unique_ptr<UiTexture> font_texture;
};

FrameState& Frame() {
    static FrameState state;
    return state;
}

// The gap between a corner window and the image's edges: 12 pixels at scale 1, 24 at scale 2. It
// reads the applied scale, so ApplyUiScale has to come earlier in the frame.
float Margin() {
    return 12.0f * Frame().ui_scale;
}

// Rescales only on a change of more than 0.01: going from 1080 to 1085 lines (1.0046) changes
// nothing, going to 1440 (1.333) does.
void ApplyUiScale(u32 height) {
    FrameState& frame = Frame();
    const float scale = UiScaleFor(height);
    if (std::fabs(scale - frame.ui_scale) <= 0.01f) {
        return;
    }
    ImGuiStyle& style = ImGui::GetStyle();
    // Replaces the whole live style, so a change made directly to the live style lasts only until
    // the next rescale; a lasting one belongs in base_style.
    style = frame.base_style;
    style.ScaleAllSizes(scale);
    // ScaleAllSizes leaves the font alone, so the text is scaled here, by stretching the glyphs of
    // the existing atlas.
    ImGui::GetIO().FontGlobalScale = scale;
    frame.ui_scale = scale;
}

void DrawLoadingScreen(const ImVec2& display) {
    const LoadingProgress& progress = GetLoadingProgress();
    const u32 done = progress.done.load();
    const u32 total = progress.total.load();
    // The height of the contents is worked out here rather than left to Dear ImGui: a window that
    // sizes itself is hidden on the frame it first appears, and the loading screen may be drawn
    // only once before a long step of the warm-up.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float line = ImGui::GetFontSize();
    // Adds up what is drawn below: padding at both ends, the title at 1.6 times the font size, one
    // gap and the closing line. Anything added to the window has to be counted here too, or it is
    // cut off.
    float height = style.WindowPadding.y * 2.0f + line * 1.6f + style.ItemSpacing.y + line;
    if (total > 0) {
        height += ImGui::GetFrameHeight() + style.ItemSpacing.y;
    }
    ImGui::SetNextWindowPos({display.x * 0.5f, display.y * 0.5f}, ImGuiCond_Always, {0.5f, 0.5f});
    ImGui::SetNextWindowSize({display.x * 0.4f, height}, ImGuiCond_Always);
    ImGui::SetNextWindowBgAlpha(0.0f);
    ImGui::Begin("##loading", nullptr, ScreenFlags);
    ImGui::SetWindowFontScale(1.6f);
    ImGui::TextUnformatted(total > 0 ? "Loading shader cache..." : "Preparing graphics...");
    ImGui::SetWindowFontScale(1.0f);
    if (total > 0) {
        // Keeps the bar at full when done is above total; the test on total rules out a division
        // by zero.
        const float fraction = std::min(1.0f, static_cast<float>(done) / static_cast<float>(total));
        char text[64];
        // The product is taken in 64 bits because done * 100 would overflow 32 bits above
        // 42,949,672. The division rounds down: 1 of 3 reads "1 / 3 (33%)".
        std::snprintf(text, sizeof(text), "%u / %u (%u%%)", done, total,
                      static_cast<u32>(u64{done} * 100 / total));
        // A width of -FLT_MIN stretches the bar to the window's right edge, and a height of 0
        // means the default frame height, which is what was added to the window's height above.
        ImGui::ProgressBar(fraction, {-FLT_MIN, 0.0f}, text);
    }
    ImGui::TextDisabled("The first start after an update takes longer.");
    ImGui::End();
}

void DrawFpsOverlay(const ImVec2& display) {
    // Fetching the text can also start the sampler thread, so that happens only while this overlay
    // is being drawn.
    const std::string text = DrawPerfOverlay();
    if (text.empty()) {
        return;
    }
    const Settings& settings = GetSettings();
    // Bit 0 selects the right side and bit 1 the bottom: 0 is top left, 1 top right, 2 bottom left
    // and 3 bottom right.
    const s32 corner = settings.overlay_corner.load();
    const bool right = (corner & 1) != 0;
    const bool bottom = (corner & 2) != 0;
    const float margin = Margin();
    // The pivot is the same corner as the position, so the window grows towards the middle of the
    // image when its text gets longer.
    ImGui::SetNextWindowPos(
        {right ? display.x - margin : margin, bottom ? display.y - margin : margin},
        ImGuiCond_Always, {right ? 1.0f : 0.0f, bottom ? 1.0f : 0.0f});
    ImGui::SetNextWindowBgAlpha(static_cast<float>(settings.overlay_opacity.load()) / 100.0f);
    ImGui::Begin("##fps", nullptr, SizedScreenFlags);
    ImGui::SetWindowFontScale(static_cast<float>(settings.overlay_scale.load()) / 100.0f);
    // The text contains percent signs, so it must not be passed as a format string.
    ImGui::TextUnformatted(text.c_str());
    ImGui::End();
}

void DrawBackgroundLoading(const ImVec2& display) {
    const WarmupProgress& progress = GetWarmupProgress();
    const u32 done = progress.done.load();
    // The total is read again after the caller's test, so the floor of 1 keeps the division below
    // valid whatever it holds by now.
    const u32 total = std::max<u32>(1, progress.total.load());
    ImGui::SetNextWindowPos({Margin(), display.y - Margin()}, ImGuiCond_Always, {0.0f, 1.0f});
    ImGui::SetNextWindowBgAlpha(0.35f);
    ImGui::Begin("##background_loading", nullptr, SizedScreenFlags);
    ImGui::TextDisabled("Loading shader cache %u%%", static_cast<u32>(u64{done} * 100 / total));
    ImGui::End();
}

void DrawTextEntry(const ImVec2& display, const UiState& ui) {
    ImGui::SetNextWindowPos({display.x * 0.5f, display.y * 0.42f}, ImGuiCond_Always, {0.5f, 0.5f});
    // The window follows its text between 32% and 80% of the image's width, about 614 to 1536
    // pixels at 1920.
    ImGui::SetNextWindowSizeConstraints({display.x * 0.32f, 0.0f}, {display.x * 0.8f, FLT_MAX});
    ImGui::SetNextWindowBgAlpha(0.92f);
    ImGui::Begin("##text_entry", nullptr, SizedScreenFlags);
    ImGui::TextColored(Gold, "%s", ui.text_entry_prompt.c_str());
    ImGui::Separator();
    ImGui::SetWindowFontScale(1.4f);
    // The underscore stands in for a text cursor: this window only shows the text and takes no
    // input itself.
    ImGui::Text("%s_", ui.text_entry_text.c_str());
    ImGui::SetWindowFontScale(1.0f);
    ImGui::Separator();
    ImGui::TextDisabled("Keyboard: type, Backspace to erase, Enter = OK, Esc = cancel");
    ImGui::TextDisabled("Controller: Cross (A) = OK, Circle (B) = cancel");
    ImGui::End();
}

// The legend's rows: the controller's and the console's names of each button, in the pad's
// button order.
constexpr const char* LegendNames[16][2]{
    {"A", "Cross"},       {"B", "Circle"},        {"X", "Square"},        {"Y", "Triangle"},
    {"LB", "L1"},         {"RB", "R1"},           {"LT", "L2"},           {"RT", "R2"},
    {"LS (press)", "L3"}, {"RS (press)", "R3"},   {"Menu", "Options"},    {"View", "Touchpad"},
    {"D-pad up", "Up"},   {"D-pad down", "Down"}, {"D-pad left", "Left"}, {"D-pad right", "Right"}};
// The index of the Touchpad entry in LegendNames; it has to move with that entry.
constexpr s32 TouchpadRow = 11;

void DrawKeyLegend(const ImVec2& display) {
    ImGui::SetNextWindowPos({display.x - Margin(), Margin()}, ImGuiCond_Always, {1.0f, 0.0f});
    ImGui::SetNextWindowBgAlpha(0.88f);
    ImGui::Begin("##key_legend", nullptr, SizedScreenFlags);
    ImGui::TextColored(Gold, "Keyboard keys (F1 closes)");
    ImGui::Separator();
    if (ImGui::BeginTable("##keys", 2, ImGuiTableFlags_SizingFixedFit)) {
        for (s32 row = 0; row < 16; ++row) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::Text("%s / %s", LegendNames[row][0], LegendNames[row][1]);
            ImGui::TableNextColumn();
            // The row number doubles as the button index, so LegendNames has to keep the order
            // that DescribeBinding uses.
            const std::string keys = DescribeBinding(true, row);
            if (row == TouchpadRow) {
                // The fixed keys follow the bound ones: a binding "T" gives "T, Tab, Backspace
                // (right side)", and without a binding the comma is dropped.
                ImGui::Text("%s%sTab, Backspace (right side)", keys.c_str(),
                            keys.empty() ? "" : ", ");
            } else {
                ImGui::TextUnformatted(keys.empty() ? "(none)" : keys.c_str());
            }
        }
        // The stick keys are fixed texts that do not come from the binding table. std::pair
        // deduces const char* for both members, which lets texts of different lengths share one
        // list.
        for (const auto& [stick, keys] :
             {std::pair{"Left stick", "W A S D"}, std::pair{"Right stick", "Arrow keys"}}) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(stick);
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(keys);
        }
        ImGui::EndTable();
    }
    ImGui::Separator();
    ImGui::TextDisabled("Change keys: Insert > Controls");
    ImGui::End();
}

// Uses the same corner as the key legend, so BuildUiFrame draws at most one of the two.
void DrawKeyHint(const ImVec2& display) {
    ImGui::SetNextWindowPos({display.x - Margin(), Margin()}, ImGuiCond_Always, {1.0f, 0.0f});
    ImGui::SetNextWindowBgAlpha(0.7f);
    ImGui::Begin("##key_hint", nullptr, SizedScreenFlags);
    ImGui::TextUnformatted("Playing with the keyboard? F1 shows which key is which button.");
    ImGui::End();
}

} // namespace

std::span<const u8> EmbeddedFont() {
    return {reinterpret_cast<const u8*>(zq_dejavu_sans_ttf),
            static_cast<std::size_t>(zq_dejavu_sans_ttf_end - zq_dejavu_sans_ttf)};
}

bool CreateOverlayContext() {
    // A second call leaves the style, the font and the registered texture as they are.
    if (ImGui::GetCurrentContext() != nullptr) {
        return true;
    }
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.BackendPlatformName = "zq";
    io.BackendRendererName = "zq";
    ConfigureImGuiInput(io);

    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 6.0f;
    style.FrameRounding = 4.0f;
    style.GrabRounding = 4.0f;
    style.Colors[ImGuiCol_WindowBg].w = 0.92f;
    // Taken after the last style change above; a change made below this line would be lost at the
    // first rescale.
    Frame().base_style = style;

    // The font stays the program's: the atlas neither frees nor writes it.
    const std::span<const u8> font = EmbeddedFont();
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    io.Fonts->AddFontFromMemoryTTF(const_cast<u8*>(font.data()), static_cast<int>(font.size()),
                                   FontPixels, &config);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    auto texture = std::make_unique<UiTexture>();
    texture->width = static_cast<u32>(width);
    texture->height = static_cast<u32>(height);
    // The pixels belong to the atlas, so they are copied, at 4 bytes each: a 512 x 256 atlas takes
    // 524,288 bytes.
    texture->pixels.assign(pixels, pixels + std::size_t{texture->width} * texture->height * 4);
    // Draw commands carry this pointer as their texture. Moving the unique_ptr below does not
    // change the address.
    io.Fonts->SetTexID(texture.get());
    UiState& ui = GetUiState();
    ui.textures.Register(texture.get());
    Frame().font_texture = std::move(texture);
    ui.imgui_io = &io;
    return true;
}

float UiScaleFor(u32 height) {
    // 2160 lines give 2.0; 720 lines would give 0.67 and are raised to 0.75.
    return std::max(0.75f, static_cast<float>(height) / 1080.0f);
}

float CurrentUiScale() {
    return Frame().ui_scale;
}

ImDrawData* BuildUiFrame(u32 width, u32 height) {
    UiState& ui = GetUiState();
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 display{static_cast<float>(width), static_cast<float>(height)};
    io.DisplaySize = display;
    const float last_ms = GetFrameTimer().LastFrameMs();
    // Dear ImGui needs a positive time step, so an interval of zero or less, or of a second or
    // more, is replaced by 1/60 s.
    io.DeltaTime = last_ms > 0.0f && last_ms < 1000.0f ? last_ms / 1000.0f : 1.0f / 60.0f;
    // The style and the font scale have to be settled before NewFrame, since the new frame is laid
    // out with them.
    ApplyUiScale(height);
    RefillNavInputs(ui, io);
    UpdateChoicePictures();
    ImGui::NewFrame();

    const UiInputCapture& capture = GetUiInputCapture();
    const bool loading = GetLoadingProgress().active.load();
    // Read once, so that all the tests below agree even if the flag changes during the frame.
    const bool menu = capture.menu_open.load();
    if (loading) {
        DrawLoadingScreen(display);
    }
    // An open menu hides the FPS overlay, the background progress, the choice dialog and the key
    // legend or hint, but not the loading screen or the text entry.
    if (menu) {
        DrawSettingsMenu();
    }
    if (GetSettings().show_fps.load() && !menu) {
        DrawFpsOverlay(display);
    }
    if (GetWarmupProgress().total.load() != 0 && !loading && !menu) {
        DrawBackgroundLoading(display);
    }
    if (capture.text_entry_active.load()) {
        DrawTextEntry(display, ui);
    }
    if (capture.choice_dialog_active.load() && !menu) {
        DrawChoicePopup();
    }
    if (!menu && !loading) {
        if (ui.key_legend.load()) {
            DrawKeyLegend(display);
        } else if (KeyHintDue()) {
            DrawKeyHint(display);
        }
    }
    ImGui::Render();
    // Dear ImGui owns the draw data, which stays valid until the next NewFrame.
    return ImGui::GetDrawData();
}

} // namespace Ui
