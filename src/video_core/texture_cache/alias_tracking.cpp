// Alias tracking: images that start at one guest address and describe compatible data hold the
// same guest bytes in separate host images. Every GPU write stamps the written image from a
// global counter; the alias entry of the address names the member with the newest complete
// contents (the primary) and one written later that cannot hold all of it (the secondary).
// Before a member is used, SyncFromAlias merges a newer secondary into the primary and copies the
// primary into the member when the member is older. A GPU buffer write starting at the address
// (ClearAliases) resets the chain, so the images are refreshed from guest memory instead.
//
// A pair of the entry is trusted only while its slot is occupied by an image of its serial: slots
// are reused after deletion, serials never.

#include "common/assert.h"
#include "video_core/renderer_vulkan/runtime/alias_copy.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {
namespace {

constexpr u32 NoSlot = 0xFFFFFFFF;

/// A cached image as the alias copy reaches it.
class AliasImage final : public Vulkan::AliasCopyImage {
public:
    AliasImage(Image& image_, Vulkan::Runtime& runtime_) : image{image_}, runtime{runtime_} {}

    u32 LayerCount() const override { return image.info.layers; }
    vk::Image Handle() const override { return image.GetImage(); }
    bool GetBarriers(vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                     vk::AccessFlags2 access) override {
        return image.GetBarriers(runtime, layout, stage, access);
    }
    u32& StateFlags() override { return image.flags; }

    Image& image;
    Vulkan::Runtime& runtime;
};

/// The runtime and the GPU profiler as the alias copy reaches them.
class AliasServices final : public Vulkan::AliasCopyServices {
public:
    AliasServices(Vulkan::Runtime& runtime_, Vulkan::Scheduler& scheduler_)
        : runtime{runtime_}, scheduler{scheduler_} {}

    void SetBackingSamples(Vulkan::AliasCopyImage& image) override {
        Image& target = static_cast<AliasImage&>(image).image;
        runtime.SetBackingSamples(target, target.info.num_samples, true);
    }
    void FlushBarriers() override { runtime.FlushBarriers(); }
    void BeginImageScope(const char* text, const Vulkan::AliasCopyImage& image) override {
        const ImageInfo& info = static_cast<const AliasImage&>(image).image.info;
        Vulkan::GpuProfiler::BeginImageScope(
            scope, scheduler, text,
            Vulkan::ProfiledImage{static_cast<s32>(info.pixel_format), info.width, info.height});
    }
    void EndImageScope() override { scope.Close(); }

private:
    Vulkan::Runtime& runtime;
    Vulkan::Scheduler& scheduler;
    Vulkan::ImageProfileScope scope;
};

bool HoldsAll(const Image& x, const Image& y) {
    const std::optional<vk::Extent3D> extent = x.info.CheckCompatible(y.info);
    return extent && extent->width == y.info.width && extent->height == y.info.height &&
           extent->depth == y.info.depth;
}

} // namespace

bool TextureCache::AliasPairLive(u32 slot, u64 serial) const {
    return slot != NoSlot && images.is_live(ImageId{slot}) && images[ImageId{slot}].serial == serial;
}

void TextureCache::CopyAlias(Image& src, Image& dst, const vk::Extent3D& extent) {
    if (!src.HasBacking() || !dst.HasBacking()) {
        return;
    }
    AliasImage source{src, runtime};
    AliasImage destination{dst, runtime};
    AliasServices services{runtime, scheduler};
    Vulkan::CopyAliasImage(scheduler, services, source, destination, extent);
    alias_copies += 1;
}

