// The GPU layer's view of guest memory: lookups, accessible spans, writes through the memory
// file and sparse reads, in a placement window where this process has nothing mapped.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "core/fault/write_log.h"
#include "core/memory/guest_access.h"
#include "core/memory/memory_test_util.h"

namespace {

using namespace MemoryTest;
using Core::MemoryManager;
using GuestMemory::MapFixed;

constexpr u64 MiB1 = 0x100000;
constexpr u64 kAccessWindowSize = 0x100000000ULL; // 4 GiB

// The tests map at fixed offsets in one shared window, so a mapping left by one would get in the
// way of the next. That is why the manager is reset both before and after each test.
class GuestAccessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once, before the first test of the suite. The tests take their addresses from
        // window_, so the range has to be chosen by then.
        window_ = FreeRange(kAccessWindowSize);
        Manager().SetPlacementWindowForTests(window_, window_ + kAccessWindowSize);
    }
    void SetUp() override { Manager().ResetForTests(); }
    void TearDown() override {
        // A test may have installed a pool that lives on its own stack, so the pointer is cleared
        // before another test can read through it.
        GuestMemory::SetCopyPool(nullptr);
        Manager().ResetForTests();
    }

    // The manager takes the address by pointer, and MapFixed asks for exactly that place. A
    // failure is recorded here, but the calling test goes on.
    static u64 MapFlexibleAt(u64 address, u64 length, s32 prot = 0x03) {
        EXPECT_EQ(Manager().MapFlexible(&address, length, prot, MapFixed), 0);
        return address;
    }
    // A reservation occupies addresses without being accessible: lookups report it as a region,
    // yet no bytes can be read or written there.
    static u64 ReserveAt(u64 address, u64 length) {
        EXPECT_EQ(Manager().ReserveVirtualRange(&address, length, MapFixed, 0), 0);
        return address;
    }

    static inline u64 window_ = 0;
};

TEST_F(GuestAccessTest, QueryRangeReportsRegionsAndGaps) {
    // In units of KiB16 the window now holds a gap at 0, memory at 1, a gap at 2 and 3, and a
    // reservation at 4 and 5.
    const u64 a = MapFlexibleAt(window_ + KiB16, KiB16);
    const u64 b = ReserveAt(window_ + 4 * KiB16, 2 * KiB16);
    u64 start = 0;
    u64 end = 0;
    bool accessible = false;
    // Twice each: the second answer may come from the thread's cache.
    for (int pass = 0; pass < 2; ++pass) {
        // An address inside a region gives the bounds of the whole region, not bounds that start
        // at the address.
        ASSERT_TRUE(GuestMemory::QueryRange(a + 5, &start, &end, &accessible));
        EXPECT_EQ(start, a);
        EXPECT_EQ(end, a + KiB16);
        EXPECT_TRUE(accessible);
        // The end is exclusive: the first byte after the region already belongs to the gap, which
        // reaches up to the reservation.
        ASSERT_TRUE(GuestMemory::QueryRange(a + KiB16, &start, &end, &accessible));
        EXPECT_EQ(start, a + KiB16);
        EXPECT_EQ(end, b);
        EXPECT_FALSE(accessible);
        ASSERT_TRUE(GuestMemory::QueryRange(b + KiB16, &start, &end, &accessible));
        EXPECT_EQ(start, b);
        EXPECT_FALSE(accessible);
        ASSERT_TRUE(GuestMemory::QueryRange(window_, &start, &end, &accessible));
        EXPECT_EQ(start, 0u); // a gap below the first region
        EXPECT_EQ(end, a);
        // Nothing is mapped above the reservation, so no region bounds this address from above and
        // the lookup fails instead of reporting a gap.
        EXPECT_FALSE(GuestMemory::QueryRange(b + 2 * KiB16, &start, &end, &accessible));
    }
}

