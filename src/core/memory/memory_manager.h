#pragma once

// The guest memory: the console's memory model on the host. Direct memory (allocated by offset
// inside a fixed budget, then mapped at addresses of the game's choice, possibly several times)
// and flexible memory (mapped straight into the address space) both live in one host memory file,
// so the same bytes can appear at several guest addresses and the GPU layer can reach them through
// a second, always writable view of the file. Guest addresses are host addresses.
//
// All state is guarded by the guest-memory lock (guest_memory_lock.h). Every operation opens the
// section it needs itself; write sections nest, so callers may wrap several operations in one
// outer write section. Results are console error codes (0 on success); outputs are written only
// on success.

#include <array>
#include <atomic>
#include <bitset>
#include <optional>
#include <vector>

#include "common/types.h"

namespace GuestMemory {

inline constexpr u64 PageSize = 0x4000;                // 16 KiB
inline constexpr u64 PlacementStart = 0x1000000000ULL; // 64 GiB
inline constexpr u64 PlacementEnd = 0xFC00000000ULL;   // 1008 GiB
inline constexpr u64 FlexibleFileSize = 0x40000000ULL; // 1 GiB of flexible pages in the file
inline constexpr u64 FlexiblePageCount = FlexibleFileSize / PageSize;
inline constexpr u64 FlexibleLimit = 0x1C000000ULL; // 448 MiB in use at most
inline constexpr u32 DirectSlotCount = 4096;
inline constexpr s32 MaxMemoryType = 10;

// Console protection bits.
inline constexpr s32 ProtCpuRead = 0x01;
inline constexpr s32 ProtCpuWrite = 0x02;
inline constexpr s32 ProtCpuExec = 0x04;
inline constexpr s32 ProtGpuRead = 0x10;
inline constexpr s32 ProtGpuWrite = 0x20;
inline constexpr s32 ProtValidMask = 0x37;

// Map flags (other bits are ignored).
inline constexpr s32 MapFixed = 0x10;
inline constexpr s32 MapNoOverwrite = 0x80;

// Console error codes of the memory functions.
inline constexpr s32 ErrorInvalid = static_cast<s32>(0x80020016u);  // invalid argument
inline constexpr s32 ErrorNoMemory = static_cast<s32>(0x8002000Cu); // out of memory or space
inline constexpr s32 ErrorNoDirect = static_cast<s32>(0x80020023u); // no direct range
inline constexpr s32 ErrorNotFound = static_cast<s32>(0x8002000Du); // nothing found

enum class RegionKind : s32 { Reserved = 1, Direct = 2, Flexible = 3 };

/// One entry of the region table.
struct GuestRegion {
    u64 start;       // first guest address
    u64 end;         // first address after the region
    s32 kind;        // RegionKind
    s32 protection;  // console protection bits last set
    s32 memory_type; // the direct allocation's type, or the type last set by a protect
    u64 file_offset; // where the first byte lives in the memory file (0 for reserved)
};

/// The region table: sorted by start, never overlapping; uncovered addresses are unmapped.
using GuestMemoryMap = std::vector<GuestRegion>;

/// The record that sceKernelVirtualQuery fills.
struct VirtualQueryInfo {
    u64 start;
    u64 end;
    u64 offset;
    s32 protection;
    s32 memory_type;
    u32 flags;
    char name[32];
    u32 zero;
};
static_assert(sizeof(VirtualQueryInfo) == 72);

/// Host protection (PROT_*) for console protection bits.
int HostProtection(s32 console_protection);

} // namespace GuestMemory

namespace Core {

/// Process-wide counters for the statistics dump.
struct MemoryStatistics {
    u64 direct_allocations = 0;
    u64 direct_maps = 0;
    u64 direct_live_bytes = 0;
    u64 flexible_maps = 0;
    u64 flexible_in_use = 0;
    u64 protects = 0;
    std::atomic<u64> queries{0};
    u64 regions = 0;
};

class MemoryManager {
public:
    /// The one guest memory of the process.
    static MemoryManager& Instance();

    /// The direct-memory budget in bytes: ZQ_DMEM_MB (5056 to 16384 MiB, else 5056 MiB) plus the
    /// start-up allowance; computed on first use and fixed for the life of the process.
    u64 Budget();

    /// Creates the memory file and its host view unless they exist. Needs a write section.
    /// ErrorNoMemory when a step fails; the next call tries again.
    s32 EnsureBackingFile();

    // ---- direct memory ----
    s32 AllocateDirect(s64 search_start, s64 search_end, u64 length, u64 alignment, s32 memory_type,
                       s64* out_offset);
    s32 AvailableDirect(s64 search_start, s64 search_end, u64 alignment, s64* out_start,
                        u64* out_size);
    /// Unmaps every mapping of the range and frees it. Posts unmap notices; does not drain.
    s32 ReleaseDirect(s64 start, u64 length);
    s32 GetDirectMemoryType(s64 offset, s32* out_type, s64* out_start, s64* out_end);

