/*
 * Keeps the guest address map: a sorted table of regions, a table of direct allocations and a
 * bitmap of flexible pages, all backed by one memory file. The file holds the direct budget first
 * and the flexible pages after it; guest mappings and a permanent host view share its bytes.
 * AllocateDirect hands out file ranges that MapDirect later shows at guest addresses, while
 * MapFlexible picks its own pages; both end in MapRange, which places the host mapping before it
 * updates the table. Changes run in nested write sections and queries in read sections. Map, unmap
 * and protection changes are announced through PostHookNotice.
 */
#include "core/memory/memory_manager.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/memory/gpu_hooks.h"
#include "core/memory/guest_memory_lock.h"

namespace GuestMemory {

// Either write bit yields a readable and writable host page, and execute alone also yields read.
// The CPU and GPU bits are merged because the host has a single protection per mapping.
int HostProtection(s32 console) {
    if ((console & (ProtCpuWrite | ProtGpuWrite)) != 0) {
        return PROT_READ | PROT_WRITE | ((console & ProtCpuExec) != 0 ? PROT_EXEC : 0);
    }
    if ((console & ProtCpuExec) != 0) {
        return PROT_READ | PROT_EXEC;
    }
    if ((console & (ProtCpuRead | ProtGpuRead)) != 0) {
        return PROT_READ;
    }
    return PROT_NONE;
}

namespace {

constexpr u64 DefaultBudgetMiB = 5056;
constexpr u64 MaxBudgetMiB = 16384;

// Added into the budget when that is first computed; see Budget.
std::atomic<u64> extra_allowance{0};

// ZQ_DMEM_MB is decimal digits and nothing else: a sign, blanks or a trailing unit would make a
// value the user did not mean, so such text is reported and the default taken. A number outside
// the accepted range gives the default as well.
u64 BudgetMiB(const char* text) {
    // Unset and empty text both take the default without a message.
    if (text == nullptr || *text == '\0') {
        return DefaultBudgetMiB;
    }
    const char* const end = text + std::strlen(text);
    if (!std::all_of(text, end, [](char c) { return c >= '0' && c <= '9'; })) {
        std::printf("Runtime: ZQ_DMEM_MB \"%s\" is not a decimal number; using %llu MiB\n", text,
                    static_cast<unsigned long long>(DefaultBudgetMiB));
        return DefaultBudgetMiB;
    }
    u64 value = 0;
    const auto [last, error] = std::from_chars(text, end, value);
    // The default is also the lower bound, so the variable can only raise the budget: 8192 is
    // taken, while 4096 and 20000 both give 5056 rather than the nearest limit.
    if (error != std::errc{} || last != end || value < DefaultBudgetMiB || value > MaxBudgetMiB) {
        return DefaultBudgetMiB; // too many digits counts as out of range
    }
    return value;
}

u64 ComputeBudget() {
    // The shift turns MiB into bytes: 5056 becomes 0x13C000000.
    return (BudgetMiB(std::getenv("ZQ_DMEM_MB")) << 20) +
           extra_allowance.load(std::memory_order_acquire);
}

constexpr bool IsPageMultiple(u64 value) {
    return (value & (PageSize - 1)) == 0;
}

// Works for powers of two only. Near the top of the address space the sum wraps and the result
// drops below the input, which callers detect by comparing the two.
constexpr u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

constexpr bool IsPowerOfTwo(u64 value) {
    return value != 0 && (value & (value - 1)) == 0;
}

} // namespace

// Has an effect only before the first Budget() call, which fixes the total for the life of the
// process.
void AddDirectMemoryAllowance(u64 bytes) {
    extra_allowance.fetch_add(bytes, std::memory_order_acq_rel);
}

} // namespace GuestMemory

