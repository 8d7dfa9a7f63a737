/*
 * Translates a vertex attribute's format pair to a host format through the general surface format
 * table.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vertex_format.h"

#include "shader_recompiler/number_format.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace Vulkan {

vk::Format VertexAttributeFormat(u32 data_format, u32 number_format) {
    // Takes the original data format, before 7 or 8 is replaced for the lookup.
    const u32 effective = static_cast<u32>(
        AmdGpu::EffectiveNumberFormat(static_cast<AmdGpu::NumberFormat>(number_format),
                                      static_cast<AmdGpu::DataFormat>(data_format)));
    const u32 lookup = data_format == 7 ? 6 : data_format == 8 ? 9 : data_format;
    return LiverpoolToVK::SurfaceFormat(lookup, effective);
}

} // namespace Vulkan
