#pragma once

// The mapped game image: where it lies, how large it is and its segment table. Written once by
// the loader; then read by linking, the patches, the fault report and diagnostics, which give
// guest addresses as offsets from the base.

#include <vector>

#include "common/types.h"

namespace Runtime {

/// Segment flag bits of the boot file.
enum SegmentFlags : u64 {
    SegmentExecutable = 1,
    SegmentWritable = 2,
    SegmentReadable = 4,
};

/// One segment: a page-aligned image offset, a size in bytes (0 allowed) and SegmentFlags.
struct BootSegment {
    u64 offset;
    u64 size;
    u64 flags;

    /// True when the range [start, start + length) lies inside this segment.
    bool Contains(u64 start, u64 length) const {
        return offset <= start && start - offset <= size && length <= size - (start - offset);
    }
};
static_assert(sizeof(BootSegment) == 24);

struct GuestImage {
    u8* base = nullptr;  ///< Null until the image is placed.
    u64 size = 0;        ///< Bytes of the image as the boot file gives it.
    u64 mapped_size = 0; ///< Bytes mapped at base (size rounded up to the mapping granule).
    std::vector<BootSegment> segments;

    /// The segment holding all of [offset, offset + length), or null. A zero-size segment holds
    /// nothing, not even an empty range.
    const BootSegment* SegmentOf(u64 offset, u64 length) const {
        for (const BootSegment& segment : segments) {
            if (segment.size != 0 && segment.Contains(offset, length)) {
                return &segment;
            }
        }
        return nullptr;
    }
    /// True when the image offset lies inside a segment with all of the given flags.
    bool OffsetHasFlags(u64 offset, u64 flags) const {
        for (const BootSegment& segment : segments) {
            if (segment.size != 0 && segment.Contains(offset, 1) &&
                (segment.flags & flags) == flags) {
                return true;
            }
        }
        return false;
    }
    VAddr Address(u64 offset) const { return reinterpret_cast<VAddr>(base) + offset; }
    bool ContainsAddress(VAddr address) const {
        const VAddr start = reinterpret_cast<VAddr>(base);
        return base != nullptr && address >= start && address - start < size;
    }
};

} // namespace Runtime