void TextureCache::MarkAliasWrite(ImageId id) {
    {
        Image& stamped = images[id];
        stamped.write_stamp = NextWriteStamp();
        if ((stamped.flags & InAliasSet) == 0) {
            return;
        }
    }
    std::scoped_lock lock{lookup_mutex};
    Image& image = images[id]; // taken again: the slot vector only stays put under the lock
    AliasEntry& entry = alias_map[image.info.guest_address];
    const bool primary_live = AliasPairLive(entry.primary_slot, entry.primary_serial);
    if (primary_live) {
        const Image& primary = images[ImageId{entry.primary_slot}];
        if (!image.info.CheckCompatible(primary.info) && !primary.info.CheckCompatible(image.info)) {
            // The two cannot be copied either way: the writer alone holds the newest bytes.
            entry.Clear();
            entry.member_count = std::max(entry.member_count, 2u);
            entry.primary_slot = id.index;
            entry.primary_serial = image.serial;
            return;
        }
    }
    entry.member_count = std::max(entry.member_count, 2u);
    if (entry.secondary_slot == id.index && entry.secondary_serial == image.serial) {
        return;
    }
    if (primary_live && !HoldsAll(image, images[ImageId{entry.primary_slot}])) {
        entry.secondary_slot = id.index;
        entry.secondary_serial = image.serial;
    } else {
        entry.primary_slot = id.index;
        entry.primary_serial = image.serial;
    }
}

void TextureCache::SyncFromAlias(ImageId id) {
    Image& used = images[id];
    if ((used.flags & InAliasSet) == 0) {
        return;
    }
    const auto found = alias_map.find(used.info.guest_address);
    if (found == alias_map.end()) {
        return;
    }
    AliasEntry& entry = found.value();
    if (AliasPairLive(entry.primary_slot, entry.primary_serial)) {
        if (entry.secondary_slot == id.index && entry.secondary_serial == used.serial) {
            return;
        }
        if (entry.secondary_slot != NoSlot) {
            if (!AliasPairLive(entry.secondary_slot, entry.secondary_serial)) {
                entry.Clear();
                return;
            }
            Image& primary = images[ImageId{entry.primary_slot}];
            Image& secondary = images[ImageId{entry.secondary_slot}];
            if (entry.secondary_slot != entry.primary_slot &&
                primary.write_stamp < secondary.write_stamp) {
                const std::optional<vk::Extent3D> extent =
                    secondary.info.CheckCompatible(primary.info);
                if (!extent) {
                    entry.Clear();
                    return;
                }
                CopyAlias(secondary, primary, *extent);
                primary.write_stamp = secondary.write_stamp;
            }
            entry.ClearSecondary();
        }
    } else if (AliasPairLive(entry.secondary_slot, entry.secondary_serial)) {
        entry.primary_slot = entry.secondary_slot;
        entry.primary_serial = entry.secondary_serial;
        entry.ClearSecondary();
    } else {
        entry.Clear();
        return;
    }

    Image& primary = images[ImageId{entry.primary_slot}];
    if (entry.primary_slot == id.index || used.write_stamp >= primary.write_stamp) {
        return;
    }
    const std::optional<vk::Extent3D> extent = primary.info.CheckCompatible(used.info);
    if (!extent) {
        return;
    }
    CopyAlias(primary, used, *extent);
    used.write_stamp = primary.write_stamp;
    const bool filled = extent->width == used.info.width && extent->height == used.info.height &&
                        extent->depth == used.info.depth;
    if (HoldsAll(used, primary) && !filled) {
        // The used image now holds everything the primary had and more of its own.
        entry.primary_slot = id.index;
        entry.primary_serial = used.serial;
    }
}

void TextureCache::ClearAliases(VAddr address, u64 size) {
    readbacks->ResolveReadbacks(address, size, true, ReadbackSource::GpuPartialWrite);
    std::scoped_lock lock{lookup_mutex};
    // Each overlapping image once, also one spanning several 1 MiB pages; images that overlap
    // without starting at the address keep their stamps and flags.
    for (const u32 index : CollectImages(address, size)) {
        Image& image = images[ImageId{index}];
        if (image.info.guest_address != address) {
            continue;
        }
        DropWriteStamp(image);
        image.flags |= ContentsUnset;
    }
}

void TextureCache::DropWriteStamp(Image& image) {
    image.write_stamp = 0;
    if ((image.flags & InAliasSet) != 0) {
        const auto found = alias_map.find(image.info.guest_address);
        if (found != alias_map.end()) {
            found.value().Clear();
        }
    }
}

} // namespace VideoCore
