// The guest memory's tables and mapping cores, in a placement window where this process has
// nothing mapped (so the tests also run under the sanitizers), checked against /proc/self/maps.

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "core/memory/guest_access.h"
#include "core/memory/memory_test_util.h"

namespace {

using namespace MemoryTest;
using Core::MemoryManager;
using GuestMemory::ErrorInvalid;
using GuestMemory::ErrorNoDirect;
using GuestMemory::ErrorNoMemory;
using GuestMemory::ErrorNotFound;
using GuestMemory::GpuHookNotice;
using GuestMemory::MapFixed;
using GuestMemory::MapNoOverwrite;
using GuestMemory::VirtualQueryInfo;

constexpr u64 MiB2 = 0x200000;
constexpr s32 ProtRW = 0x03;
constexpr s32 ProtR = 0x01;
constexpr u64 kManagerWindowSize = 0x1000000000ULL; // 64 GiB

// A window far from the host's own mappings (and inside what the sanitizers leave to programs).
u64 PickWindow() {
    constexpr u64 preferred = 0x500000000000ULL;
    void* probe = mmap(reinterpret_cast<void*>(preferred), kManagerWindowSize, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (probe != MAP_FAILED) {
        munmap(probe, kManagerWindowSize);
        // Success alone does not prove that the preferred range was free: a kernel that does not
        // know MAP_FIXED_NOREPLACE takes the address as a hint and may map elsewhere.
        if (reinterpret_cast<u64>(probe) == preferred) {
            return preferred;
        }
    }
    return FreeRange(kManagerWindowSize);
}

// Fixture for tests that expect exact offsets and addresses. The window is picked once for the
// suite, and the tables are reset around each test, so the first allocation lands at offset 0 and
// the first system-chosen map at window_.
class GuestMemoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        window_ = PickWindow();
        Manager().SetPlacementWindowForTests(window_, window_ + kManagerWindowSize);
    }
    void SetUp() override {
        Manager().ResetForTests();
        // Clearing comes after the reset, so notices still queued at this point are drained and
        // dropped before the test body looks at the record.
        HookRecord::InstallAndClear();
    }
    void TearDown() override { Manager().ResetForTests(); }

    // Searches offsets from 0 up to 1 TiB with the default alignment. A failure is reported
    // without ending the test, so callers that build on the offset compare it themselves; -1 is
    // the starting value.
    static s64 Allocate(u64 length, s32 type = 0) {
        s64 offset = -1;
        EXPECT_EQ(Manager().AllocateDirect(0, 1LL << 40, length, 0, type, &offset), 0);
        return offset;
    }
    // The address argument works both ways: the hint goes in and the place really used comes out.
    // Callers that need an exact place pass MapFixed along with the hint.
    static u64 MapDirect(s64 offset, u64 length, s32 prot = ProtRW, u64 hint = 0, s32 flags = 0) {
        u64 address = hint;
        EXPECT_EQ(Manager().MapDirect(&address, length, prot, flags, offset, 0), 0);
        return address;
    }
    static u64 MapFlexible(u64 length, s32 prot = ProtRW, u64 hint = 0, s32 flags = 0) {
        u64 address = hint;
        EXPECT_EQ(Manager().MapFlexible(&address, length, prot, flags), 0);
        return address;
    }
    // Hands the queued notices to HookRecord. Tests call it before HookRecord::Take, which returns
    // just what has been delivered.
    static void Drain() { GuestMemory::DrainHookQueue(); }

    static inline u64 window_ = 0;
};

// ---- direct-memory allocation table ----

