// Adding, merging, erasing and clearing in the buffer access tracker: the documented edge cases,
// a differential run of 120,000 random adds, queries and clears against a brute-force interval
// list (every tree's order, links, colours and node accounting checked along the way), node reuse
// after a clear, and the flush request at the 21-bit node limit.

#include <algorithm>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/runtime/buffer_access_tracker.h"
#include "video_core/renderer_vulkan/runtime/buffer_access_tracker_test_util.h"

namespace {

using Vulkan::BufferAccessTracker;
using TrackerTest::Kind;
using TrackerTest::Model;
using TrackerTest::ModelOverlaps;
using Range = BufferAccessTracker::Range;

// The plain counterpart of the tracker's Add: every range that meets the new one is folded into it
// and the rest are kept. One pass is enough, since stored ranges do not touch each other and so
// widening cannot reach a range the new one missed. Adding 3-19 to 0-4 and 20-29 takes in both and
// leaves 0-29.
void ModelAdd(Model& model, const Range& range, Kind kind) {
    auto& list = model[{range.handle, kind}];
    u64 first = range.first;
    u64 last = range.last;
    std::vector<std::pair<u64, u64>> kept;
    for (const auto& [a, b] : list) {
        // Overlapping or touching (the values stay far from the ends of the address space).
        if (b + 1 >= range.first && range.last + 1 >= a) {
            first = std::min(first, a);
            last = std::max(last, b);
        } else {
            kept.emplace_back(a, b);
        }
    }
    kept.emplace_back(first, last);
    // The joined range was appended last, so the list is sorted again to compare directly with the
    // tracker's ordered walk.
    std::sort(kept.begin(), kept.end());
    list = std::move(kept);
}

// Opens the tracker's internals to the tests and adds checks of its structure. The checks use
// EXPECT, so they report a broken rule and carry on instead of stopping the walk.
class CheckedTracker : public BufferAccessTracker {
public:
    using BufferAccessTracker::Erase;
    using BufferAccessTracker::FindOverlap;
    using BufferAccessTracker::InsertOrFind;

    /// The ranges of the tree at `root` in order; checks parent links, the search order, the
    /// bucket of every range and that one buffer's ranges neither overlap nor touch.
    std::vector<Range> Walk(u32 root) const {
        std::vector<Range> out;
        // A root's node exists even when its tree holds nothing. The occupancy bit tells the two
        // apart, so the node must not be read as a range when the bit is clear.
        if ((mask & OccupancyBit(root)) == 0) {
            return out;
        }
        WalkFrom(root, 0, out);
        for (size_t i = 1; i < out.size(); ++i) {
            const Range& a = out[i - 1];
            const Range& b = out[i];
            // The comparison is strict, so touching ranges fail as well: 0-4 followed by 5-9 gives
            // 5 < 5. Order is by handle first, then by position.
            EXPECT_TRUE(a.handle < b.handle || (a.handle == b.handle && a.last + 1 < b.first))
                << "tree " << root << " out of order, overlapping or touching at " << i;
        }
        for (const Range& r : out) {
            // Read roots take the indexes 1 to BucketCount and write roots the next BucketCount,
            // so the root's index alone tells the kind.
            EXPECT_EQ(RootOf(BucketOf(r.handle), root > BucketCount ? Kind::Write : Kind::Read),
                      root);
        }
        return out;
    }

    /// Whether the tree at `root` still claims to be balanced (its root's bit 0 clear).
    bool Balanced(u32 root) const { return !nodes[root].Red(); }

    /// Red-black rules of a balanced tree: no red node with a red child, the same number of
    /// black nodes on every path. Returns the black height.
    int CheckColours(u32 index) const {
        // Index 0 is the null node and counts as a black leaf.
        if (index == 0) {
            return 1;
        }
        const Node& node = nodes[index];
        if (node.Red()) {
            EXPECT_FALSE(node.Left() != 0 && nodes[node.Left()].Red()) << "red-red at " << index;
            EXPECT_FALSE(node.Right() != 0 && nodes[node.Right()].Red()) << "red-red at " << index;
        }
        const int left = CheckColours(node.Left());
        const int right = CheckColours(node.Right());
        EXPECT_EQ(left, right) << "black heights differ below " << index;
        // Only a black node adds to the height. When the two sides differ the left one is passed
        // up, after the mismatch has been reported.
        return left + (node.Red() ? 0 : 1);
    }

