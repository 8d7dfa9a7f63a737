// Reuse of arena blocks: a reused block reads as zero-filled, only ordinary blocks are kept, the
// pool never keeps more than its capacity, and blocks given back on one thread are taken on
// another.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/draw_preparation/arena.h"

namespace {

using Vulkan::ArenaBlock;
using Vulkan::ArenaBlockPool;
using Vulkan::PreparationArena;

constexpr u32 BlockDwords = PreparationArena::BlockDwords;

bool AllZero(const ArenaBlock& block) {
    return std::all_of(block.data.get(), block.data.get() + block.dwords,
                       [](u32 dword) { return dword == 0; });
}

TEST(ArenaBlockPool, ReusedBlockIsZeroFilledOverWhatItsUserWrote) {
    ArenaBlockPool pool{4};
    PreparationArena arena;
    arena.UsePool(&pool);
    // An odd copy then an aligned one: the block records the written end past the padding.
    const u32 one = 0xFFFFFFFFu;
    const u64 two = ~u64{0};
    arena.Copy(&one, 1);
    arena.Copy(&two, 1);
    ASSERT_EQ(arena.Blocks().size(), 1u);
    EXPECT_EQ(arena.Blocks()[0].used, 4u);
    // Fill the rest of the block to its last dword.
    const std::vector<u32> rest(BlockDwords - 4, 0xA5A5A5A5u);
    arena.Copy(rest.data(), rest.size());
    ASSERT_EQ(arena.Blocks().size(), 1u);
    EXPECT_EQ(arena.Blocks()[0].used, BlockDwords);
    const u32* storage = arena.Blocks()[0].data.get();

    std::vector<ArenaBlock> blocks = arena.TakeBlocks();
    pool.Release(blocks);
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(pool.KeptCount(), 1u);

    PreparationArena next;
    next.UsePool(&pool);
    const u32* address = next.Copy(&one, 1);
    ASSERT_EQ(next.Blocks().size(), 1u);
    EXPECT_EQ(next.Blocks()[0].data.get(), storage); // the same block, taken again
    EXPECT_EQ(address, storage);
    EXPECT_EQ(next.Blocks()[0].data[0], one);
    EXPECT_TRUE(std::all_of(storage + 1, storage + BlockDwords, [](u32 d) { return d == 0; }));
    EXPECT_EQ(pool.KeptCount(), 0u);
}

TEST(ArenaBlockPool, KeepsOnlyOrdinaryBlocksUpToItsCapacity) {
    ArenaBlockPool pool{2};
    PreparationArena arena;
    arena.UsePool(&pool);
    // An oversize request gets its own block, never from the pool and never kept.
    const std::vector<u32> big(BlockDwords + 5, 3);
    arena.Copy(big.data(), big.size());
    const std::vector<u32> full(BlockDwords, 7);
    for (int i = 0; i < 3; ++i) {
        arena.Copy(full.data(), full.size());
    }
    std::vector<ArenaBlock> blocks = arena.TakeBlocks();
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].dwords, big.size());
    std::vector<const u32*> ordinary;
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        ordinary.push_back(blocks[i].data.get());
    }
    pool.Release(blocks);
    EXPECT_EQ(pool.KeptCount(), 2u); // the cap, not the three ordinary blocks

    // More blocks given back to a full pool are freed.
    std::vector<ArenaBlock> more;
    more.push_back(pool.Take());
    more.push_back(pool.Take());
    more.push_back(pool.Take()); // the pool is empty: a new block
    for (const ArenaBlock& block : more) {
        EXPECT_EQ(block.dwords, BlockDwords);
        EXPECT_EQ(block.used, 0u);
        EXPECT_TRUE(AllZero(block));
    }
    EXPECT_NE(std::find(ordinary.begin(), ordinary.end(), more[0].data.get()), ordinary.end());
    EXPECT_NE(std::find(ordinary.begin(), ordinary.end(), more[1].data.get()), ordinary.end());
    EXPECT_EQ(pool.KeptCount(), 0u);
    more.push_back(pool.Take());
    pool.Release(more);
    EXPECT_EQ(pool.KeptCount(), 2u);
}

// A worker-like thread takes blocks and fills them; another thread, as the one that ends
// submissions, gives them back. Every block taken reads as zero-filled.
TEST(ArenaBlockPool, BlocksGivenBackOnOneThreadAreTakenOnAnother) {
    constexpr int Rounds = 300;
    ArenaBlockPool pool{3};
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::vector<ArenaBlock>> handed;
    bool done = false;

    std::thread releaser{[&] {
        std::unique_lock lock{mutex};
        while (true) {
            cv.wait(lock, [&] { return done || !handed.empty(); });
            if (handed.empty()) {
                return;
            }
            std::vector<ArenaBlock> blocks = std::move(handed.front());
            handed.pop_front();
            lock.unlock();
            pool.Release(blocks);
            lock.lock();
        }
    }};

    int dirty = 0;
    PreparationArena arena;
    arena.UsePool(&pool);
    // Each copy takes a block of its own.
    const std::vector<u32> data(BlockDwords - 200, 0x5A5A5A5Au);
    for (int round = 0; round < Rounds; ++round) {
        // Two blocks per round, the second written only up to a varying end: what an earlier
        // user wrote past it must read as zero.
        arena.Copy(data.data(), data.size());
        const u32 before = static_cast<u32>(arena.Blocks().size());
        const u32 tail = 1 + static_cast<u32>(round % 97);
        arena.Copy(data.data(), data.size() - tail);
        for (std::size_t i = before - 1; i < arena.Blocks().size(); ++i) {
            // The block was handed out zero-filled beyond what this round wrote.
            const ArenaBlock& block = arena.Blocks()[i];
            if (!std::all_of(block.data.get() + block.used, block.data.get() + block.dwords,
                             [](u32 d) { return d == 0; })) {
                ++dirty;
            }
        }
        std::vector<ArenaBlock> blocks = arena.TakeBlocks();
        {
            std::scoped_lock lock{mutex};
            handed.push_back(std::move(blocks));
        }
        cv.notify_one();
    }
    {
        std::scoped_lock lock{mutex};
        done = true;
    }
    cv.notify_one();
    releaser.join();
    EXPECT_EQ(dirty, 0);
    EXPECT_LE(pool.KeptCount(), 3u);
}

} // namespace
