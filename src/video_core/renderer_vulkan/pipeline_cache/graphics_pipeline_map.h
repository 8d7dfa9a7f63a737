#pragma once

// The graphics pipeline map: each key's owned pipeline (null while the lookup thread builds it or
// a warm-up task will hand it over). Reads see the map as it is; every change goes through one
// accessor that first counts it, so a pipeline pointer remembered together with the count is
// still the map's own answer for its key while the count stays the same. Lookup thread only.

#include <memory>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline_cache/graphics_pipeline_key.h"

namespace Vulkan {

class GraphicsPipeline;

class GraphicsPipelineMap {
public:
    using Map = tsl::robin_map<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>,
                               GraphicsPipelineKeyHash>;

    const Map& Entries() const { return map; }
    /// The map for a change: an insertion, a replacement, an erasure or clearing it. Counted as
    /// a change whatever the caller does with it; the reference is used at once, never kept.
    Map& Change() {
        ++generation;
        return map;
    }
    /// Changes so far: a pipeline found while this was g is the key's pipeline while it is g.
    u64 Generation() const { return generation; }

private:
    Map map;
    u64 generation = 0;
};

} // namespace Vulkan
