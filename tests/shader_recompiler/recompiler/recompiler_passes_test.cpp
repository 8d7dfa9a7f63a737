// The recompiler's own passes: clip distances read as an extra fragment input, user clip planes
// of a vertex stage, the interpolated-integer fix and the direct-memory-access records. Programs
// are built with the emitter; values are checked on the IR evaluator.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/shader_info_collection.h"
#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/recompiler/recompiler_test_support.h"

namespace Shader::RecompilerTest {
namespace {

using IR::Attribute;
using ::testing::ExitedWithCode;

/// A one-block program of the given stage, built with `ir`.
struct OneBlock : StageRecords {
    // Declaration order matters in this struct: members are initialised top to bottom, so `pools`
    // must exist before `block` is created from it, and `block` before `ir` is bound to it.
    Pools pools;
    IR::Program program{};
    IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    IR::IREmitter ir{*block};

    OneBlock(HwStage hw, SwStage sw) : StageRecords{hw, sw} {
        // The program stores pointers to this object's own `info` and block, so it stays valid
        // only as long as the object does.
        program.info = &info;
        program.blocks.push_back(block);
        // With a single block the post-order list equals the block list; both are filled so that a
        // pass can walk either one.
        program.post_order_blocks.push_back(block);
    }
};

/// A vertex stage that writes Position0 twice, the second write being the one that counts.
struct VertexStage : OneBlock {
    // The two position writes read different inputs, Param0 and then Param1, so a pass that picks
    // up the wrong write gives a different operand and a different number.
    VertexStage() : OneBlock{HwStage::Vertex, SwStage::Vertex} {
        ir.MakeInst(IR::Opcode::Prologue);
        for (u32 c = 0; c < 4; ++c) {
            ir.SetAttribute(Attribute::Position0, ir.GetAttribute(Attribute::Param0, c), c);
        }
        for (u32 c = 0; c < 4; ++c) {
            ir.SetAttribute(Attribute::Position0, ir.GetAttribute(Attribute::Param1, c), c);
        }
        // This write leaves an instruction after the last position write, so the end of the block
        // and the end of the position are not the same place.
        ir.SetAttribute(Attribute::Param2, IR::F32{IR::Value{1.0f}}, 0);
    }
};

// Returns the writes in instruction order, which the tests rely on when they index the result. For
// SetAttribute, argument 0 is the attribute, argument 1 the value and argument 2 the component,
// which for ClipDistance is the plane number.
std::vector<const IR::Inst*> ClipDistanceWrites(const IR::Program& program) {
    std::vector<const IR::Inst*> writes;
    for (const IR::Inst* inst : Find(program, IR::Opcode::SetAttribute)) {
        if (inst->Arg(0).Attribute() == Attribute::ClipDistance) {
            writes.push_back(inst);
        }
    }
    return writes;
}

TEST(UserClipPlanes, EveryVertexStageGetsTheBufferRecord) {
    VertexStage v;
    // The plane mask keeps its initial value here. The buffer record must be appended even though
    // no clip distance gets written.
    Optimization::LowerUserClipPlanes(v.program, v.runtime_info, v.info);
    ASSERT_EQ(v.info.buffers.size(), 1u);
    EXPECT_EQ(v.info.buffers[0].kind, 6);
    EXPECT_EQ(v.info.buffers[0].used_types, static_cast<u32>(IR::Type::F32));
    EXPECT_EQ(v.info.buffers[0].is_written, 0);
    EXPECT_TRUE(ClipDistanceWrites(v.program).empty());
}

TEST(UserClipPlanes, EnabledPlanesGetTheirDistanceFromTheLastPosition) {
    VertexStage v;
    v.info.buffers.emplace_back(); // a guest buffer before it: the record is the second
    // Planes 0 and 2 are enabled and plane 1 is skipped, so a plane's number differs from its rank
    // among the writes: the second write must carry 2, not 1.
    v.runtime_info.user_clip_plane_mask = 0b101;
    Optimization::LowerUserClipPlanes(v.program, v.runtime_info, v.info);
    ASSERT_EQ(v.info.buffers.size(), 2u);
    EXPECT_EQ(v.info.buffers[1].kind, 6);

    const auto writes = ClipDistanceWrites(v.program);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0]->Arg(2).U32(), 0u);
    EXPECT_EQ(writes[1]->Arg(2).U32(), 2u);
    // Both follow the last position write.
    bool after_position = false;
    // One walk checks the order both ways: the first distance must come after the completed
    // position, and no position write may come after that point. The second distance follows the
    // first in block order, so it needs no check of its own.
    for (const IR::Inst& inst : *v.block) {
        if (&inst == writes[0]) {
            EXPECT_TRUE(after_position);
        }
        if (inst.GetOpcode() == IR::Opcode::SetAttribute &&
            inst.Arg(0).Attribute() == Attribute::Position0) {
            EXPECT_FALSE(after_position) << "a position write after the clip distances";
            // The flag turns true only at component 3 of the write fed by Param1. The four writes
            // from Param0 and components 0 to 2 of the second set leave it false.
            after_position = inst.Arg(2).U32() == 3 &&
                             inst.Arg(1).Inst()->Arg(0).Attribute() == Attribute::Param1;
        }
    }

