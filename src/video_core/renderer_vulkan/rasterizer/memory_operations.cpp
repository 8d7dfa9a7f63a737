// The rasterizer's memory operations: DMA fills and copies (in guest memory when no GPU copy of
// it is newer, else recorded), CPU writes and unmaps of guest memory, and the two fault entries.

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/logging/log.h"
#include "common/startup_switches.h"
#include "core/fault/own_memory.h"
#include "core/memory/guest_access.h"
#include "video_core/lock_order.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"

namespace Vulkan {

namespace {

/// Disabled-optimisations bit: no write-fault window.
constexpr u64 NoFaultWindowBit = 16;

/// The entry check's reason slot of every memory operation ("rasterizer"). The check drains the
/// draw pipe on the command-processor thread and returns at once on every other thread.
constexpr u32 EntryReason = 261;

/// Clips a GDS range to the GDS buffer; false when nothing of it is left.
bool ClipToGds(u64 offset, u32& size) {
    const u64 limit = VideoCore::BufferCache::GdsBufferSize;
    if (offset >= limit) {
        LOG_WARNING(Render, "GDS offset {:#x} lies past the 64 KiB GDS; access dropped", offset);
        return false;
    }
    if (size > limit - offset) {
        LOG_WARNING(Render, "GDS range {:#x}+{:#x} clipped to the 64 KiB GDS", offset, size);
        size = static_cast<u32>(limit - offset);
    }
    return true;
}

} // namespace

void Rasterizer::WriteAsCpu(VAddr address, const void* data, u64 size) {
    if (size == 0) {
        return;
    }
    // Before the bytes land, so an image's sample hash still shows its old contents.
    if (IsRegionGpuMapped(address, size)) {
        InvalidateMemory(address, size, OnGpuThread());
    }
    if (!GuestMemory::Write(address, data, size)) {
        LOG_WARNING(Render, "CPU write of {:#x}+{:#x} reaches unmapped guest memory", address,
                    size);
    }
}

void Rasterizer::FillBuffer(VAddr address, u32 size, u32 value, bool in_gds) {
    DrainDrawPipe(EntryReason, __LINE__, "FillBuffer");
    if ((address & 3) != 0 || (size & 3) != 0) {
        LOG_WARNING(Render,
                    "FillBuffer address {:#x} and size {:#x} must be a multiple of 4 bytes; fill "
                    "dropped",
                    address, size);
        return;
    }
    if (in_gds) {
        if (size != 0 && ClipToGds(address, size)) {
            runtime.FillBuffer(buffer_cache.GetGdsBuffer(), address, size, value);
        }
        return;
    }
    {
        const VideoCore::LockOrder::Scope order{VideoCore::LockOrder::TextureCache};
        std::scoped_lock lock{texture_cache.LookupMutex()};
        auto& metadata = texture_cache.SurfaceMetadataMap();
        if (const auto found = metadata.find(address); found != metadata.end()) {
            found.value().clear_mask = 0xFFFFFFFF;
        }
    }
    if (!buffer_cache.IsRegionGpuModified(address, size)) {
        const std::vector<u32> words(size / 4, value);
        WriteAsCpu(address, words.data(), size);
        return;
    }
    texture_cache.ClearAliases(address, size);
    const auto [buffer, offset] = buffer_cache.EnsureResident(address, size, true, false);
    runtime.FillBuffer(*buffer, offset, size, value);
}

void Rasterizer::CopyBuffer(VAddr destination, VAddr source, u32 size, bool destination_in_gds,
                            bool source_in_gds) {
    DrainDrawPipe(EntryReason, __LINE__, "CopyBuffer");
    if (size == 0) {
        return;
    }
    if (!destination_in_gds && !source_in_gds &&
        !buffer_cache.IsRegionGpuModified(destination, size) &&
        !buffer_cache.IsRegionGpuModified(source, size) &&
        texture_cache.FindImageFromRange(source, size, false) == Common::NullSlotId) {
        // A plain CPU copy; pending image readbacks over the source land first, as a CPU read of
        // it would make them.
        texture_cache.Readbacks().ResolveReadbacks(source, size, OnGpuThread(),
                                                   VideoCore::ReadbackSource::CpuRead);
        std::vector<u8> bytes(size);
        GuestMemory::Read(source, bytes.data(), size);
        WriteAsCpu(destination, bytes.data(), size);
        return;
    }
    texture_cache.ClearAliases(destination, size);
    if ((source_in_gds && !ClipToGds(source, size)) ||
        (destination_in_gds && !ClipToGds(destination, size))) {
        return;
    }
    VideoCore::Buffer& gds = buffer_cache.GetGdsBuffer();
    const u64 migrations = buffer_cache.CopyMigrations();
    auto [src_buffer, src_offset] = source_in_gds
                                        ? std::pair{&gds, u64{source}}
                                        : buffer_cache.EnsureResident(source, size, false, true);
    const auto [dst_buffer, dst_offset] =
        destination_in_gds ? std::pair{&gds, u64{destination}}
                           : buffer_cache.EnsureResident(destination, size, true, true);
    if (buffer_cache.CopyMigrations() != migrations) {
        // The destination's residency moved the source's arena memory: read it where it is now.
        buffer_cache.Relocate(src_buffer, src_offset, size);
    }
    const VkBufferCopy region{src_offset, dst_offset, size};
    runtime.CopyBuffer(*src_buffer, *dst_buffer, {&region, 1});
}

bool Rasterizer::OnWriteFault(VAddr address, bool gpu_thread) {
    DrainDrawPipe(EntryReason, __LINE__, "OnWriteFault");
    DrainDrawPipe(EntryReason, __LINE__, "InvalidateMemory");
    if (address > ~u64{0} - 8 || !IsRegionGpuMapped(address, 8)) {
        return false;
    }
    if (!InvalidateMemory(address, 8, gpu_thread)) {
        return false;
    }
    if (fault_window <= VideoCore::TrackedPageSize ||
        Common::OptimizationDisabled(NoFaultWindowBit)) {
        return true;
    }
    const u64 begin = address & ~(fault_window - 1);
    const u64 end = begin + fault_window;
    VideoCore::PageRegionTable& regions = buffer_cache.Regions();
    for (u64 index = begin >> VideoCore::TrackedRegionBits;
         index <= (end - 1) >> VideoCore::TrackedRegionBits && index < VideoCore::TrackedRegionCount;
         ++index) {
        VideoCore::PageRegion* region = regions.Find(index);
        if (region == nullptr) {
            continue;
        }
        const u64 part_begin = std::max(begin, region->base);
        const u64 part_end = std::min(end, region->base + VideoCore::TrackedRegionSize);
        const VideoCore::LockOrder::Scope order{VideoCore::LockOrder::PageRegion};
        std::scoped_lock lock{region->lock};
        region->OpenFaultWindow(part_begin, part_end - part_begin);
    }
    return true;
}

bool Rasterizer::OnReadFault(VAddr address, bool gpu_thread) {
    DrainDrawPipe(EntryReason, __LINE__, "ReadMemory");
    if (address > ~u64{0} - 8 || !IsRegionGpuMapped(address, 8)) {
        return false;
    }
    if (!page_manager.HasReadWatch(address)) {
        // Not a page we protected: the game's own protection, whose fault belongs to the rest of
        // the chain (claiming it would retry the access for ever). The one exception is a page
        // whose watch another thread's fault has just resolved: it reads now, and the access is
        // retried.
        u8 probe = 0;
        return Core::ReadOwnMemory(address, &probe, 1) == 1;
    }
    const bool resolved = texture_cache.Readbacks().ResolveReadbacks(
        address, 8, gpu_thread, VideoCore::ReadbackSource::CpuRead);
    if (!resolved || buffer_cache.IsRegionGpuModified(address, 8)) {
        buffer_cache.ReadMemory(address, 8, false, gpu_thread);
    }
    return true;
}

bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool gpu_thread) {
    texture_cache.Readbacks().ResolveReadbacks(address, size, gpu_thread,
                                               VideoCore::ReadbackSource::CpuWrite);
    buffer_cache.InvalidateCpuRange(address, size, readback_mode != 0, gpu_thread);
    texture_cache.InvalidateCpuWrite(address, size);
    return true;
}

void Rasterizer::MapMemory(VAddr address, u64 size) {
    page_manager.Backend().OnMap(address, size);
    gpu_mapped_ranges.Insert(address, size);
}

void Rasterizer::UnmapMemory(VAddr address, u64 size) {
    DrainDrawPipe(EntryReason, __LINE__, "UnmapMemory");
    buffer_cache.InvalidateCpuRange(address, size, readback_mode != 0, false);
    texture_cache.Readbacks().CancelReadbacks(address, size);
    texture_cache.DeleteImagesInRange(address, size);
    gpu_mapped_ranges.Erase(address, size);
}

} // namespace Vulkan
