#pragma once

// The overlay as the presenter drives it: set up once the swapchain exists, one UI frame recorded
// into every presented image that has something to show, and a shutdown before the device goes.
// The screens themselves are built by the settings-and-overlay layer (src/ui) behind
// Ui::UiServices; this side owns the Vulkan renderer.

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

/// Creates the UI context and the renderer for `color_format` and max(2, `image_count`) frames
/// in flight, names the GPU to the statistics sampler, marks the overlay ready and prints
/// "Overlay: menu ready (Insert or R3+L2)". Does nothing when the overlay is ready already or when
/// no UI layer is installed. Under the UI mutex; the presenter's constructing thread.
void InitOverlay(const Instance& instance, vk::Format color_format, u32 image_count);

/// Records the UI over the finished game image in `target` (colour-attachment-optimal layout) of
/// `extent` into `cmdbuf` (recording, outside rendering), after counting the frame towards the
/// restart confirmation. Records nothing when no screen is visible. Presenting thread.
void DrawUiFrame(vk::CommandBuffer cmdbuf, vk::ImageView target, vk::Extent2D extent);

/// Stops the statistics sampler and frees the renderer (its GPU textures go back to waiting for
/// creation, or to destroyed when their release was asked for); the overlay is no longer ready.
/// Before the device is destroyed; presenting thread.
void ShutdownOverlay();

} // namespace Vulkan
