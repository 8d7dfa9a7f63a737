#pragma once

// VideoCore::Image: one cached guest image on the host GPU: its description, one Vulkan image per
// sample count in use (its backings; barriers, views and the handle refer to the current one),
// per-backing barrier state and views, and the cache's bookkeeping fields.
//
// Threads: an image has no lock of its own; it is created, transitioned and given views under the
// texture cache's lock or on the thread that records GPU work. The serial counter and the
// creation-time total are process-wide atomics.

#include <deque>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>

#include "common/scope_timers.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {
class Instance;
}

namespace VideoCore {

class Image;

using ImageId = Common::SlotId;
using ImageViewId = Common::SlotId;

/// Flags of an image's state word.
enum ImageFlagBits : u32 {
    GuestMaybeChanged = 0x1, ///< guest pages of the image may have been written
    GuestChanged = 0x2,      ///< guest bytes of the image were written
    ContentsUnset = 0x4,     ///< nothing has written the image yet
    GpuWritten = 0x8,        ///< the GPU wrote the image
    VideoOutImage = 0x10,    ///< registered as a display buffer by video out
    InPageTable = 0x40,      ///< registered in the cache's page table
    Visited = 0x80,          ///< scratch mark while scanning pages
    InAliasSet = 0x100,      ///< member of an alias set
};

/// Flags of how an image is bound.
enum ImageBindingFlagBits : u8 {
    BoundAsTexture = 0x1,
    BoundAsRenderTarget = 0x2,
    NeedsRebind = 0x4,    ///< replaced while bound in this draw (rebind after overlap resolution)
    BoundWithWrite = 0x8, ///< bound again with a written resource in this draw
};

/// Bits of an image's usage word (`carried_state`), which a replacing image inherits.
enum ImageUsageBits : u32 {
    UsageSampled = 0x1,
    UsageStorage = 0x2,
    UsageColorTarget = 0x4,
    UsageDepthTarget = 0x8,
};

/// Mip levels and layers of an image.
struct SubresourceRange {
    u32 base_level = 0;
    u32 base_layer = 0;
    u32 level_count = 1;
    u32 layer_count = 1;

    bool operator==(const SubresourceRange&) const = default;
};

/// What an image needs of the runtime (the renderer's copy, clear and barrier operations): the
/// list of pending image barriers that the next flush records, and backing switches between
/// sample counts.
class ImageRuntime {
public:
    virtual ~ImageRuntime() = default;
    /// The pending image barriers; GetBarriers appends to them.
    virtual std::vector<vk::ImageMemoryBarrier2>& PendingImageBarriers() = 0;
    /// Makes `image`'s current backing the one with `num_samples` samples, creating it on first
    /// use; copies the contents across when `copy_contents` is set.
    virtual void SetBackingSamples(Image& image, u32 num_samples, bool copy_contents) = 0;
};

/// Per-subresource barrier state, kept only while a partial transition is outstanding.
struct SubresourceState {
    vk::PipelineStageFlags2 stage{};
    vk::AccessFlags2 access{};
    vk::ImageLayout layout = vk::ImageLayout::eUndefined;
};

/// One Vulkan image of an image, for one sample count, with its barrier state and views.
struct ImageBacking {
    ImageBacking() { create_info.samples = vk::SampleCountFlagBits::e1; }
    ~ImageBacking();
    ImageBacking(const ImageBacking&) = delete;
    ImageBacking& operator=(const ImageBacking&) = delete;

    /// Creates the Vulkan image and its memory and binds them. A backing that already has an
    /// image, and any creation failure, stop the process.
    void Create(const vk::ImageCreateInfo& image_ci);