    // Plane j is read from 32-bit element 4j of the clip-plane buffer (list index 1).
    std::vector<std::string> loads;
    // The expected trees hold the buffer index and then the element index: plane 0 loads from
    // element 0 and plane 2 from 4 * 2 = 8. The cast is there only to wrap the instruction in a
    // value, which Tree then reads without changing it.
    for (const IR::Inst* load : Find(v.program, IR::Opcode::LoadBufferF32x4)) {
        loads.push_back(Tree(IR::Value{const_cast<IR::Inst*>(load)}));
    }
    EXPECT_EQ(loads,
              (std::vector<std::string>{"LoadBufferF32x4(0x1, 0x0)", "LoadBufferF32x4(0x1, 0x8)"}));

    // Run it: distance j = dot(plane j, position). The evaluator takes buffer addresses as byte
    // offsets, so element index 8 reads floats 2 to 5 there and the two planes overlap.
    const std::array<f32, 4> pos{0.5f, -2.0f, 3.0f, 1.0f};
    // Plane 0 takes floats 0 to 3, (1, 2, 0.5, -1). Byte offset 8 is float 2, so plane 2 takes
    // floats 2 to 5, (0.5, -1, 3, 0.25). Six floats therefore cover both loads.
    const std::array<f32, 6> floats{1.0f, 2.0f, 0.5f, -1.0f, 3.0f, 0.25f};
    std::array<std::array<f32, 4>, 3> planes{};
    planes[0] = {floats[0], floats[1], floats[2], floats[3]};
    planes[2] = {floats[2], floats[3], floats[4], floats[5]};
    IR::Testing::Evaluator eval;
    for (u32 c = 0; c < 4; ++c) {
        // The overwritten position is 100 in each component. A distance taken from it would be 250
        // for plane 0, where the right answer is -3.
        eval.SetAttribute(Attribute::Param0, c, 0, 100.0f);
        eval.SetAttribute(Attribute::Param1, c, 0, pos[c]);
    }
    // Buffer 1 is the list index of the clip-plane record, since the guest buffer added above
    // holds index 0.
    std::vector<u8>& buffer = eval.Buffer(1);
    buffer.resize(sizeof(floats));
    std::memcpy(buffer.data(), floats.data(), sizeof(floats));
    eval.Run(*v.block);
    for (u32 j : {0u, 2u}) {
        // The x product comes first, then y, z and w are added by fused multiply-adds, and the
        // comparison is exact. Plane 0 gives 0.5 - 4 + 1.5 - 1 = -3 and plane 2 gives 0.25 + 2 + 9
        // + 0.25 = 11.5.
        const f32 expected = std::fma(
            pos[3], planes[j][3],
            std::fma(pos[2], planes[j][2], std::fma(pos[1], planes[j][1], planes[j][0] * pos[0])));
        EXPECT_EQ(eval.AttributeOut(Attribute::ClipDistance, j, 0), expected) << j;
    }
}

