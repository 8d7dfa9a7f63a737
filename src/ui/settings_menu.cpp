/*
 * Draws the settings window with Dear ImGui, anew on each frame it is shown. The row helpers read
 * a field of the shared Settings record, show it in a widget and store it back at once when the
 * user changes it, setting the settings_changed flag. The file is written later, when the menu
 * closes with that flag set, or directly before a restart or quit. Within a frame the tabs must
 * come before the footer, because the rows leave their help text in the menu state for the footer
 * to show. Opening and closing go through menu_open, so repeated calls do nothing.
 */
#include "ui/settings_menu.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include <imgui.h>

#include "common/elf_info.h"
#include "common/ui_state.h"
#include "runtime/libraries/pad/host_mouse.h"
#include "runtime/restart.h"
#include "ui/controls_tab.h"
#include "ui/overlay.h"
#include "ui/perf_overlay.h"
#include "ui/settings_file.h"
#include "ui/ui_input.h"

namespace Ui {

namespace {

// This name and the next serve twice: LauncherCommandAvailable tests them to enable a button, and
// runtime_restart receives them when it is pressed.
constexpr const char* RestartVariable = "ZQ_RESTART_COMMAND";
constexpr const char* ChooseGameVariable = "ZQ_CHOOSE_GAME_COMMAND";
// ImGui finds a popup by its title, so OpenPopup and BeginPopupModal must be given this same
// string.
constexpr const char* QuitPopup = "Quit the game?";

// The position is the tab number kept in menu_tab and used by DrawTab. A further tab also needs a
// case there and a wider range for menu_tab in the file's rules, which now take 0 to 3.
constexpr std::array<const char*, 4> TabLabels{"Image", "Performance", "Controls", "Overlay"};
constexpr s32 TabCount = static_cast<s32>(TabLabels.size());

/// The menu's own state; under the UI mutex.
struct MenuState {
    /// A tab the menu selects on its next frame; -1 for none.
    s32 requested_tab = -1;
    /// The help of the row under the mouse or the navigation focus this frame; null for none.
    const char* help_text = nullptr;
    /// Built on the first frame that shows the menu.
    std::string window_title;
};

MenuState& Menu() {
    static MenuState state;
    return state;
}

// Only sets a flag, so dragging a slider does not write the file on each step. CloseMenu does the
// write.
void MarkChanged() {
    GetSettings().settings_changed.store(true);
}

// The close path of the menu, shared by SetMenuOpen(false) and the menu's own close controls.
void CloseMenu() {
    // The exchange lets just one caller through when the menu is closed twice, and a menu that is
    // not open costs nothing.
    if (!GetUiInputCapture().menu_open.exchange(false)) {
        return;
    }
    // The call may come when no ImGui context exists, and GetIO needs one.
    if (ImGui::GetCurrentContext() != nullptr) {
        ImGui::GetIO().MouseDrawCursor = false;
    }
    // The flag is cleared before the save. A change made during the save sets it again and is
    // written at the next close.
    if (GetSettings().settings_changed.exchange(false)) {
        SaveSettings();
    }
}

// Help rule: the row's help shows while its widget is hovered (also when disabled) or has the
// navigation focus.
void CollectHelp(const char* help) {
    // Both tests ask about the last item drawn, so the call must follow the widget directly. If
    // the mouse is on one row and the focus on another, the row drawn later wins.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) || ImGui::IsItemFocused()) {
        Menu().help_text = help;
    }
}

// On false the table was not begun, and the caller must then skip both its rows and EndTable.
bool BeginSettingsTable(const char* id) {
    if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingStretchProp)) {
        return false;
    }
    // The widths are weights: 52 percent of the table goes to the names and 48 to the widgets.
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthStretch, 0.52f);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch, 0.48f);
    return true;
}

void BeginSettingsRow(const char* label) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    // Lowers the label to the text line of the framed widget beside it.
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::TableNextColumn();
    // A tiny negative width makes the next widget reach to the right edge of the column.
    ImGui::SetNextItemWidth(-FLT_MIN);
    // All the row widgets have the same hidden label "##value", so the row's label makes their IDs
    // differ. Two rows with one label in the same table would clash. EndSettingsRow must pop the
    // ID.
    ImGui::PushID(label);
}

void EndSettingsRow(const char* help) {
    // Must come first, while the widget is still the last item.
    CollectHelp(help);
    ImGui::PopID();
}

