#pragma once

// Helpers shared by the guest-memory tests: a placement window where this process has nothing
// mapped (so table logic runs under the sanitizers too), a recorder for the GPU hook callbacks,
// and a check of the region table against the kernel's own view in /proc/self/maps.

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "core/memory/gpu_hooks.h"
#include "core/memory/guest_access.h"
#include "core/memory/guest_memory_lock.h"
#include "core/memory/memory_manager.h"

namespace GuestMemory {

inline bool operator==(const GpuHookNotice& a, const GpuHookNotice& b) {
    return a.kind == b.kind && a.address == b.address && a.size == b.size;
}

inline void PrintTo(const GpuHookNotice& n, std::ostream* os) {
    *os << "{kind " << n.kind << ", 0x" << std::hex << n.address << ", 0x" << n.size << std::dec
        << "}";
}

} // namespace GuestMemory

namespace MemoryTest {

using GuestMemory::GuestRegion;
using GuestMemory::PageSize;

inline constexpr u64 KiB16 = 0x4000;

inline Core::MemoryManager& Manager() {
    return Core::MemoryManager::Instance();
}
using GuestMemory::RegionKind;

/// Whether nothing of this process is mapped in [address, address + size): a no-replace mapping
/// there lands where asked (and is taken back).
inline bool RangeIsFree(u64 address, u64 size) {
    void* const claim = mmap(reinterpret_cast<void*>(address), size, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (claim != MAP_FAILED) {
        munmap(claim, size);
    }
    return claim == reinterpret_cast<void*>(address);
}

/// An address range of the given size, aligned to `alignment`, that is free right now and stays
/// free while the test runs. The kernel hands out new mappings top-down from the highest gap
/// that fits them, so the spot where a probe lands is where the next thread stack or allocation
/// goes too; the range is taken well below it instead, and only where nothing is mapped. The
/// memory file's host view is set up first so that it does not land there later.
inline u64 FreeRange(u64 size, u64 alignment = 0x200000) {
    EXPECT_EQ(Core::MemoryManager::Instance().EnsureBackingFile(), 0);
    void* probe = mmap(nullptr, size + alignment, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    EXPECT_NE(probe, MAP_FAILED);
    munmap(probe, size + alignment);
    const u64 next = reinterpret_cast<u64>(probe);
    for (const u64 distance : {64ull << 30, 16ull << 30, 4ull << 30, 1ull << 30}) {
        if (next < distance + size + alignment) {
            continue;
        }
        const u64 candidate = (next - distance - size) & ~(alignment - 1);
        if (RangeIsFree(candidate, size)) {
            return candidate;
        }
    }
    ADD_FAILURE() << "no free range of " << size << " bytes well below the next mapping";
    return (next + alignment - 1) & ~(alignment - 1);
}

/// The GPU hook notices delivered so far, in delivery order.
struct HookRecord {
    std::mutex mutex;
    std::vector<GuestMemory::GpuHookNotice> notices;
    // For each unmap notice: whether its first byte was still mapped when the callback ran.
    std::vector<bool> unmap_saw_mapping;

    static HookRecord& Get() {
        static HookRecord record;
        return record;
    }
    static void Push(s32 kind, u64 address, u64 size) {
        HookRecord& record = Get();
        std::lock_guard lock(record.mutex);
        record.notices.push_back(GuestMemory::GpuHookNotice{kind, address, size});
    }
    static void OnMap(u64 address, u64 size) { Push(0, address, size); }
    static void OnUnmap(u64 address, u64 size) {
        const bool mapped = GuestMemory::AccessibleSpan(address, 1) == 1;
        Push(1, address, size);
        std::lock_guard lock(Get().mutex);
        Get().unmap_saw_mapping.push_back(mapped);
    }
    static void OnProtect(u64 address, u64 size) { Push(2, address, size); }

    static std::vector<GuestMemory::GpuHookNotice> Take() {
        HookRecord& record = Get();
        std::lock_guard lock(record.mutex);
        return std::exchange(record.notices, {});
    }
    static std::vector<bool> TakeUnmapSawMapping() {
        HookRecord& record = Get();
        std::lock_guard lock(record.mutex);
        return std::exchange(record.unmap_saw_mapping, {});
    }
    /// Installs the recorder once per process and forgets what it received so far.
    static void InstallAndClear() {
        static const bool installed = [] {
            GuestMemory::InstallGpuHooks(&OnMap, &OnUnmap, &OnProtect);
            return true;
        }();
        (void)installed;
        GuestMemory::DrainHookQueue(); // what earlier tests left queued
        Take();
    }
};

/// A snapshot of the region table.
inline std::vector<GuestRegion> Regions() {
    GuestMemory::MapReadSection section;
    return Core::MemoryManager::Instance().Regions();
}

struct Vma {
    u64 start;
    u64 end;
    std::string perms;
    u64 offset;
};

inline std::vector<Vma> ReadMaps() {
    std::vector<Vma> vmas;
    std::FILE* file = std::fopen("/proc/self/maps", "r");
    char line[4096];
    while (file != nullptr && std::fgets(line, sizeof(line), file) != nullptr) {
        unsigned long long start = 0, end = 0, offset = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%llx-%llx %7s %llx", &start, &end, perms, &offset) == 4) {
            vmas.push_back(Vma{start, end, perms, offset});
        }
    }
    if (file != nullptr) {
        std::fclose(file);
    }
    return vmas;
}

inline std::string ExpectedPerms(const GuestRegion& region) {
    if (region.kind == static_cast<s32>(RegionKind::Reserved)) {
        return "---p";
    }
    const int prot = GuestMemory::HostProtection(region.protection);
    std::string perms = "---s";
    perms[0] = (prot & PROT_READ) != 0 ? 'r' : '-';
    perms[1] = (prot & PROT_WRITE) != 0 ? 'w' : '-';
    perms[2] = (prot & PROT_EXEC) != 0 ? 'x' : '-';
    return perms;
}

/// Every region is covered without holes by kernel mappings with its permissions and, for
/// direct and flexible memory, its own offset in the memory file.
inline void ExpectMapsAgree(const std::vector<GuestRegion>& regions) {
    const std::vector<Vma> vmas = ReadMaps();
    for (const GuestRegion& region : regions) {
        u64 position = region.start;
        for (const Vma& vma : vmas) {
            if (vma.end <= position || vma.start > position || position >= region.end) {
                continue;
            }
            EXPECT_EQ(vma.perms, ExpectedPerms(region))
                << std::hex << "region 0x" << region.start << "-0x" << region.end;
            if (region.kind != static_cast<s32>(RegionKind::Reserved)) {
                EXPECT_EQ(vma.offset + (position - vma.start),
                          region.file_offset + (position - region.start))
                    << std::hex << "file offset at 0x" << position;
            }
            position = vma.end;
        }
        EXPECT_GE(position, region.end) << std::hex << "hole in 0x" << region.start << "-0x"
                                        << region.end << " at 0x" << position;
    }
}

/// Table invariants: sorted, non-empty, non-overlapping.
inline void ExpectTableSound(const std::vector<GuestRegion>& regions) {
    for (size_t i = 0; i < regions.size(); ++i) {
        EXPECT_LT(regions[i].start, regions[i].end);
        if (i > 0) {
            EXPECT_LE(regions[i - 1].end, regions[i].start);
        }
    }
}

} // namespace MemoryTest
