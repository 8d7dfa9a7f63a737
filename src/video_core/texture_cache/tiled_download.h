#pragma once

// Writing an image back in its tiled guest layout on the GPU: the levels are downloaded linearly
// into a GPU staging allocation and the tile manager's tiler writes them, tiled, into a buffer
// range. The texel-buffer synchronisation (image_memory_sync.h) tiles into the arena buffer, the
// readback engine (readback_engine.h) into host-visible staging.
//
// Threads: the thread that records GPU work, with the texture cache's lookup lock held (the tiler
// pipeline is looked up under it).

#include <span>

#include <vulkan/vulkan_core.h>

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Runtime;
}

namespace VideoCore {

class Image;
class TextureCache;

/// Records the download of `levels` of the tiled `image` (regions whose buffer offsets are
/// relative to the start of the linear side, one per level from level 0) and the tiler dispatch
/// that writes them in the guest layout into `guest`, which starts where the image's guest memory
/// starts; the tiler skips addresses past its range. Images of elements narrower than a byte have
/// no tiler: false, with nothing recorded.
bool RecordTiledDownload(Vulkan::Runtime& runtime, TextureCache& cache, Image& image,
                         std::span<VkBufferImageCopy> levels,
                         const vk::DescriptorBufferInfo& guest);

} // namespace VideoCore