void CheckboxRow(const char* label, std::atomic<bool>* field, const char* help) {
    BeginSettingsRow(label);
    bool value = field->load();
    // ImGui needs a plain bool, so it works on a copy. The field is stored only on a click, which
    // leaves changes from elsewhere alone in other frames.
    if (ImGui::Checkbox("##value", &value)) {
        field->exchange(value);
        MarkChanged();
    }
    EndSettingsRow(help);
}

void ComboRow(const char* label, std::atomic<s32>* field, const char* const* items, s32 count,
              const char* help) {
    BeginSettingsRow(label);
    const s32 value = field->load();
    // A stored number outside the list shows the first item. The field keeps its number until the
    // user picks something.
    int selected = value >= 0 && value < count ? value : 0;
    if (ImGui::Combo("##value", &selected, items, count)) {
        field->exchange(selected);
        MarkChanged();
    }
    EndSettingsRow(help);
}

// A combo over a list of stored values: the selection is the index of the field's value (0 when
// it is not in the list), a pick stores the value at the index.
template <std::size_t N>
void ValueListRow(const char* label, std::atomic<s32>* field, const char* const (&items)[N],
                  const std::array<s32, N>& values, const char* help) {
    BeginSettingsRow(label);
    // Used where position and value differ. For frames_queued the values are 1, 2, 0: a stored 0
    // shows index 2, "Unlimited", and picking index 0 stores 1. The shared N makes the compiler
    // refuse lists of unequal length.
    const auto found = std::find(values.begin(), values.end(), field->load());
    int selected = found != values.end() ? static_cast<int>(found - values.begin()) : 0;
    if (ImGui::Combo("##value", &selected, items, static_cast<int>(N))) {
        field->exchange(values[static_cast<std::size_t>(selected)]);
        MarkChanged();
    }
    EndSettingsRow(help);
}

void SliderRow(const char* label, std::atomic<s32>* field, s32 minimum, s32 maximum,
               const char* help) {
    BeginSettingsRow(label);
    int value = field->load();
    if (ImGui::SliderInt("##value", &value, minimum, maximum, "%d%%")) {
        // ImGui lets the user type a number into a slider with Ctrl+click, and that number may lie
        // outside the limits.
        field->exchange(std::clamp(value, minimum, maximum));
        MarkChanged();
    }
    EndSettingsRow(help);
}

void Section(const char* title) {
    ImGui::Spacing();
    ImGui::TextColored(Gold, "%s", title);
    ImGui::Separator();
}

// Plain text for a value the user cannot change, so it needs no ID and gives no help.
void InfoRow(const char* label, const char* value) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(label);
    ImGui::TableNextColumn();
    ImGui::TextDisabled("%s", value);
}

