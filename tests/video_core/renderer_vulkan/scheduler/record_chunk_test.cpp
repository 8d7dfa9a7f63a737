// Record chunks: placement at the capacity boundary, data blocks between commands, and execution
// in recording order with each command destroyed in place.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/scheduler/record_chunk.h"

namespace {

using Vulkan::RecordChunk;

/// A callable whose command is exactly 64 bytes.
struct OwningSized64 {
    std::array<u8, 40> payload{};
    // Non-null from the start, so a null pointer after a refused record would show that the
    // callable had been moved from.
    std::unique_ptr<int> owned = std::make_unique<int>(7);
    void operator()(vk::CommandBuffer) const {}
};
// The two members take 48 bytes, which leaves 16 for the rest of the command. The capacity cases
// below subtract this 64, so a changed command layout has to stop the build here.
static_assert(sizeof(RecordChunk::TypedCommand<OwningSized64>) == 64);

std::unique_ptr<RecordChunk> NewChunk() {
    return std::make_unique<RecordChunk>();
}

TEST(RecordChunk, CommandEndingExactlyAtCapacityFitsAndOneByteMoreDoesNot) {
    struct Case {
        u64 data_bytes;
        bool fits;
    };
    // With a capacity of 131,072 the command ends at 131,072 in the first case and at 131,064 in
    // the second. In the last, the start 131,009 is aligned up to 131,016 and the end would be
    // 131,080.
    const std::array<Case, 3> cases{{
        {RecordChunk::Capacity - 64, true},
        {RecordChunk::Capacity - 64 - 8, true},
        {RecordChunk::Capacity - 64 + 1, false}, // aligned start moves 8 bytes on: 7 too many
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data_bytes);
        auto chunk = NewChunk();
        ASSERT_NE(RecordChunk::TryAllocate(chunk.get(), c.data_bytes), nullptr);
        OwningSized64 command;
        // std::move is only a cast: the callable is moved from only if the chunk accepts it, so
        // after a refusal the caller still holds a usable object.
        EXPECT_EQ(chunk->TryRecord(std::move(command)), c.fits);
        EXPECT_EQ(chunk->HasCommands(), c.fits);
        if (c.fits) {
            EXPECT_LE(chunk->Used(), RecordChunk::Capacity);
            EXPECT_EQ(chunk->Used() % 8, 0u);
        } else {
            // Refused: nothing placed and the callable still owns what it held.
            EXPECT_EQ(chunk->Used(), c.data_bytes);
            EXPECT_NE(command.owned, nullptr);
        }
        chunk->ExecuteAll(vk::CommandBuffer{});
    }
}

TEST(RecordChunk, DataBlocksAreAlignedAndBoundedByTheCapacity) {
    auto chunk = NewChunk();
    u8* first = static_cast<u8*>(RecordChunk::TryAllocate(chunk.get(), 3));
    u8* second = static_cast<u8*>(RecordChunk::TryAllocate(chunk.get(), 5));
    ASSERT_NE(first, nullptr);
    // The first block ends at 3 and the next starts at 8. Padding is added when a block is placed,
    // not after it, so Used() is then 13 and not 16.
    EXPECT_EQ(second - first, 8);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
    // From 13 the next aligned start is 16, so Capacity - 16 is the largest block left. One byte
    // more returns null and leaves Used() unchanged.
    EXPECT_EQ(RecordChunk::TryAllocate(chunk.get(), RecordChunk::Capacity - 16 + 1), nullptr);
    EXPECT_EQ(chunk->Used(), 13u);
    EXPECT_NE(RecordChunk::TryAllocate(chunk.get(), RecordChunk::Capacity - 16), nullptr);
    EXPECT_EQ(chunk->Used(), RecordChunk::Capacity);
    EXPECT_FALSE(chunk->HasCommands());
}

TEST(RecordChunk, ExecutesInOrderDestroysInPlaceAndEmpties) {
    std::vector<std::string> events;
    struct Logged {
        std::vector<std::string>* events;
        int id;
        std::shared_ptr<int> alive = std::make_shared<int>(0);
        void operator()(vk::CommandBuffer) const { events->push_back("run " + std::to_string(id)); }
    };
    auto chunk = NewChunk();
    std::weak_ptr<int> watch;
    for (int id = 0; id < 3; ++id) {
        Logged logged{&events, id};
        if (id == 1) {
            watch = logged.alive;
            // A data block between commands is skipped by execution.
            ASSERT_NE(RecordChunk::TryAllocate(chunk.get(), 100), nullptr);
        }
        // The move empties `logged.alive`, so the command in the chunk becomes the sole owner and
        // `watch` follows that command's lifetime.
        ASSERT_TRUE(chunk->TryRecord(std::move(logged)));
    }
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(chunk->ExecuteAll(vk::CommandBuffer{}), 3u);
    EXPECT_EQ(events, (std::vector<std::string>{"run 0", "run 1", "run 2"}));
    // The chunk still exists here, so expiry shows that ExecuteAll destroyed the command, not the
    // chunk's destructor.
    EXPECT_TRUE(watch.expired()) << "an executed command keeps what it captured";
    EXPECT_EQ(chunk->Used(), 0u);
    EXPECT_FALSE(chunk->HasCommands());
    // Reused from the start.
    ASSERT_TRUE(chunk->TryRecord(Logged{&events, 9}));
    chunk->ExecuteAll(vk::CommandBuffer{});
    EXPECT_EQ(events.back(), "run 9");
}

/// A callable whose command is 24 bytes, the size of the one-argument dynamic-state commands.
struct Sized24 {
    u32 argument = 0;
    void operator()(vk::CommandBuffer) const {}
};
static_assert(sizeof(RecordChunk::TypedCommand<Sized24>) == 24);

TEST(RecordChunk, TwentyFourByteCommandAtTheEndOfAChunk) {
    struct Case {
        u64 used;
        bool fits;
        u64 used_after;
    };
    const std::array<Case, 3> cases{{
        {131048, true, 131072},  // fits exactly
        {131050, false, 131050}, // 131,056 + 24 > 131,072
        {131041, true, 131072},  // aligned up to 131,048 first
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.used);
        auto chunk = NewChunk();
        ASSERT_NE(RecordChunk::TryAllocate(chunk.get(), c.used), nullptr);
        ASSERT_EQ(chunk->Used(), c.used);
        EXPECT_EQ(chunk->TryRecord(Sized24{}), c.fits);
        // A refusal must not keep the alignment step either: Used() stays at 131,050, not 131,056.
        EXPECT_EQ(chunk->Used(), c.used_after);
        chunk->ExecuteAll(vk::CommandBuffer{});
    }
}

} // namespace
