#pragma once

// Vulkan::BufferAccessTracker: the buffer ranges that transfers and draws have read or written
// since the runtime's last barrier flush. Before a buffer range is read or written, the runtime
// asks whether a pending write (or any pending access) overlaps it, and flushes its barriers when
// one does.
//
// Storage: 64 binary search trees over one node array and a 64-bit occupancy mask. A buffer
// handle falls into one of 32 buckets by a multiplicative hash; trees 0 to 31 hold the pending
// reads of each bucket, trees 32 to 63 the pending writes. The root of read tree b is node b + 1,
// the root of write tree b node b + 33; node index 0 means none. Mask bit b (read tree b) and bit
// 32 + b (write tree b) are set while that tree is not empty. Nodes are ordered by buffer handle,
// then by first byte; the ranges of one buffer in one tree never overlap (the adding code merges
// them).
//
// Threads: the recording thread only; no lock.

#include <vector>

#include "common/types.h"

namespace Vulkan {

class BufferAccessTracker {
public:
    static constexpr u32 BucketCount = 32;
    /// Child indices are 21 bits wide.
    static constexpr u32 MaxNodes = 1u << 21;

    struct Node {
        /// Left child index in bits 1 to 21, right child index in bits 22 to 42; the other bits
        /// belong to the code that adds and balances.
        u64 links = 0;
        u64 handle = 0;
        u64 first = 0; ///< first byte
        u64 last = 0;  ///< last byte, inclusive

        u32 Left() const { return static_cast<u32>((links >> 1) & (MaxNodes - 1)); }
        u32 Right() const { return static_cast<u32>((links >> 22) & (MaxNodes - 1)); }
        void SetLeft(u32 index) {
            links = (links & ~(u64{MaxNodes - 1} << 1)) | (u64{index} << 1);
        }
        void SetRight(u32 index) {
            links = (links & ~(u64{MaxNodes - 1} << 22)) | (u64{index} << 22);
        }
    };

    static u32 BucketOf(u64 handle) {
        const u64 m = handle * 93887;
        return static_cast<u32>((m ^ (m >> 16)) & (BucketCount - 1));
    }
    static constexpr u32 ReadRoot(u32 bucket) { return bucket + 1; }
    static constexpr u32 WriteRoot(u32 bucket) { return bucket + 1 + BucketCount; }
    static constexpr u64 ReadBit(u32 bucket) { return u64{1} << bucket; }
    static constexpr u64 WriteBit(u32 bucket) { return u64{1} << (bucket + BucketCount); }

    BufferAccessTracker();

    /// True when a pending write overlaps bytes [offset, offset + size) of buffer `handle`. An
    /// empty range overlaps nothing.
    bool OverlapsPendingWrite(u64 handle, u64 offset, u64 size) const;
    /// True when a pending read or write overlaps the range; an empty range overlaps nothing.
    bool OverlapsPendingAccess(u64 handle, u64 offset, u64 size) const;

    /// True when nothing is pending.
    bool Empty() const { return mask == 0; }

protected:
    /// Whether the tree rooted at `root` holds a range of `handle` that overlaps [first, last].
    bool TreeOverlaps(u32 root, u64 handle, u64 first, u64 last) const;

    std::vector<Node> nodes; ///< [0] unused, then the 64 roots, then the other nodes
    u64 mask = 0;
};

} // namespace Vulkan
