// Page-protection changes for the GPU layer's signal-based write and read tracking. The request
// is narrowed per region to what the region's own protection allows, so tracking never grants the
// game an access it did not map, and reserved ranges are left alone.

#include <algorithm>
#include <cerrno>

#include <sys/mman.h>

#include "common/error.h"
#include "common/logging/log.h"
#include "common/scope_timers.h"
#include "core/memory/guest_memory_lock.h"
#include "core/memory/memory_manager.h"
#include "core/memory/protection_statistics.h"

namespace Core {

namespace {

constexpr u64 TrackedPageSize = 0x1000;

int RequestedProtection(u32 flags, s32 region_protection) {
    int requested = PROT_NONE;
    if ((flags & 2) != 0) {
        requested = PROT_READ | PROT_WRITE;
    } else if ((flags & 1) != 0) {
        requested = PROT_READ;
    }
    if ((region_protection & GuestMemory::ProtCpuExec) != 0) {
        requested |= PROT_EXEC;
    }
    return requested;
}

} // namespace

ProtectionStatistics& GetProtectionStatistics() {
    static ProtectionStatistics statistics;
    return statistics;
}

bool MemoryManager::ProtectRange(VAddr address, u64 length, u32 flags) {
    ProtectionStatistics& statistics = GetProtectionStatistics();
    const Common::GatedStatTimer timer{statistics.time_ns};
    const u64 pages = (length + TrackedPageSize - 1) / TrackedPageSize;
    statistics.calls.fetch_add(1, std::memory_order_relaxed);
    statistics.pages.fetch_add(pages, std::memory_order_relaxed);
    if ((flags & 2) == 0) {
        statistics.write_revoking_calls.fetch_add(1, std::memory_order_relaxed);
        statistics.write_revoking_pages.fetch_add(pages, std::memory_order_relaxed);
    }

    bool ok = true;
    {
        // Nests inside a read or write section the caller already holds.
        GuestMemory::MapReadSection section;
        const u64 end = address + length < address ? ~u64{0} : address + length;
        for (size_t index = FirstEndingAbove(address);
             index < regions_.size() && regions_[index].start < end; ++index) {
            const GuestMemory::GuestRegion& region = regions_[index];
            if (region.kind == static_cast<s32>(GuestMemory::RegionKind::Reserved)) {
                continue;
            }
            const u64 piece_start = std::max(address, region.start);
            const u64 piece_end = std::min(end, region.end);
            const int protection = RequestedProtection(flags, region.protection) &
                                   GuestMemory::HostProtection(region.protection);
            if (mprotect(reinterpret_cast<void*>(piece_start), piece_end - piece_start,
                         protection) != 0) {
                LOG_ERROR(Core, "mprotect of [{:#x}, {:#x}) to {:#x} failed: {}", piece_start,
                          piece_end, protection, Common::GetErrnoMessage());
                ok = false;
            }
        }
    }
    return ok;
}

} // namespace Core
