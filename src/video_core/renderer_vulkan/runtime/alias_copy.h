#pragma once

// The alias copy: copying one cached image into another image that aliases the same guest memory
// (the texture cache's alias synchronisation). It reaches images, their backings, the runtime's
// barrier batching and the GPU profiler through the narrow interfaces below, which the texture
// cache's images and the runtime implement.
//
// Threads: the recording thread of the scheduler given.

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Scheduler;

/// What an alias copy reads and writes of a cached image.
class AliasCopyImage {
public:
    virtual ~AliasCopyImage() = default;

    virtual u32 LayerCount() const = 0;
    /// The Vulkan image of the current backing.
    virtual vk::Image Handle() const = 0;
    /// Queues the whole image's transition into `layout` for `access` at `stage` with the
    /// runtime's pending barriers; true when a barrier is needed.
    virtual bool GetBarriers(vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                             vk::AccessFlags2 access) = 0;
    /// The texture cache's state flags of the image.
    virtual u32& StateFlags() = 0;
};

/// What an alias copy uses of the runtime and the GPU profiler.
class AliasCopyServices {
public:
    virtual ~AliasCopyServices() = default;

    /// Puts the image back on a backing with its own sample count, copying its contents; nothing
    /// when it is already there.
    virtual void SetBackingSamples(AliasCopyImage& image) = 0;
    /// Records every pending barrier.
    virtual void FlushBarriers() = 0;
    /// Opens the profiler scope `text` for `image`; closed by EndImageScope.
    virtual void BeginImageScope(const char* text, const AliasCopyImage& image) = 0;
    virtual void EndImageScope() = 0;
};

/// Copies mip level 0 of the layers both images have (colour aspect, offsets 0, `extent`) from
/// `src` to `dst`, with the transitions into transfer layouts, and marks `dst`'s state flags: bits
/// 0 to 2 cleared, bit 3 set.
void CopyAliasImage(Scheduler& scheduler, AliasCopyServices& services, AliasCopyImage& src,
                    AliasCopyImage& dst, vk::Extent3D extent);

} // namespace Vulkan
