// The console's memory functions in the real placement window (from 64 GiB), with the GPU hook
// callbacks faked by a recorder.

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "core/memory/guest_access.h"
#include "core/memory/memory_test_util.h"
#include "runtime/libraries/kernel/guest_errno.h"
#include "runtime/libraries/kernel/memory.h"

namespace {

namespace K = Libraries::Kernel;
using namespace MemoryTest;
using GuestMemory::GpuHookNotice;

// The page size these tests work with: lengths that are not a multiple of it are rounded up by the
// calls below.
constexpr u64 KiB16 = 0x4000;
constexpr u64 MiB2 = 0x200000;
constexpr s32 ProtRW = 0x03;
constexpr s32 ProtR = 0x01;
// These values do not fit a positive s32, so they are written unsigned and cast. The low part is
// the error number: 0x16 is 22, 0x0C is 12 and 0x0D is 13.
constexpr s32 ErrorInvalid = static_cast<s32>(0x80020016u);
constexpr s32 ErrorNoMemory = static_cast<s32>(0x8002000Cu);
constexpr s32 ErrorNotFound = static_cast<s32>(0x8002000Du);

void* At(u64 address) {
    return reinterpret_cast<void*>(address);
}
u64 Address(const void* pointer) {
    return reinterpret_cast<u64>(pointer);
}

// The memory manager is one instance shared by the process, so it is reset both before and after a
// test. Otherwise mappings left by one test would change the region counts and the memory in use
// that another one checks.
class KernelMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        Core::MemoryManager::Instance().ResetForTests();
        HookRecord::InstallAndClear();
    }
    void TearDown() override { Core::MemoryManager::Instance().ResetForTests(); }

    // Searches the whole direct range, from 0 to its size, for a free block. The offset starts at
    // -1 because 0 is a valid offset and would hide a failed call.
    static s64 Allocate(u64 length) {
        s64 offset = -1;
        EXPECT_EQ(
            K::sceKernelAllocateDirectMemory(0, static_cast<s64>(K::sceKernelGetDirectMemorySize()),
                                             length, 0, 0, &offset),
            0);
        return offset;
    }
};

// Six regions are expected: two direct maps, three pieces of the flexible map and one reservation.
// The flexible map counts three times because changing the protection of its middle page splits
// it.
TEST_F(KernelMemoryTest, SystemChosenMappingsLieAbove64GiBAndAgreeWithTheKernel) {
    const s64 offset = Allocate(4 * KiB16);
    void* direct = nullptr;
    // A null address in the pointer variable lets the system choose the place and write it back.
    // 0x1000000000 is 64 GiB.
    ASSERT_EQ(K::sceKernelMapDirectMemory(&direct, KiB16, ProtRW, 0, offset, 0), 0);
    EXPECT_GE(Address(direct), 0x1000000000ULL);
    void* aligned = nullptr;
    // Maps the same direct offset a second time, read-only and aligned to 2 MiB. Two views of one
    // block may exist together.
    ASSERT_EQ(K::sceKernelMapNamedDirectMemory(&aligned, KiB16, ProtR, 0, offset, MiB2, "name"), 0);
    EXPECT_GE(Address(aligned), 0x1000000000ULL);
    EXPECT_EQ(Address(aligned) % MiB2, 0u);
    void* flexible = nullptr;
    ASSERT_EQ(K::sceKernelMapFlexibleMemory(&flexible, 3 * KiB16, ProtRW, 0), 0);
    ASSERT_EQ(K::sceKernelMprotect(static_cast<u8*>(flexible) + KiB16, KiB16, ProtR), 0);
    void* reserved = nullptr;
    ASSERT_EQ(K::sceKernelReserveVirtualRange(&reserved, 2 * KiB16, 0, 0), 0);
    const auto regions = Regions();
    EXPECT_EQ(regions.size(), 6u);
    ExpectTableSound(regions);
    ExpectMapsAgree(regions);
    // The game's pointer works: the flexible head is writable.
    static_cast<u8*>(flexible)[0] = 7;
}