TEST_F(GuestAccessTest, AccessibleSpanFollowsAdjacentRegionsUpToAGapOrReservation) {
    const u64 a = MapFlexibleAt(window_, 2 * KiB16);
    MapFlexibleAt(a + 2 * KiB16, KiB16, 0x00); // adjacent, protection does not matter
    const u64 reserved = ReserveAt(a + 3 * KiB16, KiB16);
    const u64 c = MapFlexibleAt(a + 8 * KiB16, KiB16);
    // Two units and the adjacent one make three. The reservation that follows ends the span,
    // however much was asked for.
    EXPECT_EQ(GuestMemory::AccessibleSpan(a, 100 * KiB16), 3 * KiB16);
    // From offset 10 almost three units are accessible, so here the requested length is the limit.
    EXPECT_EQ(GuestMemory::AccessibleSpan(a + 10, 2 * KiB16), 2 * KiB16);
    EXPECT_EQ(GuestMemory::AccessibleSpan(reserved, KiB16), 0u);
    EXPECT_EQ(GuestMemory::AccessibleSpan(a + 5 * KiB16, KiB16), 0u);
    EXPECT_EQ(GuestMemory::AccessibleSpan(c + KiB16 - 16, KiB16), 16u);
    EXPECT_EQ(GuestMemory::AccessibleSpan(c + KiB16, KiB16), 0u);

    // The lookup at the end of c found nothing and left the record of the one before it. That
    // record covers the whole of c, although only 16 bytes of it were in reach of the request.
    const auto& last = GuestMemory::ThreadLastAccessibleSpan();
    EXPECT_EQ(last.start, c);
    EXPECT_EQ(last.end, c + KiB16);
}

TEST_F(GuestAccessTest, AnUnmapInvalidatesEveryThreadsCachedAnswers) {
    const u64 a = MapFlexibleAt(window_, KiB16);
    // Hands the turn from thread to thread: 1 means that the other thread has filled its cache, 2
    // that the unmap has finished.
    std::atomic<int> step{0};
    std::atomic<bool> stale{false};
    std::thread other([&] {
        u64 start = 0;
        u64 end = 0;
        bool accessible = false;
        GuestMemory::QueryRange(a, &start, &end, &accessible); // fills this thread's cache
        GuestMemory::AccessibleSpan(a, KiB16);
        step = 1;
        // The cache belongs to the thread, so the same thread has to stay alive across the unmap.
        // A new one would start with nothing to go stale.
        while (step.load() != 2) {
            std::this_thread::yield();
        }
        // QueryRange may still succeed by describing a gap, so it counts as stale only if it also
        // reports the address as accessible.
        stale = (GuestMemory::QueryRange(a, &start, &end, &accessible) && accessible) ||
                GuestMemory::AccessibleSpan(a, KiB16) != 0;
    });
    while (step.load() != 1) {
        std::this_thread::yield();
    }
    ASSERT_EQ(Manager().UnmapRange(a, KiB16), 0);
    step = 2;
    other.join();
    EXPECT_FALSE(stale.load());
    const auto& last = GuestMemory::ThreadLastAccessibleSpan();
    // A remembered span is current only while its sequence equals the lock's, so after the unmap
    // this thread's record must not match either.
    EXPECT_NE(last.sequence, GuestMemory::GetGuestMemoryLock().Sequence());
}

TEST_F(GuestAccessTest, WritesGoThroughTheMemoryFileWhateverTheProtection) {
    s64 offset = 0;
    ASSERT_EQ(Manager().AllocateDirect(0, 1 << 30, KiB16, 0, 0, &offset), 0);
    // The same direct block is mapped twice, read-only here and writable further up, so that the
    // bytes can be checked through both views.
    u64 read_only = window_;
    ASSERT_EQ(Manager().MapDirect(&read_only, KiB16, 0x01, MapFixed, offset, 0), 0);
    u64 second = window_ + 4 * KiB16;
    ASSERT_EQ(Manager().MapDirect(&second, KiB16, 0x03, MapFixed, offset, 0), 0);

    const char text[] = "written by the GPU";
    // An ordinary store to this address would fault because of its protection. The write succeeds
    // because it does not go through the mapping.
    ASSERT_TRUE(GuestMemory::Write(read_only + 100, text, sizeof(text)));
    EXPECT_STREQ(reinterpret_cast<const char*>(second + 100), text);
    EXPECT_STREQ(reinterpret_cast<const char*>(read_only + 100), text);
    EXPECT_TRUE(GuestMemory::Write(read_only, text, 0));

    // A write that runs into a gap stops there; one into a reservation fails at once.
    EXPECT_FALSE(GuestMemory::Write(read_only + KiB16 - 4, text, sizeof(text)));
    // A false result does not mean that nothing was written: the four bytes that fit before the
    // end of the block are already in memory.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(second + KiB16 - 4), text, 4), 0);
    const u64 reserved = ReserveAt(window_ + 8 * KiB16, KiB16);
    EXPECT_FALSE(GuestMemory::Write(reserved, text, sizeof(text)));
}