TEST_F(GuestMemoryTest, AllocationsTakeTheLowestFreeOffsetAndReleasesLeaveReusableHoles) {
    EXPECT_EQ(Allocate(KiB16), 0);
    EXPECT_EQ(Allocate(KiB16), 0x4000);
    ASSERT_EQ(Manager().ReleaseDirect(0, KiB16), 0);
    // First fit returns to the hole at 0 instead of going on at 0x8000.
    EXPECT_EQ(Allocate(KiB16), 0);

    // Releasing the middle of 48 KiB keeps head and tail with the allocation's type.
    const s64 base = Allocate(3 * KiB16, 7);
    ASSERT_EQ(base, 0x8000);
    const u64 mapped = MapDirect(base, 3 * KiB16);
    // The allocation covers 0x8000 to 0x14000, and this releases 0xC000 to 0x10000. What stays is
    // two separate one-page entries, which the queries below read back with their own bounds.
    ASSERT_EQ(Manager().ReleaseDirect(base + KiB16, KiB16), 0);
    s32 type = -1;
    s64 start = 0;
    s64 end = 0;
    ASSERT_EQ(Manager().GetDirectMemoryType(base, &type, &start, &end), 0);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(start, base);
    EXPECT_EQ(end, base + static_cast<s64>(KiB16));
    ASSERT_EQ(Manager().GetDirectMemoryType(base + 2 * KiB16, &type, &start, &end), 0);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(start, base + static_cast<s64>(2 * KiB16));
    EXPECT_EQ(end, base + static_cast<s64>(3 * KiB16));
    EXPECT_EQ(Manager().GetDirectMemoryType(base + KiB16, &type, &start, &end), ErrorNotFound);

    // The mapping of the middle page is gone; head and tail stay mapped.
    const auto regions = Regions();
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].end, mapped + KiB16);
    EXPECT_EQ(regions[1].start, mapped + 2 * KiB16);
    ExpectMapsAgree(regions);

    // The hole is found again, and the largest free range lies above everything.
    EXPECT_EQ(Allocate(KiB16), base + static_cast<s64>(KiB16));
    s64 free_start = 0;
    u64 free_size = 0;
    ASSERT_EQ(Manager().AvailableDirect(0, 1LL << 40, 0, &free_start, &free_size), 0);
    // By now offsets 0 to 0x14000 are all allocated again, so the largest free range starts at
    // 0x14000 and runs to the end of the budget.
    EXPECT_EQ(free_start, base + static_cast<s64>(3 * KiB16));
    EXPECT_EQ(free_size, Manager().Budget() - static_cast<u64>(free_start));
}

TEST_F(GuestMemoryTest, AllocationArgumentsAreChecked) {
    s64 offset = 0;
    struct Case {
        s64 start, end;
        u64 length, alignment;
        s32 type;
        s32 expected;
    };
    const Case cases[] = {
        {0, 1 << 30, KiB16, 0, 0, 0},                 // alignment 0 means 16 KiB
        {0, 1 << 30, KiB16, 0x6000, 0, ErrorInvalid}, // not a power of two
        {0, 1 << 30, KiB16, 0x2000, 0, ErrorInvalid}, // below 16 KiB
        {0, 1 << 30, KiB16, 0, 11, ErrorInvalid},     // memory type above 10
        {0, 1 << 30, 0x1000, 0, 0, ErrorInvalid},     // length not a page multiple
        {0, 1 << 30, 0, 0, 0, ErrorInvalid},          // length 0
        {-1, 1 << 30, KiB16, 0, 0, ErrorInvalid},     // negative bound
        {0x8000, 0x8000, KiB16, 0, 0, ErrorNoDirect}, // empty window
        {0, 0x4000, 2 * KiB16, 0, 0, ErrorNoDirect},  // window too short
    };
    for (const Case& c : cases) {
        // The first row succeeds and its page at offset 0 stays allocated for the rest of the
        // test; the other rows are refused and take nothing.
        EXPECT_EQ(Manager().AllocateDirect(c.start, c.end, c.length, c.alignment, c.type, &offset),
                  c.expected)
            << c.start << " " << c.length << " " << c.alignment << " " << c.type;
    }
    EXPECT_EQ(Manager().AllocateDirect(0, 1 << 30, KiB16, 0, 0, nullptr), ErrorInvalid);
    // A window that the live allocations fill gives no range.
    ASSERT_EQ(Manager().AllocateDirect(0, 0x8000, KiB16, 0, 0, &offset), 0);
    // The 32 KiB window holds two pages: the first table row still owns offset 0 and the call just
    // above took 0x4000, so a third request finds nothing.
    EXPECT_EQ(Manager().AllocateDirect(0, 0x8000, KiB16, 0, 0, &offset), ErrorNoDirect);
}

// ---- mapping ----

