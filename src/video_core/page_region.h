#pragma once

// The buffer cache's record of one 4 MiB region of guest memory that it mirrors, and the table of
// such records. A region keeps four page masks and turns changes of its CPU-modified and
// GPU-modified masks into watcher changes on the page manager, restoring two invariants at every
// apply step:
//   - writable == CPU-modified: one write watcher on each page the buffer holds current;
//   - with read tracking on, readable == ~GPU-modified: one read watcher on each page whose guest
//     copy is stale. Without read tracking the readable mask stays all set.

#include <memory>
#include <vector>

#include "common/adaptive_mutex.h"
#include "common/types.h"
#include "video_core/page_state.h"

namespace VideoCore {

class PageManager;

struct PageRegion {
    Common::AdaptiveMutex lock; ///< guards the four masks
    PageManager* tracker = nullptr;
    u64 base = 0;                                ///< guest address of page 0 (4 MiB aligned)
    bool track_reads = false;                    ///< read-back mode 2: GPU-modified pages read-watched
    PageMask cpu_modified = PageMask::All();     ///< written by the CPU since the last upload
    PageMask gpu_modified;                       ///< written by the GPU; guest copy stale
    PageMask writable = PageMask::All();         ///< pages without this region's write watcher
    PageMask readable = PageMask::All();         ///< pages without this region's read watcher

    /// Restores writable == CPU-modified: write watchers come off pages that became CPU-modified
    /// and go onto pages that were uploaded. With `lock` held.
    void ApplyWriteState();
    /// With read tracking: restores readable == ~GPU-modified (read watchers onto newly
    /// GPU-modified pages, off pages read back). Without it nothing happens. With `lock` held.
    void ApplyReadState();
    /// Marks the tracked, not GPU-modified pages of [address, address + size) inside this region
    /// CPU-modified and drops their write watchers, so further writes near a write fault do not
    /// fault again. With `lock` held.
    void OpenFaultWindow(u64 address, u64 size);

private:
    template <bool is_read>
    void ApplyState(PageMask& held, const PageMask& target);
};

/// The table of region records for the guest space: one pointer per 4 MiB, records allocated 32
/// at a time and reused through a free list. Used by the one thread that records GPU work, except
/// IsRegionGpuModified, which reads masks as they stand from any thread.
class PageRegionTable {
public:
    PageRegionTable(PageManager& tracker, bool track_reads);
    ~PageRegionTable();

    /// The region at `index` (address >> 22), or null.
    PageRegion* Find(u64 index) const { return table_[index]; }
    /// The region at `index`, created fresh (CPU-modified, no watchers) when missing.
    PageRegion& GetOrCreate(u64 index);
    /// Returns the record of region `index` to the free list (its watchers must be released).
    void Release(u64 index);

    /// Whether any page of [address, address + size) is GPU-modified. False for size 0.
    bool IsRegionGpuModified(u64 address, u64 size) const;

    PageManager& Tracker() { return tracker_; }

private:
    PageManager& tracker_;
    bool track_reads_;
    std::unique_ptr<PageRegion*[]> table_;
    std::vector<std::unique_ptr<PageRegion[]>> pools_;
    std::vector<PageRegion*> free_;
};

} // namespace VideoCore
