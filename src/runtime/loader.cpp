/*
 * Brings the boot image into guest memory and gives it its final protections. LoadBootFile opens
 * the file, ReadAndPlaceBootFile reads the tables and then the image bytes into fresh pages, and
 * the result is kept in GetBootFile(). ApplyImageRelocations writes into the image, so it must run
 * while the pages are still writable, before ApplySegmentProtections.
 */
#include "runtime/loader.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

#include "common/alignment.h"
#include "core/memory/guest_reservation.h"
#include "runtime/fatal_stop.h"

namespace Runtime {

namespace {

// Translates each flag on its own: readable plus executable gives PROT_READ | PROT_EXEC, and no
// flags leave the pages inaccessible.
int HostProtection(u64 flags) {
    int protection = PROT_NONE;
    if (flags & SegmentReadable) {
        protection |= PROT_READ;
    }
    if (flags & SegmentWritable) {
        protection |= PROT_WRITE;
    }
    if (flags & SegmentExecutable) {
        protection |= PROT_EXEC;
    }
    return protection;
}

} // namespace

void* AllocateGuestPages(u64 size) {
    if (void* const address = GuestMemory::ReserveAnonymous(size)) {
        return address;
    }
    void* const address =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) {
        FatalStop("mmap failed");
    }
    return address;
}

// The address tells which of AllocateGuestPages' two sources served the request; pages from the
// plain mmap fallback count with the size asked for.
u64 MappedGuestPagesSize(const void* address, u64 size) {
    return GuestMemory::InReserveWindow(reinterpret_cast<u64>(address))
               ? GuestMemory::ReservedSize(size)
               : size;
}

BootFile ReadAndPlaceBootFile(std::FILE* file, const BootReadOptions& options) {
    BootFile boot = ReadBootTables(file, options);
    const u64 image_size = boot.image.size;
    const u64 page_rounded = RoundUp(image_size, options.page_size);
    auto* const base = static_cast<u8*>(AllocateGuestPages(page_rounded));
    boot.image.base = base;
    boot.image.mapped_size = MappedGuestPagesSize(base, page_rounded);
    // Reading goes on from where ReadBootTables left the file. The extra fgetc must hit the end: a
    // single byte beyond the image size is refused just like a short image.
    if (std::fread(base, 1, image_size, file) != image_size || std::fgetc(file) != EOF) {
        throw BootFileError("incorrect memory image size");
    }
    return boot;
}

void LoadBootFile(const char* path, const BootReadOptions& options) {
    std::FILE* const file = std::fopen(path, "rb");
    if (file == nullptr) {
        FatalStop("cannot open boot file; run prepare.py first");
    }
    try {
        GetBootFile() = ReadAndPlaceBootFile(file, options);
    } catch (const BootFileError& error) {
        FatalStop(error.what());
    }
    std::fclose(file);
}

u64 ApplyImageRelocations(const BootFile& boot) {
    u64 applied = 0;
    for (const BootRelocation& relocation : boot.relocations) {
        // Other kinds are skipped and not counted, so the result can be smaller than the table.
        if (relocation.kind != RelocationImageRelative) {
            continue;
        }
        const u64 target = boot.image.Address(relocation.value);
        // memcpy writes the eight bytes without requiring the slot to be aligned.
        std::memcpy(boot.image.base + relocation.offset, &target, sizeof(target));
        ++applied;
    }
    return applied;
}

void ApplySegmentProtections(const BootFile& boot, u64 page_size) {
    const GuestImage& image = boot.image;
    // The whole mapping, not only the image's pages: the reservation's rounding tail must not
    // stay writable beside the image.
    if (mprotect(image.base, std::max(image.mapped_size, RoundUp(image.size, page_size)),
                 PROT_NONE) != 0) {
        FatalStop("mprotect failed");
    }
    // Pages outside every segment keep PROT_NONE. Sizes are rounded up to whole pages, so with
    // 0x1000-byte pages a segment of 0x1234 bytes protects 0x2000; where two segments share a
    // page, the later one in the table decides.
    for (const BootSegment& segment : image.segments) {
        if (segment.size == 0) {
            continue;
        }
        if (mprotect(image.base + segment.offset, RoundUp(segment.size, page_size),
                     HostProtection(segment.flags)) != 0) {
            FatalStop("mprotect failed");
        }
    }
    if (!image.OffsetHasFlags(boot.entry_offset, SegmentExecutable)) {
        FatalStop("entry is not executable");
    }
}

} // namespace Runtime
