// The constant engine: constant RAM written and dumped across submissions, the dump's wait for the
// draw pipe, the CE and DE counters in both directions, and the ends a stuck CE is given.

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/liverpool_fixture.h"

namespace {

using ::testing::ExitedWithCode;
using TestSupport::Hi;
using TestSupport::Lo;
using TestSupport::Pm4Builder;
using Op = AmdGpu::Pm4ItOpcode;

Pm4Builder& WriteConst(Pm4Builder& b, u32 offset, std::initializer_list<u32> data) {
    std::vector<u32> body{offset};
    body.insert(body.end(), data.begin(), data.end());
    return b.Type3(Op::WriteConstRam, body);
}
Pm4Builder& DumpConst(Pm4Builder& b, u32 offset, u32 dwords, const void* destination) {
    return b.Type3(Op::DumpConstRam, {offset, dwords, Lo(destination), Hi(destination)});
}
// An observable DE step: a fill through RunInOrder.
Pm4Builder& DeMark(Pm4Builder& b, u32 value) {
    return b.Type3(Op::DmaData, {2u << 29, value, 0, 0x100, 0, 4});
}

class ConstantEngineTest : public TestSupport::LiverpoolFixture {
protected:
    void RunWithCcb(const std::vector<u32>& dcb, const std::vector<u32>& ccb) {
        const int before = idle_signals.load();
        gpu->CopyCmdBuffers(reinterpret_cast<VAddr>(dcb.data()), static_cast<u32>(dcb.size()),
                            reinterpret_cast<VAddr>(ccb.data()), static_cast<u32>(ccb.size()));
        WaitBatch(before);
    }
    // The calls that show the order of DE steps (queued fills), CE dumps and CE suspensions.
    std::vector<std::string> Order() {
        std::vector<std::string> order;
        for (const auto& call : log.Take()) {
            if (call.starts_with("RunInOrder") || call == "PublishWrites" ||
                call.find("BeforeConstRamDump") != call.npos) {
                order.push_back(call);
            }
        }
        return order;
    }
};

TEST_F(ConstantEngineTest, WrittenRamIsDumpedAndKeptAcrossSubmissions) {
    alignas(8) std::array<u32, 5> first{};
    alignas(8) std::array<u32, 5> second{};
    Pm4Builder ccb;
    WriteConst(ccb, 0x100, {0x11, 0x22, 0x33, 0x44});
    WriteConst(ccb, 0xBFFC, {0x55}); // the last dword of the RAM
    DumpConst(ccb, 0x100, 4, first.data());
    RunWithCcb({}, ccb.Dwords());
    EXPECT_EQ(first, (std::array<u32, 5>{0x11, 0x22, 0x33, 0x44, 0}));

    Pm4Builder later;
    DumpConst(later, 0x104, 2, second.data());
    DumpConst(later, 0xBFFC, 1, &second[2]);
    RunWithCcb(Pm4Builder{}.Nop(0).Dwords(), later.Dwords());
    EXPECT_EQ(second, (std::array<u32, 5>{0x22, 0x33, 0x55, 0, 0}));
}

TEST_F(ConstantEngineTest, DumpDrainsThePipeOnlyForNewOrStillReadRanges) {
    rasterizer.EnablePipe();
    AttachRasterizer();
    alignas(16) std::array<u32, 16> target{};
    const VAddr d = reinterpret_cast<VAddr>(target.data());
    const auto drains = [&] { return log.Matching("Drain 0x100 487 BeforeConstRamDump").size(); };
    const auto dump = [&](const void* destination) {
        Pm4Builder ccb;
        DumpConst(ccb, 0, 4, destination);
        RunWithCcb({}, ccb.Dwords());
    };

    dump(target.data());
    EXPECT_EQ(drains(), 1u);
    dump(target.data()); // known, and no draw reads it
    EXPECT_EQ(drains(), 1u);
    dump(&target[4]); // starts where the known range ends: merged, and drained
    EXPECT_EQ(drains(), 2u);
    const std::vector<AmdGpu::ConstantDumpRanges::Range> merged{{d, d + 32}};
    EXPECT_TRUE(std::ranges::equal(rasterizer.constant_dumps.Ranges(), merged));
    dump(&target[2]); // inside, but a queued draw beyond the consumed position reads the ranges
    rasterizer.constant_dumps.last_reader_position = ~u64{0};
    dump(&target[2]);
    EXPECT_EQ(drains(), 3u);
}

TEST(ConstantDumpRanges, NoteMergesOverlappingAndTouchingRanges) {
    AmdGpu::ConstantDumpRanges ranges;
    using R = AmdGpu::ConstantDumpRanges::Range;
    EXPECT_FALSE(ranges.Note(100, 200));
    EXPECT_FALSE(ranges.Note(300, 400));
    EXPECT_FALSE(ranges.Note(500, 600));
    EXPECT_TRUE(ranges.Note(120, 200));
    EXPECT_FALSE(ranges.Note(10, 20)); // before all
    EXPECT_TRUE(std::ranges::equal(ranges.Ranges(),
                                   std::vector<R>{{10, 20}, {100, 200}, {300, 400}, {500, 600}}));
    EXPECT_FALSE(ranges.Note(200, 500)); // touches the first and the last of three
    EXPECT_TRUE(std::ranges::equal(ranges.Ranges(), std::vector<R>{{10, 20}, {100, 600}}));
    EXPECT_EQ(ranges.LowestStart(), 10u);
    EXPECT_EQ(ranges.HighestEnd(), 600u);
    EXPECT_FALSE(ranges.Overlaps(20, 100));
    EXPECT_TRUE(ranges.Overlaps(599, 700));
    EXPECT_TRUE(ranges.Overlaps(0, 11));
}

TEST_F(ConstantEngineTest, CountersOrderTheEnginesBothWays) {
    rasterizer.EnablePipe();
    AttachRasterizer();
    alignas(8) std::array<u32, 8> target{};
    const std::string dumped = "Drain 0x100 487 BeforeConstRamDump";
    const std::string de_step = "RunInOrder 7 dwords bit 42";

    // CE 1, DE 0: the DE's wait passes without resuming the CE, which waits for the DE. Each time
    // the CE suspends it publishes the pipe first, so the publications count its resumptions.
    Pm4Builder ccb;
    ccb.Type3(Op::IncrementCeCounter, {0}).Type3(Op::WaitOnDeCounterDiff, {1});
    DumpConst(ccb, 0, 2, target.data());
    Pm4Builder dcb;
    dcb.Type3(Op::WaitOnCeCounter, {0});
    DeMark(dcb, 1);
    dcb.Type3(Op::IncrementDeCounter, {0}).Type3(Op::WaitOnCeCounter, {0});
    DeMark(dcb, 2);
    RunWithCcb(dcb.Dwords(), ccb.Dwords());
    // The second wait (DE 1, CE 1) resumed the CE, whose difference 0 is below 1.
    EXPECT_EQ(Order(), (std::vector<std::string>{"PublishWrites", de_step, dumped, de_step}));

    // A submission without a CCB passes its wait at once.
    Pm4Builder alone;
    alone.Type3(Op::WaitOnCeCounter, {0});
    DeMark(alone, 3);
    RunWithCcb(alone.Dwords(), {});
    EXPECT_EQ(Order(), std::vector<std::string>{de_step});
}

TEST_F(ConstantEngineTest, RamRangesPastTheEndStopBeforeAnyCopy) {
    alignas(8) static std::array<u32, 4> target{};
    struct Case {
        std::vector<u32> ccb;
        const char* expected;
    };
    Pm4Builder write;
    WriteConst(write, 0xBFFC, {1, 2});
    Pm4Builder dump;
    DumpConst(dump, 0xBF00, 0x41, target.data());
    Pm4Builder far;
    DumpConst(far, 0xFFFF, 0x7FFF, target.data());
    for (const Case& c :
         {Case{write.Dwords(), "IT_WRITE_CONST_RAM of 8 bytes at offset 0xbffc passes the 49152"},
          Case{dump.Dwords(), "IT_DUMP_CONST_RAM of 260 bytes at offset 0xbf00 passes"},
          Case{far.Dwords(), "IT_DUMP_CONST_RAM of 131068 bytes at offset 0xffff passes"}}) {
        EXPECT_EXIT(
            {
                AmdGpu::Liverpool gpu;
                gpu.CopyCmdBuffers(0, 0, reinterpret_cast<VAddr>(c.ccb.data()),
                                   static_cast<u32>(c.ccb.size()));
                TestSupport::WaitFor([&] { return gpu.pending_submissions.load() == 0; });
                std::exit(target[0] == 0 ? 0 : 1);
            },
            ExitedWithCode(23), c.expected);
    }
}

// A CE left waiting for the DE at the end of its DCB, then a CE and a DE waiting for each other,
// then a submission that must still run; exits 0 when the dropped dump stayed undone and the
// last one ran.
[[noreturn]] void RunStuckConstantEngines() {
    alignas(8) std::array<u32, 2> dropped{};
    alignas(8) std::array<u32, 2> later{};
    AmdGpu::Liverpool gpu;
    const auto submit = [&](const std::vector<u32>& dcb, const std::vector<u32>& ccb) {
        gpu.CopyCmdBuffers(reinterpret_cast<VAddr>(dcb.data()), static_cast<u32>(dcb.size()),
                           reinterpret_cast<VAddr>(ccb.data()), static_cast<u32>(ccb.size()));
        TestSupport::WaitFor([&] { return gpu.pending_submissions.load() == 0; });
    };
    // Left waiting for the DE at the end of its DCB.
    Pm4Builder ccb;
    WriteConst(ccb, 0, {7});
    ccb.Type3(Op::IncrementCeCounter, {0}).Type3(Op::WaitOnDeCounterDiff, {1});
    DumpConst(ccb, 0, 1, dropped.data());
    submit(Pm4Builder{}.Nop(0).Dwords(), ccb.Dwords());
    // Waiting for the DE while the DE waits for it (difference 0 never passes).
    Pm4Builder deadlock;
    deadlock.Type3(Op::WaitOnDeCounterDiff, {0});
    submit(Pm4Builder{}.Type3(Op::WaitOnCeCounter, {0}).Dwords(), deadlock.Dwords());
    Pm4Builder next;
    DumpConst(next, 0, 1, later.data());
    submit({}, next.Dwords());
    std::exit(dropped[0] == 0 && later[0] == 7 ? 0 : 1);
}

TEST_F(ConstantEngineTest, StuckConstantEngineIsEndedAndTheNextSubmissionRuns) {
    EXPECT_EXIT(
        RunStuckConstantEngines(), ExitedWithCode(0),
        "constant engine still waits for the draw engine at the end of its DCB \\(DE counter 0, "
        "CE counter 1\\); the rest of its CCB is dropped(.|\n)*the constant engine waits for the "
        "draw engine \\(DE counter 0, CE counter 0\\); the draw engine goes on");
}

} // namespace
