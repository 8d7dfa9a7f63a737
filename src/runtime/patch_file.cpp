/*
 * Writes byte ranges over the linked image and moves the pointers inside them to where the image
 * really lies. ApplyPatches checks an entry completely before copying it, so a refused entry
 * leaves none of its own bytes behind. ApplyPatchFile wraps it for start-up and turns a refusal
 * into a stop of the run.
 */
#include "runtime/patch_file.h"

#include <array>
#include <cstring>
#include <vector>

#include "runtime/fatal_stop.h"

namespace Runtime {

namespace {

constexpr char PatchMagic[8] = {'G', '3', 'P', 'A', 'T', 'C', 'H', '2'};

// True when the 8-byte slot at `slot` and the range [start, start + length) share a byte.
bool Overlaps(u64 slot, u64 start, u64 length) {
    // Both ranges are half-open: a slot at 0x10 ends before 0x18, so a patch starting at 0x18 does
    // not touch it.
    return slot < start + length && start < slot + 8;
}

} // namespace

PatchSummary ApplyPatches(std::FILE* file, const BootFile& boot) {
    char magic[8];
    if (std::fread(magic, 1, sizeof(magic), file) != sizeof(magic) ||
        std::memcmp(magic, PatchMagic, sizeof(magic)) != 0) {
        throw PatchFileError("invalid patch file");
    }
    const u64 assumed_base = ReadBootU64(file);
    const u64 entry_count = ReadBootU64(file);
    const GuestImage& image = boot.image;
    // Unsigned, so it wraps when the real base is the lower one, and the later addition wraps
    // back: with 0x400000 assumed and 0x300000 real, pointer 0x400010 becomes 0x300010.
    const u64 delta = reinterpret_cast<u64>(image.base) - assumed_base;

    PatchSummary summary;
    std::array<u8, MaxPatchEntryLength> buffer;
    std::vector<u64> slots;
    for (u64 entry = 0; entry < entry_count; ++entry) {
        const u64 offset = ReadBootU64(file);
        const u64 length = ReadBootU64(file);
        // The length must be checked before the read below, because the buffer holds just
        // MaxPatchEntryLength bytes.
        if (length == 0 || length > MaxPatchEntryLength ||
            image.SegmentOf(offset, length) == nullptr) {
            throw PatchFileError("bad patch entry");
        }
        if (std::fread(buffer.data(), 1, length, file) != length) {
            throw PatchFileError("bad patch entry");
        }
        slots.clear();
        for (const BootRelocation& relocation : boot.relocations) {
            if (!Overlaps(relocation.offset, offset, length)) {
                continue;
            }
            // Testing length >= 8 first keeps length - 8 from wrapping. For 16 bytes at 0x100, a
            // slot at 0x108 is whole and one at 0x109 is not.
            const bool whole_slot = relocation.offset >= offset && length >= 8 &&
                                    relocation.offset - offset <= length - 8;
            // Part of a pointer cannot be rebased, and the delta is meaningful just for
            // image-relative slots, so other overlaps refuse the entry.
            if (relocation.kind != RelocationImageRelative || !whole_slot) {
                throw PatchFileError("patch overlaps a relocation");
            }
            u64 pointer;
            std::memcpy(&pointer, buffer.data() + (relocation.offset - offset), sizeof(pointer));
            // The comparison comes first so that the subtraction cannot wrap.
            if (pointer < assumed_base || image.SegmentOf(pointer - assumed_base, 1) == nullptr) {
                throw PatchFileError("patch writes a pointer outside the image");
            }
            // Slots are only noted here; they are rebased once the whole entry has passed and been
            // copied.
            slots.push_back(relocation.offset);
        }
        std::memcpy(image.base + offset, buffer.data(), length);
        for (const u64 slot : slots) {
            u64 value;
            std::memcpy(&value, image.base + slot, sizeof(value));
            value += delta;
            std::memcpy(image.base + slot, &value, sizeof(value));
        }
        summary.writes += 1;
        summary.bytes += length;
        summary.rebased_pointers += slots.size();
    }
    // By now the entries have been written, so trailing data is reported but does not undo them.
    if (std::fgetc(file) != EOF) {
        throw PatchFileError("trailing data in patch file");
    }
    return summary;
}

void ApplyPatchFile(const char* path, const BootFile& boot) {
    std::FILE* const file = std::fopen(path, "rb");
    if (file == nullptr) {
        FatalStop("invalid patch file");
    }
    PatchSummary summary;
    try {
        summary = ApplyPatches(file, boot);
    } catch (const std::runtime_error& error) {
        FatalStop(error.what());
    }
    std::fclose(file);
    std::printf("Patches: %lu writes, %lu bytes applied, %lu pointers rebased\n",
                static_cast<unsigned long>(summary.writes),
                static_cast<unsigned long>(summary.bytes),
                static_cast<unsigned long>(summary.rebased_pointers));
}

} // namespace Runtime
