#pragma once

// The host format of a vertex attribute from its V#'s formats: the number format through which the
// data are read (EffectiveNumberFormat) and data formats 7 and 8 read as 6 and 9, as vertex
// attributes are declared.

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// The attribute's format; vk::Format::eUndefined when there is none.
vk::Format VertexAttributeFormat(u32 data_format, u32 number_format);

} // namespace Vulkan
