// The page manager over a recording backend: which protection runs reach the backend, the
// watcher-count stops, random watcher and region-apply sequences against a brute-force model, and
// threads multi-locking overlapping ranges.

#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/page_manager.h"
#include "video_core/page_region.h"

namespace {

using VideoCore::PageManager;
using VideoCore::PageMask;
using VideoCore::PageProtection;
using VideoCore::PageRegion;
using VideoCore::PageRegionTable;
using VideoCore::PagesPerRegion;
using VideoCore::TrackedPageSize;
using VideoCore::TrackedRegionSize;

// The defaulted equality lets EXPECT_EQ compare whole call lists, so the number and order of the
// calls are checked along with their contents.
struct ProtectCall {
    u64 address;
    u64 size;
    PageProtection protection;
    bool operator==(const ProtectCall&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a failed comparison;
// without it a mismatch would show raw bytes.
void PrintTo(const ProtectCall& call, std::ostream* os) {
    *os << std::hex << "{0x" << call.address << ", 0x" << call.size << ", "
        << static_cast<u32>(call.protection) << "}";
}

/// Records every Protect call and the protection it leaves on each page of the test window.
class RecordingBackend final : public PageManager::Impl {
public:
    // Calls can come from several threads at once, as in the multi-lock test, so the list and the
    // page array change under one mutex.
    void Protect(u64 address, u64 size, PageProtection protection) override {
        std::scoped_lock lock{mutex};
        if (keep_calls) {
            calls.push_back({address, size, protection});
        }
        // The end page is exclusive, which relies on address and size being whole pages. An
        // address outside the window makes at() throw; one below it wraps to a huge unsigned index
        // and throws too.
        for (u64 page = address / TrackedPageSize; page < (address + size) / TrackedPageSize;
             ++page) {
            applied.at(page - WindowPage) = protection;
        }
    }
    // Reads without the mutex, so call it only while no other thread is changing watchers.
    PageProtection Applied(u64 page) const { return applied.at(page - WindowPage); }

    // The same address as Base, as a page number. The window spans eight regions from here, so a
    // test must keep its ranges inside them.
    static constexpr u64 WindowPage = 0x200000000 / TrackedPageSize;
    std::mutex mutex;
    // Turned off where threads make a great many updates, so the list does not grow; the per-page
    // protections are recorded either way.
    bool keep_calls = true;
    std::vector<ProtectCall> calls;
    // Starts at read-write, the protection of a page without watchers, so untouched pages also
    // pass the consistency check.
    std::vector<PageProtection> applied =
        std::vector<PageProtection>(8 * PagesPerRegion, PageProtection::ReadWrite);
};

struct Tracker {
    Tracker() {
        auto owned = std::make_unique<RecordingBackend>();
        // Taken before the move, after which `owned` no longer holds the backend. The pointer is
        // usable for as long as the manager lives.
        backend = owned.get();
        manager = std::make_unique<PageManager>(std::move(owned));
    }
    RecordingBackend* backend;
    std::unique_ptr<PageManager> manager;
};

constexpr u64 Base = 0x200000000; // a 4 MiB aligned test address
constexpr u64 Page = TrackedPageSize;

TEST(PageManagerTest, ProtectionRunsReachTheBackendAsTheCountsImply) {
    // Adjacent pages going 0->1, 1->2, 0->1 that all end read-only: one 12 KiB call.
    {
        Tracker t;
        t.manager->UpdatePageWatchers<true, false>(Base + Page, Page);
        // Drops the calls made by the set-up, so the comparison sees just the update under test.
        // The other cases do the same.
        t.backend->calls.clear();
        // The counts go from 0, 1, 0 to 1, 2, 1. The middle page crosses no threshold, yet
        // splitting the run around it would give two calls where one is expected.
        t.manager->UpdatePageWatchers<true, false>(Base, 3 * Page);
        EXPECT_EQ(t.backend->calls,
                  (std::vector<ProtectCall>{{Base, 3 * Page, PageProtection::Read}}));
    }
    // The first write watcher on a read-watched page still reaches the backend, with none.
    {
        Tracker t;
        t.manager->UpdatePageWatchers<true, true>(Base, Page);
        t.backend->calls.clear();
        t.manager->UpdatePageWatchers<true, false>(Base, Page);
        EXPECT_EQ(t.backend->calls, (std::vector<ProtectCall>{{Base, Page, PageProtection::None}}));
    }
    // Removing the last read watcher: to read where write watchers remain, else read-write, as
    // two runs because the protections differ.
    {
        Tracker t;
        t.manager->UpdatePageWatchers<true, true>(Base, 2 * Page);
        t.manager->UpdatePageWatchers<true, false>(Base, Page);
        t.backend->calls.clear();
        // Page 0 keeps its write watcher and falls back to read; page 1 has no watcher left and
        // becomes read-write.
        t.manager->UpdatePageWatchers<false, true>(Base, 2 * Page);
        EXPECT_EQ(t.backend->calls,
                  (std::vector<ProtectCall>{{Base, Page, PageProtection::Read},
                                            {Base + Page, Page, PageProtection::ReadWrite}}));
    }
    // A page that does not reach the threshold inside a run of equal protection is covered; one
    // after the last threshold page is not.
    {
        Tracker t;
        t.manager->UpdatePageWatchers<true, false>(Base + Page, Page);
        t.manager->UpdatePageWatchers<true, false>(Base + 3 * Page, Page);
        t.backend->calls.clear();
        // Counts go from 0, 1, 0, 1 to 1, 2, 1, 2. Pages 0 and 2 cross the threshold and page 1
        // lies between them, so the call covers three pages; page 3 follows the last crossing and
        // stays out.
        t.manager->UpdatePageWatchers<true, false>(Base, 4 * Page);
        EXPECT_EQ(t.backend->calls,
                  (std::vector<ProtectCall>{{Base, 3 * Page, PageProtection::Read}}));
    }
    // An empty range on a page boundary changes nothing; inside a page it changes that page; an
    // unaligned range rounds out to whole pages, across a region boundary.
    {
        Tracker t;
        t.manager->UpdatePageWatchers<true, false>(Base, 0);
        EXPECT_TRUE(t.backend->calls.empty());
        // The start rounds down to Base and the end, Base + 0x10, rounds up to Base + 0x1000, so
        // even a size of zero covers one page here.
        t.manager->UpdatePageWatchers<true, false>(Base + 0x10, 0);
        EXPECT_EQ(t.backend->calls, (std::vector<ProtectCall>{{Base, Page, PageProtection::Read}}));
        t.backend->calls.clear();
        // Runs from 0x800 bytes before the region boundary to 0x800 after it, which rounds out to
        // the last page of one region and the first of the next. One call is expected, so a run
        // may join across regions.
        t.manager->UpdatePageWatchers<true, false>(Base + TrackedRegionSize - 0x800, 0x1000);
        EXPECT_EQ(t.backend->calls, (std::vector<ProtectCall>{{Base + TrackedRegionSize - Page,
                                                               2 * Page, PageProtection::Read}}));
    }
}

TEST(PageManagerTest, RegionMasksWithSeveralRunsProtectPerRun) {
    Tracker t;
    PageMask mask;
    // The end is exclusive: this sets pages 2 and 3, hence the two-page run expected below.
    mask.SetRange(2, 4, true);
    mask.Set(10);
    t.manager->UpdatePageWatchersForRegion<true, false>(Base, mask);
    EXPECT_EQ(t.backend->calls,
              (std::vector<ProtectCall>{{Base + 2 * Page, 2 * Page, PageProtection::Read},
                                        {Base + 10 * Page, Page, PageProtection::Read}}));
    // Pages between runs that already have the run's protection join the call.
    t.backend->calls.clear();
    PageMask second;
    second.Set(1);
    second.Set(4);
    // Pages 1 and 4 go to one watcher while 2 and 3 are not in the mask and keep theirs. All four
    // end at read, so one call spans pages 1 to 4.
    t.manager->UpdatePageWatchersForRegion<true, false>(Base, second);
    EXPECT_EQ(t.backend->calls,
              (std::vector<ProtectCall>{{Base + Page, 4 * Page, PageProtection::Read}}));
    t.backend->calls.clear();
    t.manager->UpdatePageWatchersForRegion<true, false>(Base, PageMask{});
    EXPECT_TRUE(t.backend->calls.empty());
}

TEST(PageManagerDeathTest, WatcherCountsStopInsteadOfWrapping) {
    const auto remove_from_zero = [] {
        Tracker t;
        t.manager->UpdatePageWatchers<false, false>(Base, Page);
    };
    const auto add_past_limit = [] {
        Tracker t;
        // That is 65536 adds on one page. The assertion has to fire by the last of them, so a page
        // can hold at most 65535 watchers.
        for (int i = 0; i < 0x10000; ++i) {
            t.manager->UpdatePageWatchers<true, true>(Base, Page);
        }
    };
    // Two runs in a region that is not 4 MiB aligned.
    const auto unaligned_runs = [] {
        Tracker t;
        PageMask mask;
        mask.Set(0);
        mask.Set(2);
        t.manager->UpdatePageWatchersForRegion<true, false>(Base + Page, mask);
    };
    // EXPECT_EXIT runs the statement in a child process, so the stop does not end the test run.
    // Both the exit code and the text on the child's stderr have to match.
    EXPECT_EXIT(remove_from_zero(), testing::ExitedWithCode(23),
                "AddDelta: Assertion Failed!\nNot enough watchers");
    EXPECT_EXIT(add_past_limit(), testing::ExitedWithCode(23),
                "AddDelta: Assertion Failed!\nToo many watchers");
    EXPECT_EXIT(unaligned_runs(), testing::ExitedWithCode(23),
                "UpdatePageWatchersForRegion: Assertion Failed!");
}

/// Checks every page of [first, end): the counts equal the model's and the protection the backend
/// last applied equals what the counts imply.
void ExpectConsistent(Tracker& t, const std::vector<u32>& writes, const std::vector<u32>& reads,
                      u64 first_page) {
    // `first_page` is an absolute page number while the model vectors count from zero, and `reads`
    // must be as long as `writes`.
    for (u64 i = 0; i < writes.size(); ++i) {
        const VideoCore::PageState& state = t.manager->Backend().State(first_page + i);
        ASSERT_EQ(state.write_watchers, writes[i]) << "page " << i;
        ASSERT_EQ(state.read_watchers, reads[i]) << "page " << i;
        ASSERT_EQ(t.backend->Applied(first_page + i), state.Protection()) << "page " << i;
    }
}

TEST(PageManagerTest, RandomWatcherChangesMatchTheCountModel) {
    constexpr u64 Pages = 3 * PagesPerRegion; // three regions
    Tracker t;
    std::vector<u32> writes(Pages), reads(Pages);
    // The fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
    // Adding or removing a draw shifts all that follow.
    std::mt19937_64 rng{49};
    for (int step = 0; step < 3000; ++step) {
        const bool is_read = rng() % 2 == 0;
        std::vector<u32>& model = is_read ? reads : writes;
        std::vector<u64> pages;
        const bool by_mask = rng() % 3 == 0;
        PageMask mask;
        u64 region = 0;
        if (by_mask) {
            region = rng() % 3;
            // Makes one to five ranges of up to 40 pages, clipped at the region's end, so the mask
            // is never empty.
            for (int n = static_cast<int>(rng() % 5); n >= 0; --n) {
                const u64 first = rng() % PagesPerRegion;
                mask.SetRange(first, std::min(PagesPerRegion, first + 1 + rng() % 40), true);
            }
            // The page list is read back from the mask, so a page covered by two overlapping
            // ranges is counted once, as the mask update does.
            for (u64 i = 0; i < PagesPerRegion; ++i) {
                if (mask.Test(i)) {
                    pages.push_back(region * PagesPerRegion + i);
                }
            }
        } else {
            const u64 first = rng() % (Pages - 64);
            // The bound is drawn anew on each pass. On the first pass it is at least first + 1, so
            // the list gets at least one page, which front() and back() below need.
            for (u64 i = first; i < first + 1 + rng() % 1200 && i < Pages; ++i) {
                pages.push_back(i);
            }
        }
        // Remove only where every page has a watcher, so the model never underflows.
        bool can_remove = true;
        for (u64 page : pages) {
            can_remove = can_remove && model[page] > 0;
        }
        const bool add = !can_remove || rng() % 2 == 0;
        for (u64 page : pages) {
            // The counts are unsigned, so adding -1 wraps modulo 2^32 and takes one away: 3
            // becomes 2. The check above keeps a zero count from getting here.
            model[page] += add ? 1 : -1;
        }
        const u64 base = Base + region * TrackedRegionSize;
        if (by_mask) {
            // The direction and the kind of watcher are template arguments, so each of the four
            // combinations needs its own call.
            if (add) {
                is_read ? t.manager->UpdatePageWatchersForRegion<true, true>(base, mask)
                        : t.manager->UpdatePageWatchersForRegion<true, false>(base, mask);
            } else {
                is_read ? t.manager->UpdatePageWatchersForRegion<false, true>(base, mask)
                        : t.manager->UpdatePageWatchersForRegion<false, false>(base, mask);
            }
        } else {
            // Both ends are moved by less than a page inside the first and last page. The manager
            // has to round them back out to exactly the pages the model changed.
            const u64 address = Base + pages.front() * Page + rng() % Page;
            u64 end = Base + (pages.back() + 1) * Page - rng() % Page;
            // On a single page the ends can cross: a start offset of 0x900 and a cut of 0x900 put
            // the end at 0x700. One byte at the start address still touches the page.
            if (end <= address) {
                end = address + 1;
            }
            if (add) {
                is_read ? t.manager->UpdatePageWatchers<true, true>(address, end - address)
                        : t.manager->UpdatePageWatchers<true, false>(address, end - address);
            } else {
                is_read ? t.manager->UpdatePageWatchers<false, true>(address, end - address)
                        : t.manager->UpdatePageWatchers<false, false>(address, end - address);
            }
        }
        for (const ProtectCall& call : t.backend->calls) {
            // The manager should ask for none, read or read-write; write without read matches no
            // combination of watchers.
            ASSERT_NE(call.protection, PageProtection::Write);
            ASSERT_EQ(call.address % Page, 0u);
            ASSERT_EQ(call.size % Page, 0u);
        }
        t.backend->calls.clear();
        ExpectConsistent(t, writes, reads, Base / Page);
    }
}

// Starts as a new region does, with all pages CPU-modified and none GPU-modified, hence without
// watchers.
struct RegionModel {
    PageMask cpu = PageMask::All();
    PageMask gpu;
};

TEST(PageManagerTest, RandomRegionAppliesKeepTheMasksAndWatchersInStep) {
    for (const bool track_reads : {false, true}) {
        SCOPED_TRACE(track_reads ? "read tracking" : "write tracking only");
        Tracker t;
        PageRegionTable table{*t.manager, track_reads};
        constexpr u64 Regions = 2;
        RegionModel model[Regions];
        std::mt19937_64 rng{track_reads ? 7u : 8u};
        for (int step = 0; step < 2000; ++step) {
            // The table is indexed by absolute region number, so the model subtracts the number of
            // Base's region.
            const u64 index = Base / TrackedRegionSize + rng() % Regions;
            RegionModel& m = model[index - Base / TrackedRegionSize];
            PageRegion& region = table.GetOrCreate(index);
            const u64 first = rng() % PagesPerRegion;
            const u64 end = std::min(PagesPerRegion, first + 1 + rng() % 300);
            // Held while the masks are edited and applied, so that both happen as one step under
            // the region's lock.
            std::scoped_lock lock{region.lock};
            switch (rng() % 5) {
            case 0: // CPU write: the pages become CPU-modified.
                // The mask is edited first and then applied: ApplyWriteState brings the write
                // watchers into line with cpu_modified, and ApplyReadState does the same for
                // gpu_modified.
                region.cpu_modified.SetRange(first, end, true);
                m.cpu.SetRange(first, end, true);
                region.ApplyWriteState();
                break;
            case 1: // upload: the buffer holds the pages now.
                region.cpu_modified.SetRange(first, end, false);
                m.cpu.SetRange(first, end, false);
                region.ApplyWriteState();
                break;
            case 2: // GPU work bound to write the pages.
                region.gpu_modified.SetRange(first, end, true);
                m.gpu.SetRange(first, end, true);
                region.ApplyReadState();
                break;
            case 3: // read-back: the guest copy is current again.
                region.gpu_modified.SetRange(first, end, false);
                m.gpu.SetRange(first, end, false);
                region.ApplyReadState();
                break;
            default: { // a write fault's window
                const u64 offset = rng() % Page;
                const u64 address = region.base + first * Page + offset;
                // Stops short of the end page's boundary by less than Page - offset, so the last
                // page is still touched and the size is at least 1. With one page and offset 0xF00
                // the size is 1 to 0x100.
                const u64 size = (end - first) * Page - offset - rng() % (Page - offset);
                // GPU-modified pages in the window keep their state; the others become
                // CPU-modified.
                for (u64 i = first; i < end; ++i) {
                    if (!m.gpu.Test(i)) {
                        m.cpu.Set(i);
                    }
                }
                region.OpenFaultWindow(address, size);
                break;
            }
            }
            ASSERT_EQ(region.cpu_modified, m.cpu);
            // `writable` follows cpu_modified after each step. `readable` is the inverse of
            // gpu_modified when reads are tracked, else all pages.
            ASSERT_EQ(region.writable, region.cpu_modified);
            ASSERT_EQ(region.readable, track_reads ? ~region.gpu_modified : PageMask::All());
        }
        for (u64 r = 0; r < Regions; ++r) {
            std::vector<u32> writes(PagesPerRegion), reads(PagesPerRegion);
            for (u64 i = 0; i < PagesPerRegion; ++i) {
                // A page has one write watcher while it is not CPU-modified, and one read watcher
                // while it is GPU-modified and reads are tracked. Repeated applies must not stack
                // up more.
                writes[i] = model[r].cpu.Test(i) ? 0 : 1;
                reads[i] = track_reads && model[r].gpu.Test(i) ? 1 : 0;
            }
            ExpectConsistent(t, writes, reads, Base / Page + r * PagesPerRegion);
        }
    }
}

TEST(PageManagerTest, FaultWindowSparesGpuModifiedAndWritablePages) {
    Tracker t;
    PageRegionTable table{*t.manager, false};
    PageRegion& region = table.GetOrCreate(Base / TrackedRegionSize);
    region.cpu_modified.SetRange(0, 8, false); // pages 0-7 uploaded and write-watched
    region.ApplyWriteState();
    region.gpu_modified.Set(3);
    t.backend->calls.clear();
    // The window ends at Base + 0x5010, so its last 0x10 bytes bring in page 5.
    region.OpenFaultWindow(Base + Page + 0x10, 4 * Page); // pages 1 to 5
    PageMask expected = PageMask::All();
    expected.SetRange(0, 8, false);
    expected.SetRange(1, 6, true);
    expected.Clear(3);
    EXPECT_EQ(region.cpu_modified, expected);
    // Page 3 is spared and splits the window into two runs, pages 1 to 2 and 4 to 5.
    EXPECT_EQ(t.backend->calls,
              (std::vector<ProtectCall>{{Base + Page, 2 * Page, PageProtection::ReadWrite},
                                        {Base + 4 * Page, 2 * Page, PageProtection::ReadWrite}}));
    // Already writable pages, a window starting a whole region away, and one past the end: no work.
    t.backend->calls.clear();
    region.OpenFaultWindow(Base + Page, 5 * Page);
    region.OpenFaultWindow(Base + TrackedRegionSize, Page);
    region.OpenFaultWindow(Base + TrackedRegionSize - Page, 2 * Page);
    EXPECT_TRUE(t.backend->calls.empty());
}

TEST(PageManagerTest, GpuModifiedQueriesSeeOnlyExistingRegions) {
    Tracker t;
    PageRegionTable table{*t.manager, false};
    // Creates the second region and leaves the first out, so a query starting at Base has to pass
    // over a missing region and still look at the next one.
    table.GetOrCreate(Base / TrackedRegionSize + 1).gpu_modified.Set(0);
    struct Case {
        u64 address;
        u64 size;
        bool modified;
    };
    const Case cases[] = {
        {Base, TrackedRegionSize, false},                   // region 0 does not exist
        {Base, TrackedRegionSize + 1, true},                // reaches page 0 of region 1
        {Base + TrackedRegionSize - 4, 4, false},           // ends on the boundary
        {Base + TrackedRegionSize + Page, 3 * Page, false}, // other pages of region 1
        {Base + TrackedRegionSize + 0xFFF, 1, true},
        {Base + TrackedRegionSize, 0, false}, // empty
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table.IsRegionGpuModified(c.address, c.size), c.modified)
            << std::hex << c.address << "+" << c.size;
    }
}

TEST(PageManagerTest, ThreadsMultiLockingOverlappingRangesFinish) {
    Tracker t;
    t.backend->keep_calls = false;
    constexpr int Threads = 8;
    // The threads run under a future so that the test can put a time limit on them.
    auto work = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < Threads; ++i) {
            threads.emplace_back([&, i] {
                std::mt19937_64 rng{static_cast<u64>(i)};
                for (int n = 0; n < 300; ++n) {
                    // Ranges over one to four of six regions, all overlapping each other.
                    const u64 address = Base + rng() % (4 * TrackedRegionSize);
                    // The start lies in the first four regions and the size is at most three, so a
                    // range ends before Base plus seven regions, inside the backend's eight-region
                    // window.
                    const u64 size = 1 + rng() % (3 * TrackedRegionSize);
                    if (i % 2 == 0) {
                        // Each thread removes exactly the range it added, so its own removal
                        // always has a count to take from, and all counts are zero at the end.
                        // Even threads use write watchers and odd ones read watchers.
                        t.manager->UpdatePageWatchers<true, false>(address, size);
                        t.manager->UpdatePageWatchers<false, false>(address, size);
                    } else {
                        t.manager->UpdatePageWatchers<true, true>(address, size);
                        t.manager->UpdatePageWatchers<false, true>(address, size);
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    ASSERT_EQ(work.wait_for(std::chrono::seconds{30}), std::future_status::ready) << "deadlock";
    // Seven regions cover the furthest page a range can reach.
    const std::vector<u32> zeros(7 * PagesPerRegion);
    ExpectConsistent(t, zeros, zeros, Base / Page);
}

} // namespace
