// Read-backs of GPU-written memory: ReadMemory widens a CPU access to an aligned window and runs
// on the command-processor thread (directly or as its host command); DownloadMemory copies the
// bytes GPU work wrote in that window's GPU-modified pages into guest memory through one staging
// slice and one submit-and-wait; HandOverToCpu gives a range to the CPU afterwards.

#include <algorithm>
#include <bit>
#include <mutex>

#include <boost/container/small_vector.hpp>

#include "common/alignment.h"
#include "common/logging/log.h"
#include "core/memory/guest_access.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/lock_order.h"
#include "video_core/memory_tracking_statistics.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace VideoCore {

namespace {

/// Calls fn(region, first page, end page) for every existing region that [address, address +
/// size) overlaps, with the part's page range inside it, in ascending order.
template <typename Fn>
void ForEachRegionPart(PageRegionTable& regions, VAddr address, u64 size, Fn&& fn) {
    if (size == 0) {
        return;
    }
    const u64 end = address + size < address ? ~u64{0} : address + size;
    const u64 last = std::min((end - 1) >> TrackedRegionBits, TrackedRegionCount - 1);
    for (u64 index = address >> TrackedRegionBits; index <= last; ++index) {
        PageRegion* region = regions.Find(index);
        if (region == nullptr) {
            continue;
        }
        const u64 base = index << TrackedRegionBits;
        const u64 part_begin = std::max(address, base) - base;
        const u64 part_end = std::min(end, base + TrackedRegionSize) - base;
        const u64 first_page = part_begin >> TrackedPageBits;
        const u64 end_page = (part_end + TrackedPageSize - 1) >> TrackedPageBits;
        fn(*region, first_page, end_page);
    }
}

} // namespace

void BufferCache::ReadMemory(VAddr address, u64 size, bool write, bool direct) {
    const auto body = [this, address, size, write] {
        const u32 bits = geometry.block_bits;
        const u64 first_block = static_cast<u32>(address >> bits);
        const u64 last_block = static_cast<u32>((address + size - 1) >> bits);
        const Buffer* arena = GetArena(first_block, last_block);
        const u64 arena_begin = arena->GuestAddress();
        const u64 arena_end = arena_begin + arena->SizeBytes();
        const u64 start = std::max((address & ~(ReadbackWindow - 1)), arena_begin);
        const u64 end = std::min(std::max(address + size, start + ReadbackWindow), arena_end);
        if (end > start) {
            DownloadMemory(arena, start, end - start);
        }
        if (write) {
            HandOverToCpu(address, size);
        }
    };
    if (direct || owner_thread == nullptr) {
        body();
        return;
    }
    ASSERT_MSG(!LockOrder::HoldsPageRegion(), "ReadMemory waits while holding a page-region lock");
    if (!owner_thread->RunAndWait(body)) {
        LOG_ERROR(Render, "Read-back of {:#x}+{:#x} not run: the command processor is gone",
                  address, size);
    }
}

void BufferCache::DownloadMemory(const Buffer* arena, VAddr address, u64 size) {
    if (size == 0) {
        return;
    }
    struct Collected {
        PageRegion* region;
        PageMask pages;
    };
    boost::container::small_vector<Collected, 2> collected;
    boost::container::small_vector<VkBufferCopy, 1> copies;
    u64 total = 0;
    const u64 arena_base = arena->GuestAddress();
    ForEachRegionPart(regions, address, size, [&](PageRegion& region, u64 p0, u64 p1) {
        const LockOrder::Scope order{LockOrder::PageRegion};
        std::scoped_lock lock{region.lock};
        PageMask range;
        range.SetRange(p0, p1, true);
        const PageMask found = range & region.gpu_modified;
        if (found.None()) {
            return;
        }
        collected.push_back({&region, found});
        for (u64 m = found.FindSet(0); m < PagesPerRegion;) {
            const u64 e = found.FindClear(m);
            const u64 r0 = region.base + m * TrackedPageSize;
            const u64 r1 = region.base + e * TrackedPageSize;
            const auto window = boost::icl::interval<u64>::right_open(r0, r1);
            const auto [first, last] = written_ranges.equal_range(window);
            for (auto it = first; it != last; ++it) {
                const u64 low = std::max(boost::icl::first(*it), r0);
                const u64 high = std::min(boost::icl::last_next(*it), r1);
                copies.push_back({low - arena_base, total, high - low});
                total += RoundUp(high - low, 64);
            }
            written_ranges.erase(window);
            m = found.FindSet(e);
        }
    });
    if (total == 0) {
        // No byte of the GPU-modified pages was written by bound work: nothing to bring back,
        // and the pages stay as they are.
        return;
    }
    const auto slice = runtime.GetStagingPool().Obtain(total, MemoryUsage::HostCached, 0, false);
    last_download_copies.assign(copies.begin(), copies.end());
    for (VkBufferCopy& copy : copies) {
        copy.dstOffset += slice.offset;
    }
    runtime.CopyBuffer(*arena, *slice.buffer, {copies.data(), copies.size()});
    scheduler.Finish();
    Buffer& staging = *slice.buffer;
    if (staging.Allocation() != nullptr && !staging.IsCoherent() && slice.size != 0) {
        staging.Allocator()->InvalidateAllocation(staging.Allocation(), slice.offset, slice.size);
    }
    for (const VkBufferCopy& copy : copies) {
        const u64 guest = arena_base + copy.srcOffset;
        if (!GuestMemory::Write(guest, slice.mapped + (copy.dstOffset - slice.offset),
                                copy.size)) {
            LOG_WARNING(Render, "Read-back of {:#x}+{:#x}: guest memory is no longer mapped",
                        guest, copy.size);
        }
    }
    // Only the bits collected above: pages the GPU wrote again since then keep theirs.
    for (const Collected& part : collected) {
        const LockOrder::Scope order{LockOrder::PageRegion};
        std::scoped_lock lock{part.region->lock};
        part.region->gpu_modified = part.region->gpu_modified & ~part.pages;
        part.region->ApplyReadState();
    }
}

namespace {

/// Sets the CPU-modified bits of pages [p0, p1) of `region` and drops the region's write
/// watchers there, counting the pages that were watched. With the region's lock held.
void MarkCpuModified(PageRegion& region, u64 p0, u64 p1) {
    PageMask range;
    range.SetRange(p0, p1, true);
    const PageMask watched = range & ~region.writable;
    u64 count = 0;
    for (u64 word : watched.words) {
        count += static_cast<u64>(std::popcount(word));
    }
    GetMemoryTrackingStatistics().invalidated_pages.fetch_add(count, std::memory_order_relaxed);
    for (u64 i = 0; i < PageMask::Words; ++i) {
        region.cpu_modified.words[i] |= range.words[i];
    }
    region.ApplyWriteState();
}

} // namespace

void BufferCache::HandOverToCpu(VAddr address, u64 size) {
    InvalidateCpuRange(address, size, false, true);
}

void BufferCache::InvalidateCpuRange(VAddr address, u64 size, bool read_back, bool direct) {
    bool read = false;
    ForEachRegionPart(regions, address, size, [&](PageRegion& region, u64 p0, u64 p1) {
        if (p0 >= p1) {
            return;
        }
        {
            const LockOrder::Scope order{LockOrder::PageRegion};
            std::scoped_lock lock{region.lock};
            if (!read_back || !region.gpu_modified.AnyInRange(p0, p1)) {
                MarkCpuModified(region, p0, p1);
                return;
            }
        }
        if (!read) {
            read = true;
            ReadMemory(address, size, true, direct);
        }
    });
}

} // namespace VideoCore
