// The command processor's diagnostics: DCB statistics and their report, the end-of-pipe latency
// statistics, and the CP thread's usage snapshot. Clocks are injected; nothing sleeps for a
// report period.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/fresh_process.h"
#include "video_core/amdgpu/cp_usage_snapshot.h"
#include "video_core/amdgpu/dcb_statistics.h"
#include "video_core/amdgpu/eop_latency_statistics.h"
#include "video_core/amdgpu/liverpool_fixture.h"

namespace {

using namespace std::chrono_literals;
using AmdGpu::DcbStatistics;
using AmdGpu::EopLatencyStatistics;
using TestSupport::Pm4Builder;
using Op = AmdGpu::Pm4ItOpcode;

// A fixed start time for every DcbStatistics here. Each call to Account is handed its own time
// relative to it, so report periods pass without waiting.
constexpr DcbStatistics::Clock::time_point T0{1h};

// CLEAR_STATE, two SET_CONTEXT_REG packets of 4 values each, then 3 draws.
std::vector<u32> ExampleDcb() {
    // The order matters: ClearState must come first for the buffer to count as starting with it,
    // and both register packets must precede the draws for their 4 + 4 = 8 values to count as
    // written before the first draw.
    Pm4Builder b;
    b.ClearState().SetContextReg(0x10, {1, 2, 3, 4}).SetContextReg(0x20, {5, 6, 7, 8});
    b.DrawIndexAuto(3).DrawIndexAuto(3).DrawIndexAuto(3);
    return b.Dwords();
}

// Pins the whole report text for one buffer over 5 s. Rates are rounded, not cut off: 3 draws / 5
// s = 0.6 prints as 1, while 1 buffer / 5 s = 0.2 prints as 0. The indirect line is printed even
// though nothing indirect was counted.
TEST(DcbStatistics, ExampleBufferReportsTheExampleLine) {
    DcbStatistics stats{T0};
    // The second argument is the nesting depth: 0 counts under Submitted(), a deeper level under
    // Indirect(). Exactly 5 s after the start is already enough for a report, unlike
    // EopLatencyStatistics below, which needs more than 5 s.
    const std::string report = stats.Account(ExampleDcb(), 0, T0 + 5s);
    EXPECT_EQ(report,
              "DCB stats submitted: 0 buffers/s (0 with draws), 1 draws/s, 0 dispatches/s, max 3 "
              "draws in one buffer, 0 IBs/s, 0 kdw/s; draw buffers: 100% start with ClearState, 8 "
              "ctx + 0 sh reg writes before first draw; draws/buffer hist 0:0 1-9:1 10-99:0 "
              "100-499:0 500-1999:0 2000+:0\n"
              "DCB stats indirect: 0 buffers/s (0 with draws), 0 draws/s, 0 dispatches/s, max 0 "
              "draws in one buffer, 0 IBs/s, 0 kdw/s; draw buffers: 0% start with ClearState, 0 "
              "ctx + 0 sh reg writes before first draw; draws/buffer hist 0:0 1-9:0 10-99:0 "
              "100-499:0 500-1999:0 2000+:0\n");
    EXPECT_EQ(stats.Submitted().buffers, 0u) << "a report starts a new period";
}

// Reports come only from submitted buffers, once 5 s have passed; rates divide by the period.
TEST(DcbStatistics, ReportsOnlyAtDepthZeroAfterThePeriod) {
    DcbStatistics stats{T0};
    const std::vector<u32> dcb = ExampleDcb();
    // One millisecond short of the period. The buffer is still counted and shows up in the report
    // at 10 s.
    EXPECT_EQ(stats.Account(dcb, 0, T0 + 4999ms), "");
    EXPECT_EQ(stats.Account(dcb, 2, T0 + 6s), "") << "indirect buffers never report";
    EXPECT_EQ(stats.Indirect().buffers, 1u);
    EXPECT_EQ(stats.Indirect().dwords, dcb.size());
    // With the depth 2 buffer above, this makes 9 indirect buffers and 27 draws. Over the 10 s
    // that really passed, that is 0.9 and 2.7 per second, printed as 1 and 3; dividing by the
    // nominal 5 s would print 2 and 5.
    for (int i = 0; i < 8; ++i) {
        stats.Account(dcb, 1, T0 + 6s);
    }
    // The second submitted buffer brings the total to 6 draws in 10 s, 0.6 per second, printed as
    // 1.
    const std::string report = stats.Account(dcb, 0, T0 + 10s);
    EXPECT_NE(report.find("DCB stats submitted: 0 buffers/s (0 with draws), 1 draws/s"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("DCB stats indirect: 1 buffers/s (1 with draws), 3 draws/s"),
              std::string::npos)
        << report;
    // Only 4 s after the report at 10 s, though 14 s after T0, so the period must be measured from
    // the last report.
    EXPECT_EQ(stats.Account(dcb, 0, T0 + 14s), "") << "the next period starts at the report";
}

// What one buffer counts: draws, dispatches and indirect buffers by opcode; what it set before
// its first draw; where the walk ends; and the bucket of its draw count.
TEST(DcbStatistics, WhatOneBufferCounts) {
    // Rows below are filled by position, so the field order here must match them. The bucket is an
    // index into the histogram: 0 for no draws, 1 for 1-9, 2 for 10-99, 3 for 100-499, 4 for
    // 500-1999 and 5 for 2000 or more.
    struct Case {
        const char* name;
        std::vector<u32> dcb;
        u64 draws, dispatches, ibs, clear_state, ctx, sh;
        std::size_t bucket;
    };
    static const u32 target[4]{};
    // Builds a buffer of n draws and nothing else, for the rows that probe the histogram's bucket
    // edges.
    const auto draws = [](u32 n) {
        Pm4Builder b;
        for (u32 i = 0; i < n; ++i) {
            b.DrawIndexAuto(3);
        }
        return b.Dwords();
    };
    // The clear_state and ctx columns are 0 in each row; ExampleDcb covers their nonzero values.
    // In the type-0 row, the top two bits of 0x00010000 are 0, which marks a type-0 packet, so the
    // draw behind it is not reached and the count is 1, not 2.
    const std::vector<Case> cases{
        {"empty", {}, 0, 0, 0, 0, 0, 0, 0},
        {"all draw opcodes",
         Pm4Builder{}
             .Type3(Op::DrawIndirect, {0, 0, 0, 0})
             .Type3(Op::DrawIndexIndirect, {0, 0, 0, 0})
             .DrawIndex2(3, 0, 0, 3)
             .Type3(Op::DrawIndirectMulti, {0, 0, 0, 0, 0, 0, 0})
             .DrawIndexAuto(3)
             .DrawIndexOffset2(3, 0, 3)
             .Type3(Op::DrawIndexIndirectMulti, {0, 0, 0, 0, 0, 0, 0})
             .Type3(Op::DrawIndexIndirectCountMulti, {0, 0, 0, 0, 0, 0, 0, 0, 0})
             .Dwords(),
         8, 0, 0, 0, 0, 0, 1},
        {"dispatches and indirect buffers",
         Pm4Builder{}
             .Type3(Op::DispatchDirect, {1, 1, 1, 0})
             .Type3(Op::DispatchIndirect, {0, 0})
             .IndirectBuffer(target, 4)
             .Dwords(),
         0, 2, 1, 0, 0, 0, 0},
        {"state after the first draw is not counted",
         Pm4Builder{}
             .SetShReg(0x10, {1, 2})
             .Filler()
             .DrawIndexAuto(3)
             .ClearState()
             .SetContextReg(0x10, {1})
             .SetShReg(0x10, {1})
             .Dwords(),
         1, 0, 0, 0, 0, 2, 1},
        {"walk ends at a type-0 header",
         Pm4Builder{}.DrawIndexAuto(3).Raw({0x00010000, 0, 0}).DrawIndexAuto(3).Dwords(), 1, 0, 0,
         0, 0, 0, 1},
        {"9 draws", draws(9), 9, 0, 0, 0, 0, 0, 1},
        {"10 draws", draws(10), 10, 0, 0, 0, 0, 0, 2},
        {"100 draws", draws(100), 100, 0, 0, 0, 0, 0, 3},
        {"499 draws", draws(499), 499, 0, 0, 0, 0, 0, 3},
        {"500 draws", draws(500), 500, 0, 0, 0, 0, 0, 4},
        {"2000 draws", draws(2000), 2000, 0, 0, 0, 0, 0, 5},
    };
    for (const Case& c : cases) {
        DcbStatistics stats{T0};
        // No time has passed since T0, so no report is due. A report would clear the counters that
        // are read next.
        stats.Account(c.dcb, 0, T0);
        const auto& s = stats.Submitted();
        EXPECT_EQ(s.draws, c.draws) << c.name;
        // A fresh object has seen one buffer, so the largest draw count equals the total.
        EXPECT_EQ(s.max_draws, c.draws) << c.name;
        EXPECT_EQ(s.dispatches, c.dispatches) << c.name;
        EXPECT_EQ(s.indirect_buffers, c.ibs) << c.name;
        EXPECT_EQ(s.buffers_with_draws, c.draws != 0 ? 1u : 0u) << c.name;
        EXPECT_EQ(s.clear_state_buffers, c.clear_state) << c.name;
        EXPECT_EQ(s.context_values, c.ctx) << c.name;
        EXPECT_EQ(s.sh_values, c.sh) << c.name;
        // Checks the other buckets too, so a buffer counted in two buckets fails.
        for (std::size_t bucket = 0; bucket < s.histogram.size(); ++bucket) {
            EXPECT_EQ(s.histogram[bucket], bucket == c.bucket ? 1u : 0u)
                << c.name << " bucket " << bucket;
        }
    }
}

// EopLatencyStatistics takes its clock as a plain function, which cannot carry state, so the time
// lives in a global. The tests share it, and each sets it before its first call.
std::atomic<u64> fake_now{0};
u64 FakeNow() {
    return fake_now.load();
}
// One millisecond in the nanoseconds that FakeNow returns.
constexpr u64 Ms = 1'000'000;

// The first signal only starts the period; the first signal more than 5 s later reports every
// signal since the previous report, the reporting one included, and starts the next period.
TEST(EopLatencyStatistics, FirstSignalStartsThePeriodAndALaterOneReports) {
    // The time after the last submit is taken at the decode, not at the signal. With the
    // submission at 1 ms and decodes at 3, 5002 and 5004 ms, it is (2 + 5001 + 5003) / 3 = 3335.33
    // ms. Decode to signal takes 1, 2 and 3 ms, so the average is 2 and the maximum 3.
    EopLatencyStatistics stats{&FakeNow};
    fake_now = 1 * Ms;
    stats.NoteSubmission();
    fake_now = 3 * Ms;
    stats.NoteDecoded();
    fake_now = 4 * Ms;
    EXPECT_EQ(stats.NoteSignalled(), "");
    EXPECT_EQ(stats.NoteSignalled(), "") << "nothing queued: nothing timed";

    fake_now = 5002 * Ms;
    stats.NoteDecoded();
    fake_now = 5004 * Ms;
    EXPECT_EQ(stats.NoteSignalled(), "") << "exactly 5 s after the period start is not later";
    stats.NoteDecoded();
    fake_now = 5007 * Ms;
    EXPECT_EQ(stats.NoteSignalled(),
              "EOP latency: 3 EOPs, after last submit 3335.33 ms, decode->signal avg 2.00 ms max "
              "3.00 ms\n");

    // Second period, with the submission still at 1 ms: decodes at 5007 and 10007 ms give (5006 +
    // 10006) / 2 = 7506 ms, and signals 5000 and 1 ms later give an average of 2500.50 ms.
    stats.NoteDecoded();
    fake_now = 10007 * Ms;
    EXPECT_EQ(stats.NoteSignalled(), "") << "5 s to the nanosecond after the report";
    stats.NoteDecoded();
    fake_now = 10008 * Ms;
    EXPECT_EQ(stats.NoteSignalled(),
              "EOP latency: 2 EOPs, after last submit 7506.00 ms, decode->signal avg 2500.50 ms "
              "max 5000.00 ms\n");
}

// More than 256 decodes waiting: the surplus is not timed and its signals are not counted.
TEST(EopLatencyStatistics, SurplusBeyondTheRingIsNotTimed) {
    EopLatencyStatistics stats{&FakeNow};
    fake_now = 1 * Ms;
    stats.NoteSubmission();
    stats.NoteDecoded();
    EXPECT_EQ(stats.NoteSignalled(), "");
    fake_now = 2 * Ms;
    // All 300 decodes come before any signal, so 256 are kept and 44 dropped.
    for (int i = 0; i < 300; ++i) {
        stats.NoteDecoded();
    }
    fake_now = 3 * Ms;
    // The first 256 signals each use up a kept decode; the last 44 find none and add nothing.
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(stats.NoteSignalled(), "");
    }
    fake_now = 6000 * Ms;
    stats.NoteDecoded();
    const std::string report = stats.NoteSignalled();
    // Expected count: 1 signal that started the period + 256 + 1 final = 258. Searching backwards
    // from position 0 matches only at the start of the text, so this is a prefix check.
    EXPECT_EQ(report.rfind("EOP latency: 258 EOPs,", 0), 0u) << report;
}

TEST(CpUsageSnapshot, CountsAndPublishesTheThreadsUsage) {
    auto& snapshot = AmdGpu::GetCpUsageSnapshot();
    const u64 count = snapshot.count.load();
    // Some CPU time of this thread, so the published figure cannot be 0.
    volatile u64 spin = 0;
    // The figures change only when a snapshot is taken, so each pass burns CPU time first and then
    // publishes. The volatile counter keeps the compiler from removing the work.
    while (snapshot.user_us.load() + snapshot.system_us.load() == 0) {
        for (int i = 0; i < 1'000'000; ++i) {
            spin = spin + 1;
        }
        AmdGpu::TakeCpUsageSnapshot();
    }
    // The number of passes depends on the machine, so only growth is checked.
    EXPECT_GT(snapshot.count.load(), count);
}

// At the end of a submitted task with a sequence number, with ZQ_FRAME_STATS on: one snapshot per
// submission, none for its indirect buffer and none for a task without a sequence number.
TEST(CpUsageSnapshot, TakenAtTheEndOfSequencedSubmissions) {
    TestSupport::FreshProcess fresh;
    // The child returns the number of new snapshots as its exit status. The first submission runs
    // to its end before a rasterizer is attached and adds none; the two after it add one each,
    // giving 2. A snapshot for each nested buffer would raise the number. The buffers are declared
    // outside the inner scope because gpu is given their raw addresses and must be destroyed
    // before them.
    EXPECT_EXIT(
        {
            TestSupport::SetEnv("ZQ_FRAME_STATS", "1");
            const u64 before = AmdGpu::GetCpUsageSnapshot().count.load();
            const std::vector<u32> nested = Pm4Builder{}.DrawIndexAuto(3).Dwords();
            const std::vector<u32> stream =
                Pm4Builder{}
                    .IndirectBuffer(nested.data(), static_cast<u32>(nested.size()))
                    .Dwords();
            TestSupport::CallLog log;
            TestSupport::FakeRasterizer rasterizer{log};
            TestSupport::FakeDrawPreparation preparation(log, 0);
            {
                AmdGpu::Liverpool gpu;
                gpu.CopyCmdBuffers(reinterpret_cast<VAddr>(stream.data()),
                                   static_cast<u32>(stream.size()), 0, 0);
                TestSupport::WaitFor([&] { return gpu.pending_submissions.load() == 0; });
                rasterizer.preparation = &preparation;
                gpu.SetRasterizer(&rasterizer);
                for (int i = 0; i < 2; ++i) {
                    gpu.CopyCmdBuffers(reinterpret_cast<VAddr>(stream.data()),
                                       static_cast<u32>(stream.size()), 0, 0);
                }
                TestSupport::WaitFor([&] { return gpu.pending_submissions.load() == 0; });
            }
            std::exit(static_cast<int>(AmdGpu::GetCpUsageSnapshot().count.load() - before));
        },
        ::testing::ExitedWithCode(2), "");
}

} // namespace
