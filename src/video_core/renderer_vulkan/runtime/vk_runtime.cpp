/*
 * Records buffer copies, fills, image clears, image copies and image readbacks, and places the
 * barriers that keep them in order. Each transfer ends rendering, asks the tracker or the images
 * whether earlier work conflicts, flushes the barriers if so, and then records its command. Only
 * after that does it enter its buffer ranges as pending and add its stages to global_barrier. The
 * tracker, global_barrier, image_barriers and the access cache's generation describe one and the
 * same span of work, so FlushBarriers resets them together. The free functions work out layer
 * counts, byte sizes and the number of staging streams to keep.
 */
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "common/zero_fill.h"
#include "video_core/renderer_vulkan/scheduler/gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/record_list.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/blit_helper.h"

namespace Vulkan {

namespace {

// The low 12 bits of an address: MarkSourceRead uses it to widen a range to whole 4 KiB pages.
constexpr u64 PageMask = 0xFFF;
constexpr vk::PipelineStageFlags2 CopyStage = vk::PipelineStageFlagBits2::eCopy;
constexpr vk::PipelineStageFlags2 ClearStage = vk::PipelineStageFlagBits2::eClear;
constexpr vk::AccessFlags2 TransferWrite = vk::AccessFlagBits2::eTransferWrite;

// Read anew at every call, so a switch changed while running takes effect at the next access.
// Relaxed order is enough because no other data is published through this mask.
u64 DisabledOptimizations() {
    return Common::GetDisabledOptimizationsMask().live.load(std::memory_order_relaxed);
}

/// The copy classes are the Vulkan image types of the guest types.
using CopyClass = vk::ImageType;
namespace CopyClasses {
constexpr CopyClass OneD = vk::ImageType::e1D;
constexpr CopyClass TwoD = vk::ImageType::e2D;
constexpr CopyClass ThreeD = vk::ImageType::e3D;
} // namespace CopyClasses

/// Records `list` through `emit(data, count)`, one command per piece a record chunk can carry
/// (the whole list at once in direct recording).
template <typename T, typename Emit>
void RecordInPieces(Scheduler& scheduler, std::span<const T> list, Emit&& emit) {
    // Direct recording hands the caller's own pointer to `emit`, even for an empty list; the
    // deferred path below emits nothing for an empty list.
    if (!scheduler.IsRecordingDeferred()) {
        emit(list.data(), static_cast<u32>(list.size()));
        return;
    }
    // If a chunk could carry 100 elements, a list of 250 would become three commands of 100, 100
    // and 50. `emit` must therefore give the same result when the list is split, as copy regions
    // and image barriers do here.
    for (std::size_t done = 0; done < list.size();) {
        const std::span<const T> piece =
            list.subspan(done, std::min<std::size_t>(list.size() - done, MaxRecordListCount<T>));
        // Room is reserved before the piece is placed, and `emit` gets the placed pointer instead
        // of the caller's. A deferred command runs after FlushBarriers has cleared image_barriers
        // and after CopyImage's local list is gone, so it must not point into either.
        scheduler.ReserveRecordData(RecordListBytes(piece));
        emit(PlaceRecordList(scheduler, piece), static_cast<u32>(piece.size()));
        done += piece.size();
    }
}

} // namespace

// Turns a size in MiB into a count of 16 MiB stream buffers, rounding down: "100" gives 6 and "15"
// gives 0. A null text (variable not set) gives the default without a warning.
u64 StagingKeepCount(const char* text) {
    if (text == nullptr) {
        return DefaultStagingKeepCount;
    }
    const std::string_view view{text};
    u64 mib = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), mib);
    // from_chars leaves `mib` untouched on overflow, so the largest value is put in by hand: a
    // number too big for 64 bits means "keep as many as possible", not an error.
    if (error == std::errc::result_out_of_range) {
        mib = std::numeric_limits<u64>::max();
    } else if (error != std::errc{} || end != view.data() + view.size()) {
        // Reached by an empty text, by a sign or a leading blank, and by trailing characters as in
        // "64MB", where parsing stops before the end.
        LOG_WARNING(Render_Vulkan, "ZQ_STAGING_KEEP_MB={} is not a number of MiB; keeping {}",
                    view, DefaultStagingKeepCount);
        return DefaultStagingKeepCount;
    }
    constexpr u64 MiB = u64{1} << 20;
    // Saturates instead of wrapping: from 2^44 MiB upwards the product no longer fits in 64 bits,
    // and a wrapped value could turn a huge request into a tiny one.
    const u64 bytes =
        mib > std::numeric_limits<u64>::max() / MiB ? std::numeric_limits<u64>::max() : mib * MiB;
    return bytes / VideoCore::StagingStreamSize;
}

