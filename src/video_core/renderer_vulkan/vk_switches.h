#pragma once

// Process-wide switches of the Vulkan renderer, read once from the environment. Light on purpose:
// code outside the Vulkan layer (the command processor's debug labels) asks them too.

namespace Vulkan {

/// Whether ZQ_HDR is on (first character '1', 'y' or 't'); read once per process. The swapchain
/// offers HDR output only when it is on.
bool IsHdrEnabled();

/// Whether ZQ_VK_MARKERS is on; read once per process. Code that records debug labels into
/// command buffers records nothing while it is off.
bool IsMarkersEnabled();

} // namespace Vulkan
