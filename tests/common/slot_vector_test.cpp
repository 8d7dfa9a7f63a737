// The slot vector's id hand-out (growth from empty, reserve, reuse of the last freed id) and
// relocation on growth that keeps every live object at its id; a counting move-only element shows
// that every object built is destroyed exactly once (run under AddressSanitizer too).

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/slot_vector.h"

namespace {

using Common::SlotId;
using Common::SlotVector;

struct Counts {
    int constructed = 0;
    int destroyed = 0;
};

/// Move-only; owns heap memory so a leaked or doubly destroyed object shows under the sanitizer.
class Counted {
public:
    Counted(Counts& counts_, int value_) : counts{&counts_}, value{std::make_unique<int>(value_)} {
        ++counts->constructed;
    }
    Counted(Counted&& other) noexcept : counts{other.counts}, value{std::move(other.value)} {
        ++counts->constructed;
    }
    Counted& operator=(Counted&&) = delete;
    Counted(const Counted&) = delete;
    ~Counted() { ++counts->destroyed; }

    int Value() const { return value ? *value : -1; }

private:
    Counts* counts;
    std::unique_ptr<int> value;
};

TEST(SlotVector, GrowsFromEmptyByDoublingAndHandsOutLowestNewIdFirst) {
    SlotVector<int> slots;
    EXPECT_EQ(slots.capacity(), 0u);
    EXPECT_EQ(slots.insert(10).index, 0u);
    EXPECT_EQ(slots.capacity(), 1u);
    EXPECT_EQ(slots.insert(11).index, 1u);
    EXPECT_EQ(slots.capacity(), 2u);
    EXPECT_EQ(slots.insert(12).index, 2u);
    EXPECT_EQ(slots.capacity(), 4u);
    EXPECT_EQ(slots.insert(13).index, 3u);
    EXPECT_EQ(slots.insert(14).index, 4u);
    EXPECT_EQ(slots.capacity(), 8u);
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(slots[SlotId{i}], static_cast<int>(10 + i));
    }
}

TEST(SlotVector, ReservedSlotsAreHandedOutInOrderAndTheLastFreedIdComesBackFirst) {
    SlotVector<u64> slots;
    slots.reserve(2048);
    for (u32 i = 0; i < 100; ++i) {
        ASSERT_EQ(slots.insert(i).index, i);
    }
    slots.erase(SlotId{5});
    EXPECT_FALSE(slots.is_live(SlotId{5}));
    EXPECT_EQ(slots.insert(u64{500}).index, 5u);
    EXPECT_TRUE(slots.is_live(SlotId{5}));
    slots.erase(SlotId{7});
    slots.erase(SlotId{3});
    EXPECT_EQ(slots.insert(u64{300}).index, 3u);
    EXPECT_EQ(slots.insert(u64{700}).index, 7u);
    EXPECT_EQ(slots.insert(u64{100}).index, 100u);
    EXPECT_EQ(slots.capacity(), 2048u);
}

TEST(SlotVector, GrowthMovesLiveObjectsToTheirIdsAndBalancesConstructions) {
    Counts counts;
    {
        SlotVector<Counted> slots;
        std::vector<SlotId> ids;
        for (int i = 0; i < 70; ++i) { // past one bitset word, several doublings
            ids.push_back(slots.insert(counts, i));
        }
        // Free every third object, so growth has holes to skip.
        for (std::size_t i = 0; i < ids.size(); i += 3) {
            slots.erase(ids[i]);
        }
        const Counted* before = &slots[ids[1]];
        slots.reserve(1000);
        EXPECT_NE(&slots[ids[1]], before);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(slots.is_live(ids[i]), i % 3 != 0) << i;
            if (i % 3 != 0) {
                EXPECT_EQ(slots[ids[i]].Value(), static_cast<int>(i)) << i;
            }
        }
        // Growth stacks the new ids above the freed ones, lowest new id (the old capacity, 128)
        // on top.
        EXPECT_EQ(slots.insert(counts, 1000).index, 128u);
        EXPECT_EQ(slots.insert(counts, 1001).index, 129u);
        EXPECT_GT(counts.constructed, 72);
    }
    EXPECT_EQ(counts.constructed, counts.destroyed);
}

TEST(SlotVector, InvalidIdIsAllOnes) {
    EXPECT_EQ(Common::NullSlotId.index, 0xFFFFFFFFu);
    EXPECT_FALSE(Common::NullSlotId);
    EXPECT_TRUE(SlotId{0});
}

} // namespace
