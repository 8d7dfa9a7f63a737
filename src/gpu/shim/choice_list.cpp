/*
 * Turns a request made of plain C arrays into owned strings and pictures for the installed UI
 * state, and passes that state's answer back. The state pointer is atomic and loaded once per
 * call, so a call works with one state throughout.
 */
#include "gpu/shim/choice_list.h"

#include <atomic>

#include "common/logging/log.h"

namespace Zqgpu {

namespace {

std::atomic<ChoiceUiState*> ui_state{nullptr};

} // namespace

void SetChoiceUiState(ChoiceUiState* state) {
    ui_state.store(state);
}

} // namespace Zqgpu

bool zqgpu_choice_begin(const char* title, const char* const* labels, const char* const* icons,
                        s32 count) {
    Zqgpu::ChoiceUiState* ui = Zqgpu::ui_state.load();
    if (ui == nullptr || !ui->WindowExists()) {
        return false;
    }
    // A negative count becomes an empty list; cast directly, it would ask for a huge allocation.
    const std::size_t entries = count > 0 ? static_cast<std::size_t>(count) : 0;
    std::vector<Zqgpu::ChoicePicture> pictures(entries);
    std::vector<std::string> owned_labels;
    owned_labels.reserve(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        if (icons != nullptr && icons[i] != nullptr && !ui->DecodePngFile(icons[i], pictures[i])) {
            // The entry stays in the list without a picture, which keeps pictures and labels
            // matched by index.
            pictures[i] = {};
            LOG_WARNING(Lib_SaveDataDialog, "save list: no picture from {}", icons[i]);
        }
        owned_labels.emplace_back(labels != nullptr && labels[i] != nullptr ? labels[i] : "");
    }
    ui->InstallChoiceList(title != nullptr ? title : "", std::move(owned_labels),
                          std::move(pictures));
    return true;
}

s32 zqgpu_choice_answer() {
    Zqgpu::ChoiceUiState* ui = Zqgpu::ui_state.load();
    return ui != nullptr ? ui->ChoiceAnswer() : -2;
}
