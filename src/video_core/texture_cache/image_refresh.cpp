// RefreshImageFromGuest: brings an image up to date with what the CPU wrote into its guest
// memory. The dirty flags and two kinds of hashes decide whether and which levels are uploaded: a
// sample hash over the image's first bytes settles writes that only touched pages it shares with
// other data, and per-level hashes keep GPU-written levels from being overwritten by guest bytes
// that did not change. The bytes come from the buffer cache (arena or staging), are detiled on
// the GPU when the image is tiled, and land in the image through one buffer-to-image copy.

#include <algorithm>
#include <vector>

#include <xxhash.h>

#include "common/assert.h"
#include "common/scope_timers.h"
#include "common/startup_switches.h"
#include "core/memory/guest_access.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/tiling_reference.h"

namespace VideoCore {
namespace {

constexpr u64 SourcePageMask = 4095;

/// Guest bytes are hashed through a buffer of this size, reused by each thread.
constexpr u64 HashChunkBytes = 64 * 1024;

/// XXH3-64 (seed 0) of `size` guest bytes, read in chunks through one reused buffer: a level of
/// several MiB costs no fresh allocation, whose first touches fault in every page of it.
u64 HashGuest(VAddr address, u64 size) {
    thread_local std::vector<u8> chunk(HashChunkBytes);
    if (size <= HashChunkBytes) {
        GuestMemory::Read(address, chunk.data(), size);
        return XXH3_64bits(chunk.data(), size);
    }
    XXH3_state_t* const state = XXH3_createState();
    ASSERT_MSG(state != nullptr, "No memory for a hash state");
    XXH3_64bits_reset(state);
    for (u64 offset = 0; offset < size; offset += HashChunkBytes) {
        const u64 length = std::min(HashChunkBytes, size - offset);
        GuestMemory::Read(address + offset, chunk.data(), length);
        XXH3_64bits_update(state, chunk.data(), length);
    }
    const u64 hash = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return hash;
}

} // namespace

VkBufferImageCopy GuestLevelRegion(const ImageInfo& info, vk::ImageAspectFlags aspect, u32 level) {
    const MipInfo& mip = info.mips[level];
    u32 w = std::max(info.width >> level, 1u);
    u32 h = std::max(info.height >> level, 1u);
    if (mip.pitch != 0) {
        w = std::min(w, mip.pitch);
    }
    if (mip.height != 0) {
        h = std::min(h, mip.height);
    }
    const u32 d = info.props.volume ? std::max(info.depth >> level, 1u) : 1u;
    VkBufferImageCopy region{};
    region.bufferOffset = mip.offset;
    region.bufferRowLength = mip.pitch;
    region.bufferImageHeight = mip.height;
    region.imageSubresource = {static_cast<VkImageAspectFlags>(aspect), level, 0, info.layers};
    region.imageOffset = {0, 0, 0};
    region.imageExtent = {w, h, d};
    return region;
}

u64 ImageSampleBytes(const ImageInfo& info) {
    u64 w = std::min(info.width, 8u);
    u64 h = std::min(info.height, 8u);
    if (info.props.block_compressed) {
        w = (w + 3) / 4;
        h = (h + 3) / 4;
    }
    return w * h * (info.num_bits / 8);
}

u64 ImageSampleHash(const ImageInfo& info) {
    return HashGuest(info.guest_address, ImageSampleBytes(info));
}

void TextureCache::RefreshImageFromGuest(Image& image) {
    ImageInfo& info = image.info;
    if ((image.flags & ImageDirtyFlags) == 0 || info.num_samples > 1) {
        return;
    }
    if (!image.HasBacking()) {
        // A description without a host format has no Vulkan image to fill.
        image.flags &= ~ImageDirtyFlags;
        return;
    }
    readbacks->ResolveReadbacks(info.guest_address, info.guest_size, true,
                                ReadbackSource::ImageRefresh);
    const Common::GatedStatTimer timer{GetTextureCacheStatistics().refresh_ns};

    if ((image.flags & GuestMaybeChanged) != 0 && (image.flags & GuestChanged) == 0) {
        const u64 hash = ImageSampleHash(info);
        if (hash == image.sample_hash) {
            image.flags &= ~GuestMaybeChanged;
            return;
        }
        image.sample_hash = hash;
    }
    GetTextureCacheStatistics().upload_bytes.fetch_add(info.guest_size, std::memory_order_relaxed);

    if (info.levels == 0) {
        image.flags &= ~ImageDirtyFlags;
        return;
    }
    const vk::ImageAspectFlags aspect =
        image.aspect_mask & ~vk::ImageAspectFlags{vk::ImageAspectFlagBits::eStencil};
    const auto region_of = [&](u32 level) { return GuestLevelRegion(info, aspect, level); };
    boost::container::small_vector<VkBufferImageCopy, 14> regions;
    const u32 levels = std::min(info.levels, MaxMipLevels);
    if ((image.flags & ContentsUnset) != 0 || (image.flags & GpuWritten) == 0) {
        for (u32 level = 0; level < levels; ++level) {
            regions.push_back(region_of(level));
        }
    } else {
        // The GPU wrote the image since it was filled: take only the levels whose guest bytes
        // changed since they were last compared.
        for (u32 level = 0; level < levels; ++level) {
            const MipInfo& mip = info.mips[level];
            const u64 hash = HashGuest(info.guest_address + mip.offset, mip.size);
            if (level < image.level_hashes.size() && hash == image.level_hashes[level]) {
                continue;
            }
            if (level < image.level_hashes.size()) {
                image.level_hashes[level] = hash;
            }
            regions.push_back(region_of(level));
        }
    }
    if (regions.empty()) {
        image.flags &= ~ImageDirtyFlags;
        return;
    }
    scheduler.EndRendering();

    auto [source, source_offset] =
        buffer_cache.ObtainBufferForImage(info.guest_address, info.guest_size);
    if (info.IsTiled()) {
        const auto& limits = instance.GetProperties().limits;
        const TilingInfo params = MakeTilingInfo(info);
        StreamBuffer& stream = buffer_cache.GetStreamBuffer();
        const u64 params_offset =
            stream.Copy(&params, sizeof(params), limits.minUniformBufferOffsetAlignment);
        // The linear side is bound as a storage buffer, so its offset needs that alignment.
        const auto linear =
            runtime.GetStagingPool().Obtain(info.guest_size, MemoryUsage::DeviceLocal,
                                            limits.minStorageBufferOffsetAlignment, false);
        scheduler.EndRendering();
        runtime.FlushBarriers();
        const vk::Pipeline pipeline = tile_manager.GetTilingPipeline(info, false);
        tile_manager.RecordTilingDispatch(pipeline,
                                          {source->Handle(), source_offset, info.guest_size},
                                          {linear.buffer->Handle(), linear.offset, info.guest_size},
                                          {stream.Handle(), params_offset, sizeof(params)},
                                          info.guest_size / (info.num_bits / 8) / 64);
        if (info.guest_size != 0) {
            runtime.MarkPendingAccess({reinterpret_cast<u64>(linear.buffer), linear.offset,
                                       linear.offset + info.guest_size - 1},
                                      Vulkan::Runtime::AccessKind::Write);
        }
        source = linear.buffer;
        source_offset = linear.offset;
    }
    for (VkBufferImageCopy& region : regions) {
        region.bufferOffset += source_offset;
    }

    if (image.backing->num_samples != info.num_samples) {
        runtime.SetBackingSamples(image, info.num_samples, false);
    }
    scheduler.EndRendering();
    Vulkan::ImageProfileScope scope;
    Vulkan::GpuProfiler::BeginImageScope(
        scope, scheduler, "image upload",
        Vulkan::ProfiledImage{static_cast<s32>(info.pixel_format), info.width, info.height});
    bool flush =
        image.GetBarriers(runtime, vk::ImageLayout::eTransferDstOptimal,
                          vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite);
    for (const VkBufferImageCopy& region : regions) {
        const u32 size = Vulkan::ImageCopyByteSize(region, info.pixel_format);
        flush = flush || runtime.OverlapsPendingWrite(*source, region.bufferOffset, size);
    }
    if (flush) {
        runtime.FlushBarriers();
    }
    scheduler.Record([buffer = static_cast<VkBuffer>(source->Handle()),
                      target = static_cast<VkImage>(image.GetImage()),
                      list = std::vector<VkBufferImageCopy>(regions.begin(), regions.end())](
                         vk::CommandBuffer cmdbuf) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBufferToImage(
            cmdbuf, buffer, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            static_cast<u32>(list.size()), list.data());
    });
    const bool exact = Common::OptimizationDisabled(11);
    for (const VkBufferImageCopy& region : regions) {
        const u32 size = Vulkan::ImageCopyByteSize(region, info.pixel_format);
        if (size == 0) {
            continue;
        }
        u64 first = region.bufferOffset;
        u64 last = region.bufferOffset + size - 1;
        if (!exact) {
            first &= ~SourcePageMask;
            last |= SourcePageMask;
        }
        runtime.MarkPendingAccess({reinterpret_cast<u64>(source), first, last},
                                  Vulkan::Runtime::AccessKind::Read);
    }
    image.flags &= ~ImageDirtyFlags;
    scope.Close();
}

} // namespace VideoCore
