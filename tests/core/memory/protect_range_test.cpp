// Page protection for the GPU layer's tracking, read back from /proc/self/maps: the flag table on
// regions of different console protections, ranges over several regions, reservations and gaps,
// a refused mprotect, the counters and calls from inside the caller's own sections. Also the
// process-wide memory manager's first use from several threads at once and sparse copies across
// regions and gaps.

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "core/memory/memory_test_util.h"
#include "core/memory/protection_statistics.h"

namespace {

using namespace MemoryTest;
using Core::MemoryManager;
using GuestMemory::MapFixed;

constexpr u64 kProtectWindowSize = 0x40000000ULL; // 1 GiB

/// The first three permission letters of the kernel mapping that holds `address`.
std::string PermsAt(u64 address) {
    for (const Vma& vma : ReadMaps()) {
        if (vma.start <= address && address < vma.end) {
            return vma.perms.substr(0, 3);
        }
    }
    return "unmapped";
}

class ProtectRangeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        window_ = FreeRange(kProtectWindowSize);
        Manager().SetPlacementWindowForTests(window_, window_ + kProtectWindowSize);
    }
    void SetUp() override { Manager().ResetForTests(); }
    void TearDown() override { Manager().ResetForTests(); }

    static u64 MapFlexibleAt(u64 address, u64 length, s32 protection) {
        EXPECT_EQ(Manager().MapFlexible(&address, length, protection, MapFixed), 0);
        return address;
    }

    static inline u64 window_ = 0;
};

TEST_F(ProtectRangeTest, FlagsAreNarrowedToWhatTheRegionAllows) {
    struct Row {
        s32 region_protection;
        u32 flags;
        const char* expected;
    };
    const Row rows[]{
        {0x33, 0, "---"}, {0x33, 1, "r--"}, {0x33, 2, "rw-"}, {0x33, 3, "rw-"},
        {0x05, 0, "--x"}, {0x05, 1, "r-x"}, {0x05, 2, "r-x"}, // never write on read-execute
        {0x07, 2, "rwx"}, {0x01, 2, "r--"}, {0x10, 3, "r--"}, {0x20, 1, "r--"},
        {0x00, 3, "---"},
    };
    for (const Row& row : rows) {
        const u64 address = MapFlexibleAt(window_, KiB16, row.region_protection);
        EXPECT_TRUE(Manager().ProtectRange(address, KiB16, row.flags));
        EXPECT_EQ(PermsAt(address), row.expected)
            << "region " << std::hex << row.region_protection << ", flags " << row.flags;
        ASSERT_EQ(Manager().UnmapRange(address, KiB16), 0);
    }
}

TEST_F(ProtectRangeTest, OnlyTheRangesDirectAndFlexiblePiecesChange) {
    const u64 a = MapFlexibleAt(window_, 2 * KiB16, 0x33);
    u64 reserved = a + 2 * KiB16;
    ASSERT_EQ(Manager().ReserveVirtualRange(&reserved, KiB16, MapFixed, 0), 0);
    const u64 b = MapFlexibleAt(a + 4 * KiB16, KiB16, 0x03); // a gap of one page before it
    s64 offset = 0;
    ASSERT_EQ(Manager().AllocateDirect(0, 1 << 30, KiB16, 0, 0, &offset), 0);
    u64 direct = b + KiB16;
    ASSERT_EQ(Manager().MapDirect(&direct, KiB16, 0x33, MapFixed, offset, 0), 0);

    // From the middle of a to the middle of the direct mapping.
    ASSERT_TRUE(Manager().ProtectRange(a + 0x1000, direct + 0x2000 - (a + 0x1000), 1));
    EXPECT_EQ(PermsAt(a), "rw-");
    EXPECT_EQ(PermsAt(a + 0x1000), "r--");
    EXPECT_EQ(PermsAt(a + KiB16), "r--");
    EXPECT_EQ(PermsAt(reserved), "---");
    EXPECT_EQ(PermsAt(b), "r--");
    EXPECT_EQ(PermsAt(direct + 0x1000), "r--");
    EXPECT_EQ(PermsAt(direct + 0x2000), "rw-");

    // Read-write again; the reservation still keeps no access.
    ASSERT_TRUE(Manager().ProtectRange(a, direct + KiB16 - a, 2));
    EXPECT_EQ(PermsAt(a + 0x1000), "rw-");
    EXPECT_EQ(PermsAt(reserved), "---");
    EXPECT_EQ(PermsAt(direct + 0x1000), "rw-");
}