TEST_F(KernelMemoryTest, QueriesAndTheirErrors) {
    void* a = nullptr;
    ASSERT_EQ(K::sceKernelMapFlexibleMemory(&a, KiB16, ProtRW, 0), 0);
    // The second map starts four pages above the first, which is one page long, so three unmapped
    // pages lie between them for the queries below.
    void* b = At(Address(a) + 4 * KiB16);
    ASSERT_EQ(K::sceKernelMapFlexibleMemory(&b, KiB16, ProtR, 0x10), 0);

    GuestMemory::VirtualQueryInfo info{};
    // The address is the first byte after the first map. With flag 0 the query needs a mapping
    // that contains it; with flag 1, as in the next query, it moves on to the next mapping above.
    EXPECT_EQ(K::sceKernelVirtualQuery(At(Address(a) + KiB16), 0, &info, sizeof(info)),
              ErrorNotFound);
    ASSERT_EQ(K::sceKernelVirtualQuery(At(Address(a) + KiB16), 1, &info, sizeof(info)), 0);
    EXPECT_EQ(info.start, Address(b));
    EXPECT_EQ(K::sceKernelVirtualQuery(a, 0, &info, 64), ErrorInvalid);

    void* start = nullptr;
    void* end = nullptr;
    s32 prot = 0;
    ASSERT_EQ(K::sceKernelQueryMemoryProtection(b, &start, &end, &prot), 0);
    EXPECT_EQ(start, b);
    EXPECT_EQ(Address(end), Address(b) + KiB16);
    EXPECT_EQ(prot, ProtR);
    EXPECT_EQ(K::sceKernelQueryMemoryProtection(At(Address(a) + KiB16), &start, &end, &prot),
              ErrorNotFound);
    s32 type = 0;
    // This test allocates no direct memory, so offset 0 has no type to report.
    EXPECT_EQ(K::sceKernelGetDirectMemoryType(0, &type, nullptr, nullptr), ErrorNotFound);
}

TEST_F(KernelMemoryTest, MmapServesOnlyTheAnonymousForm) {
    K::SetGuestErrno(0);
    void* const failed = reinterpret_cast<void*>(-1);
    // Each of the two failing calls breaks one condition of the anonymous form: this one passes
    // descriptor 3, the next one passes offset 0x4000. Both must set the guest error number to 19.
    EXPECT_EQ(K::mmap(nullptr, KiB16, ProtRW, 0x1000, 3, 0), failed);
    EXPECT_EQ(K::GetGuestErrno(), 19);
    K::SetGuestErrno(0);
    EXPECT_EQ(K::mmap(nullptr, KiB16, ProtRW, 0x1002, -1, 0x4000), failed);
    EXPECT_EQ(K::GetGuestErrno(), 19);

    void* mapped = K::mmap(nullptr, 100, ProtRW, 0x1002, -1, 0); // rounded up to 16 KiB
    ASSERT_NE(mapped, failed);
    GuestMemory::VirtualQueryInfo info{};
    ASSERT_EQ(K::sceKernelVirtualQuery(mapped, 0, &info, sizeof(info)), 0);
    EXPECT_EQ(info.end - info.start, KiB16);
    EXPECT_STREQ(info.name, "flexible");

    K::SetGuestErrno(0);
    ::testing::internal::CaptureStderr();
    // The 100-byte map above already uses one page of the flexible budget, so a request for the
    // full limit no longer fits and fails with 12. The capture keeps the failure message out of
    // the test output.
    EXPECT_EQ(K::mmap(nullptr, GuestMemory::FlexibleLimit, ProtRW, 0x1000, -1, 0), failed);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(K::GetGuestErrno(), 12);
    EXPECT_EQ(K::munmap(mapped, 100), 0);
}

