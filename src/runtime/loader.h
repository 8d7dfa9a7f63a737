#pragma once

// Loading the boot file: reading its tables, placing the image in the guest window, relocating
// image-relative slots and protecting the segments. Every failure ends the process through
// FatalStop with the loader's message.

#include "common/types.h"
#include "runtime/boot_file.h"

namespace Runtime {

/// Fresh read+write pages for the runtime's own use: the guest window first, anywhere else when
/// the window is used up; "mmap failed" stops the run when neither works.
void* AllocateGuestPages(u64 size);

/// The bytes actually mapped at `address` by AllocateGuestPages(size): reservations in the guest
/// window are rounded up to their granule, so protections can cover the whole mapping.
u64 MappedGuestPagesSize(const void* address, u64 size);

/// Opens, reads and validates the boot file at path and places its image; the result becomes
/// GetBootFile(). Stops the run on any failure.
void LoadBootFile(const char* path, const BootReadOptions& options);

/// Reads the tables from file, then places the image: exactly image-size bytes that must end the
/// file. Throws BootFileError; closes nothing. Shared by LoadBootFile and the tests.
BootFile ReadAndPlaceBootFile(std::FILE* file, const BootReadOptions& options);

/// Writes every image-relative slot (image base + target). Import relocations are left to
/// import binding. Returns the number of slots written.
u64 ApplyImageRelocations(const BootFile& boot);

/// Makes the whole image inaccessible, then gives each segment its own protection in table
/// order; stops with "mprotect failed" or "entry is not executable".
void ApplySegmentProtections(const BootFile& boot, u64 page_size);

} // namespace Runtime
