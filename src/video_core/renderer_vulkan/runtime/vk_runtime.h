#pragma once

// Vulkan::Runtime: the renderer's transfer service (buffer copies and fills, image clears, image
// copies and downloads, sample-count changes, colour/depth reinterpretation and mip copies) on one
// scheduler, with batched synchronisation. No operation places a barrier for itself: the buffer
// ranges read and written since the last flush (the access tracker), the pending image
// transitions and one accumulated global memory barrier go out together as one
// vkCmdPipelineBarrier2 when a new access conflicts with a pending one, and at the start of every
// submission (the draw scheduler's pre-submit hook calls FlushBarriers). The runtime also owns the
// staging pool and the blit helper.
//
// Threads: the recording thread of the scheduler only; no lock. The deferred commands capture
// everything by value or point into their record chunk, so the record thread reads nothing the
// runtime owns.

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/stream_buffer.h"
#include "video_core/renderer_vulkan/runtime/buffer_access_tracker.h"
#include "video_core/renderer_vulkan/runtime/staging_buffer_pool.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
class BlitHelper;
}

namespace Vulkan {

class Instance;
class Scheduler;

using StagingPool = VideoCore::StagingBufferPool<VideoCore::Buffer, VideoCore::StreamBuffer>;

/// Stream buffers kept per class when ZQ_STAGING_KEEP_MB is unset (512 MiB).
inline constexpr u64 DefaultStagingKeepCount = 32;

/// The number of 16 MiB stream buffers each staging class keeps however idle, from the text of
/// ZQ_STAGING_KEEP_MB (MiB, unsigned decimal, rounded down to whole 16 MiB; null: the default).
/// Values beyond what 64 bits of bytes hold saturate; text that is not a number logs a warning
/// and gives the default.
u64 StagingKeepCount(const char* text);

/// How many layers each side of an image copy uses.
struct CopyLayers {
    u32 src;
    u32 dst;
    bool operator==(const CopyLayers&) const = default;
};

/// The layers of a copy of one level with `depth` texels of depth (at least 1) between images of
/// different dimensionality, with the coercion warnings. A 3D depth larger than the layers of the
/// 2D image on the other side is clamped to those layers. An image type outside the 1D, 2D and
/// 3D classes stops.
CopyLayers SanitizeCopyLayers(const VideoCore::ImageInfo& src, const VideoCore::ImageInfo& dst,
                              u32 depth);

/// Bytes of the buffer that `region` spans for `format`, from its first byte to one past its last
/// (bufferOffset not included); 0 for a format without block traits.
u32 ImageCopyByteSize(const VkBufferImageCopy& region, vk::Format format);

/// The byte ranges a list of buffer copies covers: on each side, from the lowest offset to the
/// highest end. The list must not be empty.
struct CopySpans {
    u64 source_begin = 0;
    u64 source_end = 0;
    u64 destination_begin = 0;
    u64 destination_end = 0;
};
CopySpans SpansOf(std::span<const VkBufferCopy> regions);

class Runtime final : public VideoCore::ImageRuntime {
public:
    /// Disabled-optimisations bit: every pending access goes straight into the tracker.
    static constexpr u64 NoAccessCacheBit = 0x200;
    /// Disabled-optimisations bit: copy sources are tracked exactly, not as whole 4 KiB pages.
    static constexpr u64 ExactSourceRangesBit = 0x800;
    static constexpr u32 AccessCacheSize = 512;
    /// Stream buffers the staging pool starts with (HostUncached, zero-filled).
    static constexpr u32 InitialStagingStreams = 8;

    /// Builds the runtime on `scheduler`, which records its commands; both outlive it. Reads
    /// ZQ_STAGING_KEEP_MB. The caller installs FlushBarriers in the scheduler's pre-submit hook.
    Runtime(const Instance& instance, Scheduler& scheduler);
    ~Runtime() override;

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    using AccessKind = BufferAccessTracker::AccessKind;

    /// Enters bytes [range.first, range.last] of the buffer keyed range.handle (the address of its
    /// VideoCore::Buffer) as pending; the same range and kind entered again before the next flush
    /// is dropped by the access cache.
    void MarkPendingAccess(const BufferAccessTracker::Range& range, AccessKind kind);
    /// Whether bytes [offset, offset + size) of `buffer` overlap a pending write.
    bool OverlapsPendingWrite(const VideoCore::Buffer& buffer, u64 offset, u64 size) const;
    /// Whether they overlap a pending read or write.
    bool OverlapsPendingAccess(const VideoCore::Buffer& buffer, u64 offset, u64 size) const;

    /// Adds stages and accesses that the next flush's memory barrier waits for (work recorded
    /// since the last flush that reads or writes the pending ranges).
    void AddPendingSource(vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) {
        global_barrier.srcStageMask |= stage;
        global_barrier.srcAccessMask |= access;
    }
    /// Records all pending synchronisation as one barrier and empties it; records nothing when
    /// nothing is pending.
    void FlushBarriers();