TEST_F(GuestMemoryTest, SystemChosenAddressesAreFirstFitInTheWindowAndAligned) {
    const s64 offset = Allocate(4 * KiB16);
    // The same offset is mapped three times in this test. Direct memory may be visible at several
    // addresses at once, so the maps compete for address space but not for memory.
    const u64 first = MapDirect(offset, KiB16);
    EXPECT_EQ(first, window_);
    u64 aligned = 0;
    // The window itself starts on a 2 MiB boundary, but the first map occupies that spot. The
    // aligned map must move up to a later boundary, which leaves the gap that the next map fills.
    ASSERT_EQ(Manager().MapDirect(&aligned, KiB16, ProtRW, 0, offset, MiB2), 0);
    EXPECT_EQ(aligned % MiB2, 0u);
    EXPECT_GT(aligned, first);
    // The next unaligned map fills the gap after the first.
    EXPECT_EQ(MapDirect(offset, KiB16), first + KiB16);
    ExpectMapsAgree(Regions());
}

TEST_F(GuestMemoryTest, ProtectingTheMiddlePageSplitsWithOwnFileOffsets) {
    const u64 address = MapFlexible(3 * KiB16);
    auto regions = Regions();
    ASSERT_EQ(regions.size(), 1u);
    const u64 file_offset = regions[0].file_offset;
    // Flexible memory lies behind direct memory in the memory file, so its first page has the
    // offset equal to the direct budget.
    EXPECT_EQ(file_offset, Manager().Budget());

    // A protection change is widened to whole pages: 10 bytes at offset 0x4064 of the mapping
    // become the full second page, 0x4000 to 0x8000.
    ASSERT_EQ(Manager().ChangeProtection(address + KiB16 + 100, 10, ProtR, std::nullopt), 0);
    Drain();
    regions = Regions();
    ASSERT_EQ(regions.size(), 3u);
    for (u64 i = 0; i < 3; ++i) {
        EXPECT_EQ(regions[i].start, address + i * KiB16);
        // Each piece must carry its own file offset. If the split copied the first page's offset
        // into the others, later work on those pieces would reach the wrong bytes of the file.
        EXPECT_EQ(regions[i].file_offset, file_offset + i * KiB16);
        EXPECT_EQ(regions[i].kind, static_cast<s32>(RegionKind::Flexible));
    }
    EXPECT_EQ(regions[1].protection, ProtR);
    EXPECT_EQ(regions[2].protection, ProtRW);
    ExpectMapsAgree(regions);
    // The protect notice carries the widened page range, not the 10 bytes that were asked for.
    EXPECT_EQ(HookRecord::Take(),
              (std::vector<GpuHookNotice>{{0, address, 3 * KiB16}, {2, address + KiB16, KiB16}}));

    // A write to the third page lands in the third page's bytes of the file.
    const char text[] = "third page";
    ASSERT_TRUE(GuestMemory::Write(address + 2 * KiB16 + 8, text, sizeof(text)));
    // HostView reads the same file through a second mapping, so the text shows up here only if the
    // guest page is really backed by the offset in the table.
    EXPECT_STREQ(reinterpret_cast<const char*>(Manager().HostView(file_offset + 2 * KiB16 + 8)),
                 text);

    // Unmapping the whole range frees all three pages: the same pages serve the next map.
    ASSERT_EQ(Manager().UnmapRange(address, 3 * KiB16), 0);
    EXPECT_EQ(Manager().Statistics().flexible_in_use, 0u);
    MapFlexible(3 * KiB16);
    // The freed pages are handed out again from the lowest one, so the new mapping starts at the
    // old file offset. Had the split lost track of a page, three pages in a row would not be free
    // there.
    EXPECT_EQ(Regions()[0].file_offset, file_offset);
}