// Draws the display and scaling rows, then reports what the scaling really does, from sizes and
// flags kept in the record.
void DrawImageTab() {
    Settings& s = GetSettings();
    Section("Display");
    if (BeginSettingsTable("##display")) {
        static const char* const Modes[]{"Windowed", "Borderless", "Fullscreen"};
        ComboRow("Display mode", &s.display_mode, Modes, 3,
                 "Windowed, borderless window or exclusive fullscreen.");
        static const char* const Sizes[]{"Fit screen", "720p", "900p", "1080p", "1440p", "4K"};
        // Only mode 0, Windowed, uses the size. The mode is read after its own row, so a new pick
        // greys this one in the same frame.
        ImGui::BeginDisabled(s.display_mode.load() != 0);
        ComboRow("Window size", &s.window_size, Sizes, 6,
                 "The window's size in Windowed mode. Fit screen is the largest that fits your "
                 "screen; a larger size is shrunk to fit. The window can also be resized by "
                 "dragging its edge.");
        ImGui::EndDisabled();
        CheckboxRow("VSync", &s.vsync,
                    "Waits for the monitor: no tearing, a little more input delay.");
        ImGui::EndTable();
    }

    // The sizes are read once, so the rows that depend on them agree within the frame even if the
    // window is being resized.
    const s32 game_width = s.game_image_width.load();
    const s32 game_height = s.game_image_height.load();
    const s32 window_width = s.window_width.load();
    const s32 window_height = s.window_height.load();
    // One side is enough: a 1920 x 1080 image in a 1920 x 1000 window counts as larger.
    const bool supersampling = window_width < game_width || window_height < game_height;
    // With RCAS off this is true, so the box can be switched on. With it on, sharpening_applied
    // decides.
    const bool sharpening_applies = !s.rcas.load() || s.sharpening_applied.load();
    Section("Scaling and sharpening");
    if (BeginSettingsTable("##scaling")) {
        static const char* const Anime4k[]{"Off", "Fast", "Quality"};
        ComboRow("Anime4K", &s.anime4k, Anime4k, 3,
                 "Redraws the game's lines and art sharper. When the window is larger than the "
                 "game's image it also doubles the image, before FSR 1. Quality costs the most GPU "
                 "time.");
        CheckboxRow("Upscale with FSR 1", &s.fsr1,
                    "Enlarges a smaller game image to the window. For more FPS: Render resolution "
                    "720p + FSR 1.");
        // Explains a greyed row, which is possible because CollectHelp also accepts disabled
        // items.
        const char* rcas_help = sharpening_applies ? "Sharpens the final image."
                                : supersampling
                                    ? "No effect: the game's image is larger than the window."
                                    : "Needs FSR 1: the game's image is smaller than the window.";
        ImGui::BeginDisabled(!sharpening_applies);
        CheckboxRow("Sharpening (RCAS)", &s.rcas, rcas_help);
        ImGui::EndDisabled();
        // The strength is open only while the sharpening is switched on and also applies.
        ImGui::BeginDisabled(!s.rcas.load() || !sharpening_applies);
        SliderRow("Sharpening strength", &s.rcas_strength, 0, 100, "How strong the sharpening is.");
        ImGui::EndDisabled();
        ImGui::EndTable();
    }

    Section("Information");
    if (BeginSettingsTable("##image_info")) {
        char size[96];
        std::snprintf(size, sizeof(size), "%d x %d", game_width, game_height);
        InfoRow("Game image", size);
        // The buffer can be used again because InfoRow has already turned the first text into draw
        // data.
        std::snprintf(size, sizeof(size), "%d x %d", window_width, window_height);
        InfoRow("Window", size);
        const bool doubled = s.anime4k_doubled.load();
        InfoRow("Anime4K", s.anime4k.load() == 0 ? "off"
                           : doubled             ? "restore and x2 upscale"
                                                 : "restore");
        // The first matching case wins: switched off, then doubled by Anime4K, then the sizes.
        // Here both sides must be larger: 1280 x 720 in a 1920 x 1080 window is "active", while
        // equal sizes give "no effect".
        InfoRow("FSR 1", !s.fsr1.load() ? "off"
                         : doubled      ? "no effect (Anime4K enlarged the image)"
                         : window_width > game_width && window_height > game_height
                             ? "active"
                             : "no effect (image not smaller than window)");
        InfoRow("Sharpening", !s.sharpening_applied.load() ? "not applied"
                              : supersampling              ? "applied (CAS)"
                                                           : "applied");
        InfoRow("Supersampling",
                supersampling ? "on: the larger image is averaged down to the window" : "off");
        ImGui::EndTable();
    }
}

// The row appears when the variable contains the name anywhere, in lower case. An unset variable
// hides it.
bool RendererRowShown() {
    const char* renderers = std::getenv("ZQ_RENDERERS");
    return renderers != nullptr && std::strstr(renderers, "corvane") != nullptr;
}

