#pragma once

// Translation of the console GPU's surface and depth formats to Vulkan formats, each with the
// format features the renderer needs of the host format. One table per kind; the instance probes
// every format the tables can produce (see vk_format_support.h).

#include <array>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::LiverpoolToVK {

/// One row of the surface-format table: a (data format, number format) pair of the console GPU.
struct SurfaceFormatInfo {
    u32 data_format;
    u32 number_format;
    VkFormat vk_format; ///< VK_FORMAT_UNDEFINED for pairs the renderer does not support
    u64 flags;          ///< VkFormatFeatureFlags2 the renderer needs of vk_format
};

/// One row of the depth-format table: a (z format, stencil format) pair.
struct DepthFormatInfo {
    u32 z_format;
    u32 stencil_format;
    VkFormat vk_format;
    u64 flags;
};

/// The 80 surface-format rows, in data-format order and within it number-format order.
std::span<const SurfaceFormatInfo> SurfaceFormats();
/// The 6 depth-format rows.
std::span<const DepthFormatInfo> DepthFormats();

/// The Vulkan format for a GCN format pair; vk::Format::eUndefined when there is none (also for
/// values outside the table's range).
vk::Format SurfaceFormat(u32 data_format, u32 number_format);
/// The Vulkan format for a depth/stencil format pair; vk::Format::eUndefined when there is none.
vk::Format DepthFormat(u32 z_format, u32 stencil_format);

} // namespace Vulkan::LiverpoolToVK
