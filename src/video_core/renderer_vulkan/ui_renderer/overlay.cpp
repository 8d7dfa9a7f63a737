/*
 * Keeps one UI renderer for the process behind the UI mutex and hands it the draw data that the UI
 * services build. InitOverlay fills the slot, DrawUiFrame uses it, and ShutdownOverlay empties it
 * and resets the texture records, so a later InitOverlay can start again with a new renderer.
 * While the slot is empty, drawing records nothing.
 */
#include "video_core/renderer_vulkan/ui_renderer/overlay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/ui_state.h"
#include "video_core/renderer_vulkan/ui_renderer/ui_renderer.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

/// The overlay's renderer; under the UI mutex.
std::unique_ptr<UiRenderer>& OverlayRenderer() {
    static std::unique_ptr<UiRenderer> renderer;
    return renderer;
}

std::string DeviceName(const Instance& instance) {
    const char* name = instance.GetProperties().deviceName;
    // The length is bounded by the array size, so a name that fills the array without a terminator
    // is not read past its end.
    return std::string{name, strnlen(name, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE)};
}

} // namespace

void InitOverlay(const Instance& instance, vk::Format color_format, u32 image_count) {
    Ui::UiState& ui = Ui::GetUiState();
    std::scoped_lock lock{ui.mutex};
    if (ui.overlay_initialized.load()) {
        return;
    }
    Ui::UiServices& services = Ui::GetUiServices();
    if (!services.CreateOverlayContext()) {
        return;
    }
    OverlayRenderer() =
        std::make_unique<UiRenderer>(instance, color_format, std::max<u32>(2, image_count));
    services.OverlayReady(DeviceName(instance));
    // Set last, so the flag is never true while the renderer is still missing.
    ui.overlay_initialized.store(true);
    std::printf("Overlay: menu ready (Insert or R3+L2)\n");
}

void DrawUiFrame(vk::CommandBuffer cmdbuf, vk::ImageView target, vk::Extent2D extent) {
    // Comes before the visibility test, so frames count even while no screen is shown.
    Ui::CountRestartConfirmation();
    if (!Ui::IsUiVisible()) {
        return;
    }
    Ui::UiState& ui = Ui::GetUiState();
    std::scoped_lock lock{ui.mutex};
    UiRenderer* renderer = OverlayRenderer().get();
    if (renderer == nullptr) {
        return;
    }
    const ImDrawData* draw_data = Ui::GetUiServices().BuildUiFrame(extent.width, extent.height);
    if (draw_data == nullptr) {
        // Texture requests are served even on a frame without draw data.
        renderer->UpdateTextures(ui.textures);
        return;
    }
    renderer->Render(cmdbuf, target, extent, *draw_data, ui.textures);
}

void ShutdownOverlay() {
    Ui::GetUiServices().ShutdownOverlay();
    Ui::UiState& ui = Ui::GetUiState();
    std::scoped_lock lock{ui.mutex};
    ui.overlay_initialized.store(false);
    if (OverlayRenderer() == nullptr) {
        return;
    }
    OverlayRenderer().reset();
    for (Ui::UiTexture* texture : ui.textures.All()) {
        // Example: a record with destroy_next_frame set ends as Destroyed, while one with no
        // release pending becomes CreateRequested and is uploaded again by the next renderer.
        const bool released = texture->destroy_next_frame ||
                              texture->status.load() == Ui::UiTextureStatus::DestroyRequested ||
                              texture->status.load() == Ui::UiTextureStatus::Destroyed;
        texture->status.store(released ? Ui::UiTextureStatus::Destroyed
                                       : Ui::UiTextureStatus::CreateRequested);
    }
}

} // namespace Vulkan