TEST_F(KernelMemoryTest, FlexibleMemoryOverItsLimitFailsWithTheFailureLine) {
    void* big = nullptr;
    // Uses up the whole flexible budget in one map, so that a single further page has to fail.
    ASSERT_EQ(K::sceKernelMapFlexibleMemory(&big, GuestMemory::FlexibleLimit, ProtRW, 0), 0);
    void* more = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(K::sceKernelMapNamedFlexibleMemory(&more, KiB16, ProtRW, 0, "more"), ErrorNoMemory);
    // The amount in use, 469762048 bytes, is 448 MiB and equals the full limit: the refused page
    // is not counted.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Runtime: flexible map of 16384 bytes failed (0x8002000c), in use=469762048\n");
    EXPECT_EQ(more, nullptr);
    EXPECT_EQ(K::sceKernelReleaseFlexibleMemory(big, GuestMemory::FlexibleLimit), 0);
    // Releasing the big map gives its budget back, so the size that failed before now succeeds.
    EXPECT_EQ(K::sceKernelMapFlexibleMemory(&more, KiB16, ProtRW, 0), 0);
}

TEST_F(KernelMemoryTest, NoticesArriveInTheOrderOfTheChanges) {
    void* flexible = nullptr;
    ASSERT_EQ(K::sceKernelMapFlexibleMemory(&flexible, 3 * KiB16, ProtRW, 0), 0);
    ASSERT_EQ(K::sceKernelMprotect(static_cast<u8*>(flexible) + KiB16, KiB16, ProtR), 0);
    const u64 a = Address(flexible);
    // A notice holds a kind, an address and a length. In these tests kind 0 is a map, 1 an unmap
    // and 2 a protection change. The second notice covers just the changed page, not the whole
    // map.
    EXPECT_EQ(HookRecord::Take(),
              (std::vector<GpuHookNotice>{{0, a, 3 * KiB16}, {2, a + KiB16, KiB16}}));

    // A failing protect still drains, and posts nothing.
    EXPECT_EQ(K::sceKernelMprotect(At(a + 3 * KiB16), KiB16, ProtR), ErrorInvalid);
    EXPECT_TRUE(HookRecord::Take().empty());
}

TEST_F(KernelMemoryTest, AMissingAddressPointerIsAFailureThatStillDrainsAndIsReported) {
    u64 queued = 0;
    {
        // A notice left queued by a map whose caller has not drained yet.
        GuestMemory::MapWriteSection section;
        // Calling the memory manager directly queues a notice without delivering it. The kernel
        // functions deliver the queue themselves, which is why the failing call below brings this
        // notice out.
        ASSERT_EQ(Core::MemoryManager::Instance().MapFlexible(&queued, KiB16, ProtRW, 0), 0);
    }
    const s64 offset = Allocate(KiB16);
    EXPECT_EQ(K::sceKernelMapDirectMemory(nullptr, KiB16, ProtRW, 0, offset, 0), ErrorInvalid);
    EXPECT_EQ(HookRecord::Take(), (std::vector<GpuHookNotice>{{0, queued, KiB16}}));

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(K::sceKernelMapFlexibleMemory(nullptr, KiB16, ProtRW, 0), ErrorInvalid);
    // The 16384 bytes in use are the page mapped directly at the start of the test; the failed
    // request adds nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Runtime: flexible map of 16384 bytes failed (0x80020016), in use=16384\n");
}

TEST_F(KernelMemoryTest, MunmapReportsTheWholeRangeFirstAndLeavesNothingQueued) {
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(K::sceKernelMapFlexibleMemory(&a, KiB16, ProtRW, 0), 0);
    ASSERT_EQ(K::sceKernelMapFlexibleMemory(&b, KiB16, ProtRW, 0), 0);
    // The single munmap below covers both maps, so they must lie next to each other.
    ASSERT_EQ(Address(b), Address(a) + KiB16);
    // Throws away what the two maps recorded, so that the checks below see just what the unmap
    // causes.
    HookRecord::Take();
    HookRecord::TakeUnmapSawMapping();
    // The length 32668 is rounded up to 32768, which is both pages. The range is reported as one
    // notice although it holds two maps.
    ASSERT_EQ(K::sceKernelMunmap(a, 2 * KiB16 - 100), 0);
    EXPECT_EQ(HookRecord::Take(), (std::vector<GpuHookNotice>{{1, Address(a), 2 * KiB16}}));
    // The recorder notes whether the mapping still existed when the unmap notice arrived. Here it
    // did, while releasing direct memory, tested next, reports after the mappings are gone.
    EXPECT_EQ(HookRecord::TakeUnmapSawMapping(), std::vector<bool>{true}); // before the unmap
    GuestMemory::DrainHookQueue();
    EXPECT_TRUE(HookRecord::Take().empty()); // the core's own notices were taken back
    EXPECT_TRUE(Regions().empty());
}