TEST(UserClipPlanes, NothingMoreWithoutACompletePositionOrWithOwnClipDistances) {
    {
        VertexStage v;
        // The mask enables a plane, so the absence of clip-distance writes below can only come
        // from the stage's own export.
        v.runtime_info.user_clip_plane_mask = 1;
        v.runtime_info.vs_outputs[1][2] = static_cast<VsOutput>(18); // ClipDist3
        testing::internal::CaptureStderr();
        Optimization::LowerUserClipPlanes(v.program, v.runtime_info, v.info);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Skipping user clip plane lowering: shader 0xc0de0000abcd exports its "
                           "own clip distances"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(ClipDistanceWrites(v.program).empty());
        // Skipping the lowering does not skip the record: the buffer list still grows by one.
        EXPECT_EQ(v.info.buffers.size(), 1u);
    }
    {
        OneBlock v{HwStage::Vertex, SwStage::Vertex};
        v.runtime_info.user_clip_plane_mask = 1;
        // The dot product needs all four components, so with one missing no distance is written,
        // although a plane is enabled and the record is still added.
        for (u32 c : {0u, 1u, 3u}) { // no z
            v.ir.SetAttribute(Attribute::Position0, IR::F32{IR::Value{1.0f}}, c);
        }
        Optimization::LowerUserClipPlanes(v.program, v.runtime_info, v.info);
        EXPECT_TRUE(ClipDistanceWrites(v.program).empty());
        EXPECT_EQ(v.info.buffers.size(), 1u);
    }
}

TEST(UserClipPlanesDeathTest, AFullBufferListStopsNamingTheShader) {
    // The list is already at its limit of 40, so the record cannot be appended. The mask is not
    // set, which shows that the room check does not depend on enabled planes. The stop is
    // recognised by exit code 23 together with its message.
    EXPECT_EXIT(
        {
            VertexStage v;
            v.info.buffers.resize(MAX_BUFFERS);
            Optimization::LowerUserClipPlanes(v.program, v.runtime_info, v.info);
        },
        ExitedWithCode(23),
        StopPattern("Assertion Failed!\nShader 0xc0de0000abcd has no room for its clip-plane "
                    "buffer (40 buffers)"));
}

/// A fragment stage: the prologue, then a write of the colour.
struct FragmentStage : OneBlock {
    // These two instructions are the least the clip-distance injection accepts: a prologue to
    // insert after and an instruction that follows it.
    FragmentStage() : OneBlock{HwStage::Fragment, SwStage::Fragment} {
        ir.MakeInst(IR::Opcode::Prologue);
        ir.SetAttribute(Attribute::RenderTarget0, IR::F32{IR::Value{1.0f}}, 0);
    }
};

TEST(ClipDistanceInput, DiscardsOnTheExtraInputRightAfterThePrologue) {
    FragmentStage f;
    // With 31 inputs in use, indices 0 to 30 are taken and the extra input gets the last one,
    // Param31. The pass raises the count to 32 in the runtime info itself.
    f.runtime_info.num_fs_inputs = 31;
    Optimization::InjectClipDistanceAttributes(f.program, f.runtime_info);
    EXPECT_EQ(f.runtime_info.num_fs_inputs, 32u);
    std::vector<std::string> trees;
    // Collects the discard conditions in block order, one per component. The comparison is an
    // ordered less-than, so a distance of exactly zero or a NaN does not discard the fragment.
    for (const IR::Inst& inst : *f.block) {
        if (inst.GetOpcode() == IR::Opcode::DiscardCond) {
            trees.push_back(Tree(inst.Arg(0)));
        }
    }
    // Param31 is attribute 63 (0x3f); the component is the second argument.
    EXPECT_EQ(trees, (std::vector<std::string>{
                         "FPOrdLessThan32(GetAttribute(0x3f, 0x0, 0x0), 0x0)",
                         "FPOrdLessThan32(GetAttribute(0x3f, 0x1, 0x0), 0x0)",
                         "FPOrdLessThan32(GetAttribute(0x3f, 0x2, 0x0), 0x0)",
                         "FPOrdLessThan32(GetAttribute(0x3f, 0x3, 0x0), 0x0)",
                     }));
    // The discards sit between the prologue and the shader's own work.
    EXPECT_EQ(f.block->begin()->GetOpcode(), IR::Opcode::Prologue);
    // The colour write is still last, so nothing was inserted after it.
    EXPECT_EQ(std::prev(f.block->end())->GetOpcode(), IR::Opcode::SetAttribute);
}