TEST_F(GuestMemoryTest, FixedMapsReplaceOnlyWhatTheTableOwns) {
    const s64 offset = Allocate(2 * KiB16);
    const u64 old = MapDirect(offset, 2 * KiB16);

    // Over an existing mapping: replaced, and the old region is gone.
    u64 address = old;
    // A plain fixed map may replace a region of another kind: the two direct pages give way to
    // flexible ones, while the direct allocation itself stays live and is mapped again further
    // down.
    ASSERT_EQ(Manager().MapFlexible(&address, 2 * KiB16, ProtRW, MapFixed), 0);
    auto regions = Regions();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].kind, static_cast<s32>(RegionKind::Flexible));
    ExpectMapsAgree(regions);

    // With no-overwrite only reserved ranges may be replaced.
    address = old;
    EXPECT_EQ(Manager().MapDirect(&address, KiB16, ProtRW, MapFixed | MapNoOverwrite, offset, 0),
              ErrorNoMemory);
    u64 reserved = old + 4 * KiB16;
    ASSERT_EQ(Manager().ReserveVirtualRange(&reserved, 2 * KiB16, MapFixed, 0), 0);
    address = reserved;
    // Takes the first of the two reserved pages. The second stays reserved, so the table now holds
    // a flexible, a direct and a reserved region.
    EXPECT_EQ(Manager().MapDirect(&address, KiB16, ProtRW, MapFixed | MapNoOverwrite, offset, 0),
              0);
    // A fixed reservation over any region fails.
    EXPECT_EQ(Manager().ReserveVirtualRange(&reserved, KiB16, MapFixed, 0), ErrorNoMemory);
    ExpectMapsAgree(Regions());

    // Memory that the table does not own is never replaced: a fixed map that touches it fails
    // and leaves both it and the table as they were.
    const u64 foreign_at = old + 16 * KiB16;
    void* foreign = mmap(reinterpret_cast<void*>(foreign_at), KiB16, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(reinterpret_cast<u64>(foreign), foreign_at);
    std::memset(foreign, 0x5A, KiB16);
    const auto before = Regions();
    address = foreign_at - KiB16;
    // The range starts one page below the foreign memory, in a free gap, and its second page is
    // the foreign one.
    EXPECT_EQ(Manager().MapFlexible(&address, 2 * KiB16, ProtRW, MapFixed), ErrorNoMemory);
    address = old; // table-owned head, foreign tail further up
    // Seventeen pages from old end exactly where the foreign page ends. The range crosses the
    // flexible region, the direct page, the leftover reservation and a gap first, so the refusal
    // has to come without any of them having been lost.
    EXPECT_EQ(Manager().MapFlexible(&address, 17 * KiB16, ProtRW, MapFixed), ErrorNoMemory);
    EXPECT_EQ(static_cast<u8*>(foreign)[0], 0x5A);
    EXPECT_EQ(static_cast<u8*>(foreign)[KiB16 - 1], 0x5A);
    EXPECT_EQ(Regions().size(), before.size());
    // Still the two pages of the first flexible map: the refused calls, which asked for 2 and 17
    // pages, must not keep any of them.
    EXPECT_EQ(Manager().Statistics().flexible_in_use, 2 * KiB16);
    ExpectMapsAgree(Regions());
    munmap(foreign, KiB16);
}

TEST_F(GuestMemoryTest, RefusedCallsChangeNothing) {
    const s64 offset = Allocate(KiB16);
    u64 address = 0;
    // Only partly allocated.
    EXPECT_EQ(Manager().MapDirect(&address, 2 * KiB16, ProtRW, 0, offset, 0), ErrorInvalid);
    EXPECT_EQ(Manager().MapDirect(&address, KiB16, 0x40, 0, offset, 0), ErrorInvalid);
    EXPECT_EQ(Manager().MapDirect(nullptr, KiB16, ProtRW, 0, offset, 0), ErrorInvalid);
    // address began as 0 and no map has succeeded since, so this asks for a fixed map at address
    // 0.
    EXPECT_EQ(Manager().MapDirect(&address, KiB16, ProtRW, MapFixed, offset, 0), ErrorInvalid);
    EXPECT_TRUE(Regions().empty());

    const u64 mapped = MapFlexible(KiB16);
    u64 reserved = mapped + 2 * KiB16;
    ASSERT_EQ(Manager().ReserveVirtualRange(&reserved, KiB16, MapFixed, 0), 0);
    const auto before = Regions();
    // Touching a gap or a reserved range.
    EXPECT_EQ(Manager().ChangeProtection(mapped, 2 * KiB16, ProtR, std::nullopt), ErrorInvalid);
    EXPECT_EQ(Manager().ChangeProtection(reserved, KiB16, ProtR, std::nullopt), ErrorInvalid);
    EXPECT_EQ(Manager().ChangeProtection(mapped, KiB16, 0x08, std::nullopt), ErrorInvalid);
    // Unmapping does not widen an unaligned start to the page, unlike ChangeProtection, which
    // accepts a start inside a page.
    EXPECT_EQ(Manager().UnmapRange(mapped + 1, KiB16), ErrorInvalid);
    EXPECT_EQ(Manager().UnmapRange(mapped, 0), ErrorInvalid);
    EXPECT_EQ(Manager().UnmapRange(mapped, ~u64{0} - 10), ErrorInvalid); // rounds past the top
    const auto after = Regions();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].protection, before[i].protection);
    }
    ExpectMapsAgree(after);
    Drain();
    // One notice for the one successful map. The reservation posts none, and neither do the
    // refused calls.
    EXPECT_EQ(HookRecord::Take(), (std::vector<GpuHookNotice>{{0, mapped, KiB16}}));
}

