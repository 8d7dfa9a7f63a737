// Ancillary-value extracts, masked bit counts and float class tests become plain IR that gives
// the same values.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::LowerHardwareIntrinsicsPass;

// Follows the store's value operand after the pass instead of the old extract pointer, so it sees
// whatever the store now uses. The rows place the sample index in bits 8 to 11 and the
// render-target index in bits 16 to 26. An extract covering a whole field collapses to the
// attribute read itself; a narrower one keeps an extract with its offset rebased, so offset 17
// becomes 17 - 16 = 1.
TEST(LowerHardwareIntrinsicsPass, AncillaryFieldsReadTheirOwnAttributes) {
    struct Case {
        u32 offset;
        u32 width;
        Attribute attribute; // the attribute read
        bool plain;          // the read itself, no extract
        // Offset counted from the start of the field. It is compared only when plain is false, so
        // the plain rows just hold 0.
        u32 inner_offset;
    };
    const Case cases[] = {
        {8, 4, Attribute::SampleIndex, true, 0},
        {8, 1, Attribute::SampleIndex, false, 0},
        {9, 3, Attribute::SampleIndex, false, 1},
        {16, 11, Attribute::RenderTargetIndex, true, 0},
        {17, 4, Attribute::RenderTargetIndex, false, 1},
    };
    for (const Case& c : cases) {
        ProgramFixture f;
        Block* const b = f.NewBlock();
        Inst* const read =
            f.Add(b, Opcode::GetAttributeU32, {Value{Attribute::PackedAncillary}, Imm(0)});
        Inst* const extract =
            f.Add(b, Opcode::BitFieldUExtract, {V(read), Imm(c.offset), Imm(c.width)});
        // The store gives the extract a user, and its third operand is where the replacement shows
        // up.
        Inst* const store = f.Add(b, Opcode::StoreBufferU32, {Imm(0), Imm(0), V(extract)});
        LowerHardwareIntrinsicsPass(f.program);
        const Value stored = store->Arg(2);
        // Guards the Inst() calls below, which need the operand to be an instruction and not a
        // constant.
        ASSERT_FALSE(stored.IsImmediate());
        Inst* attribute_read = stored.Inst();
        if (!c.plain) {
            ASSERT_EQ(stored.Inst()->GetOpcode(), Opcode::BitFieldUExtract) << c.offset;
            EXPECT_EQ(stored.Inst()->Arg(1), Imm(c.inner_offset));
            EXPECT_EQ(stored.Inst()->Arg(2), Imm(c.width));
            // Step through the remaining extract so that both kinds of row end at the attribute
            // read checked below.
            attribute_read = stored.Inst()->Arg(0).Inst();
        }
        ASSERT_EQ(attribute_read->GetOpcode(), Opcode::GetAttributeU32);
        EXPECT_EQ(attribute_read->Arg(0).Attribute(), c.attribute) << c.offset << " " << c.width;
    }
}

// Both extracts share one read but need different attributes, so retargeting that read for the
// first would spoil the second. The program is run as well as inspected, because the fault would
// show only in the values.
TEST(LowerHardwareIntrinsicsPass, TwoExtractsOfOneReadAreBothRight) {
    // Sample index then render-target index from one ancillary read, run in the evaluator with
    // sample 5 and render target 0x3A1: the second extract must not read a stale 0.
    ProgramFixture f;
    Block* const b = f.NewBlock();
    Inst* const read =
        f.Add(b, Opcode::GetAttributeU32, {Value{Attribute::PackedAncillary}, Imm(0)});
    Inst* const sample = f.Add(b, Opcode::BitFieldUExtract, {V(read), Imm(8), Imm(4)});
    Inst* const target = f.Add(b, Opcode::BitFieldUExtract, {V(read), Imm(16), Imm(11)});
    f.Add(b, Opcode::StoreBufferU32, {Imm(0), Imm(0), V(sample)});
    f.Add(b, Opcode::StoreBufferU32, {Imm(0), Imm(4), V(target)});
    LowerHardwareIntrinsicsPass(f.program);
    f.ComputePostOrder();
    Optimization::DeadCodeEliminationPass(f.program);
    Evaluator eval;
    // The arguments are attribute, component, lane and value. The packed attribute is given no
    // value here, so the expected outputs depend on the two separate attributes being read.
    eval.SetAttributeU32(Attribute::SampleIndex, 0, 0, 5);
    eval.SetAttributeU32(Attribute::RenderTargetIndex, 0, 0, 0x3A1);
    // Room for two words, zeroed, so a store that never happened would read as 0 and match neither
    // expected value.
    eval.Buffer(0).assign(8, 0);
    eval.Run(*b);
    u32 out[2];
    std::memcpy(out, eval.Buffer(0).data(), sizeof(out));
    EXPECT_EQ(out[0], 5u);
    EXPECT_EQ(out[1], 0x3A1u);
    for (const Inst& inst : *b) {
        EXPECT_FALSE(inst.GetOpcode() == Opcode::GetAttributeU32 &&
                     inst.Arg(0).Attribute() == Attribute::PackedAncillary)
            << "the ancillary read has no user left and dead-code elimination removed it";
    }
}

