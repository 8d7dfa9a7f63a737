#pragma once

// What the chosen device supports of every format the renderer's format tables can produce, and
// the substitutions made for formats hosts often lack. Filled once at start-up; read-only after,
// from any thread.

#include <unordered_map>

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// Linear, optimal and buffer features of each queried format.
using FormatPropertiesMap = std::unordered_map<vk::Format, VkFormatProperties3>;

/// Queries every format of the surface and depth tables and the swapchain/fallback extras, in
/// table order, each once.
FormatPropertiesMap QueryFormatProperties(vk::PhysicalDevice physical_device);

/// Optimal-tiling features OR buffer features of a queried format. A format that was never
/// queried is a programming error and stops the process naming it.
vk::FormatFeatureFlags2 GetFormatFeatureFlags(const FormatPropertiesMap& map, vk::Format format);

/// `format` when it has every wanted feature; otherwise the fallback of its chain (R8G8_SRGB to
/// R8G8_UNORM, R8_SRGB to R8_UNORM, D16_UNORM_S8_UINT to D24_UNORM_S8_UINT then
/// D32_SFLOAT_S8_UINT) when that has them; otherwise `format` itself, unsupported. Callers that
/// need the exact format compare the result with what they asked for.
vk::Format GetSupportedFormat(const FormatPropertiesMap& map, vk::Format format,
                              vk::FormatFeatureFlags2 wanted);

/// Logs one Warning per surface- or depth-table row whose format lacks required features.
void ReportFormatSupport(const FormatPropertiesMap& map);

} // namespace Vulkan