TEST_F(KernelMemoryTest, ReleasingDirectMemoryReportsEachMappingAfterTheUnmap) {
    const s64 offset = Allocate(KiB16);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(K::sceKernelMapDirectMemory(&first, KiB16, ProtRW, 0, offset, 0), 0);
    // Both maps show the same direct page, so releasing that page must remove both and report each
    // address.
    ASSERT_EQ(K::sceKernelMapDirectMemory(&second, KiB16, ProtR, 0, offset, 0), 0);
    HookRecord::Take();
    HookRecord::TakeUnmapSawMapping();
    ASSERT_EQ(K::sceKernelReleaseDirectMemory(offset, KiB16), 0);
    EXPECT_EQ(HookRecord::Take(), (std::vector<GpuHookNotice>{{1, Address(first), KiB16},
                                                              {1, Address(second), KiB16}}));
    EXPECT_EQ(HookRecord::TakeUnmapSawMapping(), (std::vector<bool>{false, false})); // after
    // The range is no longer allocated after the first release, so a second one is an error.
    EXPECT_EQ(K::sceKernelReleaseDirectMemory(offset, KiB16), ErrorInvalid);
}

TEST_F(KernelMemoryTest, ABatchOf65DirectMapsSucceeds) {
    const s64 offset = Allocate(KiB16);
    std::vector<K::BatchMapEntry> entries(65);
    for (auto& entry : entries) {
        // The entries all map the same direct page, and address 0 lets the system choose a
        // separate place for each. The last field selects the operation, here 0 for a direct map.
        entry = K::BatchMapEntry{0, offset, KiB16, ProtRW, 0, 0, 0};
    }
    s32 processed = -1;
    ASSERT_EQ(K::sceKernelBatchMap2(entries.data(), 65, &processed, 0), 0);
    EXPECT_EQ(processed, 65);
    const auto notices = HookRecord::Take();
    ASSERT_EQ(notices.size(), 65u);
    for (size_t i = 0; i < notices.size(); ++i) {
        // The batch writes the chosen address back into its entry, so notice i must carry the
        // address now stored in entry i, in the order of the batch.
        EXPECT_EQ(notices[i], (GpuHookNotice{0, entries[i].address, KiB16}));
    }
    EXPECT_EQ(Regions().size(), 65u);
}

