/*
 * Brings a range of an arena buffer up to date with what the GPU rendered into an image over the
 * same guest memory. A request is checked first against the surface metadata, then against the
 * remembered misses, and last against the texture cache. A hit becomes a list of copy regions,
 * which takes either the linear or the tiled path. A copy or dispatch that was recorded is then
 * marked as a pending write, so later commands using those bytes wait for it.
 */
#include "video_core/texture_cache/image_memory_sync.h"

#include <algorithm>
#include <bit>
#include <mutex>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/tiled_download.h"

namespace VideoCore {

namespace {

constexpr u32 HtileKind = 2;
constexpr u32 HtileFill = 15;

const char* MetadataName(u32 kind) {
    // HTILE is handled before the one call to this, so a kind other than 0 is reported as FMask.
    return kind == 0 ? "CMask" : "FMask";
}

} // namespace

ImageMemorySync::ImageMemorySync(Vulkan::Runtime& runtime_, TextureCache& textures_,
                                 BufferCache& buffers_)
    : runtime{runtime_}, textures{textures_}, buffers{buffers_} {
    buffers.SetImageContentSource(this);
}

ImageMemorySync::~ImageMemorySync() {
    buffers.SetImageContentSource(nullptr);
}

u32 ImageMemorySync::MissIndex(VAddr address, u32 size) {
    // The product wraps at 32 bits and the modulus keeps the low 8 bits of the mix. Address 0x1000
    // and size 4 give 0x40 ^ 0xC4 = 0x84, entry 132. Two ranges may share an entry: the caller
    // compares the full address and size, so a collision costs a repeated lookup and not a wrong
    // answer.
    return static_cast<u32>(((address >> 6) ^ u64{size * 0x9E3779B1u}) % MissEntries);
}

void ImageMemorySync::SynchronizeMemoryFromImage(Buffer& buffer, VAddr address, u32 size) {
    {
        std::scoped_lock lock{textures.LookupMutex()};
        auto& metadata = textures.SurfaceMetadataMap();
        if (const auto it = metadata.find(address); it != metadata.end()) {
            if (it->second.kind == HtileKind) {
                runtime.FillBuffer(buffer, address - buffer.GuestAddress(), size, HtileFill);
                return;
            }
            // Other metadata is not filled; the request goes on to the image lookup below.
            LOG_WARNING(Render_Vulkan, "Unhandled metadata type {}", MetadataName(it->second.kind));
        }
    }
    // Read before the lookup, so a miss is stored under the generation that was current when the
    // search began. If the set of images changes meanwhile, the entry no longer matches.
    const u64 generation = textures.Generation();
    MissEntry& miss = misses[MissIndex(address, size)];
    if (miss.address == address && miss.size == size && miss.generation == generation &&
        !Common::OptimizationDisabled(std::countr_zero(NoMissCacheBit))) {
        return;
    }
    lookups += 1;
    const ImageId id = textures.FindImageFromRange(address, size, true);
    if (!id) {
        miss = {address, size, generation};
        return;
    }
    std::scoped_lock lock{textures.LookupMutex()};
    Image& image = textures.GetImage(id);
    textures.TouchImage(image);
    const ImageInfo& info = image.info;
    ASSERT_MSG(info.guest_address == address, "Texel buffer aliases image subresources {:x} : {:x}",
               address, info.guest_address);
    if (!image.HasBacking()) {
        return;
    }

    const u64 offset = address - buffer.GuestAddress();
    const vk::ImageAspectFlags aspect = image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil;
    boost::container::small_vector<VkBufferImageCopy, 8> regions;
    for (u32 level = 0; level < std::min(info.levels, MaxMipLevels); ++level) {
        const MipInfo& mip = info.mips[level];
        // With offset 0x1000, a level at 0x4000 of size 0x1000 needs a buffer of at least 0x6000
        // bytes.
        if (offset + mip.offset + mip.size > buffer.SizeBytes()) {
            break; // this level and the later ones end past the arena buffer
        }
        regions.push_back(GuestLevelRegion(info, aspect, level));
    }
    if (regions.empty()) {
        return;
    }
    if (info.IsTiled()) {
        // The regions keep offsets relative to the image here, because `offset` is passed
        // separately; the linear path below adds it to each region instead.
        TileIntoBuffer(image, buffer, offset, {regions.data(), regions.size()});
        return;
    }
    for (VkBufferImageCopy& region : regions) {
        region.bufferOffset += offset;
    }
    runtime.DownloadImage(image, buffer, {regions.data(), regions.size()});
    // The next user of the range waits for the copy.
    const MipInfo& last = info.mips[regions.size() - 1];
    // Regions are filled from level 0 without gaps, so their count also gives the last copied
    // level. The marked range has an inclusive end, hence end - 1.
    const u64 end = offset + last.offset + last.size;
    runtime.MarkPendingAccess({reinterpret_cast<u64>(&buffer), offset, end - 1},
                              Vulkan::Runtime::AccessKind::Write);
    runtime.AddPendingSource(vk::PipelineStageFlagBits2::eCopy,
                             vk::AccessFlagBits2::eTransferWrite);
}

void ImageMemorySync::TileIntoBuffer(Image& image, Buffer& buffer, u64 offset,
                                     std::span<VkBufferImageCopy> regions) {
    const ImageInfo& info = image.info;
    // The guest-layout side may end at the buffer's end when later levels were left out; the
    // tiler skips addresses past its binding.
    const u64 range = std::min<u64>(info.guest_size, buffer.SizeBytes() - offset);
    if (!RecordTiledDownload(runtime, textures, image, regions, {buffer.Handle(), offset, range})) {
        if (!narrow_element_warned) {
            narrow_element_warned = true;
            LOG_WARNING(Render_Vulkan,
                        "Texel buffer over a tiled image of {}-bit elements left as uploaded",
                        info.num_bits);
        }
        return;
    }
    // The next user of the range waits for the dispatch.
    runtime.MarkPendingAccess({reinterpret_cast<u64>(&buffer), offset, offset + range - 1},
                              Vulkan::Runtime::AccessKind::Write);
    runtime.AddPendingSource(vk::PipelineStageFlagBits2::eComputeShader,
                             vk::AccessFlagBits2::eShaderWrite);
}

} // namespace VideoCore
