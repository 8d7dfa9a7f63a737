// ObtainBufferForImage: where an image refresh reads an image's guest bytes from. When the GPU
// wrote any page of the range through a buffer, the newest bytes are in the arena and guest
// memory is not read; otherwise a staging slice is filled from guest memory by host copies that
// complete before the recorded work is submitted.

#include "common/startup_switches.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {
namespace {

/// Copies under this size are one small copy; larger ones one pool job per this many bytes.
constexpr u64 ImageCopyJobBytes = 1048576;

} // namespace

std::pair<Buffer*, u64> BufferCache::ObtainBufferForImage(VAddr address, u32 size) {
    readbacks.ResolveReadbacks(address, size, true, ReadbackResolver::SourceBufferForImage);
    if (IsRegionGpuModified(address, size)) {
        image_fetch_statistics.arena_fetches += 1;
        return EnsureResidentInArena(address, size, false, false);
    }
    const u64 alignment = instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    const auto slice =
        runtime.GetStagingPool().Obtain(size, MemoryUsage::HostUncached, alignment, false);
    Buffer& staging = *slice.buffer;
    const auto item_at = [&](u64 offset, u64 length) {
        return ZqCopy::Item{&ZqCopy::CopyGuestToStaging, this,   address + offset,
                            slice.mapped + offset,       length, &staging};
    };
    if (Common::OptimizationDisabled(8)) {
        image_fetch_statistics.caller_copies += 1;
        ZqCopy::Item item = item_at(0, size);
        item.copy(item);
    } else if (size == 0) {
        // Nothing to copy.
    } else if (size < ImageCopyJobBytes) {
        image_fetch_statistics.small_copies += 1;
        SmallGuestCopy(item_at(0, size));
    } else {
        std::vector<ZqCopy::Job> jobs;
        jobs.reserve(size / ImageCopyJobBytes + 1);
        for (u64 offset = 0; offset < size; offset += ImageCopyJobBytes) {
            image_fetch_statistics.pool_jobs += 1;
            jobs.push_back(ZqCopy::Job{
                [item =
                     item_at(offset, std::min<u64>(ImageCopyJobBytes, size - offset))]() mutable {
                    item.copy(item);
                }});
        }
        ZqCopy::SubmitAll(std::move(jobs));
    }
    return {&staging, slice.offset};
}

} // namespace VideoCore
