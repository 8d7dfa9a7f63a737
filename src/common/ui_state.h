#pragma once

// What the game's input, the game patches, the window thread and the settings-and-overlay code
// share: the settings record, the input-capture flags, the mouse hook's drive time, the state the
// window thread routes input into, and the settings and binding operations. The settings file,
// the menu and the overlay implement `UiServices` and install it; until they do, a stand-in keeps
// the defaults (no settings file, no menu, no bindings stored).

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"
#include "common/ui_textures.h"

struct ImDrawData;
struct ImGuiIO;

namespace Ui {

/// The settings record: the options of the settings file, the presenter's status fields and the
/// restart snapshot. Every field but the snapshot is read with an atomic load and written with an
/// exchange; the settings file's reader and writer (src/ui) fill and save it.
struct Settings {
    std::atomic<bool> show_fps{false};
    std::atomic<bool> check_updates{true};
    /// Bits 0 to 6: frame rate, frame time, resolution, GPU, CPU, RAM, VRAM.
    std::atomic<u32> overlay_items{7};
    /// Percent, 50 to 300.
    std::atomic<s32> overlay_scale{100};
    /// 0 top left, 1 top right, 2 bottom left, 3 bottom right.
    std::atomic<s32> overlay_corner{1};
    /// Percent, 0 to 100.
    std::atomic<s32> overlay_opacity{50};
    /// 0 one row, 1 one item per line.
    std::atomic<s32> overlay_layout{0};
    /// The settings menu's tab: 0 Image, 1 Performance, 2 Controls, 3 Overlay.
    std::atomic<s32> menu_tab{0};
    /// 0 windowed, 1 borderless, 2 fullscreen.
    std::atomic<s32> display_mode{0};
    /// 0 auto, 1 720p, 2 900p, 3 1080p, 4 1440p, 5 4K; anything else sizes like auto.
    std::atomic<s32> window_size{0};
    std::atomic<bool> vsync{true};
    /// Frames per second; 0 for no limit.
    std::atomic<s32> fps_limit{0};
    std::atomic<bool> async_shaders{true};
    std::atomic<bool> fsr1{false};
    /// 0 off, 1 fast, 2 quality.
    std::atomic<s32> anime4k{0};
    std::atomic<bool> rcas{true};
    /// Percent, 0 to 100.
    std::atomic<s32> rcas_strength{75};
    /// Status written by the presenter for every frame.
    std::atomic<bool> sharpening_applied{false};
    std::atomic<s32> game_image_width{0};
    std::atomic<s32> game_image_height{0};
    std::atomic<s32> window_width{0};
    std::atomic<s32> window_height{0};
    std::atomic<bool> anime4k_doubled{false};
    /// 1 or 2; 0 for no limit.
    std::atomic<s32> frames_queued{1};
    /// Percent, 0 to 40; read without a lock at every pad read.
    std::atomic<s32> stick_dead_zone{15};
    std::atomic<bool> unlock_true_quillmar{false};
    /// 0 to 4: native, 720p, 900p, 1800p, 4K.
    std::atomic<s32> render_resolution{0};
    /// 0 to 2: 16:9, 21:9 (64:27 for the window), 32:9.
    std::atomic<s32> aspect_ratio{0};
    /// Shown, saved and compared with the restart snapshot; the texture cache itself takes its
    /// readback switches from ZQ_DEFERRED_READBACK and ZQ_STALE_READBACK only.
    std::atomic<bool> deferred_readback{true};
    std::atomic<bool> stale_readback{true};
    /// 0 auto, then japanese, traditional_chinese, simplified_chinese, korean, english, french,
    /// spanish, german, italian.
    std::atomic<s32> text_language{0};
    std::atomic<bool> restart_unconfirmed{false};
    /// 0 native, 1 the older renderer; only kept for the launcher.
    std::atomic<s32> renderer{0};