TEST_F(GuestMemoryTest, FlexibleMemoryStopsAt448MiB) {
    constexpr u64 limit = GuestMemory::FlexibleLimit;
    // Leaves exactly one page below the limit, so the next one-page map fits and the one after it
    // does not.
    const u64 big = MapFlexible(limit - KiB16);
    u64 address = 0;
    ASSERT_EQ(Manager().MapFlexible(&address, KiB16, ProtRW, 0), 0);
    EXPECT_EQ(Manager().MapFlexible(&address, KiB16, ProtRW, 0), ErrorNoMemory);
    ASSERT_EQ(Manager().UnmapRange(big, limit - KiB16), 0);
    EXPECT_EQ(Manager().MapFlexible(&address, KiB16, ProtRW, 0), 0);
}

// ---- queries ----

TEST_F(GuestMemoryTest, VirtualQueryAnswersRegionsAndRefusesGaps) {
    const s64 offset = Allocate(2 * KiB16, 3);
    // Maps the second page of the allocation, so the query has to report the allocation's offset
    // plus 0x4000 and not the start of the allocation.
    const u64 direct = MapDirect(offset + KiB16, KiB16, 0x13);
    u64 reserved = direct + 4 * KiB16;
    ASSERT_EQ(Manager().ReserveVirtualRange(&reserved, KiB16, MapFixed, 0), 0);

    VirtualQueryInfo info{};
    // An address inside the region is enough; the answer describes the whole region around it.
    ASSERT_EQ(Manager().VirtualQuery(direct + 5, 0, &info, sizeof(info)), 0);
    EXPECT_EQ(info.start, direct);
    EXPECT_EQ(info.end, direct + KiB16);
    EXPECT_EQ(info.offset, static_cast<u64>(offset) + KiB16);
    EXPECT_EQ(info.protection, 0x13);
    EXPECT_EQ(info.memory_type, 3);
    EXPECT_EQ(info.flags, 0x12u);
    EXPECT_STREQ(info.name, "direct");

    // With flags 0 the address must lie inside a region. With flags 1 the query moves on to the
    // next region above, here across three free pages to the reservation, and fails when nothing
    // lies above.
    EXPECT_EQ(Manager().VirtualQuery(direct + KiB16, 0, &info, sizeof(info)), ErrorNotFound);
    ASSERT_EQ(Manager().VirtualQuery(direct + KiB16, 1, &info, sizeof(info)), 0);
    EXPECT_EQ(info.start, reserved);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.offset, 0u);
    EXPECT_STREQ(info.name, "reserved");
    EXPECT_EQ(Manager().VirtualQuery(reserved + KiB16, 1, &info, sizeof(info)), ErrorNotFound);
    // The caller states the size of its result buffer, and a size of 64 is refused where
    // sizeof(info) is accepted.
    EXPECT_EQ(Manager().VirtualQuery(direct, 0, &info, 64), ErrorInvalid);
    EXPECT_EQ(Manager().VirtualQuery(direct, 0, nullptr, sizeof(info)), ErrorInvalid);

    // The direct page sits at the start of the window, so this lands one page below it: the
    // placement window does not confine fixed maps.
    const u64 flexible = MapFlexible(KiB16, ProtRW, direct - KiB16, MapFixed);
    ASSERT_EQ(Manager().VirtualQuery(flexible, 0, &info, sizeof(info)), 0);
    EXPECT_EQ(info.flags, 0x11u);
    // Flexible regions do have an offset in the memory file, but the query reports 0 for them, as
    // it does for reservations.
    EXPECT_EQ(info.offset, 0u);
    EXPECT_STREQ(info.name, "flexible");
}

