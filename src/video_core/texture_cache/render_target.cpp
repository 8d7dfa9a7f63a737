// Render-target preparation: what happens to a colour target's image before a draw writes it.
// A target is drawn to many times per submission, so a fast check skips the lock, the page
// tracking, the LRU move and the refresh for a registered, clean, fully tracked target that was
// already touched in this submission; only the alias stamp and the metadata lookups remain.

#include "common/startup_switches.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {
namespace {

bool NeedsNoPreparation(const Image& image, u64 submission_epoch) {
    if ((Common::GetDisabledOptimizationsMask().live.load(std::memory_order_relaxed) &
         TextureCache::NoRenderTargetFastPathBit) != 0) {
        return false;
    }
    return TextureCache::IsCleanAndTracked(image) && image.lru_tick == submission_epoch;
}

} // namespace

bool TextureCache::IsCleanAndTracked(const Image& image) {
    return (image.flags & InPageTable) != 0 &&
           (image.flags & (InAliasSet | ImageDirtyFlags)) == 0 &&
           image.track_addr == image.cpu_addr && image.track_addr_end == image.cpu_addr_end;
}

void TextureCache::RefreshUnlessCurrent(ImageId id) {
    if (NeedsNoPreparation(images[id], submission_epoch)) {
        rt_counters.fast.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    rt_counters.full.fetch_add(1, std::memory_order_relaxed);
    std::scoped_lock lock{lookup_mutex};
    TrackImageTail(id);
    TouchImage(images[id]);
    RefreshImageFromGuest(images[id]);
    SyncFromAlias(id);
}

ImageId TextureCache::FindImageStartingAt(VAddr address, u64 size) {
    std::scoped_lock lock{lookup_mutex};
    for (const u32 index : CollectImages(address, size)) {
        if (images[ImageId{index}].info.guest_address == address) {
            return ImageId{index};
        }
    }
    return ImageId{};
}

ImageId TextureCache::InsertImage(const ImageInfo& info) {
    std::scoped_lock lock{lookup_mutex};
    return CreateImage(info);
}

ImageView& TextureCache::PrepareRenderTarget(ImageId id, const ImageDesc& desc) {
    Image& image = images[id];
    image.flags |= GpuWritten;
    if (switches.readback_linear && (!image.info.IsTiled() || image.info.width <= 8)) {
        std::scoped_lock download_lock{download_mutex};
        download_images.insert(id.index);
    }
    image.carried_state |= UsageColorTarget;
    image.render_target = true;
    RefreshUnlessCurrent(id);
    MarkAliasWrite(id);

    // Other threads delete images, and with them their metadata entries, under the lock; growing
    // the slot vectors moves every image and view, so the image is taken again under it.
    std::scoped_lock lock{lookup_mutex};
    Image& target = images[id];
    for (const auto& [address, kind] :
         {std::pair{desc.info.cmask_address, 0u}, std::pair{desc.info.fmask_address, 1u}}) {
        if (address == 0) {
            continue;
        }
        surface_metadata.try_emplace(address, SurfaceMetadata{kind, 0xFFFFFFFF});
        (kind == 0 ? target.info.cmask_address : target.info.fmask_address) = address;
    }
    return target.FindView(desc.view_info, false);
}

} // namespace VideoCore
