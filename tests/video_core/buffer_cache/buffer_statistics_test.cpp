// The buffer statistics without a device: region keys, the hot-window reuse histogram, when a
// report is due, and the report's lines.

#include <string>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer_statistics.h"

namespace {

using VideoCore::BufferStatistics;

constexpr u64 Second = 1'000'000'000;
constexpr VAddr Hot = 0x1040000000;

TEST(BufferStatisticsTest, RegionKeysSplitOnlyTheHotRegionIntoMebibytes) {
    struct Case {
        VAddr address;
        u64 key;
    } const cases[]{
        {0x0, 0x0},
        {0x0FFFFFFF, 0x0},
        {0x10000000, 0x1},
        {0x1030000000, 0x103},
        {Hot, (Hot >> 20) | BufferStatistics::FineKeyBit},
        {Hot + 0x123456, ((Hot + 0x100000) >> 20) | BufferStatistics::FineKeyBit},
        {0x1050000000, 0x105},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BufferStatistics::RegionKey(c.address), c.key) << std::hex << c.address;
    }
}

TEST(BufferStatisticsTest, ReuseDistancesFallIntoTheirBuckets) {
    // Each window is asked for at frame 100, then again `distance` frames later: one count in
    // the bucket. A second request in the same frame counts nothing.
    struct Case {
        u64 distance;
        u32 bucket;
    } const cases[]{{1, 0}, {2, 1}, {3, 2},  {4, 3},  {5, 4},
                    {8, 4}, {9, 5}, {16, 5}, {17, 6}, {1000, 6}};
    for (const Case& c : cases) {
        BufferStatistics statistics{0};
        EXPECT_TRUE(statistics.NoteRequest(Hot, 4, 100, 0).empty());
        statistics.NoteRequest(Hot, 4, 100, 0);
        statistics.NoteRequest(Hot, 4, 100 + c.distance, 0);
        statistics.NoteRequest(Hot, 4, 100 + c.distance, 0);
        for (u32 b = 0; b < BufferStatistics::HistogramBuckets; ++b) {
            EXPECT_EQ(statistics.Histogram()[b], b == c.bucket ? 1u : 0u)
                << "distance " << c.distance << ", bucket " << b;
        }
    }
}

TEST(BufferStatisticsTest, EveryWindowOfARequestCountsAndOnlyInTheHotRegion) {
    BufferStatistics statistics{0};
    // Three 64 KiB windows: the range ends one byte into the third.
    statistics.NoteRequest(Hot + 0xFFFF, 0x10002, 1, 0);
    statistics.NoteRequest(Hot + 0xFFFF, 0x10002, 3, 0);
    EXPECT_EQ(statistics.Histogram()[1], 3u);
    // Outside the hot region, and an empty request, nothing.
    statistics.NoteRequest(0x1030000000, 0x10000, 1, 0);
    statistics.NoteRequest(0x1030000000, 0x10000, 2, 0);
    statistics.NoteRequest(Hot, 0, 5, 0);
    EXPECT_EQ(statistics.Histogram()[0], 0u);
    EXPECT_EQ(statistics.Histogram()[1], 3u);
}

TEST(BufferStatisticsTest, ReportComesOnEvery4096thRequestOnceFiveSecondsHavePassed) {
    BufferStatistics statistics{10 * Second};
    const auto requests = [&](u64 count, u64 now) {
        u32 reports = 0;
        for (u64 i = 0; i < count; ++i) {
            reports += statistics.NoteRequest(0x2000, 16, 0, now).empty() ? 0 : 1;
        }
        return reports;
    };
    // 4,096 requests, but not yet 5 s: none.
    EXPECT_EQ(requests(4096, 10 * Second + 4 * Second), 0u);
    // 5 s now, but the next multiple of 4,096 has not come: none until it does.
    EXPECT_EQ(requests(4095, 15 * Second), 0u);
    const std::string report = statistics.NoteRequest(0x2000, 16, 0, 15 * Second);
    EXPECT_TRUE(report.starts_with("Buffer stats (5.0 s, per second): region, stream "
                                   "copies/bytes, arena bindings, re-uploaded bytes\n"))
        << report;
    // A new period began: the next multiple of 4,096 is too early again.
    EXPECT_EQ(requests(4096, 19 * Second), 0u);
    EXPECT_EQ(requests(4096, 20 * Second), 1u);
}

TEST(BufferStatisticsTest, ReportLinesPerRegionThenACleanPeriod) {
    BufferStatistics statistics{0};
    statistics.NoteStream(0x2000, 1'000'000);
    statistics.NoteStream(0x3000, 1'000'000);
    statistics.NoteArena(0x10000000, 2'000'000, 1'000'000);
    statistics.NoteArena(0x10000100, 2'000'000, 1'000'000);
    // A 1 MiB region of the hot region with less than 1 MB a second of copies and uploads is
    // left out; one with enough is printed at its own base.
    statistics.NoteStream(Hot, 100);
    statistics.NoteArena(Hot + 0x300000, 64, 1'000'000);
    statistics.NoteArena(Hot + 0x3FFFC0, 64, 1'000'000);
    statistics.NoteRequest(Hot, 4, 1, 0);
    statistics.NoteRequest(Hot, 4, 2, 0);

    EXPECT_EQ(statistics.TakeReport(2.0),
              "Buffer stats (2.0 s, per second): region, stream copies/bytes, arena bindings, "
              "re-uploaded bytes\n"
              "  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): 1 0 0 0 0 0 0\n"
              "  000000000000:        1 copies     1.00 MB,        0 arena     0.00 MB bound, "
              "    0.00 MB uploads\n"
              "  0x0010000000:        0 copies     0.00 MB,        1 arena     2.00 MB bound, "
              "    1.00 MB uploads\n"
              "  0x1040300000:        0 copies     0.00 MB,        1 arena     0.00 MB bound, "
              "    1.00 MB uploads\n");
    EXPECT_TRUE(statistics.Regions().empty());
    EXPECT_EQ(statistics.TakeReport(1.0),
              "Buffer stats (1.0 s, per second): region, stream copies/bytes, arena bindings, "
              "re-uploaded bytes\n"
              "  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): 0 0 0 0 0 0 0\n");
    // The windows are kept: the next frame's request counts a distance of 1 again.
    statistics.NoteRequest(Hot, 4, 3, 0);
    EXPECT_EQ(statistics.Histogram()[0], 1u);
}

} // namespace
