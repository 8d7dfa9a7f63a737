#pragma once

// Helpers shared by the buffer access tracker's tests.

#include <utility>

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

} // namespace TrackerTest
