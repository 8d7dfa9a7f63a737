/*
 * Draws a list of choices with optional pictures and manages the life of the picture textures. A
 * picture arrives as decoded pixels, becomes a registered texture in the next update, moves to a
 * pending list on release and is freed by a later update once the renderer has finished with it.
 * The title and pictures are kept in one static record, while the entries, the selection and the
 * answer are in UiState. Installing a list takes the UI mutex itself; updating, releasing and
 * drawing expect the caller to hold it already.
 */
#include "ui/choice_dialog.h"

#include <algorithm>
#include <cfloat>
#include <memory>
#include <mutex>
#include <utility>

#include <imgui.h>

#include "common/ui_state.h"
#include "gpu/shim/window.h"
#include "ui/overlay.h"
#include "ui/png_picture.h"

namespace Ui {

namespace {

/// The dialog's state beside the list in UiState; under the UI mutex.
struct ChoiceDialog {
    std::string title;
    /// Installed with the list, turned into textures by the next UI frame.
    std::vector<Zqgpu::ChoicePicture> decoded;
    /// One slot per entry; empty for an entry without a picture.
    std::vector<std::unique_ptr<UiTexture>> textures;
    /// Released textures whose GPU side the renderer has not destroyed yet, in release order.
    std::vector<std::unique_ptr<UiTexture>> pending;
};

// Construction on first use is thread-safe by the language, but access to the contents still
// relies on the UI mutex.
ChoiceDialog& Dialog() {
    static ChoiceDialog dialog;
    return dialog;
}

// Mirrors whether the pending list is empty into the shared flag. Both functions that change the
// list end with this call, since the flag would otherwise go stale.
bool PublishPending(const ChoiceDialog& dialog) {
    const bool pending = !dialog.pending.empty();
    GetUiState().picture_release_pending.store(pending);
    return pending;
}

// Adapter that forwards the interface to the functions and state of this namespace. It holds no
// data, so a single static instance serves all callers.
class ChoiceUiServices final : public Zqgpu::ChoiceUiState {
public:
    bool WindowExists() override { return Frontend::GetWindow() != nullptr; }
    bool DecodePngFile(const char* path, Zqgpu::ChoicePicture& out) override {
        // The qualification is needed: inside the class the plain name finds this member, which
        // would call itself without end.
        return Ui::DecodePngFile(path, out);
    }
    void InstallChoiceList(std::string title, std::vector<std::string> labels,
                           std::vector<Zqgpu::ChoicePicture> pictures) override {
        Ui::InstallChoiceList(std::move(title), std::move(labels), std::move(pictures));
    }
    // Reads the atomic without taking the UI mutex; -1 is the value a newly installed list starts
    // with.
    s32 ChoiceAnswer() override { return GetUiState().choice_answer.load(); }
};

} // namespace

void InstallChoiceList(std::string title, std::vector<std::string> labels,
                       std::vector<Zqgpu::ChoicePicture> pictures) {
    UiState& ui = GetUiState();
    std::scoped_lock lock{ui.mutex};
    // This also clears the decoded pictures, so it must run before the new ones are assigned. It
    // takes no lock itself and relies on the one held here.
    ReleaseChoicePictures();
    ChoiceDialog& dialog = Dialog();
    dialog.title = std::move(title);
    // Gives each label exactly one slot: five labels with three pictures get two empty slots, and
    // surplus pictures are cut. It must precede the move of labels below, after which their count
    // can no longer be relied on.
    pictures.resize(labels.size());
    dialog.decoded = std::move(pictures);
    ui.choice_entries = std::move(labels);
    ui.choice_selected = 0;
    ui.choice_answer.store(-1);
    // Raised last, when the list, the selection and the reset answer are already in place.
    GetUiInputCapture().choice_dialog_active.store(true);
}

bool UpdateChoicePictures() {
    ChoiceDialog& dialog = Dialog();
    UiTextureTable& table = GetUiState().textures;
    // Pictures wait here only after an install, which has already moved the old textures to
    // pending, so the clear below destroys no live texture.
    if (!dialog.decoded.empty()) {
        dialog.textures.clear();
        dialog.textures.resize(dialog.decoded.size());
        for (std::size_t i = 0; i < dialog.decoded.size(); ++i) {
            Zqgpu::ChoicePicture& picture = dialog.decoded[i];
            // The slot stays null rather than being left out, which keeps texture i beside entry i
            // when drawing.
            if (picture.pixels.empty()) {
                continue;
            }
            auto texture = std::make_unique<UiTexture>();
            texture->width = picture.width;
            texture->height = picture.height;
            texture->pixels = std::move(picture.pixels);
            // The table receives the bare address. Because the record is on the heap, moving its
            // unique_ptr into the vector, and later into pending, leaves that address valid.
            table.Register(texture.get());
            dialog.textures[i] = std::move(texture);
        }
        dialog.decoded.clear();
    }
    // A record goes only once the renderer has destroyed its GPU texture and the table no longer
    // holds it.
    std::erase_if(dialog.pending, [&table](const std::unique_ptr<UiTexture>& texture) {
        // Unregister is tried only for a destroyed texture; if it returns false, the record stays
        // pending and is tried again on the next update.
        return texture->status.load() == UiTextureStatus::Destroyed &&
               table.Unregister(texture.get());
    });
    return PublishPending(dialog);
}

bool ReleaseChoicePictures() {
    ChoiceDialog& dialog = Dialog();
    for (std::unique_ptr<UiTexture>& texture : dialog.textures) {
        if (texture != nullptr) {
            // The renderer may still be using the texture, so ownership passes to pending before
            // the clear below, which would otherwise delete the record at once.
            texture->destroy_next_frame = true;
            dialog.pending.push_back(std::move(texture));
        }
    }
    dialog.textures.clear();
    dialog.decoded.clear();
    return PublishPending(dialog);
}

void DrawChoicePopup() {
    const UiState& ui = GetUiState();
    const ChoiceDialog& dialog = Dialog();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float scale = CurrentUiScale();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, {0.5f, 0.5f});
    // The window fits its content between these limits: on a 1920x1080 viewport it is about 691 to
    // 1536 wide and at most 864 high.
    ImGui::SetNextWindowSizeConstraints({viewport->Size.x * 0.36f, 0.0f},
                                        {viewport->Size.x * 0.8f, viewport->Size.y * 0.8f});
    ImGui::SetNextWindowBgAlpha(0.94f);
    constexpr ImGuiWindowFlags Flags =
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
        ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing |
        ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoSavedSettings;
    ImGui::Begin("##choice", nullptr, Flags);
    // The title goes through "%s" so that a percent sign in it is printed and not read as a
    // format.
    ImGui::TextColored(Gold, "%s", dialog.title.c_str());
    ImGui::Separator();
    // One texture is enough to give all rows a picture column; entries without one get a blank of
    // the same size, so the labels stay aligned.
    const bool pictures = std::any_of(dialog.textures.begin(), dialog.textures.end(),
                                      [](const auto& texture) { return texture != nullptr; });
    const ImVec2 picture_size{228.0f * scale, 128.0f * scale};
    for (std::size_t i = 0; i < ui.choice_entries.size(); ++i) {
        const bool selected = static_cast<s32>(i) == ui.choice_selected;
        // The group turns picture and label into one item, so the rectangle read after EndGroup
        // spans the entire row.
        ImGui::BeginGroup();
        if (pictures) {
            UiTexture* texture = i < dialog.textures.size() ? dialog.textures[i].get() : nullptr;
            if (texture != nullptr) {
                ImGui::Image(texture, picture_size, {0.0f, 0.0f}, {1.0f, 1.0f});
            } else {
                ImGui::Dummy(picture_size);
            }
            ImGui::SameLine();
        }
        if (selected) {
            ImGui::TextColored({1.0f, 0.9f, 0.55f, 1.0f}, "> %s", ui.choice_entries[i].c_str());
        } else {
            ImGui::Text("  %s", ui.choice_entries[i].c_str());
        }
        ImGui::EndGroup();
        if (selected) {
            if (pictures) {
                const float grow = 3.0f * scale;
                const ImVec2 min = ImGui::GetItemRectMin();
                const ImVec2 max = ImGui::GetItemRectMax();
                ImGui::GetWindowDrawList()->AddRect(
                    {min.x - grow, min.y - grow}, {max.x + grow, max.y + grow},
                    IM_COL32(255, 230, 140, 255), 0.0f, 0, 2.0f * scale);
            }
            // Keeps the selected row centred when the list is taller than the window, which shows
            // no scrollbar and takes no mouse input.
            ImGui::SetScrollHereY(0.5f);
        }
    }
    ImGui::Separator();
    ImGui::TextDisabled(
        "Up/Down or D-pad: choose   Enter or Cross (A): OK   Esc or Circle (B): cancel");
    ImGui::End();
}

Zqgpu::ChoiceUiState& GetChoiceUiState() {
    static ChoiceUiServices services;
    return services;
}

} // namespace Ui
