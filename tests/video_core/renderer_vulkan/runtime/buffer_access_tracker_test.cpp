// The pending-access queries against a brute-force interval model: trees filled by a plain
// binary-search-tree insert (the runtime's merging insert is not part of these queries), 1,000
// random trackers with 100 queries each, including empty ranges, buffers that share a bucket, and
// the fixed cases around one pending write of bytes 0 to 255.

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

/// The tracker with an unbalanced insert that keeps the tree order, for filling the trees.
class TestTracker : public BufferAccessTracker {
public:
    /// Inserts [first, last] of `handle`; the caller keeps one buffer's ranges in one tree
    /// disjoint.
    void Insert(u64 handle, u64 first, u64 last, Kind kind) {
        const u32 bucket = BucketOf(handle);
        const u64 bit = kind == Kind::Read ? ReadBit(bucket) : WriteBit(bucket);
        const u32 root = kind == Kind::Read ? ReadRoot(bucket) : WriteRoot(bucket);
        const Node fresh{0, handle, first, last};
        if ((mask & bit) == 0) {
            nodes[root] = fresh;
            mask |= bit;
            return;
        }
        u32 index = root;
        for (;;) {
            Node& node = nodes[index];
            const bool right = node.handle != handle ? node.handle < handle : node.first < first;
            const u32 child = right ? node.Right() : node.Left();
            if (child != 0) {
                index = child;
                continue;
            }
            const u32 added = static_cast<u32>(nodes.size());
            ASSERT_LT(added, MaxNodes);
            right ? node.SetRight(added) : node.SetLeft(added);
            nodes.push_back(fresh);
            return;
        }
    }

    /// A node that overlaps everything of `handle`, placed in the write root of its bucket
    /// without setting the mask bit.
    void PlantUnmaskedWrite(u64 handle) {
        nodes[WriteRoot(BucketOf(handle))] = Node{0, handle, 0, ~u64{0}};
    }
};

TEST(BufferAccessTracker, BucketsFollowTheMultiplicativeHash) {
    for (const u64 handle : {u64{0}, u64{1}, u64{0x5000}, u64{0xFFFF'FFFF'FFFF'FFF8}}) {
        const u64 m = handle * 93887;
        EXPECT_EQ(BufferAccessTracker::BucketOf(handle), (m ^ (m >> 16)) & 31);
    }
    EXPECT_EQ(BufferAccessTracker::ReadRoot(0), 1u);
    EXPECT_EQ(BufferAccessTracker::WriteRoot(31), 64u);
}

TEST(BufferAccessTracker, OneWriteOfBytes0To255) {
    const auto [a, same_bucket] = TrackerTest::SameBucketPair(0x5000);
    TestTracker tracker;
    EXPECT_TRUE(tracker.Empty());
    tracker.Insert(a, 0, 255, Kind::Write);
    struct Case {
        u64 handle;
        u64 offset;
        u64 size;
        bool overlaps;
    };
    const Case cases[]{
        {a, 256, 16, false},       {a, 255, 1, true},   {a, 0, 1, true},
        {a, 0, 0, false},          {a, 100, 0, false},  {a, 300, 10, false},
        {same_bucket, 300, 10, false}, {same_bucket, 0, 256, false}, {a, 0, ~u64{0}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tracker.OverlapsPendingWrite(c.handle, c.offset, c.size), c.overlaps)
            << c.handle << " " << c.offset << " " << c.size;
        EXPECT_EQ(tracker.OverlapsPendingAccess(c.handle, c.offset, c.size), c.overlaps)
            << c.handle << " " << c.offset << " " << c.size;
    }
}

TEST(BufferAccessTracker, AReadIsAnAccessButNotAWrite) {
    TestTracker tracker;
    tracker.Insert(0x1234, 64, 127, Kind::Read);
    EXPECT_TRUE(tracker.OverlapsPendingAccess(0x1234, 100, 4));
    EXPECT_FALSE(tracker.OverlapsPendingWrite(0x1234, 100, 4));
}

TEST(BufferAccessTracker, TheMaskIsConsultedBeforeTheNodes) {
    TestTracker tracker;
    tracker.PlantUnmaskedWrite(0x42);
    EXPECT_FALSE(tracker.OverlapsPendingWrite(0x42, 0, 16));
    EXPECT_FALSE(tracker.OverlapsPendingAccess(0x42, 0, 16));
}

TEST(BufferAccessTracker, AgreesWithABruteForceModel) {
    std::mt19937_64 random{0x5108};
    const auto uniform = [&random](u64 low, u64 high) {
        return std::uniform_int_distribution<u64>{low, high}(random);
    };
    const auto [a, b] = TrackerTest::SameBucketPair(0x5000);
    const std::vector<u64> handles{a, b, 0x9000, 0x9008, 0x1'0000'0000};
    constexpr int Trackers = 1000;
    constexpr int QueriesPerTracker = 100;
    int overlaps_seen = 0;
    for (int t = 0; t < Trackers; ++t) {
        TestTracker tracker;
        Model model;
        // Disjoint ranges per (buffer, kind): random gaps and lengths along the buffer, inserted
        // in random order.
        std::vector<std::tuple<u64, u64, u64, Kind>> ranges;
        for (const u64 handle : handles) {
            for (const Kind kind : {Kind::Read, Kind::Write}) {
                u64 cursor = uniform(0, 64);
                const u64 count = uniform(0, 12);
                for (u64 i = 0; i < count; ++i) {
                    const u64 first = cursor + uniform(1, 300);
                    const u64 last = first + uniform(0, 200);
                    ranges.emplace_back(handle, first, last, kind);
                    model[{handle, kind}].emplace_back(first, last);
                    cursor = last + 1;
                }
            }
        }
        std::shuffle(ranges.begin(), ranges.end(), random);
        for (const auto& [handle, first, last, kind] : ranges) {
            tracker.Insert(handle, first, last, kind);
        }
        for (int q = 0; q < QueriesPerTracker; ++q) {
            const u64 handle = handles[uniform(0, handles.size() - 1)];
            const u64 offset = uniform(0, 3000);
            const u64 size = uniform(0, 3) == 0 ? uniform(0, 1) : uniform(1, 400);
            const bool write = ModelOverlaps(model, handle, Kind::Write, offset, size);
            const bool read = ModelOverlaps(model, handle, Kind::Read, offset, size);
            overlaps_seen += write || read ? 1 : 0;
            ASSERT_EQ(tracker.OverlapsPendingWrite(handle, offset, size), write)
                << "tracker " << t << ", buffer " << handle << ", [" << offset << ", +" << size
                << ")";
            ASSERT_EQ(tracker.OverlapsPendingAccess(handle, offset, size), write || read)
                << "tracker " << t << ", buffer " << handle << ", [" << offset << ", +" << size
                << ")";
        }
    }
    // The cases are not all one answer.
    EXPECT_GT(overlaps_seen, Trackers * QueriesPerTracker / 10);
    EXPECT_LT(overlaps_seen, Trackers * QueriesPerTracker * 9 / 10);
}

} // namespace
