#pragma once

// The pieces of vertex-buffer binding that need no device: the binding and attribute
// descriptions of a vertex stage's fetch attributes, and the merging of the attributes' guest
// ranges. The rasterizer's ResolveVertexBuffers uses them (vertex_buffers.cpp).

#include <span>

#include <boost/container/static_vector.hpp>
#include <vulkan/vulkan_core.h>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/renderer_vulkan/draw_preparation/prepared_draw.h"

namespace Shader {
struct Info;
}

namespace Vulkan {

inline constexpr u32 MaxVertexAttributes = 32;

/// The instance step rates of a draw (VGT_INSTANCE_STEP_RATE_0 and _1) and whether the device
/// takes a divisor of 0 (else 0 steps per instance).
struct VertexStepRates {
    u32 step_rate_0 = 0;
    u32 step_rate_1 = 0;
    bool zero_divisor = false;
};

/// Descriptions and V#s, one of each per fetch attribute in fetch order.
struct VertexDescriptionLists {
    boost::container::static_vector<VkVertexInputBindingDescription2EXT, MaxVertexAttributes>
        bindings;
    boost::container::static_vector<VkVertexInputAttributeDescription2EXT, MaxVertexAttributes>
        attributes;
    boost::container::static_vector<Shader::FetchSharp, MaxVertexAttributes> sharps;
};

/// Appends the descriptions and V# of every attribute of `layout` (the V#s read for `vertex`):
/// location and binding = the ordinal, the V#'s stride, per-vertex input for index source 0,
/// else per-instance with divisor step rate 0 (source 1), step rate 1 (source 2) or 1; the
/// format from the V#'s normalised formats. Stops when the lists are full.
void AppendVertexInputs(const Shader::FetchShaderLayout& layout, const Shader::Info& vertex,
                        const VertexStepRates& rates, VertexDescriptionLists& lists);

using MergedVertexRanges = boost::container::static_vector<VertexRange, MaxVertexAttributes>;
/// Non-empty ranges sorted by start and merged while the next starts at or before the current
/// end (at most 32 are taken).
MergedVertexRanges MergeVertexRanges(std::span<const VertexRange> ranges);

/// The calling thread's description-cache lookups.
struct VertexInputCacheStats {
    u64 hits = 0;
    u64 misses = 0;
};
VertexInputCacheStats& ThreadVertexInputCacheStats();

} // namespace Vulkan