// Three ranges that match no field: bits 16 to 27 run one bit past the 11-bit render-target field,
// bits 12 to 15 lie in the gap between the fields, and bits 0 to 3 lie below the sample index.
// EXPECT_EXIT runs the block in a child process and needs both exit code 23 and a matching message
// on stderr.
TEST(LowerHardwareIntrinsicsDeathTest, AncillaryExtractsOutsideTheFieldsStop) {
    // One element must spell out std::pair, since the loop cannot deduce a type from bare braces;
    // the other two are converted to it.
    for (const auto& [offset, width] : {std::pair{16u, 12u}, {12u, 4u}, {0u, 4u}}) {
        EXPECT_EXIT(
            {
                ProgramFixture f;
                Block* const b = f.NewBlock();
                Inst* const read =
                    f.Add(b, Opcode::GetAttributeU32, {Value{Attribute::PackedAncillary}, Imm(0)});
                f.Add(b, Opcode::BitFieldUExtract, {V(read), Imm(offset), Imm(width)});
                LowerHardwareIntrinsicsPass(f.program);
            },
            testing::ExitedWithCode(23),
            fmt::format("Unhandled bitfield extract from ancillary VGPR offset={}, bits={}", offset,
                        width));
    }
}

// With an offset loaded from a buffer, the field cannot be chosen at compile time. The pass must
// neither stop, as it does for bad constant ranges, nor redirect the extract away from the packed
// read.
TEST(LowerHardwareIntrinsicsPass, ComputedAncillaryFieldIsLeftAlone) {
    ProgramFixture f;
    Block* const b = f.NewBlock();
    Inst* const read =
        f.Add(b, Opcode::GetAttributeU32, {Value{Attribute::PackedAncillary}, Imm(0)});
    Inst* const offset = f.Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(0)});
    Inst* const extract = f.Add(b, Opcode::BitFieldUExtract, {V(read), V(offset), Imm(4)});
    LowerHardwareIntrinsicsPass(f.program);
    EXPECT_EQ(extract->GetOpcode(), Opcode::BitFieldUExtract);
    EXPECT_EQ(extract->Arg(0), V(read));
}

