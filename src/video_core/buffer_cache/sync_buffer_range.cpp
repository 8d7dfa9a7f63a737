// SyncBufferRange: brings a guest range of an arena buffer up to date before GPU work uses it.
// Pages the CPU wrote since their last upload are copied through a staging slice (and become
// write-watched again); a range the work will write becomes GPU-modified (read-watched in
// read-back mode 2). With a write, every region of the range stays locked from collecting to
// marking, so no CPU write in between is lost.

#include <algorithm>
#include <atomic>
#include <memory>

#include <boost/container/small_vector.hpp>

#include "common/startup_switches.h"
#include "core/memory/guest_access.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/runtime/vk_runtime.h"

namespace VideoCore {

namespace {

std::atomic<u64> reuploaded_bytes{0};

/// Uploads under this many bytes go through small copies; larger ones through pool jobs of at
/// least this many bytes each.
constexpr u64 UploadJobBytes = 1048576;
/// With copies on the calling thread, uploads of more ranges than one and over this many bytes
/// are spread over the pool.
constexpr u64 ParallelUploadBytes = 2097151;

struct HostCopy {
    VAddr source;
    u8* destination;
    u64 size;
};
using HostCopies = boost::container::small_vector<HostCopy, 8>;

void CopyToSlice(BufferCache& cache, Buffer& staging, const HostCopy& copy) {
    ZqCopy::Item item{
        &ZqCopy::CopyGuestToStaging, &cache, copy.source, copy.destination, copy.size, &staging};
    item.copy(item);
}

} // namespace

u64 BufferCache::ReuploadedBytes() {
    return reuploaded_bytes.load(std::memory_order_relaxed);
}

void BufferCache::SyncBufferRange(Buffer& buffer, VAddr address, u32 size, bool is_written,
                                  bool is_texel_buffer) {
    if (size == 0) {
        return;
    }
    const bool precheck = !is_written && !Common::OptimizationDisabled(6);
    const bool early_stop = !Common::OptimizationDisabled(2);
    const u64 end = address + size;
    std::vector<Range> ranges;
    u64 total = 0;
    struct LockedPart {
        PageRegion* region;
        u64 first_page;
        u64 end_page;
    };
    boost::container::small_vector<LockedPart, 4> locked;
    for (u64 index = address >> TrackedRegionBits; index <= (end - 1) >> TrackedRegionBits;
         ++index) {
        PageRegion& region = regions.GetOrCreate(index);
        const u64 part_begin = std::max(address, region.base);
        const u64 part_end = std::min(end, region.base + TrackedRegionSize);
        const u64 p0 = (part_begin - region.base) >> TrackedPageBits;
        const u64 p1 = (part_end - region.base + TrackedPageSize - 1) >> TrackedPageBits;
        if (precheck && !region.cpu_modified.AnyInRange(p0, p1)) {
            continue;
        }
        region.lock.lock();
        PageMask collected;
        collected.SetRange(p0, p1, true);
        collected = collected & region.cpu_modified;
        if (!collected.None() || !early_stop) {
            region.cpu_modified = region.cpu_modified ^ collected;
            region.ApplyWriteState();
            for (u64 r0 = collected.FindSet(0); r0 < PagesPerRegion;) {
                const u64 r1 = collected.FindClear(r0);
                const u64 bytes = (r1 - r0) * TrackedPageSize;
                ranges.push_back({total, region.base + r0 * TrackedPageSize, bytes});
                total += bytes;
                r0 = collected.FindSet(r1);
            }
        }
        if (is_written) {
            locked.push_back({&region, p0, p1});
        } else {
            region.lock.unlock();
        }
    }
    if (!ranges.empty()) {
        UploadCopies(buffer, ranges, total, !is_written);
    }
    for (const LockedPart& part : locked) {
        part.region->gpu_modified.SetRange(part.first_page, part.end_page, true);
        part.region->ApplyReadState();
        part.region->lock.unlock();
    }
    if (is_written && !ranges.empty()) {
        RecordUploadCopy(buffer);
    }
    if (!is_written && is_texel_buffer) {
        // After the upload: image contents replace the uploaded bytes.
        SynchronizeMemoryFromImage(buffer, address, size);
    }
}

void BufferCache::UploadCopies(Buffer& buffer, std::vector<Range>& ranges, u64 total,
                               bool record_now) {
    for (const Range& range : ranges) {
        readbacks.ResolveReadbacks(range.address, range.size, true,
                                   ReadbackResolver::SourceBufferUpload);
    }
    reuploaded_bytes.fetch_add(total, std::memory_order_relaxed);
    const auto slice = runtime.GetStagingPool().Obtain(total, MemoryUsage::HostUncached, 0, false);
    Buffer& staging = *slice.buffer;
    if (!Common::OptimizationDisabled(8) && total < UploadJobBytes) {
        upload_statistics.small_copies += ranges.size();
        for (const Range& range : ranges) {
            SmallGuestCopy({&ZqCopy::CopyGuestToStaging, this, range.address,
                            slice.mapped + range.offset, range.size, &staging});
        }
    } else if (!Common::OptimizationDisabled(8)) {
        auto batch = std::make_shared<HostCopies>();
        u64 batch_bytes = 0;
        std::vector<ZqCopy::Job> jobs;
        jobs.reserve(total / UploadJobBytes + 1);
        const auto close_batch = [&] {
            upload_statistics.pool_jobs += 1;
            jobs.push_back(ZqCopy::Job{[this, &staging, copies = std::move(batch)] {
                for (const HostCopy& copy : *copies) {
                    CopyToSlice(*this, staging, copy);
                }
            }});
            batch = std::make_shared<HostCopies>();
            batch_bytes = 0;
        };
        // A range longer than a job is cut where its job closes, so that the jobs of one long
        // run (a whole 4 MiB region, say) spread over the workers instead of one taking it all.
        for (const Range& range : ranges) {
            for (u64 done = 0; done < range.size;) {
                const u64 piece = std::min(range.size - done, UploadJobBytes - batch_bytes);
                batch->push_back({range.address + done, slice.mapped + range.offset + done, piece});
                batch_bytes += piece;
                done += piece;
                if (batch_bytes >= UploadJobBytes) {
                    close_batch();
                }
            }
        }
        if (!batch->empty()) {
            close_batch();
        }
        // Queued together, so the workers start while this thread goes on recording.
        ZqCopy::SubmitAll(std::move(jobs));
    } else {
        upload_statistics.caller_copies += ranges.size();
        const auto copy_range = [&](u64 i) {
            CopyToSlice(*this, staging,
                        {ranges[i].address, slice.mapped + ranges[i].offset, ranges[i].size});
        };
        const bool parallel = total > ParallelUploadBytes && ranges.size() > 1 &&
                              ZqCopy::GetPool().HasWorkers() && !Common::OptimizationDisabled(17) &&
                              !ZqCopy::InJob();
        if (parallel) {
            ZqCopy::ParallelFor(ranges.size(), copy_range);
        } else {
            for (u64 i = 0; i < ranges.size(); ++i) {
                copy_range(i);
            }
        }
    }
    pending_copy.staging = &staging;
    pending_copy.regions.clear();
    for (const Range& range : ranges) {
        pending_copy.regions.push_back(
            {slice.offset + range.offset, range.address - buffer.GuestAddress(), range.size});
    }
    if (record_now) {
        RecordUploadCopy(buffer);
    }
}

void BufferCache::RecordUploadCopy(Buffer& buffer) {
    runtime.CopyBuffer(*pending_copy.staging, buffer, pending_copy.regions);
    pending_copy.regions.clear();
    pending_copy.staging = nullptr;
}

} // namespace VideoCore
