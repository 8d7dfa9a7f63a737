// What CPU writes and unmaps do to cached images. A write into an image's bytes makes it
// guest-changed; a write that only touches a page the image shares either shortens the image's
// tracked range by that page or, when the image lies wholly inside the written pages, makes it
// maybe-changed, so the next refresh compares its sample hash before uploading anything.

#include <mutex>

#include "video_core/lock_order.h"
#include "video_core/page_manager.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

constexpr u64 PageMaskBits = 4095;

void MarkMaybeChanged(Image& image) {
    if (image.sample_hash == 0) {
        image.sample_hash = ImageSampleHash(image.info);
    }
    image.flags |= GuestMaybeChanged;
}

/// After a tracked range lost its first or last page: an empty range is no range, and the image
/// it covered may have changed.
void DropIfEmpty(Image& image) {
    if (image.track_addr == image.track_addr_end) {
        MarkMaybeChanged(image);
        image.track_addr = 0;
        image.track_addr_end = 0;
    }
}

} // namespace

void TextureCache::InvalidateCpuWrite(VAddr address, u64 size) {
    if (size == 0) {
        return;
    }
    const u64 aligned_begin = address & ~PageMaskBits;
    const u64 aligned_end = (address + size + PageMaskBits) & ~PageMaskBits;
    const u64 write_end = address + size;
    const LockOrder::Scope order{LockOrder::TextureCache};
    std::scoped_lock lock{lookup_mutex};
    const auto unwatch = [this](u64 begin, u64 end) {
        if (end > begin) {
            page_manager.UpdatePageWatchers<false, false>(begin, end - begin);
        }
    };
    for (const u32 index : CollectImages(aligned_begin, aligned_end - aligned_begin)) {
        Image& image = images[ImageId{index}];
        const u64 image_begin = image.info.guest_address;
        const u64 image_end = image_begin + image.info.guest_size;
        u64& tracked_begin = image.track_addr;
        u64& tracked_end = image.track_addr_end;
        const bool tracked = tracked_begin != 0 && tracked_end != 0;
        const auto untrack_all = [&] {
            if (tracked) {
                unwatch(tracked_begin, tracked_end);
                tracked_begin = 0;
                tracked_end = 0;
            }
        };
        if (image_begin < write_end && address < image_end) {
            // The write lands in the image's bytes.
            DropWriteStamp(image);
            image.flags |= GuestChanged;
            untrack_all();
        } else if (aligned_end < image_end) {
            // Only the image's first page, before its bytes: stop watching that page.
            if (tracked && image_begin >= tracked_begin) {
                const u64 boundary = (image_begin & ~PageMaskBits) + PageMaskBits + 1;
                tracked_begin = boundary;
                DropIfEmpty(image);
                unwatch(image_begin, boundary);
            }
        } else if (image_begin >= aligned_begin) {
            // The image lies wholly inside the written pages without being written.
            MarkMaybeChanged(image);
            untrack_all();
        } else if (tracked && tracked_end >= image_end) {
            // Only the image's last page, after its bytes: stop watching that page.
            const u64 boundary = image_end & ~PageMaskBits;
            tracked_end = boundary;
            DropIfEmpty(image);
            unwatch(boundary, image_end);
        }
    }
}

void TextureCache::DeleteImagesInRange(VAddr address, u64 size) {
    if (size == 0) {
        return;
    }
    const LockOrder::Scope order{LockOrder::TextureCache};
    std::scoped_lock lock{lookup_mutex};
    for (const u32 index : CollectImages(address, size)) {
        DeleteImage(ImageId{index});
    }
}

} // namespace VideoCore