TEST_F(GuestAccessTest, ReadsFillGapsReservationsAndTheTopWithZeros) {
    // In units of KiB16 the layout is memory at 0, a reservation at 1, a gap at 2, memory without
    // access at 3, and nothing from 4 on.
    const u64 a = MapFlexibleAt(window_, KiB16);
    ReserveAt(a + KiB16, KiB16);
    const u64 c = MapFlexibleAt(a + 3 * KiB16, KiB16, 0x00); // no access: read via the file
    std::memset(reinterpret_cast<void*>(a), 0x11, KiB16);
    ASSERT_TRUE(GuestMemory::Write(c, std::vector<u8>(KiB16, 0x33).data(), KiB16));

    // Filled with 0xEE so that the zeros found later must have been written by the read and not
    // left over.
    std::vector<u8> out(5 * KiB16, 0xEE);
    GuestMemory::Read(a, out.data(), out.size());
    for (u64 i = 0; i < out.size(); ++i) {
        const u8 expected = i < KiB16 ? 0x11 : (i >= 3 * KiB16 && i < 4 * KiB16 ? 0x33 : 0);
        ASSERT_EQ(out[i], expected) << i;
    }
}

TEST_F(GuestAccessTest, SmallReadsFromTheLastSpanFollowARemapAndStopAtItsEnd) {
    // Two direct blocks, next to each other in the memory file, with their own contents.
    s64 first = 0;
    s64 second = 0;
    ASSERT_EQ(Manager().AllocateDirect(0, 1 << 30, KiB16, 0, 0, &first), 0);
    ASSERT_EQ(Manager().AllocateDirect(0, 1 << 30, KiB16, 0, 0, &second), 0);
    u64 a = window_;
    ASSERT_EQ(Manager().MapDirect(&a, KiB16, 0x03, MapFixed, first, 0), 0);
    u64 b = window_ + 8 * KiB16;
    ASSERT_EQ(Manager().MapDirect(&b, KiB16, 0x03, MapFixed, second, 0), 0);
    std::memset(reinterpret_cast<void*>(a), 0x11, KiB16);
    std::memset(reinterpret_cast<void*>(b), 0x22, KiB16);

    std::array<u8, 64> out{};
    // Captures the buffer by reference, so each call examines what the latest read left there.
    const auto all = [&](u8 value, std::size_t from, std::size_t to) {
        return std::all_of(out.begin() + from, out.begin() + to, [=](u8 v) { return v == value; });
    };
    // The first read records the span, the lookups in between keep it, the second uses it.
    GuestMemory::Read(a + 64, out.data(), out.size());
    EXPECT_TRUE(all(0x11, 0, 64));
    EXPECT_EQ(GuestMemory::AccessibleSpan(a, 16), 16u);
    // Cleared so that the second read has to deliver the bytes again.
    out.fill(0);
    GuestMemory::Read(a + 128, out.data(), out.size());
    EXPECT_TRUE(all(0x11, 0, 64));
    const auto& last = GuestMemory::ThreadLastAccessibleSpan();
    EXPECT_EQ(last.start, a);
    EXPECT_NE(last.host, nullptr);

    // A read past the span's end gets zeros there, not the file's next bytes.
    out.fill(0xEE);
    // 32 bytes lie inside the block and 32 beyond it. The next block in the file holds 0x22, so
    // reading on in the file would show up in the second half.
    GuestMemory::Read(a + KiB16 - 32, out.data(), out.size());
    EXPECT_TRUE(all(0x11, 0, 32));
    EXPECT_TRUE(all(0, 32, 64));

    // The same address mapped to the other block: the remembered span is stale.
    GuestMemory::Read(a + 64, out.data(), out.size());
    ASSERT_EQ(Manager().UnmapRange(a, KiB16), 0);
    // The new span has the same start and end as the old one, so its bounds cannot reveal the
    // change. Reading 0x11 afterwards would mean that the old block was still being used.
    ASSERT_EQ(Manager().MapDirect(&a, KiB16, 0x03, MapFixed, second, 0), 0);
    GuestMemory::Read(a + 64, out.data(), out.size());
    EXPECT_TRUE(all(0x22, 0, 64));
    ASSERT_EQ(Manager().UnmapRange(a, KiB16), 0);
    GuestMemory::Read(a + 64, out.data(), out.size());
    EXPECT_TRUE(all(0, 0, 64));
}

