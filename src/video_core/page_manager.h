#pragma once

// VideoCore::PageManager decides, for every 4 KiB page of the 1 TiB guest space, whether a CPU
// write or any CPU access to it must trap. Clients place watchers on pages: a write watcher asks
// to learn of the next CPU write, a read watcher of the next access of any kind. The manager
// counts watchers per page, derives each page's protection from the two counts and hands every
// run of pages whose protection must be (re)applied to its backend, batched into as few calls as
// the runs allow.
//
// Threads: any thread may change watchers. One adaptive lock per 4 MiB region guards the counts
// of its 1024 pages; a range over several regions takes their locks with a multi-lock that never
// blocks while holding one of them. The backend's Protect runs with those locks held.

#include <memory>

#include "common/adaptive_mutex.h"
#include "common/types.h"
#include "video_core/page_state.h"

namespace VideoCore {

/// Answers whether a guest range lies wholly inside memory mapped for the GPU. Implemented by the
/// rasterizer; without one every range counts as mapped.
class GpuMappedRanges {
public:
    virtual ~GpuMappedRanges() = default;
    virtual bool IsRegionGpuMapped(u64 address, u64 size) const = 0;
};

class PageManager {
public:
    /// A backend: applies protection to runs of guest pages. Owns the page-state table (2^28
    /// entries, reserved lazily and committed on first touch) and the 2^18 region locks.
    class Impl {
    public:
        Impl();
        virtual ~Impl();
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;

        virtual void OnMap(u64 /*address*/, u64 /*size*/) {}
        virtual void OnUnmap(u64 /*address*/, u64 /*size*/) {}
        /// Applies `protection` to [address, address + size), both 4 KiB aligned. Called with the
        /// region locks of the range held. Never called with PageProtection::Write.
        virtual void Protect(u64 address, u64 size, PageProtection protection) = 0;

        PageState& State(u64 page) { return states_[page]; }
        const PageState& State(u64 page) const { return states_[page]; }
        Common::AdaptiveMutex& RegionLock(u64 region) { return locks_[region]; }

    private:
        PageState* states_ = nullptr;
        std::unique_ptr<Common::AdaptiveMutex[]> locks_;
    };

    explicit PageManager(std::unique_ptr<Impl> backend);
    ~PageManager();
    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    /// Sets where IsRegionGpuMapped is asked (not owned; null: every range counts as mapped).
    /// Call before any watcher changes.
    void SetGpuMappedRanges(const GpuMappedRanges* ranges) { gpu_mapped_ = ranges; }

    Impl& Backend() { return *backend_; }
    const Impl& Backend() const { return *backend_; }

    /// Adds (track) or removes one write (!is_read) or read watcher on every page that
    /// [address, address + size) touches. Removing from a count of 0 stops ("Not enough
    /// watchers"), as does adding past 65,535 ("Too many watchers").
    template <bool track, bool is_read>
    void UpdatePageWatchers(u64 address, u64 size);

    /// The same, on exactly the pages of the 4 MiB region at `base` whose bit is set in `mask`.
    template <bool track, bool is_read>
    void UpdatePageWatchersForRegion(u64 base, const PageMask& mask);

    /// Makes the page of `address` read-write again when it carries no watcher of either kind,
    /// after a write fault there has been handled: a protection change that failed (and was
    /// logged) must not leave the page faulting for ever. True when the page had no watchers.
    bool LiftUnwatched(u64 address);

    /// Whether the page of `address` carries a read watcher (under its region's lock): only then
    /// is a read fault there the manager's own. Any thread.
    bool HasReadWatch(u64 address);

    /// Current protection of a page, from its counts (for tests and diagnostics; no lock taken).
    PageProtection ProtectionOf(u64 page) const { return backend_->State(page).Protection(); }

private:
    void LockRegions(u64 first, u64 end);
    void UnlockRegions(u64 first, u64 end);

    std::unique_ptr<Impl> backend_;
    const GpuMappedRanges* gpu_mapped_ = nullptr;
};

/// A backend that only changes page protection, through the guest memory manager's ProtectRange.
/// Faults on protected pages are not brought back by it.
class ProtectRangeImpl final : public PageManager::Impl {
public:
    void Protect(u64 address, u64 size, PageProtection protection) override;
};

} // namespace VideoCore
