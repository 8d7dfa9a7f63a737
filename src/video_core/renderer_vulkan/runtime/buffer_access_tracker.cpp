#include "video_core/renderer_vulkan/runtime/buffer_access_tracker.h"

namespace Vulkan {

BufferAccessTracker::BufferAccessTracker() : nodes(1 + 2 * BucketCount) {}

bool BufferAccessTracker::TreeOverlaps(u32 root, u64 handle, u64 first, u64 last) const {
    u32 index = root;
    while (index != 0) {
        const Node& node = nodes[index];
        if (node.handle == handle && node.last >= first && last >= node.first) {
            return true;
        }
        const bool go_right =
            node.handle != handle ? node.handle < handle : node.first < first;
        index = go_right ? node.Right() : node.Left();
    }
    return false;
}

bool BufferAccessTracker::OverlapsPendingWrite(u64 handle, u64 offset, u64 size) const {
    const u32 bucket = BucketOf(handle);
    // The mask is tested first: with nothing pending the node array is not touched.
    if ((mask & WriteBit(bucket)) == 0 || size == 0) {
        return false;
    }
    return TreeOverlaps(WriteRoot(bucket), handle, offset, offset + size - 1);
}

bool BufferAccessTracker::OverlapsPendingAccess(u64 handle, u64 offset, u64 size) const {
    if (size == 0) {
        return false;
    }
    const u32 bucket = BucketOf(handle);
    const u64 last = offset + size - 1;
    if ((mask & WriteBit(bucket)) != 0 && TreeOverlaps(WriteRoot(bucket), handle, offset, last)) {
        return true;
    }
    return (mask & ReadBit(bucket)) != 0 && TreeOverlaps(ReadRoot(bucket), handle, offset, last);
}

} // namespace Vulkan
