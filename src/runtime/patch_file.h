#pragma once

// The patch file (--patches): byte ranges written over the linked image before the game runs.
// Pointers inside the patch bytes assume an image base of the file's choosing; every
// image-relative relocation slot a patch covers is moved onto the real image.
//
// Format (u64 little-endian): "G3PATCH2", assumed base, entry count, then per entry its image
// offset, its length (1 to 4096) and that many bytes; nothing after the last entry.

#include <cstdio>
#include <stdexcept>

#include "common/types.h"
#include "runtime/boot_file.h"

namespace Runtime {

inline constexpr u64 MaxPatchEntryLength = 4096;

/// A refused patch file; what() is the run's message ("bad patch entry", ...).
class PatchFileError : public std::runtime_error {
public:
    explicit PatchFileError(const char* message) : std::runtime_error(message) {}
};

struct PatchSummary {
    u64 writes = 0;
    u64 bytes = 0;
    u64 rebased_pointers = 0;
};

/// Reads the patch file and writes its entries into the image (which must still be writable).
/// Throws PatchFileError, or BootFileError("truncated boot file") when a header or entry field
/// is cut short. Entries before a refused one stay written.
PatchSummary ApplyPatches(std::FILE* file, const BootFile& boot);

/// Opens and applies the patch file at path and prints the summary line; any refusal stops the
/// run with its message.
void ApplyPatchFile(const char* path, const BootFile& boot);

} // namespace Runtime