TEST_F(KernelMemoryTest, BatchStopsAtTheFirstFailingEntry) {
    const s64 offset = Allocate(KiB16);
    // Operation 0 maps direct memory, 3 maps flexible memory and 9 does not exist. The fourth
    // entry is valid but must not be reached.
    std::vector<K::BatchMapEntry> entries(4);
    entries[0] = K::BatchMapEntry{0, offset, KiB16, ProtRW, 0, 0, 0};
    entries[1] = K::BatchMapEntry{0, 0, 3 * KiB16, ProtRW, 0, 0, 3};
    entries[2] = K::BatchMapEntry{0, 0, KiB16, ProtR, 0, 0, 9}; // unknown operation
    entries[3] = K::BatchMapEntry{0, offset, KiB16, ProtRW, 0, 0, 0};
    s32 processed = -1;
    EXPECT_EQ(K::sceKernelBatchMap2(entries.data(), 4, &processed, 0), ErrorInvalid);
    // The count covers the entries that succeeded before the failure. Their maps stay in place,
    // which the two notices and the second batch rely on.
    EXPECT_EQ(processed, 2);
    EXPECT_EQ(HookRecord::Take().size(), 2u);

    // Protect with a type, then unmap, through the batch.
    std::vector<K::BatchMapEntry> more(2);
    // Operation 4 changes protection and memory type together, here on the first page of the
    // three-page flexible map. Operation 1 in the next entry unmaps the direct page.
    more[0] = K::BatchMapEntry{entries[1].address, 0, KiB16, ProtR, 5, 0, 4};
    more[1] = K::BatchMapEntry{entries[0].address, 0, KiB16, 0, 0, 0, 1};
    ASSERT_EQ(K::sceKernelBatchMap2(more.data(), 2, nullptr, 0), 0);
    GuestMemory::VirtualQueryInfo info{};
    ASSERT_EQ(K::sceKernelVirtualQuery(At(entries[1].address), 0, &info, sizeof(info)), 0);
    EXPECT_EQ(info.memory_type, 5);
    EXPECT_EQ(info.protection, ProtR);
    EXPECT_EQ(K::sceKernelVirtualQuery(At(entries[0].address), 0, &info, sizeof(info)),
              ErrorNotFound);
    // sceKernelBatchMap maps at fixed addresses: address 0 is refused at once.
    K::BatchMapEntry fixed{0, offset, KiB16, ProtRW, 0, 0, 0};
    EXPECT_EQ(K::sceKernelBatchMap(&fixed, 1, &processed), ErrorInvalid);
    EXPECT_EQ(processed, 0);
    // The batch above unmapped this address, so it is a known free place for a fixed map.
    fixed.address = entries[0].address;
    EXPECT_EQ(K::sceKernelBatchMap(&fixed, 1, &processed), 0);
    EXPECT_EQ(processed, 1);
    EXPECT_EQ(K::sceKernelBatchMap2(nullptr, 1, nullptr, 0), ErrorInvalid);
    EXPECT_EQ(K::sceKernelBatchMap2(more.data(), -1, nullptr, 0), ErrorInvalid);
}

// The budget is fixed at first use, so each value is read in a fresh process. Only plain decimal
// digits are a number; other text is reported (on standard output, here sent to the matched
// stream) and gives the default.
TEST(KernelMemoryBudget, ZqDmemMbIsAcceptedFrom5056To16384) {
    TestSupport::FreshProcess fresh;
    struct Case {
        const char* value;
        u64 mebibytes;
        bool warns;
    };
    // The limits 5056 and 16384 are tested with a value just outside each. Text made of digits but
    // out of range gives the default without a warning, even when it is too long for 64 bits.
    // Leading zeros do not mean octal: 000006000 is 6000.
    for (const Case& c : {Case{"5055", 5056, false}, Case{"16385", 5056, false},
                          Case{"16384", 16384, false}, Case{"8000", 8000, false},
                          Case{"", 5056, false}, Case{"000006000", 6000, false},
                          Case{"99999999999999999999999", 5056, false}, Case{"6000x", 5056, true},
                          Case{" 6000", 5056, true}, Case{"+6000", 5056, true},
                          Case{"-6000", 5056, true}, Case{"6000 ", 5056, true},
                          Case{"0x1800", 5056, true}, Case{"6e3", 5056, true}}) {
        const std::string warning = std::string{"Runtime: ZQ_DMEM_MB \""} + c.value +
                                    "\" is not a decimal number; using 5056 MiB";
        // The variable is set in the child before the first size query, since that query fixes the
        // budget. The child reports the comparison through its exit status: 6000 MiB, for example,
        // is 6000 << 20 bytes. The matcher reads standard error, and for a value without a warning
        // it checks that the variable's name does not appear there.
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                setenv("ZQ_DMEM_MB", c.value, 1);
                std::exit(K::sceKernelGetDirectMemorySize() == c.mebibytes << 20 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0),
            c.warns ? ::testing::Matcher<const std::string&>(::testing::HasSubstr(warning))
                    : ::testing::Not(::testing::HasSubstr("ZQ_DMEM_MB")))
            << '"' << c.value << '"';
    }
}

} // namespace