TEST(ClipDistanceInputDeathTest, StopsWithoutRoomForTheInput) {
    // With all 32 inputs in use the next index would be 32, which has no Param attribute, so the
    // pass stops instead of wrapping into another register.
    EXPECT_EXIT(
        {
            FragmentStage f;
            f.runtime_info.num_fs_inputs = 32;
            Optimization::InjectClipDistanceAttributes(f.program, f.runtime_info);
        },
        ExitedWithCode(23), StopPattern("Unreachable code!\nOverflow on register arithmetic"));
    // Builds a block with or without each of the two things the pass needs, so that each stop can
    // be reached separately. The input count is left at its initial value and cannot cause the
    // stop.
    const auto inject = [](bool prologue, bool after) {
        OneBlock f{HwStage::Fragment, SwStage::Fragment};
        if (prologue) {
            f.ir.MakeInst(IR::Opcode::Prologue);
        }
        if (after) {
            f.ir.SetAttribute(Attribute::RenderTarget0, IR::F32{IR::Value{1.0f}}, 0);
        }
        Optimization::InjectClipDistanceAttributes(f.program, f.runtime_info);
    };
    EXPECT_EXIT(inject(false, true), ExitedWithCode(23),
                StopPattern("Assertion Failed!\nNo prologue in the first block"));
    EXPECT_EXIT(inject(true, false), ExitedWithCode(23),
                StopPattern("Assertion Failed!\nNothing follows the prologue"));
}

/// A fragment stage converting Param0.x to an integer with `op`, and FragCoord.x likewise.
struct Conversions : OneBlock {
    explicit Conversions(IR::Opcode op, u64 hash = 1)
        : OneBlock{HwStage::Fragment, SwStage::Fragment} {
        // Replaces the hash shared by all test records, because the pass prints the hash and the
        // print test tells shaders apart by it.
        info.program_hash = hash;
        const IR::Value param = ir.MakeInst(op, ir.GetAttribute(Attribute::Param0, 0));
        const IR::Value coord = ir.MakeInst(op, ir.GetAttribute(Attribute::FragCoord, 0));
        ir.SetAttribute(Attribute::RenderTarget0, IR::F32{IR::Value{0.0f}}, 0);
        // The conversions' addresses are kept because the pass rewrites their operand and leaves
        // the conversion in place, so a test can inspect argument 0 afterwards. Index 0 is the
        // Param conversion, index 1 the FragCoord one.
        converted = {param.Inst(), coord.Inst()};
    }
    std::array<IR::Inst*, 2> converted{};
};

TEST(InterpolatedIntegerFix, ScalesParamReadsBeforeTruncations) {
    using IR::Opcode;
    for (const Opcode op :
         {Opcode::ConvertS32F32, Opcode::ConvertU32F32, Opcode::FPFloor32, Opcode::FPTrunc32}) {
        SCOPED_TRACE(fmt::format("{}", op));
        Conversions c{op};
        // The pass reports a fixed shader on stdout; the text is captured and dropped here to keep
        // it out of the test's output.
        testing::internal::CaptureStdout();
        Optimization::InterpolatedIntegerFixPass(c.program);
        testing::internal::GetCapturedStdout();
        // The factor 0x3f800080 is 1 + 128 / 2^23, that is 1 + 2^-16 or about 1.0000153. Attribute
        // 0x20 is Param0.
        EXPECT_EQ(Tree(c.converted[0]->Arg(0)),
                  "FPMul32(GetAttribute(0x20, 0x0, 0x0), 0x3f800080)");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: the operand is still the bare attribute read, with no multiplication around it.
        EXPECT_EQ(Tree(c.converted[1]->Arg(0)).rfind("GetAttribute(", 0), 0u)
            << "a conversion of a value other than a Param input was changed";
    }
    // Other conversions of a Param read are left alone.
    Conversions round{Opcode::FPRoundEven32};
    Optimization::InterpolatedIntegerFixPass(round.program);
    EXPECT_EQ(Tree(round.converted[0]->Arg(0)), "GetAttribute(0x20, 0x0, 0x0)");

    // 2.9999 * 1.0000153 truncates to 3 on the evaluator.
    Conversions run{Opcode::ConvertS32F32};
    testing::internal::CaptureStdout();
    Optimization::InterpolatedIntegerFixPass(run.program);
    testing::internal::GetCapturedStdout();
    IR::Testing::Evaluator eval;
    // Scaled, 2.99996 becomes about 3.000006 and truncates to 3; unscaled it would give 2.
    // FragCoord needs a value too, because running the block also evaluates the second conversion.
    eval.SetAttribute(Attribute::Param0, 0, 0, 2.99996f);
    eval.SetAttribute(Attribute::FragCoord, 0, 0, 2.99996f);
    eval.Run(*run.block);
    EXPECT_EQ(eval.Get(IR::Value{run.converted[0]}).U32(), 3u);
}

