/*
 * Hands out aligned byte ranges of one block from two ordered maps: free_ holds the gaps by start
 * offset, live_ the ranges in use. Allocate moves a range from the first to the second, and Free
 * moves it back through InsertFree, which merges neighbours so that no two free ranges touch.
 * used_bytes_ follows live_ in both directions.
 */
#include "adapters/vk_memory/block_suballocator.h"

#include <iterator>

#include "common/assert.h"

namespace VkMemory {

BlockSuballocator::BlockSuballocator(u64 size) : size_{size} {
    if (size_ > 0) {
        free_.emplace(0, size_);
    }
}

std::optional<u64> BlockSuballocator::Allocate(u64 size, u64 alignment) {
    ASSERT_MSG(size > 0 && alignment > 0 && (alignment & (alignment - 1)) == 0,
               "bad suballocation request size={} alignment={}", size, alignment);
    auto best = free_.end();
    u64 best_waste = ~u64{0};
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        const u64 start = it->first;
        const u64 aligned = (start + alignment - 1) & ~(alignment - 1);
        const u64 end = start + it->second;
        // The first test catches rounding up past the 64-bit range, and the second keeps the
        // subtraction from wrapping. For size 100 and alignment 64, a free range at 10 with 200
        // bytes gives aligned 64 and end 210, so 146 bytes are left and it fits.
        if (aligned < start || aligned > end || end - aligned < size) {
            continue;
        }
        const u64 waste = it->second - size; // smallest fitting range first
        if (waste < best_waste) {
            best = it;
            best_waste = waste;
            if (waste == 0) {
                break;
            }
        }
    }
    if (best == free_.end()) {
        return std::nullopt;
    }
    const u64 start = best->first;
    const u64 free_size = best->second;
    const u64 aligned = (start + alignment - 1) & ~(alignment - 1);
    free_.erase(best);
    // The alignment gap in front and the rest behind stay free for smaller requests.
    if (aligned > start) {
        free_.emplace(start, aligned - start);
    }
    if (start + free_size > aligned + size) {
        free_.emplace(aligned + size, start + free_size - (aligned + size));
    }
    live_.emplace(aligned, size);
    used_bytes_ += size;
    return aligned;
}

void BlockSuballocator::Free(u64 offset) {
    const auto it = live_.find(offset);
    ASSERT_MSG(it != live_.end(), "freeing offset {:#x} that is not allocated", offset);
    const u64 size = it->second;
    live_.erase(it);
    used_bytes_ -= size;
    InsertFree(offset, size);
}

void BlockSuballocator::InsertFree(u64 start, u64 size) {
    auto next = free_.lower_bound(start);
    if (next != free_.begin()) {
        const auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            start = prev->first;
            size += prev->second;
            // Erasing prev leaves next valid, as std::map keeps its other iterators intact, so the
            // check behind the range can still use it with the widened start and size.
            free_.erase(prev);
        }
    }
    if (next != free_.end() && start + size == next->first) {
        size += next->second;
        free_.erase(next);
    }
    free_.emplace(start, size);
}

u64 BlockSuballocator::LargestFree() const {
    u64 largest = 0;
    for (const auto& [start, size] : free_) {
        largest = size > largest ? size : largest;
    }
    return largest;
}

} // namespace VkMemory