    /// The restart snapshot: the start-only options as they are for this whole run. Written once
    /// at the end of loading the settings, before the threads that read them exist.
    s32 applied_render_resolution = 0;
    s32 applied_aspect_ratio = 0;
    s32 applied_text_language = 0;
    s32 applied_renderer = 0;
    bool applied_deferred_readback = true;
    bool applied_stale_readback = true;

    /// Set by the settings menu when the user changed a setting; the menu consumes it when it
    /// closes by saving.
    std::atomic<bool> settings_changed{false};
};

/// The cell the game's difficulty choice reads (registered by the runtime's difficulty patch);
/// null while none is registered.
std::atomic<u32*>& DifficultyUnlockCell();

/// Stores 5 into the difficulty cell when unlock_true_quillmar is on and 4 when it is off; does
/// nothing while no cell is registered. Any thread.
void ApplyDifficultyUnlock();

/// While any flag is set the pad functions withhold all game input. Read without a lock.
struct UiInputCapture {
    std::atomic<bool> choice_dialog_active{false};
    std::atomic<bool> text_entry_active{false};
    std::atomic<bool> menu_open{false};
};

/// The blocking pipeline warm-up's progress, behind the loading screen. Written by the presenter
/// (SetLoadingProgress), read by the UI without a lock.
struct LoadingProgress {
    std::atomic<bool> active{false};
    std::atomic<u32> done{0};
    std::atomic<u32> total{0};
};

/// The background warm-up's progress; a non-zero total means one runs. Written by the pipeline
/// cache (which keeps total at least done, and sets both to 0 at the end), read without a lock.
struct WarmupProgress {
    std::atomic<u32> done{0};
    std::atomic<u32> total{0};
};

/// Controller buttons the window thread routes, numbered as SDL numbers them (0 south ... 14
/// D-pad right).
inline constexpr u32 RoutedControllerButtons = 15;

/// The state the window thread shares with the overlay, under `mutex` (the UI mutex, also the
/// choice screen's) unless marked atomic.
struct UiState {
    std::mutex mutex;
    /// Set (last) once the overlay's context and renderer exist; cleared by the overlay's
    /// shutdown. Atomic: the presenter reads it without the mutex.
    std::atomic<bool> overlay_initialized{false};
    /// The input side of the overlay's Dear ImGui context; null while there is none.
    ImGuiIO* imgui_io = nullptr;
    /// The textures the overlay's renderer keeps on the GPU (the font atlas, the choice pictures).
    UiTextureTable textures;

    /// The choice list: entries, the selected index and the answer (-1 while open, the chosen
    /// index, -2 after a cancel or a confirmation of an empty list).
    std::vector<std::string> choice_entries;
    s32 choice_selected = 0;
    std::atomic<s32> choice_answer{-1};

    /// The button a remap waits for (-1: none) and whether it takes a key (else a button).
    s32 remap_target = -1;
    bool remap_keyboard = true;

    /// Atomic: the presenter's visibility test reads these two without the mutex.
    std::atomic<bool> key_legend{false};
    /// Monotonic ns until which the keyboard hint shows; 0 for none.
    std::atomic<u64> keyboard_hint_deadline{0};

    /// The choice screen has picture textures whose GPU side is not destroyed yet: UI frames go
    /// on until it has been.
    std::atomic<bool> picture_release_pending{false};

    /// Frames counted towards the restart confirmation; never reset in a run. Presenting thread
    /// only.
    u32 confirm_frames = 0;

    /// The text entry the overlay draws.
    std::string text_entry_prompt;
    std::string text_entry_text;