TEST(InterpolatedIntegerFixDeathTest, OnlyTheFirst32FixedShadersPrint) {
    // A fresh process: the counter is the process's own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto fix_33_shaders = [] {
        testing::internal::CaptureStdout();
        // Each of the 33 shaders has one Param truncation to fix, hence the "1 truncations" in the
        // text. Hashes print in hexadecimal, so the 32nd shader is 0x20 and the 33rd, which must
        // be missing, is 0x21.
        for (u64 hash = 1; hash <= 33; ++hash) {
            Conversions c{IR::Opcode::ConvertS32F32, hash};
            Optimization::InterpolatedIntegerFixPass(c.program);
        }
        // A shader with nothing to fix neither prints nor counts.
        Conversions none{IR::Opcode::FPRoundEven32, 99};
        Optimization::InterpolatedIntegerFixPass(none.program);
        const std::string out = testing::internal::GetCapturedStdout();
        const bool first = out.find("Shader: interpolated integer fix, 1 truncations in "
                                    "0000000000000001\n") == 0;
        const bool has_32nd = out.find("in 0000000000000020\n") != std::string::npos;
        const bool has_33rd = out.find("in 0000000000000021\n") != std::string::npos;
        const auto lines = std::count(out.begin(), out.end(), '\n');
        // The findings go to stderr because a death test matches its pattern against the child's
        // stderr only.
        std::fprintf(stderr, "first=%d 32nd=%d 33rd=%d lines=%ld\n", first, has_32nd, has_33rd,
                     static_cast<long>(lines));
        std::fflush(stderr);
        // The child has to exit by itself: a death-test statement that simply returns counts as a
        // failure.
        std::_Exit(0);
    };
    EXPECT_EXIT(fix_33_shaders(), ExitedWithCode(0), "first=1 32nd=1 33rd=0 lines=32");
}

TEST(DirectMemoryAccessDeathTest, TheSwitchDecidesTheRecords) {
    // In this style each child starts the test binary anew, so the variable is set or removed
    // before that process runs the collection.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto collect = [](const char* env) {
        if (env != nullptr) {
            setenv("ZQ_DIRECT_MEMORY_ACCESS", env, 1);
        } else {
            // Removes a value inherited from the environment of the test run, which would
            // otherwise turn the switch on in the "unset" case.
            unsetenv("ZQ_DIRECT_MEMORY_ACCESS");
        }
        FragmentStage f;
        // Both fields are preset so that the switch's effect shows: without it the pass must clear
        // them to 0 and add no buffers, with it they must survive.
        f.info.uses_dma = true; // as the collection finds for a direct resource-table read
        f.info.readconst_modes = 3;
        Optimization::CollectShaderInfoPass(f.program);
        std::fprintf(stderr, "dma=%d modes=%u buffers=", f.info.uses_dma, f.info.readconst_modes);
        for (const BufferResource& buffer : f.info.buffers) {
            std::fprintf(stderr, "%u/%u/%u ", buffer.kind, buffer.used_types, buffer.is_written);
        }
        std::fprintf(stderr, "end\n");
        std::fflush(stderr);
        std::_Exit(0);
    };
    EXPECT_EXIT(collect(nullptr), ExitedWithCode(0), "dma=0 modes=0 buffers=end");
    // Each record prints as kind/used types/written, and their order is part of the check: the U64
    // record comes first, then the U32 one. The type numbers come from the enum, so the pattern
    // follows it if its values change.
    const std::string records = fmt::format("2/{}/1 3/{}/1 end", static_cast<u32>(IR::Type::U64),
                                            static_cast<u32>(IR::Type::U32));
    EXPECT_EXIT(collect("1"), ExitedWithCode(0),
                "Enabling DMA for shader 0xc0de0000abcd(.|\n)*dma=1 modes=3 buffers=" + records);
    const auto collect_into_a_full_list = [] {
        setenv("ZQ_DIRECT_MEMORY_ACCESS", "yes", 1);
        FragmentStage f;
        f.info.uses_dma = true;
        // One slot is free but two records are needed. The message still counts 39 buffers, so the
        // check for room comes before either record is added.
        f.info.buffers.resize(MAX_BUFFERS - 1);
        Optimization::CollectShaderInfoPass(f.program);
    };
    EXPECT_EXIT(collect_into_a_full_list(), ExitedWithCode(23),
                StopPattern("Assertion Failed!\nShader 0xc0de0000abcd has no room for its "
                            "direct-memory-access buffers (39 buffers)"));
}

} // namespace
} // namespace Shader::RecompilerTest