// Gives the layer counts for one copy between two images, where `depth` is the 3D side's depth at
// the mip level being copied. Between a 2D and a 3D image, layers on one side stand for depth
// slices on the other, so the 2D side's count is also the number of slices to copy. CopyImage
// calls this once per level, because the depth shrinks from level to level while the layer count
// does not.
CopyLayers SanitizeCopyLayers(const VideoCore::ImageInfo& src, const VideoCore::ImageInfo& dst,
                              u32 depth) {
    const u32 src_layers = src.layers;
    const u32 dst_layers = dst.layers;
    const CopyClass src_class = VideoCore::ConvertImageType(src.type);
    const CopyClass dst_class = VideoCore::ConvertImageType(dst.type);
    // The warnings are logged here, not in helpers, so that they name this function.
    if (src_class == CopyClasses::ThreeD && src_layers != 1) {
        LOG_WARNING(Render_Vulkan, "Coercing copy 3D source layers {} to 1.", src_layers);
    }
    if (dst_class == CopyClasses::ThreeD && dst_layers != 1) {
        LOG_WARNING(Render_Vulkan, "Coercing copy 3D destination layers {} to 1.", dst_layers);
    }
    // Two 1D or two 2D images copy layer to layer, so both sides get the smaller count: 6 and 4
    // layers give {4, 4}.
    if (src_class == dst_class && src_class != CopyClasses::ThreeD) {
        if (src_layers != dst_layers) {
            LOG_WARNING(Render_Vulkan,
                        "Coercing copy source layers {} and destination layers {} to minimum.",
                        src_layers, dst_layers);
        }
        const u32 layers = std::min(src_layers, dst_layers);
        return {layers, layers};
    }
    // A source of 6 layers gives {4, 1} for a depth of 4 and {6, 1} for a depth of 8.
    if (src_class == CopyClasses::TwoD && dst_class == CopyClasses::ThreeD) {
        if (src_layers != depth) {
            LOG_WARNING(Render_Vulkan,
                        "Coercing copy 2D source layers {} to 3D destination depth {}",
                        src_layers, depth);
        }
        // The depth slices beyond the source's layers have no source to come from.
        return {std::min(depth, src_layers), 1};
    }
    if (src_class == CopyClasses::ThreeD && dst_class == CopyClasses::TwoD) {
        if (dst_layers != depth) {
            LOG_WARNING(Render_Vulkan,
                        "Coercing copy 2D destination layers {} to 3D source depth {}",
                        dst_layers, depth);
        }
        // Only as many slices as the destination has layers can land.
        return {1, std::min(depth, dst_layers)};
    }
    // What is left is 3D to 3D, which gives {1, 1}, and pairs with exactly one 1D side. The latter
    // may come out unequal; CopyImage takes the minimum of the two.
    return {src_class == CopyClasses::ThreeD ? 1 : src_layers,
            dst_class == CopyClasses::ThreeD ? 1 : dst_layers};
}

