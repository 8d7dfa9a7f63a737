/*
 * Feeds hand-built PM4 command streams to a command processor and checks what comes of them:
 * register state, the calls a recording rasterizer logs, or the message and exit code of a stopped
 * process. Ordinary cases go through Run, which waits for the batch before the test reads the log
 * or gpu->regs, since parsing happens on the CP thread. Fatal cases are death tests that build
 * their own object through RunInFreshObject. Registers, base addresses and hints carry over from
 * one Run to the next within a test, and several checks rely on that.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "video_core/amdgpu/liverpool_fixture.h"

namespace {

using AmdGpu::Liverpool;
using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using TestSupport::Pm4Builder;
using TestSupport::RunInFreshObject;
using Op = AmdGpu::Pm4ItOpcode;
using Tag = AmdGpu::Pm4NopTag;

constexpr const char* StopLine = "STOP: GPU library assertion failed";

class GraphicsParserTest : public TestSupport::LiverpoolFixture {
protected:
    // Empties the log through Take, so each call reports only the work since the previous one.
    // Drains and recorder waits are discarded with it; a test that checks those has to call
    // log.Take itself.
    std::vector<std::string> WorkCalls() {
        std::vector<std::string> work;
        for (auto& call : log.Take()) {
            // The prefix "Draw" also covers DrawIndirect, while Drain stays out because it differs
            // at the fourth letter.
            if (call.starts_with("Draw") || call.starts_with("Dispatch") ||
                call.starts_with("Scope")) {
                work.push_back(std::move(call));
            }
        }
        return work;
    }
};

TEST_F(GraphicsParserTest, DrawCommandBufferReachesTheRasterizer) {
    AttachRasterizer();
    Run(Pm4Builder{}
            .SetContextReg(0x1FC, {0}) // cleared by the draw's initiator below
            .SetContextReg(0x200, {0x11, 0x22})
            .DrawIndexAuto(36, 2)
            .Dwords());
    // Register writes and the draw need no drain; the batch ends with the loop's own drain.
    EXPECT_THAT(log.Take(), ElementsAre("Draw indexed=false offset=0 prepared=0x0",
                                        "Drain 0x103 190 Process", "WaitRecorderProgress"));
    // Context register offsets count from 0xA000, so offset 0x200 in the packet is element 0xA200
    // here.
    EXPECT_EQ(gpu->regs.reg_array[0xA200], 0x11u);
    EXPECT_EQ(gpu->regs.reg_array[0xA201], 0x22u);
    EXPECT_EQ(gpu->regs.reg_array[0xC24C], 36u);
    // The stream first wrote 0 here; the 2 is the second argument of DrawIndexAuto, stored by the
    // draw packet itself.
    EXPECT_EQ(gpu->regs.reg_array[0xA1FC], 2u);
    // One mark covers 32 registers: 0xA200 / 32 = 0x510 is the block that holds both written
    // values.
    EXPECT_TRUE(gpu->register_block_mask.IsMarked(0xA200 / 32));
    EXPECT_NE(gpu->state_hash, 0u);
}

// An empty call list means that nothing may reach the rasterizer, not that the result is ignored.
struct WorkCase {
    const char* name;
    std::vector<u32> stream;
    std::vector<std::string> calls;
};

TEST_F(GraphicsParserTest, DrawDispatchAndBasePackets) {
    AttachRasterizer();
    // Only the low 16 bits of the last dword count: 0x0012 placed above 0x89ABC000 gives the base
    // 0x1289ABC000, and the 0xFFFF has to be dropped.
    const auto set_base = [] {
        return Pm4Builder{}.Type3(Op::SetBase, {1, 0x89ABC000, 0xFFFF0012});
    };
    // The single indirect packets carry no count or stride, so count 1 is expected with stride 16,
    // or 20 when indexed; the multi packets supply both. In the count variant, bit 30 of the
    // fourth dword decides whether the address is used (0x2 above 0x5000 gives 0x200005000) or
    // reported as 0. The upper halves of 0xFFFF000C and 0xAAAA000D must vanish, leaving registers
    // 0xc and 0xd.
    const std::vector<WorkCase> cases{
        {"draw index 2",
         Pm4Builder{}.DrawIndex2(100, 0x1000, 0, 30).Dwords(),
         {"Draw indexed=true offset=0 prepared=0x0"}},
        {"draw index offset 2",
         Pm4Builder{}.DrawIndexOffset2(100, 0x44, 30).Dwords(),
         {"Draw indexed=true offset=68 prepared=0x0"}},
        {"draw indirect",
         set_base().Type3(Op::DrawIndirect, {0x20, 0xFFFF000C, 0xAAAA000D, 2}).Dwords(),
         {"DrawIndirect indexed=false base=0x1289abc000 offset=0x20 stride=16 count=1 "
          "count_address=0x0 regs=0xc,0xd"}},
        {"draw index indirect",
         set_base().Type3(Op::DrawIndexIndirect, {0x40, 0xC, 0xD, 0}).Dwords(),
         {"DrawIndirect indexed=true base=0x1289abc000 offset=0x40 stride=20 count=1 "
          "count_address=0x0 regs=0xc,0xd"}},
        {"draw indirect multi",
         set_base().Type3(Op::DrawIndirectMulti, {0x8, 0xC, 0xD, 5, 32, 2}).Dwords(),
         {"DrawIndirect indexed=false base=0x1289abc000 offset=0x8 stride=32 count=5 "
          "count_address=0x0 regs=0xc,0xd"}},
        {"draw index indirect multi",
         set_base().Type3(Op::DrawIndexIndirectMulti, {0x8, 0xC, 0xD, 6, 24, 0}).Dwords(),
         {"DrawIndirect indexed=true base=0x1289abc000 offset=0x8 stride=24 count=6 "
          "count_address=0x0 regs=0xc,0xd"}},
        {"draw index indirect count multi with count address",
         set_base()
             .Type3(Op::DrawIndexIndirectCountMulti,
                    {0x8, 0xC, 0xD, 0x40000000, 7, 0x5000, 0x2, 20, 0})
             .Dwords(),
         {"DrawIndirect indexed=true base=0x1289abc000 offset=0x8 stride=20 count=7 "
          "count_address=0x200005000 regs=0xc,0xd"}},
        {"draw index indirect count multi without count address",
         set_base()
             .Type3(Op::DrawIndexIndirectCountMulti, {0x8, 0xC, 0xD, 0, 7, 0x5000, 0x2, 20, 0})
             .Dwords(),
         {"DrawIndirect indexed=true base=0x1289abc000 offset=0x8 stride=20 count=7 "
          "count_address=0x0 regs=0xc,0xd"}},
        {"dispatch direct then indirect",
         set_base()
             .Type3(Op::DispatchDirect, {4, 5, 6, 1})
             .Type3(Op::DispatchIndirect, {0x30, 1})
             .Dwords(),
         {"DispatchDirect", "DispatchIndirect base=0x1289abc000 offset=0x30"}},
        {"dispatch without enable",
         set_base()
             .Type3(Op::DispatchDirect, {4, 5, 6, 0})
             .Type3(Op::DispatchIndirect, {0x30, 1})
             .Dwords(),
         {}},
    };
    for (const auto& c : cases) {
        // The cases share one object, so each one that needs a base sends its own SetBase and does
        // not depend on the case before it.
        Run(c.stream);
        EXPECT_EQ(WorkCalls(), c.calls) << c.name;
    }
    EXPECT_EQ(gpu->indirect_base, 0x1289ABC000u);
    const auto& compute = gpu->queue_states[0].compute_regs;
    // Left by the last case: the direct dispatch's initiator 0, then its sizes 4, 5 and 6. The
    // indirect packet after it carries a 1, yet the stored 0 stays and neither packet may
    // dispatch.
    EXPECT_THAT(std::vector<u32>(compute.begin(), compute.begin() + 4), ElementsAre(0, 4, 5, 6));
}

TEST_F(GraphicsParserTest, MarkersWrapEveryDrawInALabelScope) {
    rasterizer.markers = true;
    AttachRasterizer();
    // The expected scope name contains the address of the draw packet, so the stream needs a name
    // and must outlive the comparison.
    const auto stream = Pm4Builder{}.DrawIndexAuto(3).Dwords();
    Run(stream);
    EXPECT_THAT(WorkCalls(),
                ElementsAre(fmt::format("ScopeBegin gfx:{}:DrawIndexAuto", fmt::ptr(stream.data())),
                            "Draw indexed=false offset=0 prepared=0x0", "ScopeEnd"));
}

TEST_F(GraphicsParserTest, WithoutRasterizerOnlyStateChanges) {
    Run(Pm4Builder{}
            .DrawIndex2(100, 0x1000, 0, 30)
            .Type3(Op::DispatchDirect, {4, 5, 6, 1})
            .SetShReg(0x240, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})
            .Dwords());
    EXPECT_EQ(gpu->regs.reg_array[0xC24C], 30u);
    const auto& compute = gpu->queue_states[0].compute_regs;
    EXPECT_THAT(std::vector<u32>(compute.begin(), compute.begin() + 4), ElementsAre(1, 4, 5, 6));
    // The compute block begins at offset 0x200, so offset 0x240 is element 0x40 and the 16 values
    // end at 0x4F, the last of its 80 elements.
    EXPECT_EQ(compute[0x40], 1u);
    EXPECT_EQ(compute[0x4F], 16u);
    // 0x2E40 is 0x2C00 + 0x240, the place in the shared register array; compute registers go to
    // the queue's own block instead.
    EXPECT_EQ(gpu->regs.reg_array[0x2E40], 0u);
}

TEST_F(GraphicsParserTest, TargetHintsFollowTheirSetups) {
    // Color target 1 starts at 0xA327; a count-13 setup is followed by its hint.
    const std::vector<u32> thirteen(13, 0); // values, so 14 body dwords: count 13
    Pm4Builder color;
    color.Type3(Op::SetContextReg, [&] {
        std::vector<u32> body{0x327};
        body.insert(body.end(), thirteen.begin(), thirteen.end());
        return body;
    }());
    color.Raw({AmdGpu::Pm4NopHintHeader, 5});
    Run(color.Dwords());
    EXPECT_EQ(gpu->color_target_hints[1], 5u);

    // Count 12: the hint is 0 and the next packet is not looked at.
    Run(Pm4Builder{}
            .SetContextReg(0x327, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
            .DrawIndexAuto(1)
            .Dwords());
    // The previous run left 5 here, so the 0 shows that the setup overwrites an old hint rather
    // than leaving it.
    EXPECT_EQ(gpu->color_target_hints[1], 0u);

    // Second register group of target 2 (0xA33D) with count 4.
    Run(Pm4Builder{}
            .SetContextReg(0x33D, {0, 0, 0, 0})
            .Raw({AmdGpu::Pm4NopHintHeader, 9})
            .Dwords());
    // Target groups lie 15 registers apart, so target 2 starts at 0xA336 and 0xA33D is its eighth
    // register.
    EXPECT_EQ(gpu->color_target_hints[2], 9u);

    // Depth target: a count-8 setup, then a NOP hint at dwords 22 and 23 from its header.
    Pm4Builder depth;
    // The setup takes 10 dwords (header, offset, eight values) and the filler NOP 12, which puts
    // the hint's header at dword 22 and its value at 23.
    depth.SetContextReg(0x10, {0, 0, 0, 0, 0, 0, 0, 0}).Nop(0, 11);
    depth.Raw({AmdGpu::Pm4NopHintHeader, 0x77});
    Run(depth.Dwords());
    EXPECT_EQ(gpu->depth_target_hint, 0x77u);
    // A one-register setup at the same offset needs no hint and clears the 0x77 left by the run
    // before.
    Run(Pm4Builder{}.SetContextReg(0x10, {1}).Dwords());
    EXPECT_EQ(gpu->depth_target_hint, 0u);
}

TEST_F(GraphicsParserTest, MissingOrCutOffHintsStop) {
    // Eleven values give count 11, a length for which the parser insists on a hint, unlike the
    // count of 12 in the test above.
    const auto color_setup = Pm4Builder{}.SetContextReg(0x318, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    auto missing = color_setup;
    missing.DrawIndexAuto(1);
    // The stop comes from the CP thread, so the statement has to wait for it; RunInFreshObject
    // does so by polling for the end of the batch.
    EXPECT_EXIT(RunInFreshObject(missing.Dwords()), ExitedWithCode(23),
                "Assertion Failed!\nNOP hint is missing in CB setup sequence");
    // The hint's header is the buffer's last dword: its value lies past the end.
    auto cut = color_setup;
    cut.Raw({AmdGpu::Pm4NopHintHeader});
    EXPECT_EXIT(RunInFreshObject(cut.Dwords()), ExitedWithCode(23),
                "NOP hint is missing in CB setup sequence");
    EXPECT_EXIT(
        RunInFreshObject(Pm4Builder{}.SetContextReg(0x10, {0, 0, 0, 0, 0, 0, 0, 0}).Dwords()),
        ExitedWithCode(23), "NOP hint is missing in DB setup sequence");
}

TEST_F(GraphicsParserTest, FaultyPacketsStopWithTheirMessages) {
    struct Case {
        const char* name;
        std::vector<u32> stream;
        // Used as part of a regular expression, so characters special to one would need escaping.
        const char* message;
    };
    // In a header the top two bits are the type and bits 16 to 29 hold the body length minus one.
    // 0xC0001400 is thus type 3, opcode 0x14, count 1, and 0x0002A000 is type 0 with base 0xA000 =
    // 40960 and size 3. For the last case, offset 0x24F is element 79, so the second value would
    // land on element 80.
    const std::vector<Case> cases{
        {"unknown opcode", Pm4Builder{}.Raw({0xC0001400, 0}).Dwords(),
         "Unreachable code!\nUnknown PM4 type 3 opcode 0x14 with count 1"},
        {"type 0", Pm4Builder{}.Raw({0x0002A000, 1, 2, 3}).Dwords(),
         "Unreachable code!\nUnimplemented PM4 type 0, base reg: 40960, size: 3"},
        {"type 1", Pm4Builder{}.Raw({0x40000000}).Dwords(), "Unreachable code!\nWrong PM4 type 1"},
        {"set base index", Pm4Builder{}.Type3(Op::SetBase, {2, 0, 0}).Dwords(),
         "Assertion Failed!"},
        {"compute registers past the block", Pm4Builder{}.SetShReg(0x24F, {1, 2}).Dwords(),
         "SET_SH_REG writes 2 compute registers from element 79, past the block of 80"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(RunInFreshObject(c.stream), ExitedWithCode(23),
                    std::string(c.message) + "\n.*" + StopLine)
            << c.name;
    }
}

TEST_F(GraphicsParserTest, UnknownOpcodeStopsAfterADrain) {
    // The rasterizer echoes its calls on standard error, which puts them in one stream with the
    // failure message and makes their order testable.
    EXPECT_EXIT(RunInFreshObject(Pm4Builder{}.Raw({0xC0001400, 0}).Dwords(), true),
                ExitedWithCode(23),
                "call: Drain 0x14 809 ProcessGraphics\ncall: WaitRecorderProgress\n.*"
                "Unknown PM4 type 3 opcode 0x14 with count 1");
}

TEST_F(GraphicsParserTest, TruncatedLastPacketIsReportedAndDropped) {
    AttachRasterizer();
    auto stream = Pm4Builder{}.SetContextReg(0x10, {1}).DrawIndexAuto(9).Dwords();
    stream.pop_back(); // the draw lacks its initiator
    // Capturing has to begin before Run, because the message is written while the batch is parsed.
    testing::internal::CaptureStderr();
    Run(stream);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_THAT(errors, HasSubstr("Lib.GnmDriver"));
    EXPECT_THAT(errors, HasSubstr(": packet length exceeds remaining submission size. Packet dword "
                                  "count=3, remaining submission dwords=2"));
    // Packets ahead of the cut one have already taken effect and stay in force.
    EXPECT_EQ(gpu->regs.reg_array[0xA010], 1u);
    EXPECT_EQ(gpu->regs.reg_array[0xC24C], 0u); // the cut packet changed nothing
    EXPECT_TRUE(WorkCalls().empty());
    Run(Pm4Builder{}.DrawIndexAuto(9).Dwords()); // the next submission runs normally
    EXPECT_EQ(WorkCalls().size(), 1u);
}

TEST_F(GraphicsParserTest, NestedIndirectBuffersTwoDeep) {
    AttachRasterizer();
    std::vector<u32> depths;
    // Runs on the CP thread during the draw; the vector is read only after Run has waited for the
    // batch.
    rasterizer.on_draw = [&] { depths.push_back(gpu->nesting_depth); };
    // An indirect buffer is passed by address, so the inner and middle streams must stay alive and
    // unchanged until Run returns.
    const auto inner = Pm4Builder{}.DrawIndexAuto(2).Dwords();
    const auto middle =
        Pm4Builder{}.IndirectBuffer(inner.data(), static_cast<u32>(inner.size())).DrawIndexAuto(1);
    Run(Pm4Builder{}
            .DrawIndexAuto(0)
            .IndirectBuffer(middle.Data(), middle.Size())
            .DrawIndexAuto(0)
            .Dwords());
    // The middle buffer calls the inner one before its own draw, hence 2 comes ahead of 1.
    EXPECT_THAT(depths, ElementsAre(0, 2, 1, 0));
    EXPECT_EQ(gpu->nesting_depth, 0u);
}

TEST_F(GraphicsParserTest, NestedBufferThatYieldsMakesTheOuterTaskYield) {
    AttachRasterizer();
    // Not const, since the test sets the valid bit in dword 1, the REWIND's body, later on.
    auto inner = Pm4Builder{}.Type3(Op::Rewind, {0}).DrawIndexAuto(2).Dwords();
    const auto outer = Pm4Builder{}
                           .IndirectBuffer(inner.data(), static_cast<u32>(inner.size()))
                           .DrawIndexAuto(3)
                           .Dwords();
    const int before = idle_signals.load();
    // Submitted directly because Run would wait for a batch that cannot finish before the valid
    // bit is set.
    gpu->CopyCmdBuffers(reinterpret_cast<VAddr>(outer.data()), static_cast<u32>(outer.size()), 0,
                        0);
    bool ran = gpu->SendCommand<true>([] {}); // host commands run while both tasks wait
    EXPECT_TRUE(ran);
    EXPECT_TRUE(WorkCalls().empty());
    // Sent as a host command so that the CP thread itself changes the dword, between two attempts
    // of the waiting task to read it.
    gpu->SendCommand([&] { inner[1] |= 0x80000000u; });
    WaitBatch(before);
    EXPECT_THAT(WorkCalls(), ElementsAre("Draw indexed=false offset=0 prepared=0x0",
                                         "Draw indexed=false offset=0 prepared=0x0"));
    // The outer draw's count is the last one written, so the outer buffer went on after the inner
    // one had ended.
    EXPECT_EQ(gpu->regs.reg_array[0xC24C], 3u);
}

// An indirect buffer that calls itself.
void RunSelfReferencingBuffer() {
    // Sized up front and never grown, since the packet stores the address of its own storage.
    std::vector<u32> stream(4);
    const auto address = reinterpret_cast<VAddr>(stream.data());
    stream[0] = AmdGpu::MakeType3Header(Op::IndirectBuffer, 3);
    stream[1] = static_cast<u32>(address);
    stream[2] = static_cast<u32>(address >> 32) & 0xFFFF;
    // Four dwords is the whole stream, so every pass meets the same packet again and goes one
    // level deeper until the limit stops it.
    stream[3] = 4;
    RunInFreshObject(stream);
}

TEST_F(GraphicsParserTest, SelfReferencingIndirectBufferStops) {
    EXPECT_EXIT(RunSelfReferencingBuffer(), ExitedWithCode(23),
                "indirect buffers nested deeper than 8");
}

TEST_F(GraphicsParserTest, CondExecSkipsItsBlock) {
    AttachRasterizer();
    // The flag's address is dword-aligned: the packet drops the low two address bits.
    for (const u8 value : {u8{0}, u8{1}, u8{2}}) {
        alignas(4) const u8 flag = value;
        // The skipped block holds a type-0 header that would stop the parser if it were parsed.
        const auto stream = Pm4Builder{}
                                .CondExec(&flag, 5)
                                .Raw({0x00010000, 1, 2})
                                .Type3(Op::IndexType, {1})
                                .DrawIndexAuto(4)
                                .Dwords();
        // Only this value lets the block run, and then the type-0 header stops the process; 2
        // skips just as 0 does.
        if (flag == 1) {
            EXPECT_EXIT(RunInFreshObject(stream), ExitedWithCode(23), "PM4 type 0");
            continue;
        }
        // Cleared so that a 0 after the run proves the IndexType packet inside the block was
        // skipped.
        gpu->regs.reg_array[0xA29F] = 0;
        Run(stream);
        EXPECT_EQ(gpu->regs.reg_array[0xA29F], 0u) << int{flag};
        // The skip of 5 covers the 3 raw dwords and the 2 of IndexType, so parsing resumes exactly
        // at the draw.
        EXPECT_EQ(WorkCalls().size(), 1u) << int{flag};
    }
    // With the flag set, the block runs.
    alignas(4) const u8 run = 1;
    Run(Pm4Builder{}.CondExec(&run, 2).Type3(Op::IndexType, {1}).DrawIndexAuto(4).Dwords());
    EXPECT_EQ(gpu->regs.reg_array[0xA29F], 1u);
    EXPECT_EQ(WorkCalls().size(), 1u);

    // A skip past the end is reported and ends the buffer.
    alignas(4) const u8 skip = 0;
    testing::internal::CaptureStderr();
    // The packet's own 4 dwords plus a skip of 10 make 14, while only 4 + 3 = 7 were submitted.
    Run(Pm4Builder{}.CondExec(&skip, 10).DrawIndexAuto(4).Dwords());
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Packet dword count=14, remaining submission dwords=7"));
    EXPECT_TRUE(WorkCalls().empty());
}

TEST_F(GraphicsParserTest, NopMarkersBecomeDebugLabels) {
    gpu.reset();
    // Set only around the construction of the new object, so that objects built by later tests do
    // not see it.
    setenv("ZQ_VK_MARKERS", "1", 1);
    gpu = std::make_unique<Liverpool>();
    unsetenv("ZQ_VK_MARKERS");
    AttachRasterizer();

    Pm4Builder builder;
    // A push marker with a tag but no text produces no label, which is why the expected list
    // starts with the next one.
    builder.Raw({AmdGpu::MakeType3Header(Op::Nop, 1), static_cast<u32>(Tag::PushMarker)});
    builder.Marker(Tag::PushMarker, "shadow pass").Nop(static_cast<u32>(Tag::PopMarker), 2);
    // A label without a NUL ends with its packet.
    builder.Raw({AmdGpu::MakeType3Header(Op::Nop, 3), static_cast<u32>(Tag::PushMarker), 0x64636261,
                 0x68676665});
    // Colour marker: tag, "ab\0", eight bytes the driver leaves alone, colour 0x80FF4010 at byte
    // 17 + 2 = 19, zeros to the end of its 9 dwords.
    builder.Raw({AmdGpu::MakeType3Header(Op::Nop, 8), static_cast<u32>(Tag::PushColorMarker),
                 0x00006261, 0xEEEEEEEE, 0x10EEEEEE, 0x0080FF40, 0, 0, 0});
    // A colour that would pass the packet's end reads as 0.
    builder.Raw({AmdGpu::MakeType3Header(Op::Nop, 4), static_cast<u32>(Tag::PushColorMarker),
                 0x00006261, 0xEEEEEEEE, 0x10EEEEEE});
    builder.Nop(0x12345678, 2); // other payloads are no markers
    Run(builder.Dwords());

    std::vector<std::string> labels;
    for (auto& call : log.Take()) {
        // Drops the end-of-batch drain and the wait that follows each drain, but keeps the 0x105
        // drains, whose place before each label matters.
        if (!call.starts_with("Drain 0x103") && !call.starts_with("WaitRecorder")) {
            labels.push_back(call);
        }
    }
    // The colour 0x80FF4010 has alpha on top and is logged as red, green, blue, alpha: 255/255 =
    // 1.000, 64/255 = 0.251, 16/255 = 0.063, 128/255 = 0.502. In the shorter packet the colour
    // would need bytes 19 to 22 of only 20, so all four parts are 0.
    EXPECT_THAT(labels, ElementsAre("Drain 0x105 3058 ScopeMarkerBegin", "PushLabel 'shadow pass'",
                                    "Drain 0x105 3070 ScopeMarkerEnd", "PopLabel",
                                    "Drain 0x105 3058 ScopeMarkerBegin", "PushLabel 'abcdefgh'",
                                    "Drain 0x105 3093 ScopedMarkerInsertColor",
                                    "InsertLabel 'ab' 1.000 0.251 0.063 0.502",
                                    "Drain 0x105 3093 ScopedMarkerInsertColor",
                                    "InsertLabel 'ab' 0.000 0.000 0.000 0.000"));
}

TEST_F(GraphicsParserTest, OpcodesOutsideTheListDrainFirst) {
    AttachRasterizer();
    Run(Pm4Builder{}.Type3(Op::GetLodStats, {0}).Type3(Op::ContextControl, {0, 0}).Dwords());
    // Two packets give a single drain of their own; the 0x103 pair is the one that ends the batch.
    EXPECT_THAT(log.Take(), ElementsAre("Drain 0x8e 809 ProcessGraphics", "WaitRecorderProgress",
                                        "Drain 0x103 190 Process", "WaitRecorderProgress"));
}

} // namespace
