/*
 * Copies bytes into and out of guest memory and tells how far mapped guest ranges reach, using the
 * memory manager's region table and the host view of its memory file. Lookups try a per-thread
 * cache first, then search the table inside a read section and cache the region they find. Small
 * reads try the thread's last accessible span, which AccessibleSpan and CopySparseRange record,
 * while large reads are cut into chunks for the copy pool. Cached answers carry the lock's
 * sequence and go stale as soon as it moves on.
 */
#include "core/memory/guest_access.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/startup_switches.h"
#include "core/fault/write_log.h"
#include "core/memory/guest_memory_lock.h"
#include "core/memory/memory_manager.h"

namespace GuestMemory {

namespace {

constexpr u64 ParallelReadThreshold = 0x200000; // 2 MiB
constexpr u64 ReadChunk = 0x80000;              // 512 KiB

// Bounds [start, end) of one region as seen at the stored sequence; an end of 0 marks a slot not
// filled yet.
struct CacheEntry {
    u64 sequence = 0;
    u64 start = 0;
    u64 end = 0;
    s32 kind = 0;
};

struct ThreadCache {
    std::array<CacheEntry, 8> entries{};
    // Counts insertions; modulo 8 it picks the slot, so the ninth region replaces the first.
    u32 next = 0;
    LastAccessibleSpan last;
};

thread_local ThreadCache thread_cache;

// Stored with release and loaded with acquire, so a reader that sees the pointer also sees the
// pool's construction.
std::atomic<CopyPool*> copy_pool{nullptr};

// Loaded anew on each call, so a bit flipped while running takes effect at the next lookup or
// read.
u64 LiveMask() {
    return Common::GetDisabledOptimizationsMask().live.load(std::memory_order_relaxed);
}

u64 CurrentSequence() {
    return GetGuestMemoryLock().Sequence();
}

bool CacheEnabled() {
    return (LiveMask() & DisableLookupCacheBit) == 0;
}

bool IsAccessibleKind(s32 kind) {
    return kind != static_cast<s32>(RegionKind::Reserved);
}

// Only regions found while no write section was open may be cached.
void CacheRegion(u64 sequence, const GuestRegion& region) {
    if ((sequence & 1) != 0) {
        return;
    }
    CacheEntry& entry = thread_cache.entries[thread_cache.next++ % thread_cache.entries.size()];
    entry = CacheEntry{sequence, region.start, region.end, region.kind};
}

// Needs an exact sequence match: an entry stored at 4 is ignored once a write section has moved
// the counter to 6. The pointer leads into the thread's own ring, so a later CacheRegion may
// overwrite what it shows.
const CacheEntry* FindCached(u64 sequence, u64 address) {
    if ((sequence & 1) != 0 || !CacheEnabled()) {
        return nullptr;
    }
    for (const CacheEntry& entry : thread_cache.entries) {
        if (entry.sequence == sequence && entry.end != 0 && entry.start <= address &&
            address < entry.end) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

bool QueryRange(VAddr address, u64* start, u64* end, bool* accessible) {
    if (const CacheEntry* entry = FindCached(CurrentSequence(), address); entry != nullptr) {
        *start = entry->start;
        *end = entry->end;
        *accessible = IsAccessibleKind(entry->kind);
        return true;
    }
    const Core::MemoryManager& manager = Core::MemoryManager::Instance();
    MapReadSection section;
    // Read again under the lock, because a write section may have completed since the cache probe;
    // the cached entry must carry the sequence of the table it came from.
    const u64 sequence = CurrentSequence();
    const auto& regions = manager.Regions();
    const size_t index = manager.FirstEndingAbove(address);
    if (index == regions.size()) {
        return false;
    }
    const GuestRegion& region = regions[index];
    // The address lies in a gap. With regions [0x4000, 0x8000) and [0xC000, 0x10000), 0x9000
    // yields 0x8000 to 0xC000. Gaps are not cached.
    if (address < region.start) {
        *start = index == 0 ? 0 : regions[index - 1].end;
        *end = region.start;
        *accessible = false;
        return true;
    }
    *start = region.start;
    *end = region.end;
    *accessible = IsAccessibleKind(region.kind);
    CacheRegion(sequence, region);
    return true;
}

u64 AccessibleSpan(VAddr address, u64 length) {
    // Taken before the lookup on purpose: if the map changes in between, the span is stored under
    // the older sequence and simply never matches.
    const u64 sequence = CurrentSequence();
    u64 start = 0;
    u64 end = 0;
    bool accessible = false;
    if (QueryRange(address, &start, &end, &accessible) && accessible) {
        RecordAccessibleSpan(sequence, start, end);
        if (end - address >= length) {
            return length;
        }
    }
    if (const CacheEntry* entry = FindCached(sequence, address);
        entry != nullptr && IsAccessibleKind(entry->kind) && entry->end - address >= length) {
        return length;
    }
    const Core::MemoryManager& manager = Core::MemoryManager::Instance();
    MapReadSection section;
    const u64 locked_sequence = CurrentSequence();
    const auto& regions = manager.Regions();
    size_t index = manager.FirstEndingAbove(address);
    if (index == regions.size() || regions[index].start > address) {
        return 0;
    }
    CacheRegion(locked_sequence, regions[index]);
    u64 span = 0;
    // address + span is the end of the previous region, so a higher start means a gap and ends the
    // walk. From 0x6000 over [0x4000, 0x8000) and [0x8000, 0xC000) the span grows to 0x2000, then
    // 0x6000.
    for (; index < regions.size() && span < length; ++index) {
        const GuestRegion& region = regions[index];
        if (region.start > address + span || !IsAccessibleKind(region.kind)) {
            break;
        }
        span = region.end - address;
    }
    return std::min(span, length);
}

bool Write(VAddr address, const void* source, u64 length) {
    if (Common::WriteLogLevel() == 1) {
        Core::RecordGuestWrite(address, source, length, static_cast<u32>(Core::WriteKind::Backing));
    }
    const Core::MemoryManager& manager = Core::MemoryManager::Instance();
    const auto* bytes = static_cast<const u8*>(source);
    // A read section is enough, since only bytes change and not the map; it does not keep two
    // writers of the same bytes apart.
    MapReadSection section;
    const auto& regions = manager.Regions();
    u64 position = address;
    const u64 end = address + length;
    if (end < address) {
        return false;
    }
    while (position < end) {
        const size_t index = manager.FirstEndingAbove(position);
        if (index == regions.size() || regions[index].start > position ||
            !IsAccessibleKind(regions[index].kind)) {
            return false;
        }
        const GuestRegion& region = regions[index];
        // Neighbouring guest regions may lie far apart in the memory file, so a copy stops at the
        // region's end and the next piece is looked up afresh.
        const u64 piece = std::min(region.end, end) - position;
        u8* const target = manager.HostView(region.file_offset + (position - region.start));
        if (target == nullptr) {
            return false;
        }
        std::memcpy(target, bytes + (position - address), piece);
        position += piece;
    }
    return true;
}

void Read(VAddr address, void* destination, u64 length) {
    // A range inside the thread's last accessible span, while mappings are unchanged, is copied
    // from the memory file's host view without the lock (the view stays mapped for the life of
    // the process): the bytes the locked copy below would take.
    const LastAccessibleSpan& last = thread_cache.last;
    // The length is compared with the room left rather than added to the address, so the test
    // cannot overflow.
    if (length < ParallelReadThreshold && last.host != nullptr && last.start <= address &&
        address < last.end && length <= last.end - address &&
        last.sequence == CurrentSequence() && CacheEnabled()) {
        std::memcpy(destination, last.host + (address - last.start), length);
        return;
    }
    Core::MemoryManager& manager = Core::MemoryManager::Instance();
    CopyPool* const pool = copy_pool.load(std::memory_order_acquire);
    // Inside the caller's own write section the workers' read sections would wait for the
    // caller, which waits for them: such reads stay on the calling thread.
    if (length < ParallelReadThreshold || pool == nullptr || !pool->HasWorkers() ||
        GetGuestMemoryLock().WriteDepth() > 0 || (LiveMask() & DisableParallelReadBit) != 0) {
        manager.CopySparseRange(address, destination, length);
        return;
    }
    auto* const bytes = static_cast<u8*>(destination);
    // Rounds up: 0x280001 bytes give six chunks, the last of one byte.
    const u64 chunks = (length + ReadChunk - 1) / ReadChunk;
    // Chunks fill disjoint parts of the destination, so their order does not matter. The captured
    // references stay valid because ParallelFor returns after the last call has finished.
    const auto copy_chunk = [&](u64 chunk) {
        const u64 offset = chunk * ReadChunk;
        manager.CopySparseRange(address + offset, bytes + offset,
                                std::min(ReadChunk, length - offset));
    };
    if (pool->OnWorkerThread()) {
        // Spreading from a worker would wait on the pool it occupies.
        for (u64 chunk = 0; chunk < chunks; ++chunk) {
            copy_chunk(chunk);
        }
        return;
    }
    pool->ParallelFor(chunks, copy_chunk);
}

const LastAccessibleSpan& ThreadLastAccessibleSpan() {
    return thread_cache.last;
}

void RecordAccessibleSpan(u64 sequence, u64 start, u64 end, u8* host) {
    if ((sequence & 1) != 0) {
        return;
    }
    // One span per thread: a new region, or a new sequence, replaces the old one.
    LastAccessibleSpan& last = thread_cache.last;
    // A lookup that knows no host address keeps the one recorded for the same span.
    if (host == nullptr && last.sequence == sequence && last.start == start && last.end == end) {
        return;
    }
    last = LastAccessibleSpan{sequence, start, end, host};
}

void SetCopyPool(CopyPool* pool) {
    copy_pool.store(pool, std::memory_order_release);
}

} // namespace GuestMemory

namespace Core {

// Accessible pieces are copied from the memory file's host view, not the guest address, so
// pieces that the game or the GPU layer's write tracking protected never fault.
void MemoryManager::CopySparseRange(VAddr source, void* destination, u64 length) {
    auto* const bytes = static_cast<u8*>(destination);
    GuestMemory::MapReadSection section;
    const u64 sequence = GuestMemory::GetGuestMemoryLock().Sequence();
    u64 position = source;
    // A range that would wrap is cut at the highest address; the tail beyond it is zeroed after
    // the loop.
    const u64 end = source + length < source ? ~u64{0} : source + length;
    while (position < end) {
        u8* const out = bytes + (position - source);
        const size_t index = FirstEndingAbove(position);
        if (index == regions_.size()) {
            std::memset(out, 0, end - position);
            break;
        }
        const GuestMemory::GuestRegion& region = regions_[index];
        // Zero the gap up to the next region or the end of the request, then look up again.
        if (position < region.start) {
            const u64 piece = std::min(region.start, end) - position;
            std::memset(out, 0, piece);
            position += piece;
            continue;
        }
        const u64 piece = std::min(region.end, end) - position;
        u8* const view = HostView(region.file_offset + (position - region.start));
        if (region.kind == static_cast<s32>(GuestMemory::RegionKind::Reserved) || view == nullptr) {
            std::memset(out, 0, piece);
        } else {
            std::memcpy(out, view, piece);
            // Leaves the last copied region, with its host address, for the lock-free path of
            // Read.
            GuestMemory::RecordAccessibleSpan(sequence, region.start, region.end,
                                              HostView(region.file_offset));
        }
        position += piece;
    }
    if (end - source < length) {
        std::memset(bytes + (end - source), 0, length - (end - source)); // past the top
    }
}

} // namespace Core