// Counts the bytes from the region's first to its last byte in the buffer, not the full pitch of
// the last row or image. With 4-byte texels, a 100 x 50 extent and a row length of 128, the pitch
// is 512 and the last row 400 bytes, so the result is 400 + 512 * 49 = 25,488. Leaving out the
// padding keeps the range from overlapping neighbours that the copy does not write.
u32 ImageCopyByteSize(const VkBufferImageCopy& region, vk::Format format) {
    const u32 block_size = vk::blockSize(format);
    const std::array<u8, 3> extent = vk::blockExtent(format);
    const u32 bw = extent[0];
    const u32 bh = extent[1];
    const VkExtent3D size = region.imageExtent;
    // Vulkan reads a row length or image height of 0 as "tightly packed", that is, equal to the
    // extent.
    const u32 row_length = region.bufferRowLength != 0 ? region.bufferRowLength : size.width;
    const u32 image_height = region.bufferImageHeight != 0 ? region.bufferImageHeight : size.height;
    // Rounding up to whole blocks makes partial blocks count in full: 10 texels in a format with
    // 4-texel blocks take 3 blocks.
    const u32 row_pitch = (row_length + bw - 1) / bw * block_size;
    const u32 last_row = (size.width + bw - 1) / bw * block_size;
    const u32 rows_per_image = (image_height + bh - 1) / bh;
    const u32 last_image_rows = (size.height + bh - 1) / bh;
    // Depth slices and array layers are laid out alike in the buffer, one image after another, so
    // their product counts the images.
    const u32 images = size.depth * region.imageSubresource.layerCount;
    return last_row + row_pitch * (last_image_rows - 1 + rows_per_image * (images - 1));
}

Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_},
      staging{instance_, scheduler_, scheduler_.GetMasterSemaphore()},
      keep_count{Vulkan::StagingKeepCount(std::getenv("ZQ_STAGING_KEEP_MB"))} {
    auto& streams = staging.Streams(VideoCore::MemoryUsage::HostUncached);
    // Only the HostUncached class starts with stream buffers; the other classes get their first
    // one when a request finds none. The use stamp of 0 equals the pool's starting stamp, so these
    // buffers do not look idle at first.
    for (u32 i = 0; i < InitialStagingStreams; ++i) {
        auto stream = std::make_unique<VideoCore::StreamBuffer>(
            instance, scheduler, VideoCore::MemoryUsage::HostUncached, VideoCore::StagingStreamSize);
        // lavapipe's memory is this process's own shared memory, which no device reads behind
        // the mapping, so its pages may be handed back to the kernel to be zeroed.
        Common::ZeroFill(stream->MappedSpan(),
                         instance.GetDriverID() == vk::DriverId::eMesaLlvmpipe);
        streams.push_back({std::move(stream), 0});
    }
    // When the tracker runs out of nodes it asks for a flush, which empties it.
    tracker.SetFlushRequest(Common::UniqueFunction<void>{[this] { FlushBarriers(); }});
    // The destination half is set once and covers all later commands, so a flush need not know
    // what comes next. The source half starts empty and collects stages as work is recorded; an
    // empty source stage mask means that no memory barrier has been asked for.
    global_barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    global_barrier.dstAccessMask =
        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
    blit_helper = std::make_unique<VideoCore::BlitHelper>(instance, scheduler);
}

Runtime::~Runtime() = default;

// Copies, fills and clears of this kind are not allowed inside a rendering scope, so each transfer
// below calls this before it records.
void Runtime::EndRendering() {
    if (scheduler.IsRendering()) {
        scheduler.ForceEndRendering();
    }
}

// Enters a range in the tracker unless the cache shows that the same range and kind are already
// pending. The cache is sound because an entry counts only in the generation in which it was
// written, and FlushBarriers starts a new generation whenever it empties the tracker.
void Runtime::MarkPendingAccess(const BufferAccessTracker::Range& range, AccessKind kind) {
    if ((DisabledOptimizations() & NoAccessCacheBit) != 0) {
        tracker_adds += 1;
        tracker.Add(range, kind);
        return;
    }
    const u32 kind_value = static_cast<u32>(kind);
    // The hash only picks the slot. The whole key is compared below, so a collision costs another
    // tracker insertion and replaces the older entry, but cannot drop an access.
    u64 h = range.handle ^ (u64{kind_value} << 61) ^ (range.first * 0x9E3779B97F4A7C15ull) ^
            (range.last << 13);
    h ^= h >> 31;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
    // Masking in place of a modulo relies on AccessCacheSize being a power of two.
    CacheEntry& entry = access_cache[h & (AccessCacheSize - 1)];
    if (entry.generation == generation && entry.key == range.handle &&
        entry.first == range.first && entry.last == range.last && entry.kind == kind_value) {
        return;
    }
    tracker_adds += 1;
    tracker.Add(range, kind);
    // A flush requested by Add started a new generation, which now holds the range.
    entry = CacheEntry{range.handle, range.first, range.last, generation, kind_value};
}

