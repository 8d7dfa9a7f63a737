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
// then by first byte; the ranges of one buffer in one tree neither overlap nor touch (Add merges
// them: [0, 4] and [5, 9] become [0, 9], which holds the same bytes).
//
// Adding keeps each tree red-black balanced until the first removal of a black node from it;
// from then until the next Clear the tree is a plain search tree (bit 0 of its root's link word
// says so) and insertions no longer rebalance. Searches stay correct either way. Clear is O(1)
// per grown tree: the roots' subtrees go onto the free list whole and are split up as their nodes
// are reused, so freed nodes are always reused before the array grows.
//
// Capacity: links are 21 bits, so the array holds at most 2,097,151 usable nodes. When an Add
// would need a node past that, it first calls the flush request (the runtime's barrier flush,
// which ends in Clear); see SetFlushRequest.
//
// Threads: the recording thread only; no lock.

#include <vector>

#include "common/types.h"
#include "common/unique_function.h"

namespace Vulkan {

class BufferAccessTracker {
public:
    static constexpr u32 BucketCount = 32;
    /// Child indices are 21 bits wide.
    static constexpr u32 MaxNodes = 1u << 21;

    struct Node {
        /// Bit 0: red (in a tree's root: the tree is no longer balanced); left child index in
        /// bits 1 to 21, right child index in bits 22 to 42, parent index in bits 43 to 63.
        u64 links = 0;
        u64 handle = 0;
        u64 first = 0; ///< first byte
        u64 last = 0;  ///< last byte, inclusive

        u32 Left() const { return static_cast<u32>((links >> 1) & (MaxNodes - 1)); }
        u32 Right() const { return static_cast<u32>((links >> 22) & (MaxNodes - 1)); }
        u32 Parent() const { return static_cast<u32>((links >> 43) & (MaxNodes - 1)); }
        bool Red() const { return (links & 1) != 0; }
        void SetLeft(u32 index) {
            links = (links & ~(u64{MaxNodes - 1} << 1)) | (u64{index} << 1);
        }
        void SetRight(u32 index) {
            links = (links & ~(u64{MaxNodes - 1} << 22)) | (u64{index} << 22);
        }
        void SetParent(u32 index) {
            links = (links & ~(u64{MaxNodes - 1} << 43)) | (u64{index} << 43);
        }
        void SetRed(bool red) { links = (links & ~u64{1}) | (red ? 1 : 0); }
    };

    /// Bytes [first, last] of the buffer with key `handle`.
    struct Range {
        u64 handle = 0;
        u64 first = 0;
        u64 last = 0; ///< inclusive
    };

    enum class AccessKind : u32 { Read = 1, Write = 2 };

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

    /// Records an access of `range`, merging it with every range of the same buffer and kind that
    /// overlaps or touches it. May call the flush request first (see SetFlushRequest).
    void Add(const Range& range, AccessKind kind);

    /// Forgets every pending access (the runtime's barrier flush calls it). The nodes of grown
    /// trees become free for reuse.
    void Clear();

    /// Installs the call Add makes when the node array is full and no freed node is left; it
    /// must empty the tracker (record the pending barriers, then Clear). Without one, or when it
    /// leaves the array full, the process stops: the access could not be recorded.
    void SetFlushRequest(Common::UniqueFunction<void> request) {
        flush_request = std::move(request);
    }

    /// Node array size (including the null node and the 64 roots) and free-list length, for
    /// statistics and tests.
    size_t NodeCount() const { return nodes.size(); }
    size_t FreeListSize() const { return free_list.size(); }

protected:
    /// Whether the tree rooted at `root` holds a range of `handle` that overlaps [first, last].
    bool TreeOverlaps(u32 root, u64 handle, u64 first, u64 last) const;

    /// Index of a node of the tree at `root` whose range of the same buffer overlaps `range`, or
    /// 0. Reads the occupancy mask: an empty tree holds nothing.
    u32 FindOverlap(const Range& range, u32 root) const;
    /// Returns the index of a node that overlaps `probe` (`range` or a range holding it); else
    /// inserts `range` as a new node and returns 0.
    u32 InsertOrFind(const Range& range, const Range& probe, u32 root);
    u32 InsertOrFind(const Range& range, u32 root) { return InsertOrFind(range, range, root); }
    /// `range` widened by one byte on each side where the address space allows.
    static Range Neighbourhood(const Range& range) {
        return Range{range.handle, range.first - (range.first != 0 ? 1 : 0),
                     range.last + (range.last != ~u64{0} ? 1 : 0)};
    }
    /// Removes node `index` from the tree at `root` (no rebalancing).
    void Erase(u32 index, u32 root);
    /// Appends one zeroed node and returns its index.
    u32 AllocNode();
    void RotateLeft(u32 index, u32 root);
    void RotateRight(u32 index, u32 root);

    static constexpr u64 OccupancyBit(u32 root) { return u64{1} << (root - 1); }
    static constexpr u32 RootOf(u32 bucket, AccessKind kind) {
        return kind == AccessKind::Write ? WriteRoot(bucket) : ReadRoot(bucket);
    }

    std::vector<Node> nodes; ///< [0] unused, then the 64 roots, then the other nodes
    u64 mask = 0;
    /// Bit b: tree b holds nodes besides its root (Clear has subtrees to free).
    u64 grown = 0;
    /// Free nodes; each entry may head a whole subtree that is split up when it is reused.
    std::vector<u32> free_list;
    Common::UniqueFunction<void> flush_request;

private:
    /// A node for a new range: the last free one (its children freed in its place), else a new
    /// one at the end of the array.
    u32 TakeNode();
    /// Puts `index` on the free list with a zero link word.
    void FreeNode(u32 index);
    /// Red-black insertion fix-up from the red node `index`.
    void FixInsert(u32 index, u32 root);
    /// Makes `to` take `from`'s place below `from`'s parent (or, for the root, its contents).
    void Relink(u32 parent, u32 from, u32 to);
};

} // namespace Vulkan