    vk::Device device;
    VkMemory::Allocator* allocator = nullptr;
    VkMemory::Allocation* allocation = nullptr;
    vk::Image image;
    vk::ImageCreateInfo create_info{};
    void* mapped = nullptr;
    vk::PipelineStageFlags2 stage{};
    vk::AccessFlags2 access{};
    vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    std::vector<SubresourceState> subresource_states;
    boost::container::small_vector<ImageViewInfo, 4> view_infos;
    boost::container::small_vector<u32, 4> view_ids;
    u32 last_view = 0;
    u32 num_samples = 1;
};

/// The process-wide total of image construction time (frame statistics).
Common::StatCounter& ImageCreateTimeTotal();

/// The device capabilities that shape an image's create info.
struct ImageDeviceCaps {
    bool attachment_feedback_loop = false; ///< the attachment-feedback-loop layout extension
    bool view_2d_of_3d = false;            ///< 2D views of 3D images, for images and samplers
    bool block_texel_view = false;         ///< block-texel-view-compatible images
};

/// The capabilities of `instance`'s device.
ImageDeviceCaps ImageCapsOf(const Vulkan::Instance& instance);

/// What an image of some kind is created with, before the device's format answers.
struct ImageUsage {
    vk::ImageCreateFlags create_flags{};
    vk::ImageUsageFlags usage{};
    vk::FormatFeatureFlags format_features{}; ///< required of the host format
    vk::ImageAspectFlags aspect{};
};

/// The create flags, usage, required format features and aspect of an image with `props`:
/// block-compressed images are sampled, stored and copied; depth images are depth-stencil
/// attachments without storage; colour images are also colour attachments (and feedback-loop
/// attachments on devices with that layout).
ImageUsage ImageUsageFor(const ImageProperties& props, const ImageDeviceCaps& caps);

class Image {
public:
    /// Builds the image for `info` and its first backing. An Undefined format leaves the image
    /// without a backing. Creation failures stop the process.
    Image(const Vulkan::Instance& instance, ImageRuntime& runtime,
          Common::SlotVector<ImageView>& image_views, const ImageInfo& info);
    /// The same with the device capabilities given (a subset of what the device has).
    Image(const Vulkan::Instance& instance, ImageRuntime& runtime,
          Common::SlotVector<ImageView>& image_views, const ImageInfo& info,
          const ImageDeviceCaps& caps);
    /// Destroys the views of every backing, then the backings.
    ~Image();

    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) = delete;
    Image(const Image&) = delete;

    /// The view of the current backing for `view_info`, created on first request. With
    /// `ensure_native_samples`, an image whose current backing differs from its own sample count
    /// in being multisampled switches back to a backing of its own count first, with the
    /// contents for an image of one level and one layer.
    ImageView& FindView(const ImageViewInfo& view_info, bool ensure_native_samples = true);

    /// Appends to the runtime's pending list the barriers that move the current backing (or
    /// `range` of it) to `layout`, `stage` and `access`. True when it appended any.
    bool GetBarriers(ImageRuntime& runtime_, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                     vk::AccessFlags2 access, std::optional<SubresourceRange> range = {});

    /// The backing requested with `samples` samples, created on first use (its Vulkan image has
    /// the most samples the device supports up to that count, and the image's name with the count
    /// and " (backing)"); the current backing stays current. A new backing starts in UNDEFINED
    /// with no views.
    ImageBacking& FindOrAddBacking(u32 samples);
    /// FindOrAddBacking, then makes that backing current. Contents are not copied; the runtime's
    /// SetBackingSamples does that around this call.
    ImageBacking& SelectBacking(u32 samples);

    bool HasBacking() const { return backing != nullptr; }
    vk::Image GetImage() const { return backing != nullptr ? backing->image : vk::Image{}; }
    const Vulkan::Instance& GetInstance() const { return *instance; }

    u32 flags = GuestMaybeChanged | GuestChanged | ContentsUnset;
    u8 binding_flags = 0;   ///< ImageBindingFlagBits of the draw being recorded
    u32 carried_state = 0;  ///< usage word: ImageUsageBits
    bool render_target = false; ///< drawn to as a colour or depth target
    /// A stencil plane's companion image: the depth image it belongs to (id, serial); none when
    /// the id is invalid.
    u32 companion_id = 0xFFFFFFFF;
    u64 companion_serial = 0;
    u64 track_addr = 0;
    u64 track_addr_end = 0;
    u64 cpu_addr = 0;
    u64 cpu_addr_end = 0;
    ImageBacking* backing = nullptr;
    u64 lru_tick = ~u64{0};
    u64 last_use_tick = 0;
    u32 cache_slot = 0xFFFFFFFF; ///< the cache's own field
    u64 cache_word = 0;          ///< the cache's own field
    u64 serial = 0;
    u64 write_stamp = 0;
    ImageInfo info;
    ImageRuntime* runtime = nullptr;
    Common::SlotVector<ImageView>* image_views = nullptr;
    vk::ImageAspectFlags aspect_mask = vk::ImageAspectFlagBits::eColor;
    vk::SampleCountFlags supported_samples = vk::SampleCountFlagBits::e1;
    vk::ImageUsageFlags usage_flags{};
    vk::FormatFeatureFlags format_features{};
    std::deque<ImageBacking> backings; ///< elements never move
    boost::container::static_vector<u64, MaxMipLevels> level_hashes;
    u64 lru_node = 0;
    u64 sample_hash = 0;

private:
    /// "Image WxHxD <tile mode> <format> <address>:<size> L:<layers> M:<levels> S:<samples>".
    std::string DebugName(u32 samples) const;

    const Vulkan::Instance* instance = nullptr;
};

} // namespace VideoCore
