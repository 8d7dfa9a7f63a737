/*
 * Serves the console's memory calls by converting guest pointers to plain u64 addresses and
 * forwarding them to the guest memory core. The map and batch paths do their core work inside a
 * MapWriteSection scope and drain the hook queue only once that scope has closed. Unmapping works
 * the other way round: it calls the unmap hook first and then cuts back whatever the core queued.
 * The POSIX-style mmap sits on top of the flexible map and reports failures through the guest
 * errno instead of a result code.
 */
#include "runtime/libraries/kernel/memory.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/memory/gpu_hooks.h"
#include "core/memory/guest_memory_lock.h"
#include "core/memory/memory_manager.h"
#include "runtime/libraries/kernel/guest_errno.h"

namespace Libraries::Kernel {

namespace {

using Core::MemoryManager;

constexpr s32 MmapAnonymous = 0x1000;
constexpr s32 GuestErrnoNoMemory = 12;
constexpr s32 GuestErrnoNoDevice = 19;

u64 AddressOf(const void* pointer) {
    return reinterpret_cast<u64>(pointer);
}

// A missing address pointer is refused by the core like any other bad argument, so the queue is
// still drained (and a flexible failure still reported).
s32 MapDirectAndDrain(void** address, u64 length, s32 protection, s32 flags, s64 direct_offset,
                      u64 alignment) {
    // Carries the requested address in and the chosen address out, so the guest's own pointer
    // stays untouched when the map fails.
    u64 place = address != nullptr ? AddressOf(*address) : 0;
    s32 result = 0;
    {
        // The braces end the section before the drain below, so the queued hooks do not run inside
        // it.
        GuestMemory::MapWriteSection section;
        result = MemoryManager::Instance().MapDirect(address != nullptr ? &place : nullptr, length,
                                                     protection, flags, direct_offset, alignment);
    }
    GuestMemory::DrainHookQueue();
    // No null check is needed here, because result 0 implies that the core accepted the address
    // pointer.
    if (result == 0) {
        *address = reinterpret_cast<void*>(place);
        fmt::print(stdout, "Runtime: mapped direct memory {}, size={}, prot=0x{:x}\n",
                   fmt::ptr(*address), length, protection);
    }
    return result;
}

s32 MapFlexibleAndDrain(void** address, u64 length, s32 protection, s32 flags) {
    MemoryManager& manager = MemoryManager::Instance();
    u64 place = address != nullptr ? AddressOf(*address) : 0;
    s32 result = 0;
    u64 in_use = 0;
    {
        GuestMemory::MapWriteSection section;
        result =
            manager.MapFlexible(address != nullptr ? &place : nullptr, length, protection, flags);
        // Sampled inside the section, so the failure line below reports usage as it stood at this
        // attempt, before any hook runs.
        in_use = manager.Statistics().flexible_in_use;
    }
    GuestMemory::DrainHookQueue();
    if (result != 0) {
        fmt::print(stderr, "Runtime: flexible map of {} bytes failed (0x{:x}), in use={}\n", length,
                   static_cast<u32>(result), in_use);
        return result;
    }
    *address = reinterpret_cast<void*>(place);
    fmt::print(stdout, "Runtime: mapped flexible memory {}, size={}, prot=0x{:x}\n",
               fmt::ptr(*address), length, protection);
    return 0;
}

// Runs one batch entry without opening a section or draining the queue; sceKernelBatchMap2 does
// both around its whole loop. The two map operations pass the entry's address by pointer, which
// lets the core write the mapped address back into the guest's array. The flags reach only those
// map operations.
s32 RunBatchEntry(BatchMapEntry& entry, s32 flags) {
    MemoryManager& manager = MemoryManager::Instance();
    switch (entry.operation) {
    case 0:
        return manager.MapDirect(&entry.address, entry.length, entry.protection, flags,
                                 entry.direct_offset, 0);
    case 1:
        return manager.UnmapRange(entry.address, entry.length);
    // Operations 2 and 4 share one core call: 2 passes no memory type and so asks for a protection
    // change alone, while 4 also passes the entry's type.
    case 2:
        return manager.ChangeProtection(entry.address, entry.length, entry.protection,
                                        std::nullopt);
    case 3:
        return manager.MapFlexible(&entry.address, entry.length, entry.protection, flags);
    case 4:
        return manager.ChangeProtection(entry.address, entry.length, entry.protection,
                                        entry.memory_type);
    // An unknown operation counts as a failed entry and therefore stops the batch.
    default:
        return GuestMemory::ErrorInvalid;
    }
}

} // namespace

u64 sceKernelGetDirectMemorySize() {
    return GuestMemory::DirectMemoryBudget();
}

s32 sceKernelAllocateDirectMemory(s64 search_start, s64 search_end, u64 length, u64 alignment,
                                  s32 memory_type, s64* out_offset) {
    return MemoryManager::Instance().AllocateDirect(search_start, search_end, length, alignment,
                                                    memory_type, out_offset);
}

s32 sceKernelAvailableDirectMemorySize(s64 search_start, s64 search_end, u64 alignment,
                                       s64* out_start, u64* out_size) {
    return MemoryManager::Instance().AvailableDirect(search_start, search_end, alignment, out_start,
                                                     out_size);
}

s32 sceKernelReleaseDirectMemory(s64 start, u64 length) {
    const s32 result = MemoryManager::Instance().ReleaseDirect(start, length);
    // A failed release leaves the queue alone, unlike the map helpers, which drain on either
    // outcome.
    if (result == 0) {
        GuestMemory::DrainHookQueue();
    }
    return result;
}

s32 sceKernelGetDirectMemoryType(s64 offset, s32* out_type, s64* out_start, s64* out_end) {
    return MemoryManager::Instance().GetDirectMemoryType(offset, out_type, out_start, out_end);
}

s32 sceKernelMapDirectMemory(void** address, u64 length, s32 protection, s32 flags,
                             s64 direct_offset, u64 alignment) {
    return MapDirectAndDrain(address, length, protection, flags, direct_offset, alignment);
}

// The name is ignored, so this behaves exactly like the unnamed call.
s32 sceKernelMapNamedDirectMemory(void** address, u64 length, s32 protection, s32 flags,
                                  s64 direct_offset, u64 alignment, const char* /*name*/) {
    return MapDirectAndDrain(address, length, protection, flags, direct_offset, alignment);
}

s32 sceKernelMapFlexibleMemory(void** address, u64 length, s32 protection, s32 flags) {
    return MapFlexibleAndDrain(address, length, protection, flags);
}

s32 sceKernelMapNamedFlexibleMemory(void** address, u64 length, s32 protection, s32 flags,
                                    const char* /*name*/) {
    return MapFlexibleAndDrain(address, length, protection, flags);
}

void* mmap(void* address, u64 length, s32 protection, s32 flags, s32 fd, s64 offset) {
    void* const failed = reinterpret_cast<void*>(-1);
    if ((flags & MmapAnonymous) == 0 || fd != -1 || offset != 0) {
        SetGuestErrno(GuestErrnoNoDevice);
        return failed;
    }
    // Rounds up to whole pages. With a 16384-byte page, a length of 1 becomes 16384 and 16385
    // becomes 32768.
    const u64 rounded = (length + GuestMemory::PageSize - 1) & ~(GuestMemory::PageSize - 1);
    // Catches wrap-around in the rounding: a length of 2^64 - 1 wraps to 0, which is below the
    // length and is refused. A length of 0 also rounds to 0 but passes this test, leaving the
    // answer to the flexible map.
    if (rounded < length) {
        SetGuestErrno(GuestErrnoNoMemory);
        return failed;
    }
    void* place = address;
    // Only the MapFixed bit is passed on; the anonymous bit and all others are dropped. Whatever
    // error the map returns, the guest sees errno 12.
    if (sceKernelMapFlexibleMemory(&place, rounded, protection, flags & GuestMemory::MapFixed) !=
        0) {
        SetGuestErrno(GuestErrnoNoMemory);
        return failed;
    }
    return place;
}

s32 sceKernelMunmap(void* address, u64 length) {
    const u64 start = AddressOf(address);
    // The hook is skipped for an unaligned start or a zero length, yet UnmapRange below still
    // receives the original values and decides the result. The hook gets the length rounded up to
    // whole pages and runs before the write section is opened.
    if (const auto unmap = GuestMemory::UnmapHook();
        unmap != nullptr && (start & (GuestMemory::PageSize - 1)) == 0 && length != 0) {
        // The GPU layer learns of a plain unmap before the pages go.
        unmap(start, (length + GuestMemory::PageSize - 1) & ~(GuestMemory::PageSize - 1));
    }
    GuestMemory::MapWriteSection section;
    // Remembers the queue length so that the truncation drops what UnmapRange adds and keeps
    // earlier entries: with 3 queued before and 5 after, it cuts back to 3. Where the hook above
    // ran, it has already reported the range.
    const size_t queued = GuestMemory::HookQueueSize();
    const s32 result = MemoryManager::Instance().UnmapRange(start, length);
    GuestMemory::TruncateHookQueue(queued);
    return result;
}

s32 munmap(void* address, u64 length) {
    return sceKernelMunmap(address, length);
}

s32 sceKernelReleaseFlexibleMemory(void* address, u64 length) {
    return sceKernelMunmap(address, length);
}

s32 sceKernelReserveVirtualRange(void** address, u64 length, s32 flags, u64 alignment) {
    // Checked here because the pointer is read unconditionally below; the map helpers pass a null
    // on to the core instead.
    if (address == nullptr) {
        return GuestMemory::ErrorInvalid;
    }
    u64 place = AddressOf(*address);
    const s32 result =
        MemoryManager::Instance().ReserveVirtualRange(&place, length, flags, alignment);
    if (result == 0) {
        *address = reinterpret_cast<void*>(place);
        fmt::print(stdout, "Runtime: reserved virtual range {}, size={}\n", fmt::ptr(*address),
                   length);
    }
    return result;
}

s32 sceKernelMprotect(const void* address, u64 length, s32 protection) {
    // Goes through the free function rather than the manager, opens no section here, and drains
    // whatever the result. The empty optional means no memory type is requested.
    const s32 result =
        GuestMemory::ChangeProtection(AddressOf(address), length, protection, std::nullopt);
    GuestMemory::DrainHookQueue();
    return result;
}

// Runs the entries in order and stops at the first failure, without undoing the earlier ones. If
// the third of five entries fails, the processed count is 2 and the result is that entry's error.
// A count of 0 succeeds with nothing processed.
s32 sceKernelBatchMap2(BatchMapEntry* entries, s32 count, s32* out_processed, s32 flags) {
    if (entries == nullptr || count < 0) {
        return GuestMemory::ErrorInvalid;
    }
    s32 result = 0;
    s32 processed = 0;
    {
        // One section spans the whole batch, so no hook is delivered between entries.
        GuestMemory::MapWriteSection section;
        for (; processed < count; ++processed) {
            result = RunBatchEntry(entries[processed], flags);
            if (result != 0) {
                break;
            }
        }
    }
    // Drained after a failure too, since the entries before the failing one have already taken
    // effect.
    GuestMemory::DrainHookQueue();
    // Stored on failure as well, so the guest can tell where the batch stopped; only the argument
    // check above returns without writing it.
    if (out_processed != nullptr) {
        *out_processed = processed;
    }
    return result;
}

s32 sceKernelBatchMap(BatchMapEntry* entries, s32 count, s32* out_processed) {
    return sceKernelBatchMap2(entries, count, out_processed, GuestMemory::MapFixed);
}

s32 sceKernelVirtualQuery(const void* address, s32 flags, void* record, u64 record_size) {
    return MemoryManager::Instance().VirtualQuery(AddressOf(address), flags, record, record_size);
}

s32 sceKernelQueryMemoryProtection(void* address, void** out_start, void** out_end,
                                   s32* out_protection) {
    u64 start = 0;
    u64 end = 0;
    // The range goes through locals so that the guest's start and end pointers are written only on
    // success. A null output is passed on as null, while the protection pointer goes to the core
    // directly.
    const s32 result = MemoryManager::Instance().QueryProtection(
        AddressOf(address), out_start != nullptr ? &start : nullptr,
        out_end != nullptr ? &end : nullptr, out_protection);
    if (result == 0) {
        if (out_start != nullptr) {
            *out_start = reinterpret_cast<void*>(start);
        }
        if (out_end != nullptr) {
            *out_end = reinterpret_cast<void*>(end);
        }
    }
    return result;
}

} // namespace Libraries::Kernel