TEST_F(GuestMemoryTest, ProtectionQueryGrowsOverEqualNeighbours) {
    const u64 a = MapFlexible(KiB16, ProtRW);
    const u64 b = MapFlexible(2 * KiB16, ProtRW);
    const u64 c = MapFlexible(KiB16, ProtR);
    // The later checks rely on first fit having placed the three maps side by side, so that is
    // asserted first.
    ASSERT_EQ(b, a + KiB16);
    ASSERT_EQ(c, b + 2 * KiB16);
    u64 start = 0;
    u64 end = 0;
    s32 prot = 0;
    ASSERT_EQ(Manager().QueryProtection(b + 100, &start, &end, &prot), 0);
    EXPECT_EQ(start, a);
    // From b + 100 the range grows down over a and stops at c, which gives 48 KiB made of two
    // separate map calls.
    EXPECT_EQ(end, c); // a different protection stops the growth
    EXPECT_EQ(prot, ProtRW);
    ASSERT_EQ(Manager().QueryProtection(c, &start, nullptr, nullptr), 0);
    EXPECT_EQ(start, c);
    EXPECT_EQ(Manager().QueryProtection(c + KiB16, &start, &end, &prot), ErrorNotFound);
    u64 reserved = c + 2 * KiB16;
    ASSERT_EQ(Manager().ReserveVirtualRange(&reserved, KiB16, MapFixed, 0), 0);
    // A reservation has no protection to report, so this query treats it like a gap, although
    // VirtualQuery does describe it.
    EXPECT_EQ(Manager().QueryProtection(reserved, &start, &end, &prot), ErrorNotFound);
}

TEST_F(GuestMemoryTest, StatisticsCountWhatHappened) {
    // Event counters are compared as differences from this snapshot, so counts left by earlier
    // tests do not matter. The live figures below are compared directly, because SetUp has emptied
    // the tables.
    const auto before = Manager().StatisticsSnapshot();
    const s64 offset = Allocate(2 * KiB16);
    const u64 direct = MapDirect(offset, KiB16);
    const u64 flexible = MapFlexible(2 * KiB16);
    ASSERT_EQ(Manager().ChangeProtection(flexible, KiB16, ProtR, std::nullopt), 0);
    VirtualQueryInfo info{};
    ASSERT_EQ(Manager().VirtualQuery(direct, 0, &info, sizeof(info)), 0);
    ASSERT_EQ(Manager().QueryProtection(direct, nullptr, nullptr, nullptr), 0);
    const auto after = Manager().StatisticsSnapshot();
    EXPECT_EQ(after.direct_allocations - before.direct_allocations, 1u);
    EXPECT_EQ(after.direct_maps - before.direct_maps, 1u);
    // Live bytes follow the allocation and not the mapping: two pages are allocated, but just one
    // of them is mapped.
    EXPECT_EQ(after.direct_live_bytes, 2 * KiB16);
    EXPECT_EQ(after.budget, Manager().Budget());
    EXPECT_EQ(after.flexible_maps - before.flexible_maps, 1u);
    EXPECT_EQ(after.flexible_in_use, 2 * KiB16);
    EXPECT_EQ(after.protects - before.protects, 1u);
    EXPECT_EQ(after.queries - before.queries, 2u);
    // One direct region, plus two flexible ones because the protection change split the two-page
    // map.
    EXPECT_EQ(after.regions, 3u);
}

// ---- GPU hook notices ----

TEST_F(GuestMemoryTest, ReleasingDirectMemoryUnmapsEveryMappingOfIt) {
    const s64 offset = Allocate(2 * KiB16);
    const u64 first = MapDirect(offset, 2 * KiB16);
    // A second view of the same pages with another protection, so the release has to find both
    // mappings by their offset.
    const u64 second = MapDirect(offset, 2 * KiB16, ProtR, first + 4 * KiB16, MapFixed);
    Drain();
    // Drops the two map notices, so that the comparison below sees just the unmaps.
    HookRecord::Take();
    ASSERT_EQ(Manager().ReleaseDirect(offset, 2 * KiB16), 0);
    Drain();
    EXPECT_EQ(HookRecord::Take(),
              (std::vector<GpuHookNotice>{{1, first, 2 * KiB16}, {1, second, 2 * KiB16}}));
    EXPECT_TRUE(Regions().empty());
    EXPECT_EQ(Manager().Statistics().direct_live_bytes, 0u);
}