namespace Core {

using namespace GuestMemory;

// Never destroyed: guest threads may still map and query while the process exits.
MemoryManager& MemoryManager::Instance() {
    static MemoryManager* const manager = new MemoryManager;
    return *manager;
}

// Computed once and then constant. File offsets of flexible pages start at this value, so a change
// while running would shift every flexible region onto other bytes.
u64 MemoryManager::Budget() {
    static const u64 budget = ComputeBudget();
    return budget;
}

// Creates the memory file and its host view on first use; later calls return at once. The members
// are set only after both steps succeed, so a failed attempt leaves no trace and can be repeated.
s32 MemoryManager::EnsureBackingFile() {
    MapWriteSection section;
    if (host_view_ != nullptr) {
        return 0;
    }
    // Direct memory takes [0, Budget()) of the file and flexible memory the FlexibleFileSize bytes
    // after it.
    const u64 file_size = Budget() + FlexibleFileSize;
    const int fd = memfd_create("zq-guest-memory", MFD_CLOEXEC);
    if (fd < 0) {
        return ErrorNoMemory;
    }
    if (ftruncate(fd, static_cast<off_t>(file_size)) != 0) {
        close(fd);
        return ErrorNoMemory;
    }
    // The shared mapping makes this view and the guest mappings show the same bytes. NORESERVE
    // keeps the large size from being charged against swap up front.
    void* const view =
        mmap(nullptr, file_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (view == MAP_FAILED) {
        close(fd);
        return ErrorNoMemory;
    }
    // The descriptor stays open because later guest mappings and hole punching need it.
    memory_fd_ = fd;
    host_view_ = static_cast<u8*>(view);
    return 0;
}

// Alignment 0 means 16 KiB; below 16 KiB, above the budget or not a power of two is refused.
s32 MemoryManager::CheckAlignment(u64& alignment) {
    // Writes the default back through the reference, so the caller goes on with a usable power of
    // two for AlignUp.
    if (alignment == 0) {
        alignment = PageSize;
    }
    if (alignment < PageSize || alignment > Budget() || !IsPowerOfTwo(alignment)) {
        return ErrorInvalid;
    }
    return 0;
}

// ---- direct memory ----

s32 MemoryManager::AllocateDirect(s64 search_start, s64 search_end, u64 length, u64 alignment,
                                  s32 memory_type, s64* out_offset) {
    if (out_offset == nullptr || search_start < 0 || search_end < 0 || length == 0 ||
        !IsPageMultiple(length)) {
        return ErrorInvalid;
    }
    if (CheckAlignment(alignment) != 0 || memory_type < 0 || memory_type > MaxMemoryType) {
        return ErrorInvalid;
    }
    // The search end is cut to the budget, so callers may pass a very large end; a search window
    // smaller than the length fails before the lock is taken.
    const u64 start = static_cast<u64>(search_start);
    const u64 end = std::min<u64>(static_cast<u64>(search_end), Budget());
    if (start >= end || end - start < length) {
        return ErrorNoDirect;
    }
    u64 candidate = 0;
    {
        MapWriteSection section;
        if (EnsureBackingFile() != 0) {
            return ErrorNoMemory;
        }
        // A table slot is needed as well as free bytes, so a full table refuses the request even
        // when memory is left.
        DirectSlot* free_slot = nullptr;
        for (DirectSlot& slot : slots_) {
            if (slot.in_use == 0) {
                free_slot = &slot;
                break;
            }
        }
        if (free_slot == nullptr) {
            return ErrorNoDirect;
        }
        // First fit from the bottom of the window. A collision moves the candidate past that
        // allocation and restarts the scan, as the slots are not sorted. With 64 KiB alignment and
        // a live block [0x10000, 0x14000), a start of 0x4000 gives 0x10000 and then 0x20000.
        candidate = AlignUp(start, alignment);
        bool moved = true;
        while (moved) {
            // Checked after each move: a candidate below start means AlignUp wrapped, and the
            // subtraction form keeps the length test free of overflow.
            if (candidate < start || candidate > end || end - candidate < length) {
                return ErrorNoDirect;
            }
            moved = false;
            for (const DirectSlot& slot : slots_) {
                if (slot.in_use != 0 && slot.offset < candidate + length &&
                    candidate < slot.offset + slot.length) {
                    candidate = AlignUp(slot.offset + slot.length, alignment);
                    moved = true;
                    break;
                }
            }
        }
        *free_slot = DirectSlot{candidate, length, static_cast<u32>(memory_type), 1};
        ++stats_.direct_allocations;
        stats_.direct_live_bytes += length;
    }
    fmt::print(stdout, "Runtime: direct allocation offset=0x{:x}, size={} bytes, type={}\n",
               candidate, length, memory_type);
    *out_offset = static_cast<s64>(candidate);
    return 0;
}

// Reports the largest free gap in the window. A largest gap can begin only at the window's start
// or right behind a live allocation, so just those places, aligned, are tried.
s32 MemoryManager::AvailableDirect(s64 search_start, s64 search_end, u64 alignment, s64* out_start,
                                   u64* out_size) {
    if (out_start == nullptr || out_size == nullptr || search_start < 0 || search_end < 0) {
        return ErrorInvalid;
    }
    if (CheckAlignment(alignment) != 0) {
        return ErrorInvalid;
    }
    const u64 start = static_cast<u64>(search_start);
    const u64 end = std::min<u64>(static_cast<u64>(search_end), Budget());
    MapReadSection section;
    u64 best_position = 0;
    u64 best_size = 0;
    bool have_best = false;
    // Measures the free bytes from one candidate up to the nearest allocation above it or the
    // window's end. Candidates outside the window are dropped, which also covers allocations that
    // end below it.
    const auto consider = [&](u64 candidate) {
        if (candidate < start || candidate >= end) {
            return;
        }
        u64 gap_end = end;
        for (const DirectSlot& slot : slots_) {
            if (slot.in_use == 0) {
                continue;
            }
            if (slot.offset <= candidate && candidate < slot.offset + slot.length) {
                return; // inside a live allocation
            }
            if (slot.offset > candidate) {
                gap_end = std::min(gap_end, slot.offset);
            }
        }
        // Measured from the aligned position, so bytes lost to alignment do not count. In [0,
        // 0x40000) with [0x10000, 0x18000) live, 16 KiB alignment finds 0x28000 bytes at 0x18000,
        // and 64 KiB alignment 0x20000 at 0x20000.
        const u64 size = gap_end - candidate;
        // On equal sizes the gap tried first stays, so the window's start wins a tie.
        if (!have_best || size > best_size) {
            best_position = candidate;
            best_size = size;
            have_best = true;
        }
    };
    consider(AlignUp(start, alignment));
    for (const DirectSlot& slot : slots_) {
        if (slot.in_use != 0) {
            consider(AlignUp(slot.offset + slot.length, alignment));
        }
    }
    if (best_size == 0) {
        return ErrorNoDirect;
    }
    *out_start = static_cast<s64>(best_position);
    *out_size = best_size;
    return 0;
}

// Walks from start, each time to the end of a live allocation containing the current position.
bool MemoryManager::DirectCovered(u64 start, u64 length) const {
    // The range may span several adjoining allocations: with [0, 0x8000) and [0x8000, 0x10000)
    // live, 0x4000 to 0xC000 steps to 0x8000, then 0x10000, and is covered. A length of 0 counts
    // as covered.
    const u64 end = start + length;
    if (end < start) {
        return false;
    }
    u64 position = start;
    while (position < end) {
        bool found = false;
        for (const DirectSlot& slot : slots_) {
            if (slot.in_use != 0 && slot.offset <= position &&
                position < slot.offset + slot.length) {
                position = slot.offset + slot.length;
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

s32 MemoryManager::ReleaseDirect(s64 start_signed, u64 length) {
    const u64 start = static_cast<u64>(start_signed);
    if (start_signed < 0 || !IsPageMultiple(start) || !IsPageMultiple(length)) {
        return ErrorInvalid;
    }
    if (length == 0) {
        return 0;
    }
    const u64 end = start + length;
    MapWriteSection section;
    // Checked before any change: a range with an unallocated hole is refused as a whole. The check
    // also rejects a start plus length that wraps.
    if (!DirectCovered(start, length)) {
        return ErrorInvalid;
    }
    // A slot that keeps a head and a tail needs a second slot for the tail: make sure one is free
    // before anything changes, so a release never loses an allocation.
    bool needs_slot = false;
    bool has_free = false;
    for (const DirectSlot& slot : slots_) {
        if (slot.in_use == 0) {
            // Live allocations do not overlap, so at most one can stick out on both sides of the
            // range, and one spare slot is enough.
            has_free = true;
        } else if (slot.offset < start && slot.offset + slot.length > end) {
            needs_slot = true;
        }
    }
    if (needs_slot && !has_free) {
        return ErrorNoDirect;
    }

    // Unmap every guest range that shows part of the released bytes.
    u64 from = 0;
    // UnmapRange edits the region table, so indexes die with each unmap and the search starts
    // again. The same direct bytes may be mapped at several guest addresses, hence the loop until
    // a pass finds nothing.
    for (;;) {
        size_t index = FirstEndingAbove(from);
        bool unmapped = false;
        for (; index < regions_.size(); ++index) {
            // A copy, because its start is still needed after UnmapRange has changed the table.
            const GuestRegion region = regions_[index];
            if (region.kind != static_cast<s32>(RegionKind::Direct)) {
                continue;
            }
            const u64 backing_end = region.file_offset + (region.end - region.start);
            const u64 overlap_start = std::max(region.file_offset, start);
            const u64 overlap_end = std::min(backing_end, end);
            if (overlap_start >= overlap_end) {
                continue;
            }
            // Translates the file overlap into a guest address. A region at 0x1000000 showing file
            // offset 0x8000 has its byte for 0xC000 at 0x1004000.
            const u64 guest = region.start + (overlap_start - region.file_offset);
            if (UnmapRange(guest, overlap_end - overlap_start) != 0) {
                return ErrorInvalid;
            }
            // Lower regions have been checked already; a head left in front of the unmapped part
            // no longer overlaps and is passed over.
            from = region.start;
            unmapped = true;
            break;
        }
        if (!unmapped) {
            break;
        }
    }

    // Trim the allocation table.
    for (DirectSlot& slot : slots_) {
        if (slot.in_use == 0) {
            continue;
        }
        const u64 slot_end = slot.offset + slot.length;
        if (slot_end <= start || slot.offset >= end) {
            continue;
        }
        // Counts only the part of this slot inside the released range, as the range may cover
        // several slots or parts of them.
        const u64 overlap = std::min(slot_end, end) - std::max(slot.offset, start);
        stats_.direct_live_bytes -= overlap;
        const u32 type = slot.memory_type;
        const bool head = slot.offset < start;
        const bool tail = slot_end > end;
        // Releasing [0x4000, 0x8000) from [0, 0x10000) shortens this slot to 0x4000 bytes and puts
        // [0x8000, 0x10000) into a spare one. Without a head the slot is cleared first and can
        // itself serve as the spare.
        if (head) {
            slot.length = start - slot.offset;
        } else {
            slot = DirectSlot{};
        }
        if (tail) {
            for (DirectSlot& spare : slots_) {
                if (spare.in_use == 0) {
                    spare = DirectSlot{end, slot_end - end, type, 1};
                    break;
                }
            }
        }
    }
    // Gives the storage back once no region shows it, so the next allocation of these bytes reads
    // zeros.
    PunchHole(start, length);
    return 0;
}

s32 MemoryManager::GetDirectMemoryType(s64 offset, s32* out_type, s64* out_start, s64* out_end) {
    MapReadSection section;
    // A negative offset turns into a huge value here; the sign test in the loop rejects it.
    const u64 position = static_cast<u64>(offset);
    for (const DirectSlot& slot : slots_) {
        if (slot.in_use != 0 && offset >= 0 && slot.offset <= position &&
            position < slot.offset + slot.length) {
            if (out_type != nullptr) {
                *out_type = static_cast<s32>(slot.memory_type);
            }
            if (out_start != nullptr) {
                *out_start = static_cast<s64>(slot.offset);
            }
            if (out_end != nullptr) {
                *out_end = static_cast<s64>(slot.offset + slot.length);
            }
            return 0;
        }
    }
    return ErrorNotFound;
}

// ---- region table ----

size_t MemoryManager::FirstEndingAbove(u64 address) const {
    // Relies on the table being sorted and free of overlaps. Ends are exclusive: with [0x4000,
    // 0x8000) and [0xC000, 0x10000), 0x8000 gives index 1. The region found may start above the
    // address, which then lies in a gap, so callers must compare the start as well.
    const auto it =
        std::upper_bound(regions_.begin(), regions_.end(), address,
                         [](u64 value, const GuestRegion& region) { return value < region.end; });
    return static_cast<size_t>(it - regions_.begin());
}

// Room for `extra` more records, made before any host change so that a later split or insertion
// cannot fail halfway. The array starts with 256 records and doubles.
bool MemoryManager::ReserveRegionRoom(size_t extra) {
    // Two spare records are what a range change needs: cutting a range out of the middle of one
    // region makes three records of one.
    const size_t needed = regions_.size() + extra;
    if (needed <= regions_.capacity()) {
        return true;
    }
    size_t capacity = std::max<size_t>(regions_.capacity(), 256);
    // From 255 records, two more need 257 and the capacity grows to 512.
    while (capacity < needed) {
        capacity *= 2;
    }
    try {
        regions_.reserve(capacity);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Cuts the region containing the address in two; at a region's start or in a gap it does nothing.
// The insertion relies on room made earlier by ReserveRegionRoom.
void MemoryManager::SplitRegionAt(u64 address) {
    const size_t index = FirstEndingAbove(address);
    if (index == regions_.size() || regions_[index].start >= address) {
        return;
    }
    GuestRegion tail = regions_[index];
    tail.start = address;
    if (tail.kind != static_cast<s32>(RegionKind::Reserved)) {
        // The tail must go on showing the same file bytes: a region at 0x10000 with offset
        // 0x40000, cut at 0x14000, leaves a tail with offset 0x44000. Reserved regions have no
        // backing and keep 0.
        tail.file_offset += address - regions_[index].start;
    }
    regions_[index].end = address;
    regions_.insert(regions_.begin() + static_cast<std::ptrdiff_t>(index) + 1, tail);
}

// The range must already be clear of other records, or the table would lose its order.
void MemoryManager::InsertRegion(const GuestRegion& region) {
    const size_t index = FirstEndingAbove(region.start);
    regions_.insert(regions_.begin() + static_cast<std::ptrdiff_t>(index), region);
}

// Drops the records of [start, end) without touching host mappings, which the caller has replaced
// or unmapped. The two splits make the bounds fall on record borders, so whole records can be
// erased.
void MemoryManager::RemoveRange(u64 start, u64 end) {
    SplitRegionAt(start);
    SplitRegionAt(end);
    const size_t first = FirstEndingAbove(start);
    size_t last = first;
    while (last < regions_.size() && regions_[last].end <= end) {
        const GuestRegion& region = regions_[last];
        // Flexible pages belong to their mapping and are freed with it; direct bytes stay
        // allocated until ReleaseDirect.
        if (region.kind == static_cast<s32>(RegionKind::Flexible)) {
            FreeFlexiblePages(region.file_offset, region.end - region.start);
        }
        ++last;
    }
    regions_.erase(regions_.begin() + static_cast<std::ptrdiff_t>(first),
                   regions_.begin() + static_cast<std::ptrdiff_t>(last));
}

void MemoryManager::FreeFlexiblePages(u64 file_offset, u64 length) {
    // Limited to the current count so the unsigned value cannot wrap below zero.
    stats_.flexible_in_use -= std::min(stats_.flexible_in_use, length);
    // Flexible pages begin at Budget() in the file, so offset Budget() + 0x8000 is page 2.
    const u64 first_page = (file_offset - Budget()) / PageSize;
    for (u64 page = 0; page < length / PageSize; ++page) {
        flexible_pages_.reset(first_page + page);
    }
    PunchHole(file_offset, length);
}

void MemoryManager::PunchHole(u64 file_offset, u64 length) {
    // Skipped until the memory file exists. Punched bytes read as zeros through the views that
    // remain, and KEEP_SIZE leaves the file length alone so those views stay valid.
    if (memory_fd_ >= 0 && length != 0) {
        fallocate(memory_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(file_offset), static_cast<off_t>(length));
    }
}

// Places the host mapping of [address, address + length). Only what the region table owns is
// replaced: each uncovered piece is first claimed with a no-replace placeholder, so a game-chosen
// fixed address can never overwrite the runtime's heap, libraries or image window. Nothing is
// changed when a piece cannot be claimed.
bool MemoryManager::PlaceHostMapping(u64 address, u64 length, RegionKind kind, s32 protection,
                                     u64 file_offset) {
    const u64 end = address + length;
    // Just the placeholders made by this call, so undoing them leaves the mappings of recorded
    // regions in place.
    std::vector<std::pair<u64, u64>> claimed;
    const auto release_claims = [&] {
        for (const auto& [start, size] : claimed) {
            munmap(reinterpret_cast<void*>(start), size);
        }
    };
    u64 position = address;
    size_t index = FirstEndingAbove(address);
    while (position < end) {
        u64 gap_end = end;
        // A piece the table already owns needs no claim; step to its end and on to the next
        // record.
        if (index < regions_.size() && regions_[index].start <= position) {
            position = std::min(regions_[index].end, end);
            ++index;
            continue;
        }
        if (index < regions_.size()) {
            gap_end = std::min(regions_[index].start, end);
        }
        void* const placeholder =
            mmap(reinterpret_cast<void*>(position), gap_end - position, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (placeholder == MAP_FAILED) {
            release_claims();
            return false;
        }
        // Listed before the address is checked, so that a placeholder put elsewhere by the kernel
        // is unmapped too.
        claimed.emplace_back(reinterpret_cast<u64>(placeholder), gap_end - position);
        if (reinterpret_cast<u64>(placeholder) != position) {
            release_claims(); // a kernel that took the address as a hint only
            return false;
        }
        position = gap_end;
    }
    // The whole range now consists of recorded regions and placeholders, which is what makes
    // MAP_FIXED acceptable here.
    void* result = MAP_FAILED;
    if (kind == RegionKind::Reserved) {
        // A reserved range has no file bytes and ignores the protection argument: touching it
        // faults.
        result = mmap(reinterpret_cast<void*>(address), length, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    } else {
        result = mmap(reinterpret_cast<void*>(address), length, HostProtection(protection),
                      MAP_SHARED | MAP_NORESERVE | MAP_FIXED, memory_fd_,
                      static_cast<off_t>(file_offset));
    }
    if (result == MAP_FAILED) {
        release_claims();
        return false;
    }
    return true;
}

// ---- mapping cores ----

s32 MemoryManager::MapRange(u64* address, u64 length, s32 protection, s32 flags, u64 alignment,
                            RegionKind kind, s32 memory_type, u64 file_offset) {
    // Callers that checked allocations or claimed pages already hold a write section; this one
    // nests in it, so nothing can change between their checks and the mapping.
    MapWriteSection section;
    u64 place = *address;
    if ((flags & MapFixed) != 0) {
        if (place == 0 || !IsPageMultiple(place) || place + length < place) {
            return ErrorInvalid;
        }
        if ((flags & MapNoOverwrite) != 0) {
            // With MapNoOverwrite a reserved range may still be replaced, since reserving keeps
            // the addresses for a later mapping; direct or flexible regions block the request.
            for (size_t index = FirstEndingAbove(place);
                 index < regions_.size() && regions_[index].start < place + length; ++index) {
                if (regions_[index].kind != static_cast<s32>(RegionKind::Reserved)) {
                    return ErrorNoMemory;
                }
            }
        }
    } else {
        // Without MapFixed the given address is only a lower limit, raised to the start of the
        // placement window.
        const u64 lowest = std::max(place, placement_start_);
        u64 candidate = AlignUp(lowest, alignment);
        if (candidate < lowest) {
            return ErrorNoMemory;
        }
        // First fit upwards through the sorted table. The index just advances: ends rise from
        // record to record and rounding keeps that order, so the candidate cannot move back even
        // when alignment has already carried it past the next region.
        for (size_t index = FirstEndingAbove(candidate);; ++index) {
            // Comes before candidate + length is formed, so that sum stays within the window and
            // cannot wrap.
            if (candidate == 0 || candidate > placement_end_ ||
                placement_end_ - candidate < length) {
                return ErrorNoMemory;
            }
            if (index == regions_.size() || regions_[index].start >= candidate + length) {
                break;
            }
            candidate = AlignUp(regions_[index].end, alignment);
            if (candidate < regions_[index].end) {
                return ErrorNoMemory;
            }
        }
        place = candidate;
    }
    // Removing the old range can split one region into two, and the new region needs a record.
    if (!ReserveRegionRoom(2)) {
        return ErrorNoMemory;
    }
    // The host mapping comes first because it can fail; the table is edited afterwards, with room
    // already made, and so keeps its old state on failure.
    if (!PlaceHostMapping(place, length, kind, protection, file_offset)) {
        return ErrorNoMemory;
    }
    RemoveRange(place, place + length);
    InsertRegion(GuestRegion{place, place + length, static_cast<s32>(kind), protection, memory_type,
                             kind == RegionKind::Reserved ? 0 : file_offset});
    stats_.regions = regions_.size();
    if (kind == RegionKind::Flexible) {
        // Added after RemoveRange has subtracted the flexible pages of a replaced range.
        stats_.flexible_in_use += length;
    }
    if (kind != RegionKind::Reserved) {
        PostHookNotice(HookKind::Map, place, length);
    }
    *address = place;
    return 0;
}

s32 MemoryManager::MapDirect(u64* address, u64 length, s32 protection, s32 flags, s64 direct_offset,
                             u64 alignment) {
    if (address == nullptr || direct_offset < 0 || length == 0 ||
        !IsPageMultiple(static_cast<u64>(direct_offset)) || !IsPageMultiple(length)) {
        return ErrorInvalid;
    }
    if (CheckAlignment(alignment) != 0 || (protection & ~ProtValidMask) != 0) {
        return ErrorInvalid;
    }
    MapWriteSection section;
    const u64 offset = static_cast<u64>(direct_offset);
    // The bytes must be allocated throughout, though not by a single allocation.
    if (!DirectCovered(offset, length)) {
        return ErrorInvalid;
    }
    s32 memory_type = 0;
    // The region gets the type of the allocation holding its first byte, even if the range runs on
    // into others.
    for (const DirectSlot& slot : slots_) {
        if (slot.in_use != 0 && slot.offset <= offset && offset < slot.offset + slot.length) {
            memory_type = static_cast<s32>(slot.memory_type);
            break;
        }
    }
    const s32 result = MapRange(address, length, protection, flags, alignment, RegionKind::Direct,
                                memory_type, offset);
    if (result == 0) {
        ++stats_.direct_maps;
    }
    return result;
}

s32 MemoryManager::MapFlexible(u64* address, u64 length, s32 protection, s32 flags) {
    if (address == nullptr || length == 0 || !IsPageMultiple(length) ||
        (protection & ~ProtValidMask) != 0) {
        return ErrorInvalid;
    }
    MapWriteSection section;
    if (stats_.flexible_in_use + length > FlexibleLimit || EnsureBackingFile() != 0) {
        return ErrorNoMemory;
    }
    // Looks for the lowest run of adjoining free pages; a used page restarts the run behind it.
    // With pages 0, 1 and 3 used, a request for two pages passes over page 2 and takes 4 and 5.
    const u64 pages = length / PageSize;
    u64 run_start = 0;
    u64 run_length = 0;
    for (u64 page = 0; page < FlexiblePageCount && run_length < pages; ++page) {
        if (flexible_pages_.test(page)) {
            run_length = 0;
            run_start = page + 1;
        } else {
            ++run_length;
        }
    }
    if (run_length < pages) {
        return ErrorNoMemory;
    }
    // Marked before MapRange, which may free the flexible pages of a range it replaces. Those were
    // still marked in use during the search, so the new run cannot share a page with them.
    for (u64 page = 0; page < pages; ++page) {
        flexible_pages_.set(run_start + page);
    }
    const u64 file_offset = Budget() + run_start * PageSize;
    const s32 result = MapRange(address, length, protection, flags, PageSize, RegionKind::Flexible,
                                0, file_offset);
    // No region refers to the run after a failure, so the claim is taken back.
    if (result != 0) {
        for (u64 page = 0; page < pages; ++page) {
            flexible_pages_.reset(run_start + page);
        }
        PunchHole(file_offset, length);
        return result;
    }
    ++stats_.flexible_maps;
    return 0;
}

s32 MemoryManager::UnmapRange(u64 address, u64 length) {
    if (!IsPageMultiple(address) || length == 0) {
        return ErrorInvalid;
    }
    // A length of 1 becomes one 16 KiB page. The address, by contrast, must be aligned already.
    length = AlignUp(length, PageSize);
    const u64 end = address + length;
    if (length == 0 || end < address) { // the rounding or the range wraps
        return ErrorInvalid;
    }
    MapWriteSection section;
    if (!ReserveRegionRoom(2)) {
        return ErrorNoMemory;
    }
    const size_t first = FirstEndingAbove(address);
    // Notices for accessible parts go out before the first munmap, while the old mappings and
    // records are still there.
    for (size_t index = first; index < regions_.size() && regions_[index].start < end; ++index) {
        const GuestRegion& region = regions_[index];
        if (region.kind != static_cast<s32>(RegionKind::Reserved)) {
            const u64 start = std::max(region.start, address);
            PostHookNotice(HookKind::Unmap, start, std::min(region.end, end) - start);
        }
    }
    // Unmaps just the recorded pieces. Gaps are skipped without error, so a host mapping that the
    // table does not know is left alone, and unmapping an empty range succeeds.
    for (size_t index = first; index < regions_.size() && regions_[index].start < end; ++index) {
        const GuestRegion& region = regions_[index];
        const u64 start = std::max(region.start, address);
        if (munmap(reinterpret_cast<void*>(start), std::min(region.end, end) - start) != 0) {
            return ErrorInvalid;
        }
    }
    RemoveRange(address, end);
    stats_.regions = regions_.size();
    return 0;
}

s32 MemoryManager::ChangeProtection(u64 address, u64 length, s32 protection,
                                    std::optional<s32> memory_type) {
    if ((protection & ~ProtValidMask) != 0) {
        return ErrorInvalid;
    }
    // Widens the range to whole pages: address 0x5000 with length 0x4000 covers 0x4000 to 0xC000.
    const u64 start = address & ~(PageSize - 1);
    const u64 end = AlignUp(address + length, PageSize);
    if (address + length < address || end < start) {
        return ErrorInvalid;
    }
    MapWriteSection section;
    // Check everything first: coverage without gaps or reserved ranges, and room for the two
    // splits, so the host protection and the table never disagree after a failure.
    u64 position = start;
    for (size_t index = FirstEndingAbove(start); position < end; ++index) {
        if (index == regions_.size() || regions_[index].start > position ||
            regions_[index].kind == static_cast<s32>(RegionKind::Reserved)) {
            return ErrorInvalid;
        }
        position = regions_[index].end;
    }
    if (!ReserveRegionRoom(2)) {
        return ErrorNoMemory;
    }
    if (start != end &&
        mprotect(reinterpret_cast<void*>(start), end - start, HostProtection(protection)) != 0) {
        return ErrorInvalid;
    }
    // With the bounds on record borders, the loop below changes whole records and leaves the parts
    // outside the range with their old protection.
    SplitRegionAt(start);
    SplitRegionAt(end);
    for (size_t index = FirstEndingAbove(start);
         index < regions_.size() && regions_[index].start < end; ++index) {
        regions_[index].protection = protection;
        // Without a value the regions keep the types they have.
        if (memory_type.has_value()) {
            regions_[index].memory_type = *memory_type;
        }
    }
    stats_.regions = regions_.size();
    PostHookNotice(HookKind::Protect, start, end - start);
    ++stats_.protects;
    return 0;
}

s32 MemoryManager::ReserveVirtualRange(u64* address, u64 length, s32 flags, u64 alignment) {
    if (address == nullptr || length == 0 || !IsPageMultiple(length)) {
        return ErrorInvalid;
    }
    if (CheckAlignment(alignment) != 0) {
        return ErrorInvalid;
    }
    MapWriteSection section;
    // A fixed reservation refuses to replace anything, even another reservation; this is checked
    // here because MapRange would overwrite.
    if ((flags & MapFixed) != 0) {
        const u64 place = *address;
        const size_t index = FirstEndingAbove(place);
        if (index < regions_.size() && regions_[index].start < place + length) {
            return ErrorNoMemory;
        }
    }
    return MapRange(address, length, 0, flags, alignment, RegionKind::Reserved, 0, 0);
}

// ---- queries ----

s32 MemoryManager::VirtualQuery(u64 address, s32 flags, void* record, u64 record_size) {
    // The size must match exactly, as the record is filled as a whole.
    if (record == nullptr || record_size != sizeof(VirtualQueryInfo)) {
        return ErrorInvalid;
    }
    VirtualQueryInfo info{};
    {
        MapReadSection section;
        const size_t index = FirstEndingAbove(address);
        if (index == regions_.size()) {
            return ErrorNotFound;
        }
        const GuestRegion& region = regions_[index];
        // With bit 0 of flags set, an address in a gap reports the next region above it; otherwise
        // a gap is an error.
        if (address < region.start && (flags & 1) == 0) {
            return ErrorNotFound;
        }
        info.start = region.start;
        info.end = region.end;
        info.protection = region.protection;
        info.memory_type = region.memory_type;
        const char* name = "reserved";
        switch (static_cast<RegionKind>(region.kind)) {
        case RegionKind::Direct:
            // The file offset is reported for direct regions alone, where it is the direct memory
            // offset; for other kinds it stays 0.
            info.offset = region.file_offset;
            info.flags = 0x12;
            name = "direct";
            break;
        case RegionKind::Flexible:
            info.flags = 0x11;
            name = "flexible";
            break;
        case RegionKind::Reserved:
            break;
        }
        // The record starts zeroed and one byte is held back, so the name stays terminated.
        std::strncpy(info.name, name, sizeof(info.name) - 1);
    }
    // Copied after the read section has closed, so the lock is not held while the caller's memory
    // is written.
    std::memcpy(record, &info, sizeof(info));
    // Atomic because queries run side by side under the shared lock; the other counters change
    // inside write sections.
    stats_.queries.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Reports the widest adjoining range with the protection found at the address. Direct and flexible
// regions merge if their protection is equal: [0x10000, 0x14000) and [0x14000, 0x18000) give
// 0x10000 to 0x18000. Reserved ranges and gaps end it.
s32 MemoryManager::QueryProtection(u64 address, u64* out_start, u64* out_end, s32* out_protection) {
    u64 start = 0;
    u64 end = 0;
    s32 protection = 0;
    {
        MapReadSection section;
        const size_t index = FirstEndingAbove(address);
        if (index == regions_.size() || address < regions_[index].start ||
            regions_[index].kind == static_cast<s32>(RegionKind::Reserved)) {
            return ErrorNotFound;
        }
        protection = regions_[index].protection;
        const auto joins = [&](size_t left, size_t right) {
            return regions_[left].end == regions_[right].start;
        };
        const auto matches = [&](size_t at) {
            return regions_[at].kind != static_cast<s32>(RegionKind::Reserved) &&
                   regions_[at].protection == protection;
        };
        size_t first = index;
        while (first > 0 && joins(first - 1, first) && matches(first - 1)) {
            --first;
        }
        size_t last = index;
        while (last + 1 < regions_.size() && joins(last, last + 1) && matches(last + 1)) {
            ++last;
        }
        start = regions_[first].start;
        end = regions_[last].end;
    }
    // Results are stored after the lock is released, and a null pointer skips that one.
    if (out_start != nullptr) {
        *out_start = start;
    }
    if (out_end != nullptr) {
        *out_end = end;
    }
    if (out_protection != nullptr) {
        *out_protection = protection;
    }
    stats_.queries.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

MemoryManager::StatisticsValues MemoryManager::StatisticsSnapshot() {
    const u64 budget = Budget();
    MapReadSection section;
    // The values are taken under one read section, so the counters and the region count belong to
    // the same state of the map.
    return StatisticsValues{stats_.direct_allocations,
                            stats_.direct_maps,
                            stats_.direct_live_bytes,
                            budget,
                            stats_.flexible_maps,
                            stats_.flexible_in_use,
                            stats_.protects,
                            stats_.queries.load(std::memory_order_relaxed),
                            regions_.size()};
}

void MemoryManager::SetPlacementWindowForTests(u64 start, u64 end) {
    // Limits placement without MapFixed; fixed addresses outside the window are still accepted.
    MapWriteSection section;
    placement_start_ = start;
    placement_end_ = end;
}

void MemoryManager::ResetForTests() {
    MapWriteSection section;
    // Unmaps the recorded guest ranges but keeps the memory file, the host view and the budget, so
    // later mappings can reuse them.
    for (const GuestRegion& region : regions_) {
        munmap(reinterpret_cast<void*>(region.start), region.end - region.start);
    }
    regions_.clear();
    slots_.fill(DirectSlot{});
    flexible_pages_.reset();
    // Covers the direct and flexible parts alike, so old contents do not show up in the next test.
    PunchHole(0, Budget() + FlexibleFileSize);
    // Only the values describing live memory go back to 0; running totals such as
    // direct_allocations carry on.
    stats_.direct_live_bytes = 0;
    stats_.flexible_in_use = 0;
    stats_.regions = 0;
}

} // namespace Core