// The key is the address of the Buffer object, not its Vulkan handle. CopyBuffer builds its keys
// the same way; a lookup under another key would miss the pending ranges.
bool Runtime::OverlapsPendingWrite(const VideoCore::Buffer& buffer, u64 offset, u64 size) const {
    return tracker.OverlapsPendingWrite(reinterpret_cast<u64>(&buffer), offset, size);
}

bool Runtime::OverlapsPendingAccess(const VideoCore::Buffer& buffer, u64 offset, u64 size) const {
    return tracker.OverlapsPendingAccess(reinterpret_cast<u64>(&buffer), offset, size);
}

// Turns everything pending into barrier commands and forgets it. It returns early when there is
// nothing to order, which also leaves rendering open and the generation unchanged.
void Runtime::FlushBarriers() {
    bool with_memory = global_barrier.srcStageMask != vk::PipelineStageFlags2{};
    if (!with_memory && image_barriers.empty() && tracker.Empty()) {
        return;
    }
    EndRendering();
    // A copy, because global_barrier is reset at the end of this method while a deferred command
    // may run later. The lambda below captures this copy by value and points Vulkan at its own
    // member.
    VkMemoryBarrier2 memory = global_barrier;
    if (!with_memory && !tracker.Empty()) {
        // Ranges entered without masks still need their barrier: take every earlier write.
        memory.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        memory.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        with_memory = true;
    }
    const auto emit = [&](const VkImageMemoryBarrier2* images, u32 count) {
        scheduler.Record([memory, with_memory, images, count](vk::CommandBuffer cmdbuf) {
            VkDependencyInfo dependency{};
            dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
            dependency.memoryBarrierCount = with_memory ? 1 : 0;
            dependency.pMemoryBarriers = with_memory ? &memory : nullptr;
            dependency.imageMemoryBarrierCount = count;
            dependency.pImageMemoryBarriers = images;
            VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2(cmdbuf, &dependency);
        });
        // Only the first of several barrier commands carries the memory barrier.
        with_memory = false;
    };
    if (image_barriers.empty()) {
        emit(nullptr, 0);
    } else {
        // The cast below reads the C++ wrappers as the C structures, which needs both to have the
        // same size.
        static_assert(sizeof(vk::ImageMemoryBarrier2) == sizeof(VkImageMemoryBarrier2));
        RecordInPieces(scheduler,
                       std::span<const VkImageMemoryBarrier2>{
                           reinterpret_cast<const VkImageMemoryBarrier2*>(image_barriers.data()),
                           image_barriers.size()},
                       emit);
    }
    // Reset only after the barriers are recorded. The destination half of global_barrier stays as
    // the constructor set it; the new generation makes every cache entry stale without touching
    // the array.
    image_barriers.clear();
    tracker.Clear();
    global_barrier.srcStageMask = vk::PipelineStageFlags2{};
    global_barrier.srcAccessMask = vk::AccessFlags2{};
    generation += 1;
}

// Enters a copy's source range as a pending read, by default widened to whole pages: bytes 0x1234
// to 0x1250 become 0x1000 to 0x1FFF. Small reads in one page then become the same range, which the
// cache can answer. The price is that a later write elsewhere in that page also causes a flush.
void Runtime::MarkSourceRead(const VideoCore::Buffer& buffer, u64 first, u64 last) {
    if ((DisabledOptimizations() & ExactSourceRangesBit) == 0) {
        first &= ~PageMask;
        last |= PageMask;
    }
    Mark(buffer, first, last, AccessKind::Read);
    // No access mask is added: a write that follows a read has to wait for it, but there is no
    // written data to make available.
    global_barrier.srcStageMask |= CopyStage;
}

// Finds the smallest source and destination spans that hold all regions, with exclusive ends:
// sources of 16 bytes at 0 and at 64 give [0, 80). An empty list would leave each begin at the
// maximum and each end at 0, so callers must pass at least one region.
CopySpans SpansOf(std::span<const VkBufferCopy> regions) {
    CopySpans spans{~u64{0}, 0, ~u64{0}, 0};
    for (const VkBufferCopy& region : regions) {
        spans.source_begin = std::min(spans.source_begin, region.srcOffset);
        spans.source_end = std::max(spans.source_end, region.srcOffset + region.size);
        spans.destination_begin = std::min(spans.destination_begin, region.dstOffset);
        spans.destination_end = std::max(spans.destination_end, region.dstOffset + region.size);
    }
    return spans;
}

