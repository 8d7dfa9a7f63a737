// Arena geometry from the device's buffer limit and sparse alignment, the memory chunks, and the
// slot table's creation and migration of arena buffers, without a device.

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/log.h"
#include "video_core/buffer_cache/arena_map.h"

namespace {

using VideoCore::ArenaGeometry;
using VideoCore::ArenaMap;
using VideoCore::MemoryChunk;
using VideoCore::MemoryChunks;
using VideoCore::SparseBind;

// Info lines are part of what these tests check.
const bool info_logging = [] { return setenv("ZQ_GPU_LOG", "info", 1) == 0; }();

constexpr u64 GiB = u64{1} << 30;

TEST(ArenaGeometryTest, ArenaSizeFollowsTheDriverBufferLimit) {
    ASSERT_TRUE(info_logging);
    struct Case {
        u64 limit;
        u32 bits;
        const char* line; // null: no line
    };
    const Case cases[] = {
        {4 * GiB - 1, 30, "Buffer arenas of 1024 MiB (driver buffer limit 4095 MiB)"},
        {2 * GiB, 30, "Buffer arenas of 1024 MiB (driver buffer limit 2048 MiB)"},
        {4 * GiB, 31, "Buffer arenas of 2048 MiB (driver buffer limit 4096 MiB)"},
        {8 * GiB - 1, 31, "Buffer arenas of 2048 MiB (driver buffer limit 8191 MiB)"},
        {8 * GiB, 32, nullptr},
        {~u64{0}, 32, nullptr},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(VideoCore::ChooseArenaBits(c.limit), c.bits) << c.limit;
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.line == nullptr) {
            EXPECT_EQ(log.find("Buffer arenas"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
    }
}

TEST(ArenaGeometryTest, BlockSizeFromTheSparseAlignment) {
    EXPECT_EQ(VideoCore::SparseBlockBits(4096), 14u);
    EXPECT_EQ(VideoCore::SparseBlockBits(16384), 14u);
    EXPECT_EQ(VideoCore::SparseBlockBits(65536), 16u);
    EXPECT_EXIT(VideoCore::SparseBlockBits(48 * 1024), testing::ExitedWithCode(23),
                "Sparse block size 49152 is not a power of 2");
}

/// An arena buffer as the map sees it.
struct FakeArena {
    u64 address;
    u64 size;
    u64 GuestAddress() const { return address; }
    u64 SizeBytes() const { return size; }
};

struct Arenas {
    // 1 GiB arenas and 16 KiB blocks over a 2^36 space: 64 pages of 65,536 blocks.
    ArenaGeometry geometry{36, 30, 14};
    MemoryChunks chunks{geometry.BlockSize()};
    std::deque<FakeArena> created;
    ArenaMap<FakeArena> map{geometry,
                            [this](u64 address, u64 size) {
                                return &created.emplace_back(FakeArena{address, size});
                            },
                            chunks};
    u64 Block(u64 page, u64 block = 0) const {
        return (page << geometry.BlocksPerArenaBits()) + block;
    }
};

TEST(ArenaMapTest, EmptyNeighbouringPagesShareOneNewBuffer) {
    Arenas a;
    FakeArena* pair = a.map.GetArena(a.Block(4, 7), a.Block(5, 9));
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->address, 4 * GiB);
    EXPECT_EQ(pair->size, 2 * GiB);
    EXPECT_EQ(a.map.Slot(4), pair);
    EXPECT_EQ(a.map.Slot(5), pair);
    EXPECT_EQ(a.map.GetArena(a.Block(5), a.Block(5, 100)), pair); // no new buffer
    FakeArena* single = a.map.GetArena(a.Block(9), a.Block(9, 3));
    EXPECT_EQ(single->size, GiB);
    EXPECT_EQ(a.created.size(), 2u);
    EXPECT_TRUE(a.map.Batches().empty()); // nothing was resident, nothing to re-bind
    EXPECT_EXIT(a.map.GetArena(a.Block(10), a.Block(12)), testing::ExitedWithCode(23),
                "Buffer request cannot span more than two VA arena pages");
}

TEST(ArenaMapTest, MigrationCoversTwoPagesAndRebindsExactlyTheirChunks) {
    Arenas a;
    const VkDeviceMemory m1 = reinterpret_cast<VkDeviceMemory>(u64{0x1000});
    const VkDeviceMemory m2 = reinterpret_cast<VkDeviceMemory>(u64{0x2000});
    const u64 block = a.geometry.BlockSize();
    FakeArena* first = a.map.GetArena(a.Block(2), a.Block(3));     // pages 2 and 3
    FakeArena* fourth = a.map.GetArena(a.Block(4), a.Block(4, 1)); // page 4
    // Resident: a chunk across pages 2-3, one ending page 3, one inside page 4, one in page 5.
    a.chunks.Insert({a.Block(2, 100), a.Block(3, 10), m1, 0});
    a.chunks.Insert({a.Block(3, 65530), a.Block(4, 2), m2, 8 * block});
    a.chunks.Insert({a.Block(4, 50), a.Block(4, 60), m2, 64 * block});
    a.chunks.Insert({a.Block(5, 0), a.Block(5, 1), m1, 0x10000 * block});

    testing::internal::CaptureStderr();
    FakeArena* joined = a.map.GetArena(a.Block(3, 65535), a.Block(4, 0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Migrating arena"), std::string::npos);
    ASSERT_NE(joined, first);
    ASSERT_NE(joined, fourth);
    EXPECT_EQ(joined->address, 3 * GiB);
    EXPECT_EQ(joined->size, 2 * GiB);
    EXPECT_EQ(a.map.Slot(2), first); // other pages keep their buffer
    EXPECT_EQ(a.map.Slot(3), joined);
    EXPECT_EQ(a.map.Slot(4), joined);
    ASSERT_EQ(a.map.Batches().size(), 1u);
    EXPECT_EQ(a.map.Batches()[0].arena, joined);
    const std::vector<SparseBind> expected{
        {0, 10 * block, m1, 65436 * block},                 // tail of the page 2-3 chunk
        {65530 * block, 8 * block, m2, 8 * block},          // across the page 3-4 line
        {(65536 + 50) * block, 10 * block, m2, 64 * block}, // inside page 4
    };
    EXPECT_EQ(a.map.Batches()[0].binds, expected);

    // A page with a buffer next to an empty one: a buffer of the two pages, the first one's
    // chunks re-bound.
    FakeArena* fifth = a.map.GetArena(a.Block(5), a.Block(5));
    FakeArena* tail = a.map.GetArena(a.Block(5), a.Block(6, 1));
    EXPECT_NE(tail, fifth);
    EXPECT_EQ(tail->address, 5 * GiB);
    EXPECT_EQ(tail->size, 2 * GiB);
    EXPECT_EQ(a.map.Batches().back().binds,
              (std::vector<SparseBind>{{0, block, m1, 0x10000 * block}}));
}

TEST(ArenaMapTest, AMigratorReplacesTheRebinds) {
    Arenas a;
    struct Call {
        FakeArena* arena;
        u64 first_page;
        FakeArena* first;
        FakeArena* second;
    };
    std::vector<Call> calls;
    ArenaMap<FakeArena> map{
        a.geometry,
        [&a](u64 address, u64 size) {
            return &a.created.emplace_back(FakeArena{address, size});
        },
        a.chunks,
        [&calls](FakeArena* arena, u64 first_page, FakeArena* first, FakeArena* second) {
            calls.push_back({arena, first_page, first, second});
        }};
    FakeArena* third = map.GetArena(a.Block(3), a.Block(3));
    a.chunks.Insert({a.Block(3, 5), a.Block(3, 6), reinterpret_cast<VkDeviceMemory>(u64{8}), 0});
    FakeArena* joined = map.GetArena(a.Block(2), a.Block(3));
    ASSERT_EQ(calls.size(), 1u); // not for the first, plain creation
    EXPECT_EQ(calls[0].arena, joined);
    EXPECT_EQ(calls[0].first_page, 2u);
    EXPECT_EQ(calls[0].first, nullptr);
    EXPECT_EQ(calls[0].second, third);
    EXPECT_EQ(map.Slot(2), joined);
    EXPECT_EQ(map.Slot(3), joined);
    EXPECT_TRUE(map.Batches().empty());
}

TEST(MemoryChunksTest, RehomeMovesTheResidentBlocksOfARange) {
    constexpr u64 B = 16384;
    const VkDeviceMemory m = reinterpret_cast<VkDeviceMemory>(u64{0x3000});
    const VkDeviceMemory m2 = reinterpret_cast<VkDeviceMemory>(u64{0x4000});
    const VkDeviceMemory n = reinterpret_cast<VkDeviceMemory>(u64{0x5000});
    // Chunks reaching over the start and the end, one inside, a gap between each.
    MemoryChunks chunks{B};
    chunks.Insert({10, 14, m, 0});
    chunks.Insert({16, 20, m2, 8 * B});
    chunks.Insert({22, 30, m, 100 * B});
    EXPECT_EQ(chunks.ResidentBlocks(12, 24), 8u);
    EXPECT_EQ(chunks.ResidentBlocks(14, 16), 0u);
    const std::vector<MemoryChunk> moved = chunks.Rehome(12, 24, n, 5 * B);
    EXPECT_EQ(moved, (std::vector<MemoryChunk>{
                         {12, 14, m, 2 * B}, {16, 20, m2, 8 * B}, {22, 24, m, 100 * B}}));
    EXPECT_EQ(chunks.Chunks(), (std::vector<MemoryChunk>{{10, 12, m, 0},
                                                         {12, 14, n, 5 * B},
                                                         {16, 20, n, 7 * B},
                                                         {22, 24, n, 11 * B},
                                                         {24, 30, m, 102 * B}}));
    EXPECT_EQ(chunks.MissingRuns(10, 30), (VideoCore::BlockRuns{{14, 16}, {20, 22}}));

    // One chunk over the whole range keeps both outer parts; the moved blocks join into one.
    MemoryChunks wide{B};
    wide.Insert({0, 40, m, 0});
    EXPECT_EQ(wide.Rehome(10, 20, n, 0), (std::vector<MemoryChunk>{{10, 20, m, 10 * B}}));
    EXPECT_EQ(wide.Chunks(),
              (std::vector<MemoryChunk>{{0, 10, m, 0}, {10, 20, n, 0}, {20, 40, m, 20 * B}}));
    // Nothing resident in the range: nothing moves.
    EXPECT_TRUE(wide.Rehome(50, 60, n, 0).empty());
    EXPECT_EQ(wide.Chunks().size(), 3u);
}

TEST(MemoryChunksTest, MissingRunsAndJoins) {
    MemoryChunks chunks{16384};
    const VkDeviceMemory m = reinterpret_cast<VkDeviceMemory>(u64{0x3000});
    const VkDeviceMemory other = reinterpret_cast<VkDeviceMemory>(u64{0x4000});
    EXPECT_EQ(chunks.MissingRuns(10, 20), (VideoCore::BlockRuns{{10, 20}}));
    chunks.Insert({12, 14, m, 0});
    chunks.Insert({16, 18, m, 2 * 16384}); // continues the memory but not the blocks
    EXPECT_EQ(chunks.MissingRuns(10, 20), (VideoCore::BlockRuns{{10, 12}, {14, 16}, {18, 20}}));
    EXPECT_EQ(chunks.MissingRuns(12, 14), VideoCore::BlockRuns{});
    EXPECT_EQ(chunks.MissingRuns(13, 17), (VideoCore::BlockRuns{{14, 16}}));
    // The gap filled from memory that continues the first chunk but not the second: one join.
    chunks.Insert({14, 16, m, 2 * 16384});
    EXPECT_EQ(chunks.Chunks(), (std::vector<MemoryChunk>{{12, 16, m, 0}, {16, 18, m, 2 * 16384}}));
    MemoryChunks joined{16384};
    joined.Insert({12, 14, m, 0});
    joined.Insert({16, 18, m, 4 * 16384});
    joined.Insert({14, 16, m, 2 * 16384});
    EXPECT_EQ(joined.Chunks(), (std::vector<MemoryChunk>{{12, 18, m, 0}}));
    joined.Insert({18, 19, other, 6 * 16384}); // other memory: stays apart
    EXPECT_EQ(joined.Chunks().size(), 2u);
}

} // namespace