TEST_F(ProtectRangeTest, ARefusedChangeIsReportedWithItsRange) {
    const u64 a = MapFlexibleAt(window_, KiB16, 0x33);
    const u64 b = MapFlexibleAt(a + KiB16, KiB16, 0x33);
    ::testing::internal::CaptureStderr();
    // Not page aligned: the kernel refuses the first piece; the second is still changed.
    const bool ok = Manager().ProtectRange(a + 8, 2 * KiB16 - 8, 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find(fmt::format("mprotect of [{:#x}, {:#x}) to 0x0 failed: Invalid argument",
                                   a + 8, b)),
              std::string::npos)
        << log;
    EXPECT_EQ(PermsAt(a), "rw-");
    EXPECT_EQ(PermsAt(b), "---");
}

TEST_F(ProtectRangeTest, CountersAndCallsFromInsideTheCallersSections) {
    const u64 a = MapFlexibleAt(window_, 2 * KiB16, 0x03);
    Core::ProtectionStatistics& statistics = Core::GetProtectionStatistics();
    const u64 calls = statistics.calls.load();
    const u64 pages = statistics.pages.load();
    const u64 revoking_calls = statistics.write_revoking_calls.load();
    const u64 revoking_pages = statistics.write_revoking_pages.load();
    {
        GuestMemory::MapReadSection section;
        EXPECT_TRUE(Manager().ProtectRange(a, 0x1001, 1)); // two 4 KiB pages, revokes writing
    }
    {
        GuestMemory::MapWriteSection section;
        EXPECT_TRUE(Manager().ProtectRange(a, 3 * 0x1000, 2));
    }
    EXPECT_EQ(statistics.calls.load() - calls, 2u);
    EXPECT_EQ(statistics.pages.load() - pages, 5u);
    EXPECT_EQ(statistics.write_revoking_calls.load() - revoking_calls, 1u);
    EXPECT_EQ(statistics.write_revoking_pages.load() - revoking_pages, 2u);
    EXPECT_EQ(PermsAt(a + 0x1000), "rw-");
}

TEST_F(ProtectRangeTest, SparseCopiesTakeBothRegionsAndZeroTheGap) {
    const u64 a = MapFlexibleAt(window_, KiB16, 0x03);
    const u64 b = MapFlexibleAt(a + 2 * KiB16, KiB16, 0x00); // no access: copied through the file
    std::memset(reinterpret_cast<void*>(a), 0x5A, KiB16);
    ASSERT_TRUE(GuestMemory::Write(b, std::vector<u8>(KiB16, 0xA5).data(), KiB16));
    std::vector<u8> out(3 * KiB16 - 32, 0xEE);
    Manager().CopySparseRange(a + 16, out.data(), out.size());
    for (u64 i = 0; i < out.size(); ++i) {
        const u64 at = a + 16 + i;
        const u8 expected = at < a + KiB16 ? 0x5A : (at >= b ? 0xA5 : 0);
        ASSERT_EQ(out[i], expected) << i;
    }
    const auto& span = GuestMemory::ThreadLastAccessibleSpan();
    EXPECT_EQ(span.start, b);
    EXPECT_EQ(span.end, b + KiB16);
}

TEST(MemoryManagerInstance, ThreadsAskingAtOnceGetOneObject) {
    TestSupport::FreshProcess fresh;
    EXPECT_EXIT(
        {
            std::vector<MemoryManager*> seen(8);
            std::vector<std::thread> threads;
            for (size_t i = 0; i < seen.size(); ++i) {
                threads.emplace_back([&seen, i] { seen[i] = &MemoryManager::Instance(); });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            for (MemoryManager* manager : seen) {
                if (manager != seen[0] || manager != &MemoryManager::Instance()) {
                    std::exit(1);
                }
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