void Runtime::CopyBuffer(const VideoCore::Buffer& src, const VideoCore::Buffer& dst,
                         std::span<const VkBufferCopy> regions) {
    ASSERT_MSG(!regions.empty(), "A buffer copy without regions");
    EndRendering();
    const u64 src_key = reinterpret_cast<u64>(&src);
    const u64 dst_key = reinterpret_cast<u64>(&dst);
    // Above four regions, one span per side replaces the checks and marks for each region. The
    // gaps between regions then count as touched, which may cause a needless flush but cannot miss
    // a conflict.
    const bool as_union = regions.size() > 4;
    CopySpans spans{};
    bool conflict = false;
    if (as_union) {
        spans = SpansOf(regions);
        // The source conflicts only with pending writes, since two reads need no order; the
        // destination conflicts with reads and writes alike.
        conflict = tracker.OverlapsPendingWrite(src_key, spans.source_begin,
                                                spans.source_end - spans.source_begin) ||
                   tracker.OverlapsPendingAccess(dst_key, spans.destination_begin,
                                                 spans.destination_end - spans.destination_begin);
    } else {
        // All regions are checked before anything is recorded, because no barrier can be put
        // between the regions of one copy command.
        for (const VkBufferCopy& region : regions) {
            conflict = conflict ||
                       tracker.OverlapsPendingWrite(src_key, region.srcOffset, region.size) ||
                       tracker.OverlapsPendingAccess(dst_key, region.dstOffset, region.size);
        }
    }
    // The flush has to come before the copy is recorded and before its ranges are marked. Marked
    // earlier, they would be cleared by this flush, and later work would not wait for the copy.
    if (conflict) {
        FlushBarriers();
    }
    RecordInPieces(scheduler, regions,
                   [this, src_buffer = static_cast<VkBuffer>(src.Handle()),
                    dst_buffer = static_cast<VkBuffer>(dst.Handle())](const VkBufferCopy* list,
                                                                      u32 count) {
                       scheduler.Record([src_buffer, dst_buffer, list,
                                         count](vk::CommandBuffer cmdbuf) {
                           VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBuffer(cmdbuf, src_buffer,
                                                                         dst_buffer, count, list);
                       });
                   });
    // Takes an exclusive end and turns it into the tracker's inclusive last byte. The masks are
    // set after the mark: if the mark fills the tracker and sets off a flush, that flush zeroes
    // the masks, and bits set before it would be lost while the new range stays pending.
    const auto mark_write = [&](u64 begin, u64 end) {
        Mark(dst, begin, end - 1, AccessKind::Write);
        global_barrier.srcStageMask |= CopyStage;
        global_barrier.srcAccessMask |= TransferWrite;
    };
    if (as_union) {
        MarkSourceRead(src, spans.source_begin, spans.source_end - 1);
        mark_write(spans.destination_begin, spans.destination_end);
        return;
    }
    for (const VkBufferCopy& region : regions) {
        if (region.size == 0) {
            continue; // touches nothing
        }
        MarkSourceRead(src, region.srcOffset, region.srcOffset + region.size - 1);
        mark_write(region.dstOffset, region.dstOffset + region.size);
    }
}

void Runtime::FillBuffer(const VideoCore::Buffer& buffer, u64 offset, u64 size, u32 value) {
    EndRendering();
    if (OverlapsPendingAccess(buffer, offset, size)) {
        FlushBarriers();
    }
    scheduler.Record([handle = static_cast<VkBuffer>(buffer.Handle()), offset, size,
                      value](vk::CommandBuffer cmdbuf) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdFillBuffer(cmdbuf, handle, offset, size, value);
    });
    // An empty fill leaves nothing pending, and offset + size - 1 would lie before the range, or
    // wrap around at offset 0.
    if (size == 0) {
        return;
    }
    Mark(buffer, offset, offset + size - 1, AccessKind::Write);
    // Synchronisation2 places vkCmdFillBuffer in the copy stage, not in the clear stage: a
    // barrier from the clear stage alone would not order the fill before what follows.
    global_barrier.srcStageMask |= ClearStage | CopyStage;
    global_barrier.srcAccessMask |= TransferWrite;
}