    /// Controller buttons held while the menu is open. Dear ImGui 1.86 clears its navigation
    /// inputs every frame, so the overlay refills them from here before each frame.
    std::array<bool, RoutedControllerButtons> held_buttons{};
    /// The latest mouse position queued for Dear ImGui (whole pixels); none before the first.
    bool mouse_queued = false;
    float last_mouse_x = 0.0f;
    float last_mouse_y = 0.0f;
};

/// The settings file, the menu and the bindings, as the window thread and the game patches reach
/// them. Calls come from the threads named on each operation.
class UiServices {
public:
    virtual ~UiServices() = default;
    /// Reads the settings file and then the environment overrides into the settings record.
    virtual void LoadSettings() = 0;
    /// A copy of a verbatim settings entry (key_map, pad_map, button_icons); empty when absent.
    virtual std::string GetSettingValue(const std::string& key) = 0;
    /// Stores a verbatim settings entry, adding the key when it is absent. Any thread.
    virtual void SetSettingValue(const std::string& key, const std::string& value) {
        (void)key;
        (void)value;
    }
    /// Writes every setting to the settings file (and the difficulty cell, through
    /// ApplyDifficultyUnlock). Any thread.
    virtual void SaveSettings() {}
    /// Opens or closes the settings menu; nothing happens when the state does not change.
    /// Window thread, under the UI mutex.
    virtual void SetMenuOpen(bool open) = 0;
    /// Binds pad button `button` to a host key scancode (`keyboard`) or controller button.
    /// Window thread, under the UI mutex.
    virtual void SetPadBinding(bool keyboard, s32 button, u32 code) = 0;
    /// Stores the current binding tables as the pad_map and key_map settings.
    virtual void StoreBindingSettings() = 0;
    /// Releases the choice screen's pictures. Called under the UI mutex.
    virtual void ReleaseChoicePictures() = 0;

    /// Creates the overlay's Dear ImGui context (configuration, style, font) and registers the
    /// font's texture; a context made before is reused. False when there is no UI to draw.
    /// Under the UI mutex.
    virtual bool CreateOverlayContext() { return false; }
    /// The overlay is ready and draws on the GPU named `device_name`. Under the UI mutex.
    virtual void OverlayReady(const std::string& device_name) { (void)device_name; }
    /// Builds one UI frame for a `width` x `height` image: the draw data to record, or null for
    /// none. Presenting thread, under the UI mutex.
    virtual ImDrawData* BuildUiFrame(u32 width, u32 height) {
        (void)width;
        (void)height;
        return nullptr;
    }
    /// Stops what the overlay runs besides drawing (the statistics sampler), before the device
    /// goes. Presenting thread, without the UI mutex.
    virtual void ShutdownOverlay() {}
    /// Measures one presented frame. Presenting thread.
    virtual void UpdateFrameTime() {}
};

Settings& GetSettings();
UiInputCapture& GetUiInputCapture();
UiState& GetUiState();
LoadingProgress& GetLoadingProgress();
WarmupProgress& GetWarmupProgress();

/// Stores the loading screen's progress: done, then total, then active. The presenter shows the
/// screen with (true, 0, 0) before its blocking warm-up and ends it with (false, 0, 0).
void SetLoadingProgress(bool active, u32 done, u32 total);

/// Whether a UI frame has anything to draw: the overlay exists and a screen, the overlay, a
/// legend or hint, or a pending picture release wants frames. Lock-free; any thread.
bool IsUiVisible();

/// Whether the keyboard hint is due: its deadline is set and still ahead. Any thread.
bool KeyHintDue();

/// Counts one presented frame towards confirming the graphics options after a restart: on the
/// 600th frame without a loading screen the restart flag is cleared, the settings are saved and
/// the confirmation printed, once. Presenting thread.
void CountRestartConfirmation();

/// The clock of the UI's times (the mouse hook's drive time, the keyboard-hint deadline): the
/// steady clock in nanoseconds. Any thread.
u64 MonotonicNs();

/// The time (MonotonicNs) at which the mouse hook last drove the game's cursor; 0 for never.
std::atomic<u64>& MouseHookLastDriveTime();

/// The installed services, or the stand-in when none is installed.
UiServices& GetUiServices();
/// Installs the services (null: back to the stand-in); not owned. Before the window thread
/// starts, or in tests.
void SetUiServices(UiServices* services);

} // namespace Ui