// ZQ_WRITE_LOG is read once per process, so the check runs in a fresh one.
bool WritesAreLogged() {
    setenv("ZQ_WRITE_LOG", "1", 1);
    // This runs outside the fixture, so the placement window has to be set up by hand.
    const u64 window = FreeRange(kAccessWindowSize);
    Manager().SetPlacementWindowForTests(window, window + kAccessWindowSize);
    u64 address = window;
    const u64 value = 0x1122334455667788ULL;
    // The count is also the index of the next record, which is why the new entry is read at
    // `before`.
    const u64 before = Core::WriteLogCount();
    // The order of the conditions matters: the record is read only after the write has succeeded
    // and the count has gone up by exactly one.
    const bool ok =
        Manager().MapFlexible(&address, KiB16, 0x03, MapFixed) == 0 &&
        GuestMemory::Write(address + 8, &value, sizeof(value)) &&
        Core::WriteLogCount() == before + 1 && Core::WriteLogAt(before).address == address + 8 &&
        Core::WriteLogAt(before).size == sizeof(value) && Core::WriteLogAt(before).kind == 0 &&
        std::memcmp(Core::WriteLogAt(before).data, &value, 8) == 0;
    Manager().ResetForTests();
    return ok;
}

TEST(GuestAccessWriteLog, WritesAreRecordedWhenZqWriteLogIs1) {
    TestSupport::FreshProcess fresh;
    // Failed expectations in the child process would not reach this one, so the result travels as
    // the exit code.
    EXPECT_EXIT(std::exit(WritesAreLogged() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Runs every index on its own thread, so chunks really run in parallel.
class ThreadedPool : public GuestMemory::CopyPool {
public:
    bool HasWorkers() const override { return true; }
    bool OnWorkerThread() const override { return false; }
    // Returns only after all threads have been joined, so the caller's buffer and `body` outlive
    // the work.
    void ParallelFor(u64 count, const std::function<void(u64)>& body) override {
        std::vector<std::thread> threads;
        for (u64 i = 0; i < count; ++i) {
            threads.emplace_back(body, i);
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // Counts whole ParallelFor calls, not indexes, so one large read split into many chunks
        // adds 1.
        calls.fetch_add(1);
    }
    std::atomic<int> calls{0};
};

TEST_F(GuestAccessTest, LargeReadAcrossTheEndOfAMappingWithAndWithoutThePool) {
    const u64 a = MapFlexibleAt(window_, 4 * MiB1);
    for (u64 i = 0; i < 4 * MiB1; i += 4096) {
        // Marks the first byte of each 4096-byte step with the low byte of its number; the other
        // bytes stay 0.
        reinterpret_cast<u8*>(a)[i] = static_cast<u8>(i >> 12);
    }
    ThreadedPool pool;
    for (const bool with_pool : {false, true}) {
        GuestMemory::SetCopyPool(with_pool ? &pool : nullptr);
        std::vector<u8> out(3 * MiB1, 0xEE);
        // Starts 1 MiB before the end of the mapping and asks for 3 MiB, so 1 MiB of data has to
        // be followed by 2 MiB of zeros.
        GuestMemory::Read(a + 3 * MiB1, out.data(), out.size());
        for (u64 i = 0; i < out.size(); ++i) {
            const u8 expected =
                i < MiB1 && i % 4096 == 0 ? static_cast<u8>((3 * MiB1 + i) >> 12) : 0;
            ASSERT_EQ(out[i], expected) << i << (with_pool ? " with pool" : " without pool");
        }
    }
    // Only the second pass had the pool installed, and it used it once.
    EXPECT_EQ(pool.calls.load(), 1);

    // Inside the caller's own write section the pool is not used (its workers would wait).
    GuestMemory::SetCopyPool(&pool);
    std::vector<u8> out(3 * MiB1);
    {
        GuestMemory::MapWriteSection section;
        GuestMemory::Read(a + 3 * MiB1, out.data(), out.size());
    }
    EXPECT_EQ(pool.calls.load(), 1);
    // The data arrives without the pool as well. The byte belongs to step 768 + 1 = 769, whose low
    // byte is 1, so it differs from the buffer's initial zeros.
    EXPECT_EQ(out[4096], static_cast<u8>((3 * MiB1 + 4096) >> 12));
}

} // namespace
