#pragma once

// Helpers shared by the buffer access tracker's tests.

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "video_core/renderer_vulkan/runtime/buffer_access_tracker.h"

namespace TrackerTest {

/// Two different buffer keys that fall into one bucket, the first one `first`.
inline std::pair<u64, u64> SameBucketPair(u64 first) {
    for (u64 second = first + 8;; second += 8) {
        if (Vulkan::BufferAccessTracker::BucketOf(second) ==
            Vulkan::BufferAccessTracker::BucketOf(first)) {
            return {first, second};
        }
    }
}

using Kind = Vulkan::BufferAccessTracker::AccessKind;

/// Pending ranges per (buffer, kind): disjoint and apart, sorted, as a brute-force list keeps them.
using Model = std::map<std::pair<u64, Kind>, std::vector<std::pair<u64, u64>>>;

/// Whether [offset, offset + size) meets a range of `handle` and `kind` in the model.
inline bool ModelOverlaps(const Model& model, u64 handle, Kind kind, u64 offset, u64 size) {
    const auto it = model.find({handle, kind});
    if (size == 0 || it == model.end()) {
        return false;
    }
    const u64 last = offset + size - 1;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const auto& r) { return r.first <= last && offset <= r.second; });
}

} // namespace TrackerTest