void DrawPerformanceTab() {
    Settings& s = GetSettings();
    Section("Live");
    if (BeginSettingsTable("##live")) {
        static const char* const Limits[]{"Off (60)", "50", "45", "40", "30"};
        const char* fps_limit_variable = std::getenv("ZQ_FPS_LIMIT");
        // A ZQ_FPS_LIMIT that is set and not empty greys the row, which still shows the stored
        // value.
        ImGui::BeginDisabled(fps_limit_variable != nullptr && fps_limit_variable[0] != '\0');
        // The labels must follow the order of FpsLimits: "Off (60)" stands for the stored 0 and
        // "45" for index 2.
        ValueListRow("FPS limit", &s.fps_limit, Limits, FpsLimits,
                     "Shows fewer frames per second: less GPU work, heat and battery use "
                     "(handhelds, laptops). The game keeps its normal speed. On a 60 Hz screen 30 "
                     "is the smoothest; 40 suits a 120 Hz or variable refresh screen.");
        ImGui::EndDisabled();
        static const char* const Queued[]{"1 (lowest latency)", "2", "Unlimited"};
        ValueListRow("Frames queued", &s.frames_queued, Queued, FramesQueuedValues,
                     "More frames queued: steadier FPS, slower response to input.");
        CheckboxRow("Compile new shaders in the background", &s.async_shaders,
                    "Fewer stutters in new areas; an object or effect may appear a moment later.");
        ImGui::EndTable();
    }
    // The rows below store their values at once like the others. PendingRestartChanges compares
    // them with the start values, and the footer then offers the restart.
    Section("Applied on restart");
    if (BeginSettingsTable("##restart")) {
        // The order is that of RenderResolutionNames in the file code: index 3 is 1800p in both.
        static const char* const Resolutions[]{"Native (1080p)", "720p (less GPU work)",
                                               "900p (less GPU work)", "1800p (supersampling)",
                                               "4K (supersampling)"};
        ComboRow("Render resolution", &s.render_resolution, Resolutions, 5,
                 "Above 1080p, supersampling: drawn larger and averaged down to the window "
                 "(smoother edges, sharper art, more GPU work). 720p and 900p: less GPU work for "
                 "weak GPUs, softer image; the layout stays the same.");
        static const char* const Aspects[]{"16:9", "21:9 (ultrawide)", "32:9 (super ultrawide)"};
        ComboRow("Aspect ratio (experimental)", &s.aspect_ratio, Aspects, 3,
                 "Wider than 16:9: more of the scene at the sides, for an ultrawide monitor. Menus "
                 "and text stay 16:9 in the middle. On a 16:9 screen it shows black bars above "
                 "and below. Experimental: not yet tested on an ultrawide monitor.");
        if (RendererRowShown()) {
            static const char* const Renderers[]{"Native (experimental)", "Corvane"};
            ComboRow("Renderer", &s.renderer, Renderers, 2,
                     "Native: the port's own renderer, faster, still experimental. Corvane: the "
                     "emulated PS4 GPU, slower but long tested. The value is kept for the "
                     "launcher, which chooses the renderer at start.");
        }
        CheckboxRow("Game reads GPU data without waiting", &s.stale_readback,
                    "Big FPS gain. Switch it off if lighting or objects look wrong.");
        CheckboxRow("Deferred GPU readbacks", &s.deferred_readback,
                    "Fewer waits for the GPU. Switch it off if textures or shadows look wrong.");
        ImGui::EndTable();
    }
}

