/*
 * Keeps half-open ranges sorted and disjoint, so that both noting a dump and testing an overlap
 * can find their place by binary search.
 */
#include "video_core/amdgpu/constant_dump_ranges.h"

#include <algorithm>

namespace AmdGpu {

bool ConstantDumpRanges::Note(u64 start, u64 end) {
    // The first range that ends at or after the new start: every earlier one lies wholly before it
    // and does not touch it.
    auto first =
        std::lower_bound(ranges_.begin(), ranges_.end(), start,
                         [](const Range& range, u64 value) { return range.second < value; });
    if (first != ranges_.end() && first->first <= start && end <= first->second) {
        return true;
    }
    u64 merged_start = start;
    u64 merged_end = end;
    auto last = first;
    // Touching counts as well: with [0, 16) and [32, 48) recorded, noting [16, 32) leaves the
    // single range [0, 48).
    while (last != ranges_.end() && last->first <= merged_end) {
        merged_start = std::min(merged_start, last->first);
        merged_end = std::max(merged_end, last->second);
        ++last;
    }
    const auto at = ranges_.erase(first, last);
    ranges_.insert(at, Range{merged_start, merged_end});
    lowest_start_ = ranges_.front().first;
    highest_end_ = ranges_.back().second;
    return false;
}

bool ConstantDumpRanges::Overlaps(u64 start, u64 end) const {
    if (ranges_.empty() || end <= lowest_start_ || start >= highest_end_) {
        return false;
    }
    // Finds the first range that ends after start; one ending exactly there shares no byte. As the
    // ranges are sorted, this one alone decides.
    const auto it =
        std::upper_bound(ranges_.begin(), ranges_.end(), start,
                         [](u64 value, const Range& range) { return value < range.second; });
    return it != ranges_.end() && it->first < end;
}

} // namespace AmdGpu
