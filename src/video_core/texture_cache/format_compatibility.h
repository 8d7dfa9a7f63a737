#pragma once

// Which host formats may stand for which: a format may be viewed as another when the second's
// compatibility classes (bit size, block-compression kind, or a depth/stencil format's own class)
// are a subset of the first's; and the depth format that a depth-sampled colour format means.
// Pure functions; any thread.

#include <optional>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {

/// True when `view_format` may view an image of `image_format`: equal formats, or the view's
/// classes a subset of the image's. A format missing from the class table is compatible only with
/// itself (one warning per such format).
bool IsViewCompatible(vk::Format image_format, vk::Format view_format);

/// The class bits of a format; nothing when the table lacks it.
std::optional<u32> FormatCompatibilityClasses(vk::Format format);

/// Every format of the class table with its bits, in table order.
struct FormatClassEntry {
    vk::Format format;
    u32 classes;
};
std::span<const FormatClassEntry> FormatClassTable();

/// R32Uint and R32Sfloat give D32Sfloat, R16Unorm gives D16Unorm; any other format stops with
/// "Unexpected depth format {}".
vk::Format PromoteFormatToDepth(vk::Format format);

} // namespace VideoCore
