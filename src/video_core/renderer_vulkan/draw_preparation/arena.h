#pragma once

// Vulkan::DrawPreparation::Arena's storage: bump allocation of the variable-length data of
// prepared draws (user data, descriptors, vertex input) in zero-filled blocks that move, whole,
// into the submission that the draws belong to, so pointers into them stay valid while the
// submission lives.

#include <cstring>
#include <memory>
#include <vector>

#include "common/types.h"

namespace Vulkan {

/// One arena block; `dwords` long.
struct ArenaBlock {
    std::unique_ptr<u32[]> data;
    u32 dwords{};
};

class PreparationArena {
public:
    /// Dwords of an ordinary block (64 KiB); a larger request gets a block of exactly its size.
    static constexpr u32 BlockDwords = 0x4000;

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

    /// Hands the filled blocks over (the arena starts empty again).
    std::vector<ArenaBlock> TakeBlocks() {
        fill_ = 0;
        std::vector<ArenaBlock> blocks = std::move(blocks_);
        blocks_.clear();
        return blocks;
    }

    const std::vector<ArenaBlock>& Blocks() const { return blocks_; }

private:
    u32* Allocate(u32 dwords);

    std::vector<ArenaBlock> blocks_;
    u32 fill_{}; ///< dwords used in the last block
};

} // namespace Vulkan