    /// Every node is the null node, a root, in exactly one tree or in a free subtree.
    void CheckAccounting() const {
        size_t in_trees = 0;
        for (u32 root = 1; root <= 2 * BucketCount; ++root) {
            if ((mask & OccupancyBit(root)) == 0) {
                continue;
            }
            // Walk also checks order and links, so accounting covers the structure of every
            // occupied tree. An occupied tree holds at least its root, so the subtraction below
            // cannot wrap.
            const size_t count = Walk(root).size();
            in_trees += count - 1; // the root is counted below
            // Colour rules are checked only while the tree claims balance; once a black node has
            // been removed it is a plain search tree.
            if (Balanced(root)) {
                CheckColours(root);
            }
        }
        size_t free_nodes = 0;
        // An entry of the free list stands for a whole subtree whose child links are still in
        // place, so the count has to follow them.
        std::vector<u32> stack(free_list.begin(), free_list.end());
        while (!stack.empty()) {
            const u32 index = stack.back();
            stack.pop_back();
            ++free_nodes;
            if (nodes[index].Left() != 0) {
                stack.push_back(nodes[index].Left());
            }
            if (nodes[index].Right() != 0) {
                stack.push_back(nodes[index].Right());
            }
        }
        // The 1 is the null node. A node lost from both trees and free list makes the sum too
        // small, one reachable twice makes it too large.
        EXPECT_EQ(1 + 2 * BucketCount + in_trees + free_nodes, nodes.size());
    }

