// DMA_DATA on the graphics ring: each pair of selects reaches the rasterizer's fill or copy with
// the packet's fields, placeholders and bad selects are told apart, and a copy that goes through
// the draw pipe records the range it will write.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "video_core/amdgpu/liverpool_fixture.h"

namespace {

using ::testing::ExitedWithCode;
using TestSupport::Pm4Builder;
using TestSupport::RunInFreshObject;
using Op = AmdGpu::Pm4ItOpcode;

// A DMA_DATA packet: selects, source dwords 2-3, destination dwords 4-5, dword 6.
std::vector<u32> DmaPacket(u32 source_select, u32 destination_select, u64 source, u64 destination,
                           u32 control) {
    return Pm4Builder{}
        .Type3(Op::DmaData,
               {(source_select << 29) | (destination_select << 20), static_cast<u32>(source),
                static_cast<u32>(source >> 32), static_cast<u32>(destination),
                static_cast<u32>(destination >> 32), control})
        .Dwords();
}

class DmaDataTest : public TestSupport::LiverpoolFixture {};

TEST_F(DmaDataTest, EverySelectPairReachesFillOrCopyWithThePacketsFields) {
    AttachRasterizer();
    constexpr u64 source = 0x0000'1234'5678'9ABC;
    constexpr u64 destination = 0x0000'00FE'DCBA'9870;
    struct Case {
        u32 source_select;
        u32 destination_select;
        u32 count;
        std::string expected;
    };
    const std::vector<Case> cases{
        {2, 1, 64, "FillBuffer 0xdcba9870 64 0x56789abc gds=true"},
        {2, 0, 8, "FillBuffer 0xfedcba9870 8 0x56789abc gds=false"},
        {2, 3, 8, "FillBuffer 0xfedcba9870 8 0x56789abc gds=false"},
        {1, 0, 16, "CopyBuffer 0xfedcba9870 0x56789abc 16 gds=false,true"},
        {1, 3, 16, "CopyBuffer 0xfedcba9870 0x56789abc 16 gds=false,true"},
        {0, 1, 32, "CopyBuffer 0xdcba9870 0x123456789abc 32 gds=true,false"},
        {3, 1, 32, "CopyBuffer 0xdcba9870 0x123456789abc 32 gds=true,false"},
        {0, 0, 0, "CopyBuffer 0xfedcba9870 0x123456789abc 0 gds=false,false"},
        {0, 3, 4, "CopyBuffer 0xfedcba9870 0x123456789abc 4 gds=false,false"},
        {3, 0, 0x1FFFFF, "CopyBuffer 0xfedcba9870 0x123456789abc 2097151 gds=false,false"},
        {3, 3, 4, "CopyBuffer 0xfedcba9870 0x123456789abc 4 gds=false,false"},
    };
    for (const Case& c : cases) {
        // Bits outside the fields are not read: the count takes bits 20:0 only.
        const u32 control = c.count | (c.count == 0x1FFFFF ? 0xF0E00000u & ~(1u << 27) : 0);
        Run(DmaPacket(c.source_select, c.destination_select, source, destination, control));
        std::vector<std::string> operations = log.Matching("FillBuffer");
        for (const auto& call : log.Matching("CopyBuffer")) {
            operations.push_back(call);
        }
        EXPECT_EQ(operations, std::vector<std::string>{c.expected})
            << c.source_select << " -> " << c.destination_select;
        // Without a pipe the operation runs at once: no write range is recorded.
        EXPECT_TRUE(log.Matching("RecordGpuWriteRange").empty());
        log.Take();
    }
}

TEST_F(DmaDataTest, PlaceholderDestinationIsIgnoredWhateverItsSelects) {
    AttachRasterizer();
    Run(DmaPacket(0, 2, 0, 0x3022C, 4));
    Run(DmaPacket(1, 1, 0, 0x3022C, 4 | (1u << 27)));
    EXPECT_TRUE(log.Matching("RunInOrder").empty());
    EXPECT_TRUE(log.Matching("FillBuffer").empty());
    EXPECT_TRUE(log.Matching("CopyBuffer").empty());
}

TEST_F(DmaDataTest, UnsupportedSelectsAndTheAddressSpaceBitStop) {
    struct Case {
        u32 source_select;
        u32 destination_select;
        u32 control;
        const char* expected;
    };
    for (const Case& c : {Case{0, 2, 4, "Unreachable code!\nWriteData src_sel = 0, dst_sel = 2"},
                          Case{1, 1, 4, "Unreachable code!\nWriteData src_sel = 1, dst_sel = 1"},
                          Case{2, 2, 4, "Unreachable code!\nWriteData src_sel = 2, dst_sel = 2"},
                          Case{0, 0, 4 | (1u << 27), "Assertion Failed!"}}) {
        EXPECT_EXIT(
            RunInFreshObject(
                DmaPacket(c.source_select, c.destination_select, 0x1000, 0x2000, c.control), true),
            ExitedWithCode(23), c.expected);
    }
}

TEST_F(DmaDataTest, PipedCopyToMemoryRecordsItsWriteRange) {
    rasterizer.EnablePipe();
    AttachRasterizer();
    Run(Pm4Builder{}
            .Raw(DmaPacket(0, 0, 0x5000, 0x9000, 48))
            .Raw(DmaPacket(0, 1, 0x5000, 0x40, 48)) // into GDS: no guest range
            .Dwords());
    EXPECT_EQ(log.Matching("RecordGpuWriteRange"),
              std::vector<std::string>{"RecordGpuWriteRange 0x9000 48"});
    // Both ran on the pipe's record thread once the end of the batch drained it.
    EXPECT_EQ(log.Matching("CopyBuffer"),
              (std::vector<std::string>{"CopyBuffer 0x9000 0x5000 48 gds=false,false",
                                        "CopyBuffer 0x40 0x5000 48 gds=true,false"}));
}

} // namespace