    // ---- mapping cores (post notices, never drain) ----
    s32 MapDirect(u64* address, u64 length, s32 protection, s32 flags, s64 direct_offset,
                  u64 alignment);
    s32 MapFlexible(u64* address, u64 length, s32 protection, s32 flags);
    s32 UnmapRange(u64 address, u64 length);
    s32 MapRange(u64* address, u64 length, s32 protection, s32 flags, u64 alignment,
                 GuestMemory::RegionKind kind, s32 memory_type, u64 file_offset);
    s32 ChangeProtection(u64 address, u64 length, s32 protection, std::optional<s32> memory_type);
    s32 ReserveVirtualRange(u64* address, u64 length, s32 flags, u64 alignment);

    // ---- queries ----
    s32 VirtualQuery(u64 address, s32 flags, void* record, u64 record_size);
    s32 QueryProtection(u64 address, u64* out_start, u64* out_end, s32* out_protection);

    /// Copies [source, source + length) into destination: accessible pieces from the memory
    /// file's host view (so protected pages never fault), everything else as zeros. Any thread.
    void CopySparseRange(VAddr source, void* destination, u64 length);

    /// Changes the host protection of the direct and flexible pieces of [address, address +
    /// length) for the GPU layer's page tracking: `flags` bit 1 asks for read-write, else bit 0
    /// for read-only, else no access; execute is kept where the region has it, and nothing is
    /// granted beyond what the region's own protection allows. Reserved pieces and gaps are
    /// skipped. False when an mprotect call failed (logged with the range and errno; the other
    /// pieces are still changed). Any thread, also inside a read or write section.
    bool ProtectRange(VAddr address, u64 length, u32 flags);

    // ---- state for the GPU-layer accessors (caller holds a read or write section) ----
    const GuestMemory::GuestMemoryMap& Regions() const { return regions_; }
    /// Index of the first region whose end lies above address, or Regions().size().
    size_t FirstEndingAbove(u64 address) const;
    /// Host-view pointer of a file offset; null before the memory file exists.
    u8* HostView(u64 file_offset) const {
        return host_view_ == nullptr ? nullptr : host_view_ + file_offset;
    }

    /// The live counters; read them inside a section of the guest-memory lock.
    MemoryStatistics& Statistics() { return stats_; }

    /// A consistent copy of the counters for the runtime's statistics block. Any thread.
    struct StatisticsValues {
        u64 direct_allocations, direct_maps, direct_live_bytes, budget;
        u64 flexible_maps, flexible_in_use, protects, queries, regions;
    };
    StatisticsValues StatisticsSnapshot();

    /// Moves the window in which the system chooses addresses. For tests that must not touch the
    /// real window (under the sanitizers it lies in the shadow gap).
    void SetPlacementWindowForTests(u64 start, u64 end);
    /// Unmaps every region and frees every allocation (no notices). For tests.
    void ResetForTests();

private:
    struct DirectSlot {
        u64 offset;
        u64 length;
        u32 memory_type;
        u32 in_use;
    };

    MemoryManager() = default;

    s32 CheckAlignment(u64& alignment);
    bool DirectCovered(u64 start, u64 length) const;
    bool ReserveRegionRoom(size_t extra);
    void SplitRegionAt(u64 address);
    void InsertRegion(const GuestMemory::GuestRegion& region);
    void RemoveRange(u64 start, u64 end);
    bool PlaceHostMapping(u64 address, u64 length, GuestMemory::RegionKind kind, s32 protection,
                          u64 file_offset);
    void FreeFlexiblePages(u64 file_offset, u64 length);
    void PunchHole(u64 file_offset, u64 length);

    GuestMemory::GuestMemoryMap regions_;
    std::array<DirectSlot, GuestMemory::DirectSlotCount> slots_{};
    std::bitset<GuestMemory::FlexiblePageCount> flexible_pages_;
    int memory_fd_ = -1;
    u8* host_view_ = nullptr;
    u64 placement_start_ = GuestMemory::PlacementStart;
    u64 placement_end_ = GuestMemory::PlacementEnd;
    MemoryStatistics stats_;
};

} // namespace Core

namespace GuestMemory {

/// Adds bytes to the direct-memory budget; only effective before the budget is first used
/// (start-up calls it when it enlarges the game's render-target heap).
void AddDirectMemoryAllowance(u64 bytes);

inline u64 DirectMemoryBudget() {
    return Core::MemoryManager::Instance().Budget();
}
inline s32 EnsureBackingFile() {
    return Core::MemoryManager::Instance().EnsureBackingFile();
}
inline s32 MapDirect(u64* address, u64 length, s32 protection, s32 flags, s64 direct_offset,
                     u64 alignment) {
    return Core::MemoryManager::Instance().MapDirect(address, length, protection, flags,
                                                     direct_offset, alignment);
}
inline s32 MapFlexible(u64* address, u64 length, s32 protection, s32 flags) {
    return Core::MemoryManager::Instance().MapFlexible(address, length, protection, flags);
}
inline s32 UnmapRange(u64 address, u64 length) {
    return Core::MemoryManager::Instance().UnmapRange(address, length);
}
inline s32 ChangeProtection(u64 address, u64 length, s32 protection,
                            std::optional<s32> memory_type) {
    return Core::MemoryManager::Instance().ChangeProtection(address, length, protection,
                                                            memory_type);
}

} // namespace GuestMemory
