/*
 * Connects the abstract UiServices interface to the functions that do the work in the overlay,
 * settings, statistics and pad code. InstallUiServices registers one shared object, and calls made
 * through the interface are then forwarded by it. The object holds no state of its own, so any
 * locking or ordering rules are those of the functions behind it.
 */
#include "ui/ui_services.h"

#include "common/ui_state.h"
#include "gpu/shim/choice_list.h"
#include "runtime/libraries/pad/pad.h"
#include "ui/choice_dialog.h"
#include "ui/controls_tab.h"
#include "ui/overlay.h"
#include "ui/perf_overlay.h"
#include "ui/settings_file.h"
#include "ui/settings_menu.h"

namespace Ui {

namespace {

class OverlayServices final : public UiServices {
public:
    // The Ui:: prefix matters in these forwarders: an unqualified call would find the member of
    // the same name and recurse without end.
    void LoadSettings() override { Ui::LoadSettings(); }
    std::string GetSettingValue(const std::string& key) override {
        return Ui::GetSettingValue(key);
    }
    void SetSettingValue(const std::string& key, const std::string& value) override {
        Ui::SetSettingValue(key, value);
    }
    void SaveSettings() override { Ui::SaveSettings(); }
    void SetMenuOpen(bool open) override { Ui::SetMenuOpen(open); }
    void SetPadBinding(bool keyboard, s32 button, u32 code) override {
        // The pad library takes a signed code, so a value above 0x7FFFFFFF would arrive negative.
        Libraries::Pad::SetPadBinding(keyboard, button, static_cast<s32>(code));
    }
    void StoreBindingSettings() override { Ui::StoreBindingSettings(); }
    void ReleaseChoicePictures() override { Ui::ReleaseChoicePictures(); }
    bool CreateOverlayContext() override { return Ui::CreateOverlayContext(); }
    void OverlayReady(const std::string& device_name) override { SetStatsSource(device_name); }
    ImDrawData* BuildUiFrame(u32 width, u32 height) override {
        return Ui::BuildUiFrame(width, height);
    }
    void ShutdownOverlay() override { ShutdownStats(); }
    void UpdateFrameTime() override { Ui::UpdateFrameTime(); }
};

} // namespace

void InstallUiServices() {
    // Static because SetUiServices is given its address, which must outlive this call.
    static OverlayServices services;
    SetUiServices(&services);
    Zqgpu::SetChoiceUiState(&GetChoiceUiState());
}

} // namespace Ui
