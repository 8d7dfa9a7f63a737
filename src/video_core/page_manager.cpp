// Watcher counting and the batching of protection changes into runs (see page_manager.h).

#include "video_core/page_manager.h"

#include <mutex>
#include <new>

#include <sys/mman.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/memory/memory_manager.h"
#include "video_core/lock_order.h"

namespace VideoCore {

namespace {

// Turns watcher requests on byte ranges or page masks into per-page counts, and turns changes of
// those counts into protection calls on the backend. An update locks the regions it covers, steps
// the count of each selected page, and feeds each page's resulting protection to a run collector
// that merges neighbours into one call. The counts and the region locks live in the backend's base
// class, so a backend only has to apply protection. The last run must be flushed before the locks
// are released, or a later change by another thread could be overwritten by an older protection.
constexpr u64 MaxWatchers = 0xFFFF;

/// Collects pages whose protection must be (re)applied into runs of equal protection and hands
/// each run to the backend. A run starts at a page whose count reached the threshold, takes in
/// following pages of the same protection, and covers up to its last threshold page.
class ProtectRun {
public:
    ProtectRun(PageManager::Impl& backend, PageProtection current)
        : backend_{backend}, current_{current} {}

    // Takes pages in ascending order without gaps, since lengths grow by one page per call. If
    // pages 10 and 12 reached the threshold and 10 to 13 share a protection, the length goes 4, 4,
    // 12, 12 KiB: page 11 is bridged, page 13 is left out.
    void Visit(u64 page, PageProtection now, bool reached_threshold) {
        if (now != current_) {
            // The old run has to go out before current_ changes, because Flush applies current_ to
            // it.
            Flush();
            current_ = now;
        } else if (length_ != 0) {
            candidate_ += TrackedPageSize;
        }
        if (reached_threshold) {
            if (length_ == 0) {
                start_ = page;
                candidate_ = TrackedPageSize;
            }
            length_ = candidate_;
        }
    }