    /// All pending ranges of one buffer and kind, in order.
    std::vector<std::pair<u64, u64>> RangesOf(u64 handle, Kind kind) const {
        std::vector<std::pair<u64, u64>> out;
        // Buffers of one bucket share a tree, so ranges of other handles have to be filtered out.
        for (const Range& r : Walk(RootOf(BucketOf(handle), kind))) {
            if (r.handle == handle) {
                out.emplace_back(r.first, r.last);
            }
        }
        return out;
    }

private:
    // Visits left, node, right, which yields the search order. The root is expected to have parent
    // 0. The recursion goes as deep as the tree, which can be long once balancing has stopped.
    void WalkFrom(u32 index, u32 parent, std::vector<Range>& out) const {
        const Node& node = nodes[index];
        EXPECT_EQ(node.Parent(), parent) << "parent link of " << index;
        if (node.Left() != 0) {
            WalkFrom(node.Left(), index, out);
        }
        out.push_back(Range{node.handle, node.first, node.last});
        if (node.Right() != 0) {
            WalkFrom(node.Right(), index, out);
        }
    }
};

using Ranges = std::vector<std::pair<u64, u64>>;

TEST(BufferAccessTrackerAdd, MergesOverlappingAndTouchingRanges) {
    constexpr u64 B = 0x4000;
    struct Case {
        const char* name;
        std::vector<Range> adds;
        Ranges expected;
    };
    // Bounds are inclusive, so 0-4 and 5-9 touch while 0-4 and 6-9 leave byte 5 free. The case at
    // the ends of the address space checks that adding one to the highest address does not wrap to
    // 0 and join the two ends.
    const Case cases[]{
        {"overlap", {{B, 0, 99}, {B, 50, 149}}, {{0, 149}}},
        {"touching above", {{B, 0, 4}, {B, 5, 9}}, {{0, 9}}},
        {"touching below", {{B, 5, 9}, {B, 0, 4}}, {{0, 9}}},
        {"one byte apart", {{B, 0, 4}, {B, 6, 9}}, {{0, 4}, {6, 9}}},
        {"closing a gap", {{B, 0, 4}, {B, 6, 9}, {B, 5, 5}}, {{0, 9}}},
        {"touching after widening", {{B, 0, 4}, {B, 20, 29}, {B, 3, 19}}, {{0, 29}}},
        {"run of neighbours", {{B, 0, 255}, {B, 256, 511}, {B, 512, 767}}, {{0, 767}}},
        {"ends of the address space",
         {{B, 0, 0}, {B, ~u64{0}, ~u64{0}}, {B, 1, 1}, {B, ~u64{0} - 1, ~u64{0} - 1}},
         {{0, 1}, {~u64{0} - 1, ~u64{0}}}},
        {"covering two", {{B, 10, 20}, {B, 30, 40}, {B, 0, 50}}, {{0, 50}}},
        {"inside", {{B, 0, 100}, {B, 10, 20}}, {{0, 100}}},
        {"widen below", {{B, 50, 60}, {B, 40, 55}}, {{40, 60}}},
        {"bridge", {{B, 0, 9}, {B, 20, 29}, {B, 40, 49}, {B, 5, 44}}, {{0, 49}}},
        {"bridge keeps neighbours", {{B, 0, 9}, {B, 20, 29}, {B, 60, 69}, {B, 25, 30}, {B, 8, 21}},
         {{0, 30}, {60, 69}}},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty tracker, so its expected list depends on its own adds
        // alone.
        CheckedTracker tracker;
        for (const Range& r : c.adds) {
            tracker.Add(r, Kind::Read);
        }
        EXPECT_EQ(tracker.RangesOf(B, Kind::Read), c.expected) << c.name;
        tracker.CheckAccounting();
    }
}

TEST(BufferAccessTrackerAdd, ReadsAndWritesLiveInTheirOwnTrees) {
    CheckedTracker tracker;
    tracker.Add({0x4000, 0, 4}, Kind::Read);
    tracker.Add({0x4000, 5, 9}, Kind::Read);
    // Offset 4 with size 2 asks for bytes 4 and 5, one from each of the two adds. Both were reads,
    // so only the query for any access finds them.
    EXPECT_FALSE(tracker.OverlapsPendingWrite(0x4000, 4, 2));
    EXPECT_TRUE(tracker.OverlapsPendingAccess(0x4000, 4, 2));

    tracker.Add({0x9000, 100, 199}, Kind::Read);
    tracker.Add({0x9000, 100, 199}, Kind::Write);
    EXPECT_EQ(tracker.RangesOf(0x9000, Kind::Read), (Ranges{{100, 199}}));
    EXPECT_EQ(tracker.RangesOf(0x9000, Kind::Write), (Ranges{{100, 199}}));
    EXPECT_TRUE(tracker.OverlapsPendingWrite(0x9000, 150, 1));
    EXPECT_FALSE(tracker.OverlapsPendingWrite(0x4000, 0, 10)); // only reads of that buffer
    // One handle has one bucket for both kinds; what keeps reads and writes apart is the root
    // chosen within it.
    const u32 bucket = BufferAccessTracker::BucketOf(0x9000);
    EXPECT_NE(BufferAccessTracker::ReadRoot(bucket), BufferAccessTracker::WriteRoot(bucket));

    // Two buffers of one bucket share the tree but never merge.
    const auto [a, b] = TrackerTest::SameBucketPair(0x7000);
    // The positions 5 to 10 occur in both buffers, so a merge that compared positions without the
    // handle would show here.
    tracker.Add({a, 0, 10}, Kind::Write);
    tracker.Add({b, 5, 20}, Kind::Write);
    EXPECT_EQ(tracker.RangesOf(a, Kind::Write), (Ranges{{0, 10}}));
    EXPECT_EQ(tracker.RangesOf(b, Kind::Write), (Ranges{{5, 20}}));
    tracker.CheckAccounting();
}

TEST(BufferAccessTrackerAdd, AClearForgetsEverythingAndFreedNodesComeBeforeGrowth) {
    CheckedTracker tracker;
    // Spreads the ranges over three handles. Starts are 16 apart and each range is 8 bytes long,
    // so none touch and every add needs a place of its own.
    const auto fill = [&tracker](u64 count) {
        for (u64 i = 0; i < count; ++i) {
            tracker.Add({0x4000 + (i % 3) * 8, i * 16, i * 16 + 7}, Kind::Write);
        }
    };
    fill(500);
    const size_t grown = tracker.NodeCount();
    std::vector<u32> buckets;
    for (const u64 handle : {u64{0x4000}, u64{0x4008}, u64{0x4010}}) {
        buckets.push_back(BufferAccessTracker::BucketOf(handle));
    }
    std::sort(buckets.begin(), buckets.end());
    // The three handles might share buckets, so distinct ones are counted instead of assuming
    // three.
    const size_t roots_used = std::unique(buckets.begin(), buckets.end()) - buckets.begin();
    // One null node, 64 roots and a node for each range that did not fit in a root. With three
    // roots in use that is 1 + 64 + 497 = 562.
    EXPECT_EQ(grown, 1 + 64 + 500 - roots_used); // each used root holds one range
    tracker.Clear();
    EXPECT_TRUE(tracker.Empty());
    for (const u64 handle : {u64{0x4000}, u64{0x4008}, u64{0x4010}}) {
        // The widest query from offset 0 would find any range that outlived the clear.
        EXPECT_FALSE(tracker.OverlapsPendingAccess(handle, 0, ~u64{0}));
    }
    tracker.CheckAccounting();

    fill(500); // reuses every freed node, splitting the freed subtrees
    // The refill has the same number of ranges in the same buckets, so it needs exactly the nodes
    // that were freed: the array does not grow and the free list ends empty.
    EXPECT_EQ(tracker.NodeCount(), grown);
    EXPECT_EQ(tracker.FreeListSize(), 0u);
    tracker.CheckAccounting();
    // Far above the last filled byte, 499 * 16 + 7 = 7991, so nothing merges. With no free node
    // left the array must grow by one.
    tracker.Add({0x4000, 1 << 20, (1 << 20) + 7}, Kind::Write);
    EXPECT_EQ(tracker.NodeCount(), grown + 1);
}

TEST(BufferAccessTrackerAdd, AfterABlackNodeIsRemovedInsertsStopBalancingButFindEverything) {
    CheckedTracker tracker;
    constexpr u64 B = 0x4000;
    const u32 root = BufferAccessTracker::ReadRoot(BufferAccessTracker::BucketOf(B));
    // 64 ranges of 5 bytes with 5 free bytes between them, from 0-4 to 630-634.
    for (u64 i = 0; i < 64; ++i) {
        tracker.Add({B, i * 10, i * 10 + 4}, Kind::Read);
    }
    EXPECT_TRUE(tracker.Balanced(root));
    tracker.CheckAccounting();
    // One range over many: the merge removes black nodes.
    tracker.Add({B, 0, 333}, Kind::Read);
    // The added range meets the first 34 ranges, up to 330-334, and replaces them with a single
    // one, 0-334.
    EXPECT_FALSE(tracker.Balanced(root));
    // Ascending inserts into an unbalanced tree make a plain, deep search tree.
    for (u64 i = 0; i < 200; ++i) {
        // Starts at 10000, well past 634, so these ranges stay separate from the earlier ones.
        tracker.Add({B, 10000 + i * 10, 10000 + i * 10 + 4}, Kind::Read);
    }
    EXPECT_FALSE(tracker.Balanced(root));
    for (u64 i = 0; i < 200; ++i) {
        // The last byte of each range must be found, and the five free bytes behind it must not.
        // This shows that searching still works after balancing has stopped.
        EXPECT_TRUE(tracker.OverlapsPendingAccess(B, 10000 + i * 10 + 4, 1)) << i;
        EXPECT_FALSE(tracker.OverlapsPendingAccess(B, 10000 + i * 10 + 5, 5)) << i;
    }
    EXPECT_TRUE(tracker.OverlapsPendingAccess(B, 333, 1));
    // The merged range ends at 334 and the next one starts at 340, so bytes 335 to 339 are free.
    EXPECT_FALSE(tracker.OverlapsPendingAccess(B, 335, 5));
    tracker.CheckAccounting();
    tracker.Clear();
    tracker.Add({B, 0, 1}, Kind::Read);
    // Clearing resets the state as well: the first range in the emptied tree makes it balanced
    // again.
    EXPECT_TRUE(tracker.Balanced(root));
}

TEST(BufferAccessTrackerAdd, EraseHandlesLeavesOneChildTwoChildrenAndTheRoot) {
    constexpr u64 B = 0x4000;
    const u32 root = BufferAccessTracker::ReadRoot(BufferAccessTracker::BucketOf(B));
    // Erase every range in a fixed shuffled order, checking the tree after each.
    std::vector<u64> order(40);
    for (u64 i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Removing in shuffled order meets nodes in many positions: leaves, nodes with one or two
    // children, and the root. The fixed seed keeps a failure repeatable.
    std::shuffle(order.begin(), order.end(), std::mt19937_64{7});
    CheckedTracker tracker;
    for (u64 i = 0; i < order.size(); ++i) {
        tracker.Add({B, i * 10, i * 10 + 4}, Kind::Read);
    }
    Ranges expected;
    for (u64 i = 0; i < order.size(); ++i) {
        expected.emplace_back(i * 10, i * 10 + 4);
    }
    for (const u64 victim : order) {
        const Range range{B, victim * 10, victim * 10 + 4};
        // Looks the victim up by its range each time. An index of 0 is the null node and means
        // nothing was found.
        const u32 index = tracker.FindOverlap(range, root);
        ASSERT_NE(index, 0u);
        tracker.Erase(index, root);
        expected.erase(std::find(expected.begin(), expected.end(),
                                 std::pair<u64, u64>{range.first, range.last}));
        // Compared after every erase, so the failing step is known at once, and the neighbours of
        // the removed range must be untouched.
        EXPECT_EQ(tracker.RangesOf(B, Kind::Read), expected);
        tracker.CheckAccounting();
    }
    EXPECT_TRUE(tracker.Empty());
    EXPECT_EQ(tracker.InsertOrFind({B, 5, 6}, root), 0u); // the empty tree takes it in its root
    // A result of 0 means the range was inserted; otherwise it is the index of the range in the
    // way. 6-9 shares byte 6 with 5-6, which sits in the root.
    EXPECT_EQ(tracker.InsertOrFind({B, 6, 9}, root), root);
}

TEST(BufferAccessTrackerAdd, AgreesWithABruteForceIntervalList) {
    std::mt19937_64 random{0x2612};
    const auto uniform = [&random](u64 low, u64 high) {
        return std::uniform_int_distribution<u64>{low, high}(random);
    };
    const auto [a, b] = TrackerTest::SameBucketPair(0x7000);
    // The first two handles share a bucket, so their ranges mix in one tree. The last two need
    // more than 32 bits, which would expose a handle cut short.
    const std::vector<u64> handles{a, b, 0x9000, 0x9008, 0x1'0000'0000, 0x20'0000'0000};
    CheckedTracker tracker;
    Model model;
    constexpr int Operations = 120000;
    int adds = 0;
    int clears = 0;
    int hits = 0;
    for (int op = 0; op < Operations; ++op) {
        // Of 1000 rolls 3 clear, 547 add and 450 query. Over 120,000 operations that is about 360
        // clears, 65,600 adds and 54,000 queries.
        const u64 roll = uniform(0, 999);
        const u64 handle = handles[uniform(0, handles.size() - 1)];
        if (roll < 3) {
            tracker.Clear();
            model.clear();
            ++clears;
        } else if (roll < 550) {
            const u64 first = uniform(0, 20000);
            // One add in ten may be up to 3000 long and so join many ranges at once. Length 0
            // still covers one byte, because the last position is inclusive.
            const u64 length = uniform(0, 9) == 0 ? uniform(0, 3000) : uniform(0, 40);
            const Kind kind = uniform(0, 1) == 0 ? Kind::Read : Kind::Write;
            tracker.Add({handle, first, first + length}, kind);
            ModelAdd(model, {handle, first, first + length}, kind);
            ++adds;
        } else {
            const u64 offset = uniform(0, 21000);
            // One query in six has size 0 or 1, so empty queries are compared with the model too.
            const u64 size = uniform(0, 5) == 0 ? uniform(0, 1) : uniform(1, 200);
            const bool write = ModelOverlaps(model, handle, Kind::Write, offset, size);
            const bool read = ModelOverlaps(model, handle, Kind::Read, offset, size);
            hits += write || read ? 1 : 0;
            ASSERT_EQ(tracker.OverlapsPendingWrite(handle, offset, size), write)
                << "operation " << op << ", buffer " << handle << ", [" << offset << ", +"
                << size << ")";
            ASSERT_EQ(tracker.OverlapsPendingAccess(handle, offset, size), write || read)
                << "operation " << op;
        }
        // The full walk is costly, so it runs on every 997th operation, starting with the first,
        // while the query results are compared each time.
        if (op % 997 == 0) {
            for (const u64 h : handles) {
                for (const Kind kind : {Kind::Read, Kind::Write}) {
                    const auto it = model.find({h, kind});
                    // A buffer and kind without an entry in the model must have no ranges in the
                    // tracker.
                    ASSERT_EQ(tracker.RangesOf(h, kind), it == model.end() ? Ranges{} : it->second)
                        << "operation " << op;
                }
            }
            tracker.CheckAccounting();
            // The structural checks do not stop the test by themselves. This ends the run at the
            // first checkpoint with a failure, before later operations bury it.
            ASSERT_FALSE(::testing::Test::HasFailure()) << "operation " << op;
        }
    }
    // These limits lie well below the expected numbers and guard against a change of the odds that
    // would leave a branch hardly used.
    EXPECT_GT(adds, Operations / 3);
    EXPECT_GT(clears, 100);
    EXPECT_GT(hits, Operations / 20);
}

TEST(BufferAccessTrackerAdd, AFullNodeArrayAsksForAFlushFirst) {
    CheckedTracker tracker;
    int requests = 0;
    // The callback does what a real flush must achieve for the tracker: it clears it, so that the
    // waiting add finds free nodes.
    tracker.SetFlushRequest(Common::UniqueFunction<void>{[&] {
        ++requests;
        tracker.Clear();
    }});
    // Distinct ranges of many buffers until the 21-bit links are used up.
    u64 added = 0;
    // Cycles through 4096 handles and moves 4 bytes on after each round. Ranges are 2 bytes long,
    // so those of one buffer stay apart and none merge. The first range of each tree goes into its
    // root, every later one takes a new node.
    while (tracker.NodeCount() < BufferAccessTracker::MaxNodes) {
        tracker.Add({0x1000 + (added % 4096) * 8, (added / 4096) * 4, (added / 4096) * 4 + 1},
                    Kind::Write);
        ++added;
    }
    // Filling the array to its limit does not ask for a flush yet; only the next add that finds no
    // node does.
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(tracker.NodeCount(), size_t{2097152}); // 2,097,151 usable indexes and the null one
    EXPECT_TRUE(tracker.OverlapsPendingWrite(0x1000, 0, 1));
    // Position 1 << 30 lies far beyond the filled ranges, which end near 2048, so this add cannot
    // merge and must have a node.
    tracker.Add({0x1000, 1 << 30, (1 << 30) + 1}, Kind::Write);
    EXPECT_EQ(requests, 1);
    // The old range is gone and the new one is present, which shows that the flush ran before the
    // insertion and the pending add was not lost.
    EXPECT_FALSE(tracker.OverlapsPendingWrite(0x1000, 0, 1));
    EXPECT_TRUE(tracker.OverlapsPendingWrite(0x1000, 1 << 30, 1));
    // Clearing hands nodes back for reuse and does not shrink the array.
    EXPECT_EQ(tracker.NodeCount(), size_t{2097152});
}

TEST(BufferAccessTrackerAddDeathTest, AFullNodeArrayWithoutAFlushStops) {
    // The statement runs in a child process, so the expected exit does not end the test program.
    // No flush request is set on this tracker, which leaves the add without a way to obtain a
    // node.
    EXPECT_EXIT(
        {
            BufferAccessTracker tracker;
            for (u64 i = 0; tracker.NodeCount() < BufferAccessTracker::MaxNodes; ++i) {
                // The same spread of separate ranges as in the test above, here as reads, so that
                // each one uses up a place.
                tracker.Add({0x1000 + (i % 4096) * 8, (i / 4096) * 4, (i / 4096) * 4 + 1},
                            Kind::Read);
            }
            tracker.Add({0x1000, 1 << 30, (1 << 30) + 1}, Kind::Read);
        },
        ::testing::ExitedWithCode(23), "buffer access tracker full");
}

} // namespace
