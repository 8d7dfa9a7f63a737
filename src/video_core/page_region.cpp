// Apply steps and the fault window of a region, and the region table (see page_region.h).

#include "video_core/page_region.h"

#include "video_core/page_manager.h"

namespace VideoCore {

namespace {
constexpr u64 RecordsPerPool = 32;
} // namespace

// Takes this region's write watchers off pages that turned CPU-modified and puts them on pages
// that are no longer so. The caller edits cpu_modified first; the difference from writable is the
// work to do.
void PageRegion::ApplyWriteState() {
    ApplyState<false>(writable, cpu_modified);
}

void PageRegion::ApplyReadState() {
    // Without tracking, readable keeps the all-set value from GetOrCreate, so there is no read
    // watcher to move.
    if (track_reads) {
        ApplyState<true>(readable, ~gpu_modified);
    }
}

template <bool is_read>
void PageRegion::ApplyState(PageMask& held, const PageMask& target) {
    // `held` has a bit set where this region holds no watcher; it becomes `target`. A caller
    // changes one direction between applies, but both are handled all the same.
    const PageMask delta = held ^ target;
    if (delta.None()) {
        return;
    }
    // Both masks must be computed before held is overwritten. With held 0b0011 and target 0b0110,
    // delta is 0b0101: page 2 gives up its watcher and page 0 gains one.
    const PageMask released = delta & target;
    const PageMask taken = delta & held;
    held = target;
    if (!released.None()) {
        tracker->UpdatePageWatchersForRegion<false, is_read>(base, released);
    }
    if (!taken.None()) {
        tracker->UpdatePageWatchersForRegion<true, is_read>(base, taken);
    }
}

void PageRegion::OpenFaultWindow(u64 address, u64 size) {
    // A window that starts below the region is clipped to page 0; one that also ends at or below
    // base gets end 0 and is dropped as empty.
    const u64 start = address > base ? address - base : 0;
    if (start >= TrackedRegionSize) {
        return;
    }
    const u64 end = address + size > base ? address + size - base : 0;
    const u64 first_page = start >> TrackedPageBits;
    // The end rounds up so that a partly covered last page counts. Offsets 0x1800 to 0x2800 give
    // first_page 1 and end_page 3, so pages 1 and 2.
    const u64 end_page = (end + TrackedPageSize - 1) >> TrackedPageBits;
    if (first_page >= end_page || end_page > PagesPerRegion) {
        return;
    }
    PageMask range;
    range.SetRange(first_page, end_page, true);
    // GPU-modified pages stay out because their guest copy is stale, and pages already writable
    // have no write watcher to drop.
    const PageMask window = range & ~gpu_modified & ~writable;
    if (window.None()) {
        return;
    }
    for (u64 i = 0; i < PageMask::Words; ++i) {
        cpu_modified.words[i] |= window.words[i];
    }
    ApplyWriteState();
}

PageRegionTable::PageRegionTable(PageManager& tracker, bool track_reads)
    : tracker_{tracker}, track_reads_{track_reads},
      table_{std::make_unique<PageRegion*[]>(TrackedRegionCount)} {}

PageRegionTable::~PageRegionTable() = default;

PageRegion& PageRegionTable::GetOrCreate(u64 index) {
    if (PageRegion* region = table_[index]) {
        return *region;
    }
    if (free_.empty()) {
        // Each pool is its own heap array, so record pointers in the table and free list stay
        // valid when pools_ grows.
        pools_.push_back(std::make_unique<PageRegion[]>(RecordsPerPool));
        PageRegion* pool = pools_.back().get();
        for (u64 i = RecordsPerPool; i-- > 0;) {
            free_.push_back(&pool[i]);
        }
    }
    PageRegion* region = free_.back();
    free_.pop_back();
    // A record from the free list still carries its former region's base and masks, so every field
    // but the lock is set again.
    region->tracker = &tracker_;
    region->base = index << TrackedRegionBits;
    region->track_reads = track_reads_;
    region->cpu_modified = PageMask::All();
    region->gpu_modified = PageMask{};
    region->writable = PageMask::All();
    region->readable = PageMask::All();
    table_[index] = region;
    return *region;
}

// Only the table entry is cleared here. A watcher still held would be forgotten, since GetOrCreate
// resets both watcher masks to all set.
void PageRegionTable::Release(u64 index) {
    if (PageRegion* region = table_[index]) {
        table_[index] = nullptr;
        free_.push_back(region);
    }
}

bool PageRegionTable::IsRegionGpuModified(u64 address, u64 size) const {
    if (size == 0) {
        return false;
    }
    // A range that wraps past the top of the address space is cut at the highest u64 value.
    const u64 end = address + size < address ? ~u64{0} : address + size;
    // Using end - 1 keeps a range that stops on a region boundary out of the next region. 0x3FF000
    // with size 0x2000 visits page 1023 of region 0 and page 0 of region 1.
    const u64 last_region = std::min((end - 1) >> TrackedRegionBits, TrackedRegionCount - 1);
    for (u64 index = address >> TrackedRegionBits; index <= last_region; ++index) {
        const PageRegion* region = table_[index];
        if (region == nullptr) {
            continue;
        }
        const u64 region_base = index << TrackedRegionBits;
        const u64 first = address > region_base ? (address - region_base) >> TrackedPageBits : 0;
        const u64 region_end = region_base + TrackedRegionSize;
        const u64 stop = std::min(end, region_end) - region_base;
        const u64 end_page = (stop + TrackedPageSize - 1) >> TrackedPageBits;
        if (region->gpu_modified.AnyInRange(first, end_page)) {
            return true;
        }
    }
    return false;
}

} // namespace VideoCore