void Runtime::ClearImage(VideoCore::Image& image, const VideoCore::SubresourceRange& range,
                         const VkClearValue& value) {
    EndRendering();
    // A true result means that a barrier has to be recorded first, so that the image is in the
    // transfer destination layout which the clear command names. The tracker is not involved: it
    // holds buffer ranges only.
    if (image.GetBarriers(*this, vk::ImageLayout::eTransferDstOptimal, ClearStage, TransferWrite,
                          range)) {
        FlushBarriers();
    }
    const VkImageSubresourceRange subresources{VK_IMAGE_ASPECT_COLOR_BIT, range.base_level,
                                               range.level_count, range.base_layer,
                                               range.layer_count};
    scheduler.Record([handle = static_cast<VkImage>(image.GetImage()), color = value.color,
                      subresources](vk::CommandBuffer cmdbuf) {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdClearColorImage(
            cmdbuf, handle, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &subresources);
    });
    // Replaces the low three state bits as a group, so no earlier state survives beside
    // GpuWritten.
    image.flags = (image.flags & ~u32{0x7}) | VideoCore::GpuWritten;
}

void Runtime::CopyImage(VideoCore::Image& src, VideoCore::Image& dst) {
    const VideoCore::ImageInfo& src_info = src.info;
    const VideoCore::ImageInfo& dst_info = dst.info;
    if (src_info.pixel_format != dst_info.pixel_format &&
        Common::Log::GetGpuLogLevel() <= Common::Log::Debug) {
        LOG_DEBUG(Render_Vulkan,
                  "Copy between different formats: src={}, dst={}. Result may be undefined.",
                  vk::to_string(src_info.pixel_format), vk::to_string(dst_info.pixel_format));
    }
    const CopyClass src_class = VideoCore::ConvertImageType(src_info.type);
    const CopyClass dst_class = VideoCore::ConvertImageType(dst_info.type);
    const u32 levels = std::min(src_info.levels, dst_info.levels);
    const u32 width = src_info.width;
    const u32 height = src_info.height;
    // When the destination is 3D its depth counts, otherwise the source's; for a 2D and 3D pair
    // this picks the 3D side either way.
    const u32 depth = dst_class == CopyClasses::ThreeD ? dst_info.depth : src_info.depth;

    SetBackingSamples(dst, dst_info.num_samples, false);
    SetBackingSamples(src, src_info.num_samples, true);

    // Stencil is masked out on both sides, so a depth-stencil image has only its depth copied.
    const VkImageAspectFlags src_aspect =
        static_cast<VkImageAspectFlags>(src.aspect_mask) & ~VkImageAspectFlags{VK_IMAGE_ASPECT_STENCIL_BIT};
    const VkImageAspectFlags dst_aspect =
        static_cast<VkImageAspectFlags>(dst.aspect_mask) & ~VkImageAspectFlags{VK_IMAGE_ASPECT_STENCIL_BIT};
    boost::container::small_vector<VkImageCopy, 8> copies;
    for (u32 level = 0; level < levels; ++level) {
        const u32 w = std::max(width >> level, 1u);
        const u32 h = std::max(height >> level, 1u);
        const u32 d = std::max(depth >> level, 1u);
        // Taken per level, since the usable slices change: 6 source layers into a 3D image of
        // depth 8 give 6 slices at level 0, 4 at level 1 and 2 at level 2.
        const CopyLayers layers = SanitizeCopyLayers(src_info, dst_info, d);
        u32 src_layers = 1;
        u32 dst_layers = 1;
        u32 extent_depth = 1;
        // Vulkan describes a copy between 2D layers and 3D slices with the layer count on the 2D
        // side, a layer count of 1 on the 3D side, and an extent depth equal to that number of
        // layers.
        if (src_class == CopyClasses::TwoD && dst_class == CopyClasses::ThreeD) {
            src_layers = layers.src;
            extent_depth = layers.src;
        } else if (src_class == CopyClasses::ThreeD && dst_class == CopyClasses::TwoD) {
            dst_layers = layers.dst;
            extent_depth = layers.dst;
        } else if (src_class == CopyClasses::ThreeD) {
            extent_depth = d;
        } else {
            src_layers = dst_layers = std::min(layers.src, layers.dst);
        }
        copies.push_back(VkImageCopy{{src_aspect, level, 0, src_layers},
                                     {0, 0, 0},
                                     {dst_aspect, level, 0, dst_layers},
                                     {0, 0, 0},
                                     {w, h, extent_depth}});
    }

    EndRendering();
    // Both results go into variables so that both calls are made. Joined directly with ||, a true
    // result for the source would skip the destination's transition.
    const bool src_barrier =
        src.GetBarriers(*this, vk::ImageLayout::eTransferSrcOptimal, CopyStage,
                        vk::AccessFlagBits2::eTransferRead);
    const bool dst_barrier =
        dst.GetBarriers(*this, vk::ImageLayout::eTransferDstOptimal, CopyStage, TransferWrite);
    if (src_barrier || dst_barrier) {
        FlushBarriers();
    }
    RecordInPieces(scheduler, std::span<const VkImageCopy>{copies.data(), copies.size()},
                   [this, src_image = static_cast<VkImage>(src.GetImage()),
                    dst_image = static_cast<VkImage>(dst.GetImage())](const VkImageCopy* list,
                                                                     u32 count) {
                       scheduler.Record([src_image, dst_image, list,
                                         count](vk::CommandBuffer cmdbuf) {
                           VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyImage(
                               cmdbuf, src_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst_image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, count, list);
                       });
                   });
    MarkCopied(src, dst);
}

