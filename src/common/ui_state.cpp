#include "common/ui_state.h"

#include <chrono>
#include <cstdio>

namespace Ui {

namespace {

// Until the settings file and the menu exist: the settings keep their defaults, the menu flag is
// the only menu, and bindings are kept nowhere.
class StandInServices final : public UiServices {
public:
    void LoadSettings() override {}
    std::string GetSettingValue(const std::string&) override { return {}; }
    // Input capture and IsUiVisible both follow this flag, so it works even without a real menu.
    void SetMenuOpen(bool open) override { GetUiInputCapture().menu_open.store(open); }
    void SetPadBinding(bool, s32, u32) override {}
    void StoreBindingSettings() override {}
    void ReleaseChoicePictures() override {}
};

std::atomic<UiServices*>& InstalledServices() {
    static std::atomic<UiServices*> services{nullptr};
    return services;
}

} // namespace

Settings& GetSettings() {
    static Settings settings;
    return settings;
}

UiInputCapture& GetUiInputCapture() {
    static UiInputCapture capture;
    return capture;
}

UiState& GetUiState() {
    static UiState state;
    return state;
}

LoadingProgress& GetLoadingProgress() {
    static LoadingProgress progress;
    return progress;
}

WarmupProgress& GetWarmupProgress() {
    static WarmupProgress progress;
    return progress;
}

void SetLoadingProgress(bool active, u32 done, u32 total) {
    LoadingProgress& progress = GetLoadingProgress();
    progress.done.store(done);
    progress.total.store(total);
    // Stored last, so a reader that sees active newly set also sees the counts that belong to it.
    progress.active.store(active);
}

bool IsUiVisible() {
    UiState& ui = GetUiState();
    if (!ui.overlay_initialized.load()) {
        return false;
    }
    const UiInputCapture& capture = GetUiInputCapture();
    if (GetLoadingProgress().active.load() || GetWarmupProgress().total.load() != 0 ||
        capture.menu_open.load() || capture.text_entry_active.load() ||
        capture.choice_dialog_active.load() || ui.picture_release_pending.load() ||
        GetSettings().show_fps.load() || ui.key_legend.load()) {
        return true;
    }
    // Tested last, so the clock is read only when nothing else wants a frame and a deadline is
    // set.
    return KeyHintDue();
}

bool KeyHintDue() {
    const u64 deadline = GetUiState().keyboard_hint_deadline.load();
    return deadline != 0 && MonotonicNs() < deadline;
}

void CountRestartConfirmation() {
    Settings& settings = GetSettings();
    if (!settings.restart_unconfirmed.load() || GetLoadingProgress().active.load()) {
        return;
    }
    // Frames skipped above pause the count without resetting it. The 599th counted frame gives 599
    // and passes by; the 600th confirms.
    if (++GetUiState().confirm_frames > 599) {
        // Cleared before the save, so SaveSettings finds the flag already off and later frames
        // return early.
        settings.restart_unconfirmed.store(false);
        GetUiServices().SaveSettings();
        std::printf("Settings: graphics options confirmed after restart\n");
    }
}

std::atomic<u32*>& DifficultyUnlockCell() {
    static std::atomic<u32*> cell{nullptr};
    return cell;
}

void ApplyDifficultyUnlock() {
    // The pointer is loaded once, so the null test and the write use the same cell.
    if (u32* cell = DifficultyUnlockCell().load(); cell != nullptr) {
        *cell = GetSettings().unlock_true_quillmar.load() ? 5u : 4u;
    }
}

u64 MonotonicNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

std::atomic<u64>& MouseHookLastDriveTime() {
    static std::atomic<u64> time{0};
    return time;
}

UiServices& GetUiServices() {
    static StandInServices stand_in;
    // Loaded on every call, so a replacement takes effect at the next call, while references
    // handed out earlier still name the old object.
    UiServices* services = InstalledServices().load();
    return services != nullptr ? *services : stand_in;
}

void SetUiServices(UiServices* services) {
    InstalledServices().store(services);
}

} // namespace Ui