void DrawOverlayTab() {
    Settings& s = GetSettings();
    if (BeginSettingsTable("##overlay_on")) {
        CheckboxRow("Show overlay", &s.show_fps,
                    "The performance overlay in a corner of the screen.");
        ImGui::EndTable();
    }
    // Greys the item boxes and the appearance rows while the overlay is off. The matching
    // EndDisabled comes before the About section, which stays usable.
    ImGui::BeginDisabled(!s.show_fps.load());
    Section("What to show");
    if (ImGui::BeginTable("##overlay_items", 2, ImGuiTableFlags_SizingStretchProp)) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        // The position is the bit number in overlay_items and must agree with the file's overlay_
        // keys: item 3, the GPU, is mask 8, the same as overlay_gpu.
        static constexpr std::array<const char*, 7> Items{
            "FPS",        "Frametime",          "Render resolution",      "GPU (name and use)",
            "CPU (game)", "RAM (game / total)", "VRAM (used / available)"};
        for (u32 bit = 0; bit < Items.size(); ++bit) {
            const u32 mask = 1u << bit;
            const u32 items = s.overlay_items.load();
            bool on = (items & mask) != 0;
            // The item text serves as the ID here, so these boxes need no row helper, and they set
            // no help text.
            if (ImGui::Checkbox(Items[bit], &on)) {
                s.overlay_items.exchange(on ? (items | mask) : (items & ~mask));
                MarkChanged();
            }
        }
        ImGui::TableNextColumn();
        ImGui::TextDisabled("Preview");
        ImGui::BeginChild("##preview", {0.0f, 0.0f}, true, ImGuiWindowFlags_AlwaysAutoResize);
        // The stored value is a percentage, so 150 becomes a factor of 1.5. It holds for this
        // child window, and the preview shows the text at the size chosen with the slider below.
        ImGui::SetWindowFontScale(static_cast<float>(s.overlay_scale.load()) / 100.0f);
        const std::string text = DrawPerfOverlay();
        ImGui::TextUnformatted(text.empty() ? "(nothing selected)" : text.c_str());
        ImGui::SetWindowFontScale(1.0f);
        ImGui::EndChild();
        ImGui::EndTable();
    }
    Section("Appearance");
    if (BeginSettingsTable("##appearance")) {
        // These limits, and those of the opacity, repeat the clamps of the file's rules. If they
        // differed, a value picked here would change at the next start.
        SliderRow("Font size", &s.overlay_scale, 50, 300, "Size of the overlay text.");
        static const char* const Corners[]{"Top left", "Top right", "Bottom left", "Bottom right"};
        ComboRow("Corner", &s.overlay_corner, Corners, 4, "Where the overlay sits.");
        SliderRow("Background opacity", &s.overlay_opacity, 0, 100, "0% is no background.");
        static const char* const Layouts[]{"One line", "One item per line"};
        ComboRow("Layout", &s.overlay_layout, Layouts, 2, "Items side by side or stacked.");
        ImGui::EndTable();
    }
    ImGui::EndDisabled();

    Section("About");
    if (BeginSettingsTable("##about")) {
        const Common::ElfInfo& info = Common::ElfInfo::Instance();
        const std::string_view serial = info.GameSerial();
        const std::string_view version = info.AppVer();
        char game[160];
        // A string_view need not end in a NUL, so the length is passed along as the precision.
        std::snprintf(game, sizeof(game), "%.*s v%.*s", static_cast<int>(serial.size()),
                      serial.data(), static_cast<int>(version.size()), version.data());
        InfoRow("Game", game);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted("Renderer");
        ImGui::TableNextColumn();
        ImGui::TextUnformatted("Corvane");
        const WarmupProgress& warmup = GetWarmupProgress();
        const u32 done = warmup.done.load();
        const u32 total = warmup.total.load();
        char cache[48];
        // A total of 0 shows "ready" and also keeps the division away from zero. With 45 done of
        // 60 the text is "loading 75%".
        if (total != 0) {
            std::snprintf(cache, sizeof(cache), "loading %u%%", done * 100u / total);
        } else {
            std::snprintf(cache, sizeof(cache), "ready");
        }
        InfoRow("Shader cache", cache);
        // The order is that of TextLanguageNames, so index 4 is Korean. The accented names are
        // split in two because a hex escape takes in all hex digits that follow: without the
        // split, the "a" of "ais" would become part of the escape.
        static const char* const Languages[]{"Game default",
                                             "Japanese",
                                             "Traditional Chinese",
                                             "Simplified Chinese",
                                             "Korean (needs Halcyon_KO.CPK)",
                                             "English (Switch text or English patch)",
                                             "Fran\xC3\xA7"
                                             "ais (Switch text)",
                                             "Espa\xC3\xB1"
                                             "ol (Switch text)",
                                             "Deutsch (Switch text)",
                                             "Italiano (Switch text)"};
        ComboRow("Text language (on restart)", &s.text_language, Languages, 10,
                 "Game default: Traditional Chinese on the Asia version; with the English patch, "
                 "its text in the game's English mode (Traditional Chinese shows it the old way). "
                 "The Switch text languages need that language's Halcyon_XX.CPK from your Switch "
                 "dump in data/languages.");
        CheckboxRow("Unlock True Quillmar difficulty", &s.unlock_true_quillmar,
                    "Offer True Quillmar in the New Game difficulty prompt (after Dunmere Harbor) "
                    "without needing a cleared save. Takes effect next time the prompt opens.");
        // Runs on each frame that draws this table, not only after a click, so a change of the box
        // is passed on in the same frame.
        ApplyDifficultyUnlock();
        CheckboxRow("Check for updates at start", &s.check_updates,
                    "The start program looks for a newer version of the port and asks before "
                    "downloading.");
        ImGui::EndTable();
    }
    ImGui::BeginDisabled(!LauncherCommandAvailable(ChooseGameVariable));
    if (ImGui::Button("Change game folder (restarts the game)")) {
        // The restart does not go through CloseMenu, so pending changes have to be written here.
        SaveSettings();
        runtime_restart(ChooseGameVariable);
    }
    ImGui::EndDisabled();
}

void DrawTab(s32 tab) {
    switch (tab) {
    case 0:
        DrawImageTab();
        break;
    case 1:
        DrawPerformanceTab();
        break;
    case 2:
        DrawControlsTab();
        break;
    // Covers tab 3, and any other number as well.
    default:
        DrawOverlayTab();
        break;
    }
}