// The destination takes over whether its contents were written by the GPU from the source; its own
// low three bits are dropped, since the copy replaces what they described.
void Runtime::MarkCopied(const VideoCore::Image& src, VideoCore::Image& dst) {
    dst.flags &= ~u32{0x7};
    if ((src.flags & VideoCore::GpuWritten) != 0) {
        dst.flags |= VideoCore::GpuWritten;
    }
}

void Runtime::DownloadImage(VideoCore::Image& image, const VideoCore::Buffer& buffer,
                            std::span<const VkBufferImageCopy> regions) {
    SetBackingSamples(image, image.info.num_samples, true);
    EndRendering();
    ImageProfileScope scope;
    GpuProfiler::BeginImageScope(scope, scheduler, "image download",
                                 ProfiledImage{static_cast<s32>(image.info.pixel_format),
                                               image.info.width, image.info.height});
    // The image's result comes first, so its transition is requested in any case. The buffer
    // checks after it stop mattering once a flush is due, because one flush covers everything
    // pending.
    bool flush = image.GetBarriers(*this, vk::ImageLayout::eTransferSrcOptimal, CopyStage,
                                   vk::AccessFlagBits2::eTransferRead);
    for (const VkBufferImageCopy& region : regions) {
        const u32 size = ImageCopyByteSize(region, image.info.pixel_format);
        flush = flush || OverlapsPendingAccess(buffer, region.bufferOffset, size);
    }
    if (flush) {
        FlushBarriers();
    }
    RecordInPieces(scheduler, regions,
                   [this, handle = static_cast<VkImage>(image.GetImage()),
                    target = static_cast<VkBuffer>(buffer.Handle())](const VkBufferImageCopy* list,
                                                                    u32 count) {
                       scheduler.Record([handle, target, list, count](vk::CommandBuffer cmdbuf) {
                           VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyImageToBuffer(
                               cmdbuf, handle, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                               count, list);
                       });
                   });
    // A second pass after recording, for the same reason as in CopyBuffer: the flush above would
    // have wiped marks made in the first loop. Ranges are entered region by region, with no union
    // for long lists.
    for (const VkBufferImageCopy& region : regions) {
        const u32 size = ImageCopyByteSize(region, image.info.pixel_format);
        if (size == 0) {
            continue;
        }
        Mark(buffer, region.bufferOffset, region.bufferOffset + size - 1, AccessKind::Write);
        global_barrier.srcStageMask |= CopyStage;
        global_barrier.srcAccessMask |= TransferWrite;
    }
    scope.Close();
}

} // namespace Vulkan
