#pragma once

// VideoCore::ImageMemorySync: the image step of the buffer cache's range synchronisation. A game
// may render into an image and then read the same memory as a texel buffer; the newest bytes are
// then only in the cached image. This copies the contents of the image that starts exactly at the
// range into the arena buffer in the image's guest layout: a linear image is copied straight in, a
// tiled one is downloaded into staging and tiled into the buffer by the tile manager's tiler.
// Levels that would end past the buffer are left out. HTILE ranges are filled with a constant
// instead, and a small cache remembers ranges without an image until the set of images changes.
//
// Threads: the thread that records GPU work (the buffer cache's callers are serialised).

#include <array>
#include <span>

#include <vulkan/vulkan_core.h>

#include "common/types.h"
#include "video_core/buffer_cache/buffer_cache.h"

namespace Vulkan {
class Runtime;
}

namespace VideoCore {

class Image;
class TextureCache;

class ImageMemorySync final : public ImageContentSource {
public:
    /// Disabled-optimisations bit: the miss cache is not trusted.
    static constexpr u64 NoMissCacheBit = 0x400;
    static constexpr u32 MissEntries = 256;

    /// Registers itself with `buffers` as its image source; the destructor unregisters.
    ImageMemorySync(Vulkan::Runtime& runtime, TextureCache& textures, BufferCache& buffers);
    ~ImageMemorySync() override;

    ImageMemorySync(const ImageMemorySync&) = delete;
    ImageMemorySync& operator=(const ImageMemorySync&) = delete;

    void SynchronizeMemoryFromImage(Buffer& buffer, VAddr address, u32 size) override;

    /// The miss-cache entry of a range.
    static u32 MissIndex(VAddr address, u32 size);
    /// Image lookups made so far (miss-cache misses).
    u64 Lookups() const { return lookups; }

private:
    /// Downloads the levels of `regions` (guest-layout offsets) to staging and records the
    /// tiler dispatch that writes them into `buffer` from `offset`. Images of elements narrower
    /// than a byte are left as uploaded, warned once.
    void TileIntoBuffer(Image& image, Buffer& buffer, u64 offset,
                        std::span<VkBufferImageCopy> regions);

    struct MissEntry {
        u64 address = 0;
        u32 size = 0;
        u64 generation = ~u64{0};
    };

    Vulkan::Runtime& runtime;
    TextureCache& textures;
    BufferCache& buffers;
    std::array<MissEntry, MissEntries> misses{};
    u64 lookups = 0;
    bool narrow_element_warned = false;
};

} // namespace VideoCore
