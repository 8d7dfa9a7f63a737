#pragma once

// Vulkan::DrawPreparation::Arena's storage: bump allocation of the variable-length data of
// prepared draws (user data, descriptors, vertex input) in zero-filled blocks that move, whole,
// into the submission that the draws belong to, so pointers into them stay valid while the
// submission lives. Ordinary blocks go back to an ArenaBlockPool when the submission ends and
// are taken again, zeroed where they were written, so the steady state allocates no blocks.

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/types.h"

namespace Vulkan {

/// One arena block; `dwords` long, of which the first `used` may have been written (the rest is
/// still zero).
struct ArenaBlock {
    std::unique_ptr<u32[]> data;
    u32 dwords{};
    u32 used{};
};

/// Dwords of an ordinary arena block (64 KiB); a larger request gets a block of exactly its size.
inline constexpr u32 ArenaBlockDwords = 0x4000;

/// Ordinary blocks given back by ended submissions, for arenas to take again. Keeps at most
/// `capacity` blocks and frees the rest, and every oversize block. Thread-safe: blocks are given
/// back on whichever thread lets go of a submission last and taken by the workers.
class ArenaBlockPool {
public:
    explicit ArenaBlockPool(std::size_t capacity);

    /// A zero-filled ordinary block: a kept one with its written dwords zeroed, else a new one.
    ArenaBlock Take();
    /// Keeps the ordinary blocks of `blocks` while there is room and frees the others; leaves
    /// `blocks` empty.
    void Release(std::vector<ArenaBlock>& blocks);
    std::size_t KeptCount();

private:
    std::mutex mutex_;
    std::vector<ArenaBlock> kept_;
    const std::size_t capacity_;
};

class PreparationArena {
public:
    static constexpr u32 BlockDwords = ArenaBlockDwords;

    /// Takes ordinary blocks from `pool` (null: allocates them); the pool must outlive the arena.
    void UsePool(ArenaBlockPool* pool) { pool_ = pool; }

    /// Copies `count` elements into the arena at an 8-byte aligned position and returns their
    /// address there (null for 0 elements).
    template <typename T>
    const T* Copy(const T* elements, std::size_t count) {
        if (count == 0) {
            return nullptr;
        }
        static_assert(alignof(T) <= 8);
        const std::size_t bytes = count * sizeof(T);
        u32* target = Allocate(static_cast<u32>((bytes + 3) / 4));
        std::memcpy(target, elements, bytes);
        return reinterpret_cast<const T*>(target);
    }

    /// Appends the filled blocks to `target` (the arena starts empty again and keeps its
    /// vector's capacity).
    void MoveBlocksInto(std::vector<ArenaBlock>& target) {
        fill_ = 0;
        for (ArenaBlock& block : blocks_) {
            target.push_back(std::move(block));
        }
        blocks_.clear();
    }

    /// Appends the filled blocks to `target` like MoveBlocksInto, except an ordinary last block
    /// with room left: the arena goes on filling that one, and whoever holds the arena hands it
    /// over (MoveBlocksInto) before its data can be needed no longer.
    void MoveFilledBlocksInto(std::vector<ArenaBlock>& target) {
        if (blocks_.empty() || blocks_.back().dwords != BlockDwords || fill_ + 2 > BlockDwords) {
            MoveBlocksInto(target);
            return;
        }
        for (std::size_t i = 0; i + 1 < blocks_.size(); ++i) {
            target.push_back(std::move(blocks_[i]));
        }
        blocks_.erase(blocks_.begin(), blocks_.end() - 1);
    }

    /// Hands the filled blocks over (the arena starts empty again).
    std::vector<ArenaBlock> TakeBlocks() {
        std::vector<ArenaBlock> blocks;
        MoveBlocksInto(blocks);
        return blocks;
    }

    const std::vector<ArenaBlock>& Blocks() const { return blocks_; }

private:
    u32* Allocate(u32 dwords);

    ArenaBlockPool* pool_{};
    std::vector<ArenaBlock> blocks_;
    u32 fill_{}; ///< dwords used in the last block
};

} // namespace Vulkan
