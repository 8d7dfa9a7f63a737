#pragma once

// The guest ranges that the constant engine's dumps have written. A dump into a range that is
// already known, and that no queued draw still reads, need not wait for the draw pipe; any other
// dump must. The rasterizer owns the list and notes the pipe position of the last queued draw that
// reads one of the ranges; the constant engine notes its dumps.

#include <span>
#include <utility>
#include <vector>

#include "common/types.h"

namespace AmdGpu {

class ConstantDumpRanges {
public:
    using Range = std::pair<u64, u64>; // [start, end)

    /// Notes a dump into [start, end). True when one recorded range already holds it (the list is
    /// unchanged); otherwise the range absorbs every recorded range it overlaps or touches, takes
    /// their place and the result is false.
    bool Note(u64 start, u64 end);

    /// Whether [start, end) shares a byte with a recorded range.
    bool Overlaps(u64 start, u64 end) const;

    /// Sorted by start, disjoint and not touching.
    std::span<const Range> Ranges() const { return ranges_; }
    /// The lowest start and highest end of the list (both 0 while it is empty).
    u64 LowestStart() const { return lowest_start_; }
    u64 HighestEnd() const { return highest_end_; }

    /// Draw-pipe position of the last queued draw that reads a recorded range; 0 until one is
    /// queued. Written by the rasterizer when it queues such a draw.
    u64 last_reader_position{};

private:
    std::vector<Range> ranges_;
    u64 lowest_start_{};
    u64 highest_end_{};
};

} // namespace AmdGpu
