/*
 * Tests a suballocator that hands out aligned ranges of one block, by offset. A long random run is
 * mirrored into a model with one owner entry per byte, which judges both grants and refusals;
 * shorter tests pin exact offsets for gap reuse and best fit, and the stop on a wrong Free. A
 * granted range is marked in the model only after it has been checked there, since marking first
 * would make it look like an overlap.
 */
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/vk_memory/block_suballocator.h"

namespace {

using ::testing::ExitedWithCode;
using VkMemory::BlockSuballocator;

/// Byte-by-byte model of one block: which allocation owns each byte (0 = free).
class Model {
public:
    explicit Model(u64 size) : owner_(size, 0) {}

    bool IsFree(u64 offset, u64 size) const {
        for (u64 i = offset; i < offset + size; ++i) {
            if (owner_[i] != 0) {
                return false;
            }
        }
        return true;
    }
    void Mark(u64 offset, u64 size, int id) {
        std::fill(owner_.begin() + offset, owner_.begin() + offset + size, id);
    }
    /// Whether any aligned place of `size` free bytes exists.
    bool Fits(u64 size, u64 alignment) const {
        u64 run_start = 0;
        // The loop runs one step past the last byte so that a free run reaching the end of the
        // block is tested too. A run 100..255 ends at i = 256: with alignment 64 the start rounds
        // up to 128, so 128 bytes fit and 129 do not.
        for (u64 i = 0; i <= owner_.size(); ++i) {
            if (i == owner_.size() || owner_[i] != 0) {
                const u64 aligned = (run_start + alignment - 1) / alignment * alignment;
                if (aligned + size <= i) {
                    return true;
                }
                run_start = i + 1;
            }
        }
        return false;
    }

private:
    std::vector<int> owner_;
};

TEST(BlockSuballocator, RandomAllocationsAgreeWithAByteModel) {
    constexpr u64 BlockSize = 1 << 16;
    BlockSuballocator block{BlockSize};
    Model model{BlockSize};
    struct Live {
        u64 offset;
        u64 size;
        int id;
    };
    std::vector<Live> live;
    std::mt19937 random{12345};
    int next_id = 1;
    u64 used = 0;
    for (int step = 0; step < 6000; ++step) {
        if (!live.empty() && random() % 3 == 0) {
            const std::size_t index = random() % live.size();
            block.Free(live[index].offset);
            model.Mark(live[index].offset, live[index].size, 0);
            used -= live[index].size;
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
        } else {
            const u64 size = 1 + random() % 3000;
            const u64 alignment = u64{1} << (random() % 11);
            const auto offset = block.Allocate(size, alignment);
            if (!offset) {
                // A refusal is right only if no aligned gap is large enough, so free neighbours
                // that were not merged show up here.
                ASSERT_FALSE(model.Fits(size, alignment)) << "refused a request that fits";
                continue;
            }
            ASSERT_EQ(*offset % alignment, 0u);
            // Must come before IsFree, which indexes the model without a bounds check.
            ASSERT_LE(*offset + size, BlockSize);
            ASSERT_TRUE(model.IsFree(*offset, size)) << "overlap at " << *offset;
            model.Mark(*offset, size, next_id);
            live.push_back({*offset, size, next_id++});
            used += size;
        }
        ASSERT_EQ(block.Used(), used);
    }
    for (const Live& allocation : live) {
        block.Free(allocation.offset);
    }
    EXPECT_TRUE(block.IsEmpty());
    EXPECT_EQ(block.Used(), 0u);
    EXPECT_EQ(block.LargestFree(), BlockSize) << "free ranges did not merge back";
}

TEST(BlockSuballocator, FreedRangeIsReusedAndAlignmentGapStaysFree) {
    BlockSuballocator block{4096};
    EXPECT_EQ(block.Allocate(100, 1), 0u);
    EXPECT_EQ(block.Allocate(256, 256), 256u); // 100..255 stays free
    EXPECT_EQ(block.Allocate(156, 4), 100u);   // fills the gap exactly
    EXPECT_EQ(block.Allocate(512, 512), 512u);
    block.Free(256);
    EXPECT_EQ(block.Allocate(200, 8), 256u); // best fit: the 256-byte hole
    EXPECT_FALSE(block.Allocate(4096, 1));
    // The tail 1024..4095, 3072 bytes, is larger than the 56 bytes left at 456..511.
    EXPECT_EQ(block.LargestFree(), 4096u - 1024u);
}

TEST(BlockSuballocator, FreeingAnUnknownOffsetStops) {
    BlockSuballocator block{1024};
    ASSERT_EQ(block.Allocate(64, 64), 0u);
    // Offset 8 lies inside the live allocation 0..63 but is not its start, and Free accepts only a
    // start.
    EXPECT_EXIT(block.Free(8), ExitedWithCode(23), "freeing offset 0x8 that is not allocated");
}

} // namespace
