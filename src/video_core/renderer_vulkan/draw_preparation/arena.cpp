/*
 * Hands out zero-filled dwords by advancing a fill position through an arena's last block, and
 * recycles whole blocks through a mutex-guarded pool. Allocate notes in each block how far it was
 * filled, and that count travels with the block through Release. Take then clears just that
 * prefix, which is why the count must cover every dword written.
 */
#include "video_core/renderer_vulkan/draw_preparation/arena.h"

#include <algorithm>

namespace Vulkan {

ArenaBlockPool::ArenaBlockPool(std::size_t capacity) : capacity_(capacity) {
    kept_.reserve(capacity);
}

ArenaBlock ArenaBlockPool::Take() {
    ArenaBlock block;
    {
        std::scoped_lock lock{mutex_};
        if (!kept_.empty()) {
            block = std::move(kept_.back());
            kept_.pop_back();
        }
    }
    if (!block.data) {
        return {std::make_unique<u32[]>(ArenaBlockDwords), ArenaBlockDwords, 0}; // zero-filled
    }
    // The block has left the pool, so clearing it needs no lock.
    std::memset(block.data.get(), 0, std::size_t{block.used} * sizeof(u32));
    block.used = 0;
    return block;
}

void ArenaBlockPool::Release(std::vector<ArenaBlock>& blocks) {
    {
        std::scoped_lock lock{mutex_};
        for (ArenaBlock& block : blocks) {
            if (kept_.size() == capacity_) {
                break;
            }
            if (block.dwords == ArenaBlockDwords && block.data) {
                kept_.push_back(std::move(block));
            }
        }
    }
    blocks.clear(); // frees what was not kept, outside the lock
}

std::size_t ArenaBlockPool::KeptCount() {
    std::scoped_lock lock{mutex_};
    return kept_.size();
}

u32* PreparationArena::Allocate(u32 dwords) {
    fill_ = (fill_ + 1) & ~1u; // 8-byte alignment
    // Rounding can push fill_ past an odd-sized oversize block (0x4001 becomes 0x4002), so this
    // test must precede the unsigned subtraction, which would wrap.
    if (blocks_.empty() || blocks_.back().dwords < fill_ ||
        blocks_.back().dwords - fill_ < dwords) {
        if (dwords <= BlockDwords && pool_ != nullptr) {
            blocks_.push_back(pool_->Take());
        } else {
            const u32 size = std::max(BlockDwords, dwords);
            blocks_.push_back({std::make_unique<u32[]>(size), size, 0}); // zero-filled
        }
        fill_ = 0;
    }
    ArenaBlock& block = blocks_.back();
    u32* address = block.data.get() + fill_;
    fill_ += dwords;
    block.used = fill_;
    return address;
}

} // namespace Vulkan
