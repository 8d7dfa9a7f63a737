#pragma once

// Offset bookkeeping for one block of device memory: which byte ranges are handed out and which are
// free. Knows nothing of Vulkan, so that its placement rules can be checked on the CPU.

#include <map>
#include <optional>

#include "common/types.h"

namespace VkMemory {

class BlockSuballocator {
public:
    explicit BlockSuballocator(u64 size);

    /// Places `size` bytes (at least 1) at an offset that is a multiple of `alignment` (a power of
    /// two). Best fit among the free ranges; returns nothing when no free range can hold it.
    std::optional<u64> Allocate(u64 size, u64 alignment);

    /// Returns the range that Allocate handed out at `offset` and merges it with free neighbours.
    /// An offset that is not the start of a live range is a broken invariant and stops the process.
    void Free(u64 offset);

    u64 Size() const { return size_; }
    /// Bytes handed out.
    u64 Used() const { return used_bytes_; }
    bool IsEmpty() const { return live_.empty(); }
    /// The largest free range, for deciding quickly whether a block is worth trying.
    u64 LargestFree() const;

private:
    void InsertFree(u64 start, u64 size);

    u64 size_;
    u64 used_bytes_ = 0;
    std::map<u64, u64> free_; ///< start -> size; disjoint, never adjacent.
    std::map<u64, u64> live_; ///< offset -> size of each range handed out.
};

} // namespace VkMemory