// Runs the same block before and after lowering, for all 1024 masks of ten class bits, and
// compares the results value by value.
TEST(LowerHardwareIntrinsicsPass, EveryClassMaskMatchesTheClassDefinition) {
    // Covers all ten classes: zeros, subnormals, normals and infinities of both signs, and quiet
    // and signalling NaNs. 0x007FFFFF is the largest subnormal, next to the smallest normal, where
    // an off-by-one in an exponent test would show. A NaN is quiet when the top fraction bit,
    // 0x00400000, is set.
    const f32 values[] = {
        0.0f,
        -0.0f,
        std::numeric_limits<f32>::denorm_min(),
        -std::numeric_limits<f32>::denorm_min(),
        std::bit_cast<f32>(0x007FFFFFu),
        1.5f,
        -1.5f,
        std::numeric_limits<f32>::max(),
        std::numeric_limits<f32>::infinity(),
        -std::numeric_limits<f32>::infinity(),
        std::bit_cast<f32>(0x7FC00000u), // quiet NaN
        std::bit_cast<f32>(0xFFC00001u), // negative quiet NaN
        std::bit_cast<f32>(0x7F800001u), // signalling NaN
        std::bit_cast<f32>(0xFFBFFFFFu), // negative signalling NaN
    };
    constexpr u32 NUM_VALUES = static_cast<u32>(std::size(values));
    for (u32 mask = 0; mask < 1024; ++mask) {
        ProgramFixture f;
        Block* const b = f.NewBlock();
        // One block tests all the values, with value i at byte 4 * i of both the input and the
        // output buffer.
        for (u32 i = 0; i < NUM_VALUES; ++i) {
            Inst* const x = f.Add(b, Opcode::LoadBufferF32, {Imm(0), Imm(4 * i)});
            Inst* const test = f.Add(b, Opcode::FPCmpClass32, {V(x), Imm(mask)});
            f.Add(b, Opcode::StoreBufferU32,
                  {Imm(1), Imm(4 * i), V(f.Add(b, Opcode::SelectU32, {V(test), Imm(1), Imm(0)}))});
        }
        // Captures the block by reference, so each call runs the instructions as they stand then.
        // A fresh evaluator per call keeps results of the first run out of the second.
        const auto run = [&] {
            Evaluator eval;
            auto& in = eval.Buffer(0);
            in.resize(4 * NUM_VALUES);
            std::memcpy(in.data(), values, in.size());
            // The select writes only 0 or 1, so an output left unwritten stays 0xEE and cannot
            // pass for a result.
            eval.Buffer(1).assign(4 * NUM_VALUES, 0xEE);
            eval.Run(*b);
            return eval.Buffer(1);
        };
        // The evaluator's class test is the class definition (sign, exponent, fraction, quiet
        // bit, one class bit each); the lowered IR must give the same for every value.
        const std::vector<u8> expected = run();
        // The pass rewrites the block in place, so the expected bytes had to be taken before this
        // call.
        LowerHardwareIntrinsicsPass(f.program);
        for (const Inst& inst : *b) {
            ASSERT_NE(inst.GetOpcode(), Opcode::FPCmpClass32);
        }
        const std::vector<u8> got = run();
        for (u32 i = 0; i < NUM_VALUES; ++i) {
            // The word is 0 or 1, so its lowest byte holds the whole answer and comparing one byte
            // in four is enough.
            ASSERT_EQ(got[4 * i], expected[4 * i])
                << fmt::format("mask {:#x} value {:#010x}", mask, std::bit_cast<u32>(values[i]));
        }
        // An absolute check beside the relative one: with all ten bits set the answer is 1
        // whatever the evaluator's class test says.
        if (mask == 0x3FF) {
            for (u32 i = 0; i < NUM_VALUES; ++i) {
                ASSERT_EQ(got[4 * i], 1u) << "every class is in 0x3FF";
            }
        }
    }
}

// Pins the exact text for the masks with short forms. 0x3 is both NaN classes, and 0x204 (bits 2
// and 9) is both infinities. 0x1F8 (bits 3 to 8) is the six finite classes, which is 0x3FF without
// the other two masks, hence not (NaN or infinity).
TEST(LowerHardwareIntrinsicsPass, ThreeShapesKeepTheirTests) {
    const auto lowered = [](u32 mask) {
        ProgramFixture f;
        Block* const b = f.NewBlock();
        Inst* const test = f.Add(b, Opcode::FPCmpClass32, {Value{1.0f}, Imm(mask)});
        f.Add(b, Opcode::ConditionRef, {V(test)});
        LowerHardwareIntrinsicsPass(f.program);
        return f.Text();
    };
    EXPECT_EQ(lowered(0x3), "b0:\n  %0 = FPIsNan32 1f\n  %1 = ConditionRef %0\n");
    EXPECT_EQ(lowered(0x204), "b0:\n  %0 = FPIsInf32 1f\n  %1 = ConditionRef %0\n");
    // Void marks the place of the replaced class test; the new instructions go in front of it, so
    // they are defined before the ConditionRef that uses them.
    EXPECT_EQ(lowered(0x1F8), R"(b0:
  %0 = FPIsInf32 1f
  %1 = FPIsNan32 1f
  %2 = LogicalOr %1, %0
  %3 = LogicalNot %2
  Void
  %4 = ConditionRef %3
)");
}