    /// Copies `regions` (at least one) from `src` to `dst`.
    void CopyBuffer(const VideoCore::Buffer& src, const VideoCore::Buffer& dst,
                    std::span<const VkBufferCopy> regions);
    /// Fills bytes [offset, offset + size) of `buffer` with the 32-bit `value`.
    void FillBuffer(const VideoCore::Buffer& buffer, u64 offset, u64 size, u32 value);
    /// Clears `range` of the colour image `image` to `value`'s colour; the image is then written
    /// by the GPU and no longer waits for guest memory.
    void ClearImage(VideoCore::Image& image, const VideoCore::SubresourceRange& range,
                    const VkClearValue& value);
    /// Copies every mip level both images have from `src` into `dst` (depth aspect only for
    /// depth-stencil images), reconciling array layers with 3D depth.
    void CopyImage(VideoCore::Image& src, VideoCore::Image& dst);
    /// Copies `regions` of `image` into `buffer`.
    void DownloadImage(VideoCore::Image& image, const VideoCore::Buffer& buffer,
                       std::span<const VkBufferImageCopy> regions);

    /// One clean-up pass of the staging pool (the command processor's clean-up calls it).
    void TrimStagingPool() { staging.Trim(keep_count); }

    StagingPool& GetStagingPool() { return staging; }
    u64 StagingKeepCount() const { return keep_count; }
    VideoCore::BlitHelper& GetBlitHelper() { return *blit_helper; }
    Scheduler& GetScheduler() { return scheduler; }

    // VideoCore::ImageRuntime.
    std::vector<vk::ImageMemoryBarrier2>& PendingImageBarriers() override {
        return image_barriers;
    }
    /// Makes `image`'s backing for `num_samples` current, creating it on first use; nothing when
    /// it is current already. With `copy_contents` the new backing is redrawn from the old one
    /// (every sample; the pipeline rasterises with the new backing's real count). Colour images
    /// of one level and one layer only; a depth image, or a copy of a larger one, stops.
    void SetBackingSamples(VideoCore::Image& image, u32 num_samples, bool copy_contents) override;

    /// Moves the contents of `src` into `dst` where a colour and a depth image share guest
    /// memory: a plain image copy where the device allows it (VK_KHR_maintenance8, or two images
    /// of one kind), else through staging memory of the copy's size; a single-sampled source
    /// into a multisampled depth image is redrawn, depth sample i from colour component i. A
    /// multisampled source or colour destination is not copied (one warning).
    void CopyColorAndDepth(VideoCore::Image& src, VideoCore::Image& dst);
    /// Copies level 0 of `src` into `dst` through bytes [offset, ...) of `buffer`: image to
    /// buffer, a by-region barrier, buffer to image, depth aspects without their stencil. Both
    /// images single-level with equal layer counts (else the process stops).
    void CopyImageWithBuffer(VideoCore::Image& src, VideoCore::Image& dst,
                             const VideoCore::Buffer& buffer, u64 offset);
    /// Copies the single-level `src` into level `mip`, from layer `slice` on, of `dst`; the
    /// source's extent and pitch must be that level's (in 4 x 4 blocks for block-compressed
    /// images), else the process stops.
    void CopyMip(VideoCore::Image& src, VideoCore::Image& dst, u32 mip, u32 slice);

    /// The pending state, for statistics and tests.
    const BufferAccessTracker& Tracker() const { return tracker; }
    u32 Generation() const { return generation; }
    const vk::MemoryBarrier2& GlobalBarrier() const { return global_barrier; }
    /// Ranges handed to the tracker so far (those the access cache did not drop).
    u64 TrackerAdds() const { return tracker_adds; }

private:
    /// MarkPendingAccess for a range of `buffer` given by its first and last byte.
    void Mark(const VideoCore::Buffer& buffer, u64 first, u64 last, AccessKind kind) {
        MarkPendingAccess({reinterpret_cast<u64>(&buffer), first, last}, kind);
    }
    /// Records a copy source read: widened to whole pages unless switched off.
    void MarkSourceRead(const VideoCore::Buffer& buffer, u64 first, u64 last);
    void EndRendering();
    /// After a copy from `src`: `dst` no longer waits for guest memory, and is GPU-written when
    /// `src` is (or it already was).
    static void MarkCopied(const VideoCore::Image& src, VideoCore::Image& dst);

    struct CacheEntry {
        u64 key = 0;
        u64 first = 0;
        u64 last = 0;
        u32 generation = 0;
        u32 kind = 0;
    };

    const Instance& instance;
    Scheduler& scheduler;
    StagingPool staging;
    u64 keep_count = DefaultStagingKeepCount;
    BufferAccessTracker tracker;
    std::vector<vk::ImageMemoryBarrier2> image_barriers;
    vk::MemoryBarrier2 global_barrier{};
    std::array<CacheEntry, AccessCacheSize> access_cache{};
    u32 generation = 1;
    u64 tracker_adds = 0;
    std::unique_ptr<VideoCore::BlitHelper> blit_helper;
};

} // namespace Vulkan