void DrawTabs() {
    Settings& settings = GetSettings();
    MenuState& menu = Menu();
    // Adding TabCount keeps the result from going negative: from tab 0 a step of -1 gives (0 - 1 +
    // 4) % 4 = 3, the last tab.
    if (const s32 step = MenuTabStep(); step != 0) {
        menu.requested_tab = (settings.menu_tab.load() + step + TabCount) % TabCount;
    }
    // When the bar is not drawn, a requested tab stays pending for a later frame.
    if (!ImGui::BeginTabBar("##tabs")) {
        return;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    const float font = ImGui::GetFontSize();
    // Keeps room under the tab for two rows of buttons and two lines of text. With a font of 16, a
    // padding of 3 and a spacing of 4 that is 2 * 26 + 2 * 20 = 92 pixels. A taller footer needs a
    // larger sum here.
    const float footer = 2.0f * (font + 2.0f * style.FramePadding.y + style.ItemSpacing.y) +
                         2.0f * (font + style.ItemSpacing.y);
    for (s32 i = 0; i < TabCount; ++i) {
        const ImGuiTabItemFlags flags =
            i == menu.requested_tab ? ImGuiTabItemFlags_SetSelected : ImGuiTabItemFlags_None;
        // True only for the tab on show, so the other bodies are not drawn.
        if (!ImGui::BeginTabItem(TabLabels[static_cast<std::size_t>(i)], nullptr, flags)) {
            continue;
        }
        // On the frame of a request ImGui may still show the old tab. Without the second test,
        // that tab would be taken for a click by the user.
        if (settings.menu_tab.load() != i && menu.requested_tab < 0) {
            settings.menu_tab.exchange(i);
            MarkChanged();
        }
        // EndChild must be called even when BeginChild gives false, so it stands outside the
        // block. EndTabItem belongs only to a tab that was begun.
        if (ImGui::BeginChild("##body", {0.0f, ImGui::GetContentRegionAvail().y - footer})) {
            DrawTab(i);
        }
        ImGui::EndChild();
        ImGui::EndTabItem();
    }
    // The request is cleared after the loop, so that the wanted tab has received its flag whatever
    // its position.
    if (menu.requested_tab >= 0) {
        settings.menu_tab.exchange(menu.requested_tab);
        MarkChanged();
        menu.requested_tab = -1;
    }
    ImGui::EndTabBar();
}

// The footer; true when its Close button was pressed.
bool DrawFooter() {
    Settings& settings = GetSettings();
    ImGui::Separator();
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    // A null help text means that no row was hovered or focused in this frame, and the general
    // hint takes its place. The "%s" keeps percent signs in a help text from being read as
    // formats.
    ImGui::TextWrapped("%s", Menu().help_text != nullptr
                                 ? Menu().help_text
                                 : "L1 / R1 or Q / E: switch tabs. Settings are saved in zq.ini.");
    ImGui::PopStyleColor();
    const s32 changes = PendingRestartChanges(settings);
    if (changes > 0) {
        char line[96];
        FormatRestartCount(changes, line);
        ImGui::TextColored(Gold, "%s", line);
        ImGui::SameLine();
        // Without the launcher's variable the count is still shown, but the button is greyed.
        ImGui::BeginDisabled(!LauncherCommandAvailable(RestartVariable));
        if (ImGui::Button("Apply and restart")) {
            // Set before the save because it is itself a key of the file, so the next start can
            // read it.
            settings.restart_unconfirmed.store(true);
            SaveSettings();
            runtime_restart(RestartVariable);
        }
        ImGui::EndDisabled();
    } else {
        // Fills the place of the restart line with a line of text height, so the buttons below
        // move little when that line appears.
        ImGui::Dummy({0.0f, ImGui::GetTextLineHeight()});
    }
    if (ImGui::Button("Quit game")) {
        ImGui::OpenPopup(QuitPopup);
    }
    // Called on each frame, not just after the click: OpenPopup only marks the popup as open, and
    // this call draws it until CloseCurrentPopup.
    if (ImGui::BeginPopupModal(QuitPopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted("Progress since your last save is lost.");
        if (ImGui::Button("Quit")) {
            // Written before the quit event is pushed, as this path does not close the menu
            // either.
            SaveSettings();
            Libraries::Pad::PushHostQuitEvent();
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        if (ImGui::Button("Cancel")) {
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    // Puts the button at the right edge: the end of the content area less the button's width,
    // which is its text plus the padding on both sides.
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x -
                    (ImGui::CalcTextSize("Close").x + 2.0f * style.FramePadding.x));
    return ImGui::Button("Close");
}

} // namespace

void SetMenuOpen(bool open) {
    if (!open) {
        CloseMenu();
        return;
    }
    // A second call to open changes nothing, so it does not throw the user back to the stored tab.
    if (GetUiInputCapture().menu_open.exchange(true)) {
        return;
    }
    if (ImGui::GetCurrentContext() != nullptr) {
        ImGui::GetIO().MouseDrawCursor = true;
    }
    // Makes the first frame select the tab that was last in use, instead of leaving the choice to
    // ImGui.
    Menu().requested_tab = GetSettings().menu_tab.load();
}

void DrawSettingsMenu() {
    MenuState& menu = Menu();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float scale = CurrentUiScale();
    // Position and size are set only when the window appears, so the user can move and resize it
    // while it is open.
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, {0.5f, 0.5f});
    // The smaller of a share of the screen and a scaled fixed size is taken. At scale 1 on 1280 x
    // 720 the width is min(1216, 760) = 760 and the height min(648, 680) = 648.
    ImGui::SetNextWindowSize({std::min(viewport->Size.x * 0.95f, 760.0f * scale),
                              std::min(viewport->Size.y * 0.90f, 680.0f * scale)},
                             ImGuiCond_Appearing);
    // The title is also the window's ID in ImGui, so it is built once and then kept.
    if (menu.window_title.empty()) {
        menu.window_title = MenuWindowTitle(Common::ElfInfo::Instance().Title());
    }
    bool keep_open = true;
    // False means that the window is collapsed or fully clipped. End is needed even then, and the
    // close box still has to be honoured.
    if (!ImGui::Begin(menu.window_title.c_str(), &keep_open, ImGuiWindowFlags_NoCollapse)) {
        ImGui::End();
        if (!keep_open) {
            CloseMenu();
        }
        return;
    }
    // Cleared before the tabs, which fill it again. Otherwise the help of a row the mouse has left
    // would remain.
    menu.help_text = nullptr;
    DrawTabs();
    const bool close = DrawFooter();
    ImGui::End();
    // Waits until after End, so the frame's window is complete before the menu closes and the file
    // is written.
    if (close || !keep_open) {
        CloseMenu();
    }
}

// Gives what the last drawn frame collected, a string literal or null, so the caller does not own
// it.
const char* MenuHelpText() {
    return Menu().help_text;
}

// Each comparison adds 1 when it differs from the snapshot made by Load, so the count says how
// many settings differ, not how often they were changed. Putting a value back lowers it again.
s32 PendingRestartChanges(const Settings& s) {
    return (s.render_resolution.load() != s.applied_render_resolution) +
           (s.aspect_ratio.load() != s.applied_aspect_ratio) +
           (s.deferred_readback.load() != s.applied_deferred_readback) +
           (s.stale_readback.load() != s.applied_stale_readback) +
           (s.text_language.load() != s.applied_text_language) +
           (s.renderer.load() != s.applied_renderer);
}

// Fits the grammar to the number: 1 gives "1 change needs a restart" and 3 gives "3 changes need a
// restart". A text longer than the buffer is cut, with its NUL kept.
void FormatRestartCount(s32 changes, std::span<char> out) {
    std::snprintf(out.data(), out.size(),
                  "%d change%s need%s a restart (unsaved progress is lost).", changes,
                  changes == 1 ? "" : "s", changes == 1 ? "s" : "");
}

// Being set is enough, even to an empty text, unlike the overrides in Load.
bool LauncherCommandAvailable(const char* variable) {
    return std::getenv(variable) != nullptr;
}

std::string MenuWindowTitle(std::string_view game_title) {
    // An empty title, or one with a byte outside ASCII, is replaced by "PC settings". The cast is
    // needed because char may be signed: such a byte would be negative and pass the test.
    const bool plain =
        !game_title.empty() && std::all_of(game_title.begin(), game_title.end(),
                                           [](char c) { return static_cast<u8>(c) < 0x80; });
    std::string title = plain ? std::string{game_title} : std::string{"PC settings"};
    return title + "  (Insert / R3+L2)";
}

} // namespace Ui