    // Does nothing without an open run, so it may be called at any time; callers must call it once
    // after the last page.
    void Flush() {
        if (length_ != 0) {
            backend_.Protect(start_ << TrackedPageBits, length_, current_);
        }
        length_ = 0;
        candidate_ = 0;
    }

private:
    PageManager::Impl& backend_;
    PageProtection current_;
    u64 start_ = 0;
    u64 length_ = 0;
    // Bytes from start_ through the page visited last; length_ catches up with it only at a
    // threshold page, so a tail that needs no change is never sent.
    u64 candidate_ = 0;
};

/// Changes one counter of a page; returns whether it reached the threshold (1 when adding, 0
/// when removing).
template <bool track, bool is_read>
bool AddDelta(PageState& state) {
    // Only the selected kind is counted. A page whose write count reaches 1 while it has read
    // watchers still reports the threshold, and its unchanged protection is applied again.
    u16& count = is_read ? state.read_watchers : state.write_watchers;
    if constexpr (track) {
        // Checked before the increment, as a 16-bit count would wrap from 65,535 to 0 and the page
        // would look unwatched.
        ASSERT_MSG(count != MaxWatchers, "Too many watchers");
        ++count;
        return count == 1;
    } else {
        ASSERT_MSG(count != 0, "Not enough watchers");
        --count;
        return count == 0;
    }
}

} // namespace

PageManager::Impl::Impl() {
    // 1 GiB of address space for the counts; pages are committed (zeroed) when first touched.
    const u64 bytes = TrackedPageCount * sizeof(PageState);
    void* table = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (table == MAP_FAILED) {
        throw std::bad_alloc{};
    }
    // Zeroed anonymous memory serves as the initial state: both counts of each page start at 0.
    states_ = static_cast<PageState*>(table);
    locks_ = std::make_unique<Common::AdaptiveMutex[]>(TrackedRegionCount);
}

PageManager::Impl::~Impl() {
    munmap(states_, TrackedPageCount * sizeof(PageState));
}

PageManager::PageManager(std::unique_ptr<Impl> backend) : backend_{std::move(backend)} {}

PageManager::~PageManager() = default;

// Locks the half-open range [first, end). An empty range takes no lock and notes none, which
// UnlockRegions mirrors.
void PageManager::LockRegions(u64 first, u64 end) {
    if (first >= end) {
        return;
    }
    LockOrder::Acquire(LockOrder::PageManager);
    // Block on one lock while holding none, then try the others; on a failed try, release all
    // and block on the one that failed. Never blocks while holding a lock of the range.
    u64 blocking = first;
    for (;;) {
        backend_->RegionLock(blocking).lock();
        u64 failed = end;
        for (u64 offset = 1; offset < end - first; ++offset) {
            // Those after the blocking lock in ascending order, then those before it.
            const u64 region = first + (blocking - first + offset) % (end - first);
            // With regions 4 to 6 and blocking at 4, it tries 5, then 6. If 6 is taken, 4 and 5
            // are released, and the next round blocks on 6 and then tries 4 and 5.
            if (!backend_->RegionLock(region).try_lock()) {
                failed = region;
                for (u64 back = 0; back < offset; ++back) {
                    backend_->RegionLock(first + (blocking - first + back) % (end - first))
                        .unlock();
                }
                break;
            }
        }
        if (failed == end) {
            return;
        }
        blocking = failed;
    }
}

void PageManager::UnlockRegions(u64 first, u64 end) {
    for (u64 region = first; region < end; ++region) {
        backend_->RegionLock(region).unlock();
    }
    if (first < end) {
        LockOrder::Release(LockOrder::PageManager);
    }
}

template <bool track, bool is_read>
void PageManager::UpdatePageWatchers(u64 address, u64 size) {
    const u64 aligned_begin = address & ~(TrackedPageSize - 1);
    const u64 end = address + size;
    // True when the end overflows 64 bits or rounding it up to a page would. The aligned end then
    // becomes 0, which triggers the warning below, and the update runs to the last tracked page.
    const bool wraps = end < address || end > ~u64{0} - (TrackedPageSize - 1);
    const u64 aligned_end = wraps ? 0 : (end + TrackedPageSize - 1) & ~(TrackedPageSize - 1);
    // Only warns; the watchers are still changed. The order test comes first so that the size
    // passed on cannot underflow.
    if (aligned_end <= aligned_begin ||
        (gpu_mapped_ != nullptr &&
         !gpu_mapped_->IsRegionGpuMapped(aligned_begin, aligned_end - aligned_begin))) {
        LOG_WARNING(Render, "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.",
                    aligned_begin, aligned_end);
    }
    const u64 first_page = std::min(address >> TrackedPageBits, TrackedPageCount - 1);
    // Pages past the tracked space have no counts; the range is cut at its end.
    const u64 end_page =
        wraps ? TrackedPageCount : std::min(aligned_end >> TrackedPageBits, TrackedPageCount);
    if (end_page > first_page) {
        const u64 first_region = first_page / PagesPerRegion;
        // Rounded up so a partly covered region is locked too: pages 1000 to 1029 give regions 0
        // and 1.
        const u64 end_region = (end_page + PagesPerRegion - 1) / PagesPerRegion;
        LockRegions(first_region, end_region);
        ProtectRun run{*backend_, backend_->State(first_page).Protection()};
        for (u64 page = first_page; page < end_page; ++page) {
            PageState& state = backend_->State(page);
            const bool reached = AddDelta<track, is_read>(state);
            run.Visit(page, state.Protection(), reached);
        }
        run.Flush();
        UnlockRegions(first_region, end_region);
    }
}

template <bool track, bool is_read>
void PageManager::UpdatePageWatchersForRegion(u64 base, const PageMask& mask) {
    const u64 first = mask.FindSet(0);
    if (first == PagesPerRegion) {
        // With an empty mask no count changes, but the call still waits for the current holder of
        // the region's lock to finish. The modulo keeps the index inside the lock table for any
        // base.
        Common::AdaptiveMutex& lock = backend_->RegionLock((base >> TrackedRegionBits) %
                                                           TrackedRegionCount);
        const LockOrder::Scope order{LockOrder::PageManager};
        lock.lock();
        lock.unlock();
        return;
    }
    const u64 run_end = mask.FindClear(first);
    const u64 last_end = mask.EndOfSet();
    // One unbroken run of bits goes through the range version: bits 3 to 5 give 3 and 6, so 12 KiB
    // from base + 0x3000. Bits 3 and 5 alone give 4 against 6 and take the loop below.
    if (run_end == last_end) {
        UpdatePageWatchers<track, is_read>(base + first * TrackedPageSize,
                                           (last_end - first) * TrackedPageSize);
        return;
    }
    // An aligned base keeps all pages of the mask under the single lock taken below.
    ASSERT((base & (TrackedRegionSize - 1)) == 0 && base < (u64{1} << TrackedSpaceBits));
    const u64 base_page = base >> TrackedPageBits;
    Common::AdaptiveMutex& lock = backend_->RegionLock(base >> TrackedRegionBits);
    const LockOrder::Scope order{LockOrder::PageManager};
    lock.lock();
    ProtectRun run{*backend_, backend_->State(base_page + first).Protection()};
    for (u64 i = first; i < last_end; ++i) {
        PageState& state = backend_->State(base_page + i);
        const bool selected = mask.Test(i);
        // Unselected pages keep their counts but are still visited, so one of equal protection
        // between two selected pages joins their run and saves a call.
        const bool reached = selected && AddDelta<track, is_read>(state);
        run.Visit(base_page + i, state.Protection(), reached);
    }
    run.Flush();
    lock.unlock();
}

bool PageManager::LiftUnwatched(u64 address) {
    const u64 page = address >> TrackedPageBits;
    if (page >= TrackedPageCount) {
        return false;
    }
    const LockOrder::Scope order{LockOrder::PageManager};
    Common::AdaptiveMutex& lock = backend_->RegionLock(page / PagesPerRegion);
    // Held across both the check and the protection change, so no watcher can be added in between
    // and lose its trap.
    std::scoped_lock guard{lock};
    const PageState& state = backend_->State(page);
    if (state.write_watchers != 0 || state.read_watchers != 0) {
        return false;
    }
    backend_->Protect(page << TrackedPageBits, TrackedPageSize, PageProtection::ReadWrite);
    return true;
}

// The answer holds only while the lock is held; another thread may change the count as soon as
// this returns.
bool PageManager::HasReadWatch(u64 address) {
    const u64 page = address >> TrackedPageBits;
    if (page >= TrackedPageCount) {
        return false;
    }
    const LockOrder::Scope order{LockOrder::PageManager};
    std::scoped_lock guard{backend_->RegionLock(page / PagesPerRegion)};
    return backend_->State(page).read_watchers != 0;
}

// The template bodies are in this source file, so each combination that other sources use must be
// instantiated here to link.
template void PageManager::UpdatePageWatchers<true, false>(u64, u64);
template void PageManager::UpdatePageWatchers<false, false>(u64, u64);
template void PageManager::UpdatePageWatchers<true, true>(u64, u64);
template void PageManager::UpdatePageWatchers<false, true>(u64, u64);
template void PageManager::UpdatePageWatchersForRegion<true, false>(u64, const PageMask&);
template void PageManager::UpdatePageWatchersForRegion<false, false>(u64, const PageMask&);
template void PageManager::UpdatePageWatchersForRegion<true, true>(u64, const PageMask&);
template void PageManager::UpdatePageWatchersForRegion<false, true>(u64, const PageMask&);

void ProtectRangeImpl::Protect(u64 address, u64 size, PageProtection protection) {
    ASSERT_MSG(protection != PageProtection::Write,
               "Attempted to protect region as write-only which is not a valid permission");
    // The enum's numeric value is passed on as the protection bits, so its values must match what
    // ProtectRange expects.
    Core::MemoryManager::Instance().ProtectRange(address, size, static_cast<u32>(protection));
}

} // namespace VideoCore