// Unlike a computed ancillary offset, which is left alone, a class mask that is not a constant
// ends the process with code 23.
TEST(LowerHardwareIntrinsicsDeathTest, ComputedClassMaskStops) {
    EXPECT_EXIT(
        {
            ProgramFixture f;
            Block* const b = f.NewBlock();
            Inst* const mask = f.Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(0)});
            f.Add(b, Opcode::FPCmpClass32, {Value{1.0f}, V(mask)});
            LowerHardwareIntrinsicsPass(f.program);
        },
        testing::ExitedWithCode(23), "Unable to resolve compare operation");
}

TEST(LowerHardwareIntrinsicsPass, MaskedBitCountCountsLanesBelowOverAWave) {
    // Each lane counts the set bits of v under the lanes below it, in the half the third
    // operand names, plus the addend; the reference is the evaluator's own MaskedBitCount32.
    for (const bool high : {false, true}) {
        ProgramFixture f;
        Block* const b = f.NewBlock();
        // Sixteen bits are set, in uneven runs, so a mask that is off by a lane changes the count
        // for many lanes. A lane above the whole half gets 16 + 7 = 23.
        const u32 v = 0xA5C3F00Fu;
        Inst* const count = f.Add(b, Opcode::MaskedBitCount32, {Imm(v), Imm(7), Value{high}});
        f.Add(b, Opcode::StoreBufferU32, {Imm(1), Imm(0), V(count)});
        Evaluator reference{64};
        reference.Buffer(1).assign(4, 0);
        reference.Run(*b);
        std::vector<u32> expected(64);
        for (u32 lane = 0; lane < 64; ++lane) {
            // Read from the count itself while it is still the original instruction; after the
            // pass the value is taken from the store instead.
            expected[lane] = reference.Get(V(count), lane).U32();
        }
        LowerHardwareIntrinsicsPass(f.program);
        Evaluator eval{64};
        eval.Buffer(1).assign(4, 0);
        for (u32 lane = 0; lane < 64; ++lane) {
            // Lane 0 gives 0, and lane 33 gives a full low word and 1 in the high word. The shift
            // must be 64-bit, since lanes go up to 63.
            const u64 below = (u64{1} << lane) - 1;
            // The lowered code takes its mask from this attribute, with component 0 for lanes 0 to
            // 31 and component 1 for lanes 32 to 63, so each lane must be given its own pair
            // before the run.
            eval.SetAttributeU32(Attribute::SubgroupLtMask, 0, lane, static_cast<u32>(below));
            eval.SetAttributeU32(Attribute::SubgroupLtMask, 1, lane, static_cast<u32>(below >> 32));
        }
        eval.Run(*b);
        // The store was added last and is still the last instruction, so its third operand is the
        // lowered count.
        const Value stored = b->Instructions().back().Arg(2);
        for (u32 lane = 0; lane < 64; ++lane) {
            const u32 base = high ? 32u : 0u;
            // Number of lanes below this one within the chosen half. Lane 40 gives 32 for the low
            // half and 40 - 32 = 8 for the high half; lanes 0 to 32 give 0 for the high half.
            const u32 n = lane <= base ? 0u : std::min(lane - base, 32u);
            // Shifting a 32-bit value by 32 is undefined in C++, so the full mask is written out.
            const u32 lanes = n == 32 ? ~0u : (1u << n) - 1;
            EXPECT_EQ(eval.Get(stored, lane).U32(), std::popcount(v & lanes) + 7u) << lane;
            EXPECT_EQ(eval.Get(stored, lane).U32(), expected[lane]) << lane;
        }
    }
}

} // namespace
} // namespace Shader::IR::Testing