TEST_F(GuestMemoryTest, LongUnmapsNeverOverflowTheNoticeQueue) {
    // 100 separate regions, unmapped in one call without a drain in between.
    std::vector<u64> addresses;
    for (int i = 0; i < 100; ++i) {
        // Alternating protections make neighbouring pages differ, so the run cannot be treated as
        // one region with a single notice.
        addresses.push_back(MapFlexible(KiB16, i % 2 == 0 ? ProtRW : ProtR));
    }
    Drain();
    HookRecord::Take();
    // First fit has placed the maps back to back, so one range of 0x190000 bytes covers them all.
    ASSERT_EQ(Manager().UnmapRange(addresses.front(), 100 * KiB16), 0);
    Drain();
    const auto notices = HookRecord::Take();
    ASSERT_EQ(notices.size(), 100u);
    for (size_t i = 0; i < notices.size(); ++i) {
        EXPECT_EQ(notices[i], (GpuHookNotice{1, addresses[i], KiB16}));
    }
}

TEST_F(GuestMemoryTest, NoticesOfEachThreadArriveInOrderWhileThreadsDrainTogether) {
    constexpr int threads = 4;
    constexpr int rounds = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([] {
            for (int round = 0; round < rounds; ++round) {
                u64 address = 0;
                ASSERT_EQ(Manager().MapFlexible(&address, KiB16, ProtRW, 0), 0);
                Drain();
                ASSERT_EQ(Manager().ChangeProtection(address, KiB16, ProtR, std::nullopt), 0);
                Drain();
                {
                    // The unmap runs inside a write section that this thread already holds, which
                    // works because write sections nest. The drain comes after the section has
                    // closed.
                    GuestMemory::MapWriteSection section;
                    ASSERT_EQ(Manager().UnmapRange(address, KiB16), 0);
                }
                Drain();
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // Addresses are reused, so each address's notices must cycle map (0), protect (2), unmap (1).
    std::map<u64, s32> next_kind;
    for (const GpuHookNotice& notice : HookRecord::Take()) {
        // A new address starts with the value 0 in the map, which is the kind expected first.
        s32& expected = next_kind[notice.address];
        EXPECT_EQ(notice.kind, expected) << std::hex << notice.address;
        // The next kind follows from the notice just seen, not from the one expected. If a protect
        // notice were missing, the unmap would fail once and the cycle would then continue
        // correctly.
        expected = notice.kind == 0 ? 2 : notice.kind == 2 ? 1 : 0;
    }
}

TEST(GuestMemoryHooks, OverflowStopsWithItsLine) {
    // The call ends the process, so it runs in a child, whose exit code and error output are
    // checked.
    EXPECT_EXIT(GuestMemory::HookQueueOverflow(), ::testing::ExitedWithCode(21),
                "STOP: GPU hook queue overflow\n");
}

// Runs in a fresh process: the hooks are installed once per process.
bool ReplayAtInstallation() {
    MemoryManager& manager = Manager();
    const u64 window = PickWindow();
    manager.SetPlacementWindowForTests(window, window + kManagerWindowSize);
    s64 offset = 0;
    u64 reserved = window;
    u64 direct = window + 2 * KiB16;
    u64 flexible = window + 8 * KiB16;
    // The flexible map at page 8 is made before the direct map at page 2. Call order and address
    // order therefore differ, and the expected list shows which one the replay follows.
    bool ok = manager.ReserveVirtualRange(&reserved, KiB16, MapFixed, 0) == 0 &&
              manager.MapFlexible(&flexible, 2 * KiB16, ProtRW, MapFixed) == 0 &&
              manager.AllocateDirect(0, 1 << 30, KiB16, 0, 0, &offset) == 0 &&
              manager.MapDirect(&direct, KiB16, ProtRW, MapFixed, offset, 0) == 0;
    GuestMemory::DrainHookQueue();
    ok = ok && HookRecord::Take().empty(); // nothing posted before installation
    GuestMemory::InstallGpuHooks(&HookRecord::OnMap, &HookRecord::OnUnmap, &HookRecord::OnProtect);
    const std::vector<GpuHookNotice> expected{{0, direct, KiB16}, {0, flexible, 2 * KiB16}};
    // There is no drain between installing and this check, so the installation itself must deliver
    // the notices. The reservation is not among them.
    ok = ok && HookRecord::Take() == expected;
    manager.ResetForTests();
    return ok;
}

TEST(GuestMemoryHooks, InstallingAnnouncesExistingMappingsInAddressOrder) {
    TestSupport::FreshProcess fresh;
    // The child can pass its result back just through the exit code, so the bool becomes 0 or 1;
    // the empty pattern accepts any error output.
    EXPECT_EXIT(std::exit(ReplayAtInstallation() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// ---- stress ----

TEST_F(GuestMemoryTest, ConcurrentMapsUnmapsAndQueriesKeepTheTableSound) {
    // Thread t maps up to 4 pages from page t on, so the highest page used is 6 and stays inside
    // this allocation. The threads' ranges overlap in the file, which puts several views on the
    // same pages.
    const s64 offset = Allocate(16 * KiB16);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            u32 seed = 12345u + static_cast<u32>(t);
            // A thread changes just the ranges it mapped itself. That is why its unmaps and
            // protection changes must succeed even while the other threads are working.
            std::vector<std::pair<u64, u64>> mine;
            while (!stop.load(std::memory_order_relaxed)) {
                seed = seed * 1103515245u + 12345u;
                const u64 pages = 1 + (seed >> 16) % 4;
                // Action 0 maps, 1 unmaps, 2 changes protection, and 3 and 4 query and read. With
                // nothing mapped, the thread maps whatever the action says.
                const int action = static_cast<int>((seed >> 8) % 5);
                if (action == 0 || mine.empty()) {
                    u64 address = 0;
                    const s32 result =
                        (seed & 1) != 0
                            ? Manager().MapFlexible(&address, pages * KiB16, ProtRW, 0)
                            : Manager().MapDirect(&address, pages * KiB16, ProtRW, 0,
                                                  offset + static_cast<s64>(KiB16 * t), 0);
                    // A map may fail here without failing the test; the address is recorded just
                    // on success, so later actions work on real mappings.
                    if (result == 0) {
                        mine.emplace_back(address, pages * KiB16);
                    }
                } else if (action == 1) {
                    const auto [address, length] = mine.back();
                    mine.pop_back();
                    EXPECT_EQ(Manager().UnmapRange(address, length), 0);
                } else if (action == 2) {
                    const auto [address, length] = mine.back();
                    // The protection becomes 0x01 or 0x03, and just the first page changes. Longer
                    // mappings can be split this way, and the later unmap of the full length has
                    // to cover all the pieces.
                    EXPECT_EQ(Manager().ChangeProtection(address, KiB16, ProtR | (seed & 2),
                                                         std::nullopt),
                              0);
                    (void)length;
                } else {
                    VirtualQueryInfo info{};
                    Manager().VirtualQuery(mine.front().first, 0, &info, sizeof(info));
                    EXPECT_LE(GuestMemory::AccessibleSpan(mine.front().first, KiB16), KiB16);
                    u8 buffer[64];
                    GuestMemory::Read(mine.front().first, buffer, sizeof(buffer));
                }
                GuestMemory::DrainHookQueue();
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // The snapshot is taken after all threads have ended, so the table and the kernel's map list
    // cannot drift apart between the two checks.
    const auto regions = Regions();
    ExpectTableSound(regions);
    ExpectMapsAgree(regions);
}

// A free range a test places guest memory in stays free while the process goes on mapping: thread
// stacks, allocator arenas and the driver's memory land elsewhere. (The kernel gives the spot a
// probe found to the next mapping that fits there.)
TEST(FreeRangeTest, TheProcessMapsElsewhereAfterwards) {
    constexpr u64 size = 0x10000000; // 256 MiB, the largest a device test asks for
    constexpr u64 later = 0x4000000; // 64 MiB, a malloc arena's reservation
    const u64 window = FreeRange(size);
    std::vector<void*> mappings;
    // The mappings stay in place until the end, so each new one needs a fresh spot. Together they
    // take 512 MiB, twice the window but less than the smallest distance of 1 GiB that FreeRange
    // keeps below its probe.
    for (int i = 0; i < 8; ++i) {
        void* const mapping =
            mmap(nullptr, later, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        mappings.push_back(mapping);
        const u64 start = reinterpret_cast<u64>(mapping);
        // Both ranges exclude their end, so a mapping that just touches the window on either side
        // is allowed.
        EXPECT_TRUE(start + later <= window || start >= window + size)
            << std::hex << "mapping 0x" << start << " in the range 0x" << window;
    }
    for (void* mapping : mappings) {
        munmap(mapping, later);
    }
}

} // namespace
