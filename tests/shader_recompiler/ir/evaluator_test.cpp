// The reference evaluator itself, on cases whose answers come from the host: lane operations
// over 64 lanes, packing against hand-computed words, and undefined results reported.

#include <bit>

#include <gtest/gtest.h>

#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace Shader::IR {
namespace {

using Testing::BlockFixture;
using Testing::EvaluationError;
using Testing::Evaluator;

// Emits small IR programs into a block, runs them through the evaluator and compares what comes
// out with answers worked out by hand or by the host. Instructions are emitted first; lane count,
// exec mask and shared memory are set on the evaluator before Run, and results are then read per
// lane with Get or from registers and shared memory. Where an operation has no defined result, Run
// itself throws EvaluationError, so those cases never read a value back.
TEST(Evaluator, LaneOperationsSeeEveryLane) {
    BlockFixture f;
    IREmitter ir{*f.block};
    const U32 lane = ir.MakeInst<U32>(Opcode::LaneId);
    const U1 odd = ir.INotEqual(ir.BitwiseAnd(lane, U32{Value{1u}}), U32{Value{0u}});
    const U64 mask = ir.Ballot(odd);
    // The first lane is the first active one. With lanes 0 to 2 off that is lane 3, so each lane
    // receives 3 + 7 = 10.
    const U32 first = ir.MakeInst<U32>(Opcode::ReadFirstLane, ir.IAdd(lane, U32{Value{7u}}));
    const U32 swapped = ir.MakeInst<U32>(Opcode::ShuffleXor, lane, Value{1u});
    const U32 quad = ir.MakeInst<U32>(Opcode::QuadBroadcast, lane, Value{2u});
    ir.SetVectorReg(VectorReg{0}, swapped);

    Evaluator eval{64};
    // Clears bits 0 to 2, so lanes 0 to 2 are inactive. This separates operations that follow the
    // mask (ballot, first lane, register writes) from the shuffles, whose results are checked in
    // inactive lanes too.
    eval.SetExecMask(~0ull << 3);
    eval.Run(*f.block);
    for (u32 l = 0; l < 64; ++l) {
        // The odd lanes alone give a low nibble of 1010; dropping inactive lane 1 leaves 1000,
        // hence the final 8. The same mask is expected in each lane, not just in the lanes that
        // voted.
        EXPECT_EQ(eval.Get(mask, l).U64(), 0xAAAAAAAAAAAAAAA8ull);
        EXPECT_EQ(eval.Get(first, l).U32(), 10u);
        // Lane 3 is active but its partner, lane 2, is not, and the expected value is still 2: the
        // shuffle reads values of inactive lanes.
        EXPECT_EQ(eval.Get(swapped, l).U32(), l ^ 1);
        // Clearing the low two bits finds the start of the quad. Lane 5 belongs to the quad
        // starting at 4 and takes the value of lane 6.
        EXPECT_EQ(eval.Get(quad, l).U32(), (l & ~3u) + 2);
        EXPECT_EQ(eval.VectorReg(0, l), l < 3 ? 0u : (l ^ 1)) << "inactive lanes keep registers";
    }
}

TEST(Evaluator, WriteLaneReplacesOnlyTheNamedLane) {
    BlockFixture f;
    IREmitter ir{*f.block};
    const U32 lane = ir.MakeInst<U32>(Opcode::LaneId);
    // The operands are the old value, the new value and then the lane number, so lane 5 becomes 99
    // and the others keep their own number.
    const U32 written = ir.MakeInst<U32>(Opcode::WriteLane, lane, Value{99u}, Value{5u});
    Evaluator eval{8};
    eval.Run(*f.block);
    for (u32 l = 0; l < 8; ++l) {
        EXPECT_EQ(eval.Get(written, l).U32(), l == 5 ? 99u : l) << "lane " << l;
    }
}

TEST(Evaluator, NarrowShufflesNumberTheSecondVectorAfterTheFirst) {
    BlockFixture f;
    IREmitter ir{*f.block};
    const Value a2 = ir.CompositeConstruct(U32{Value{10u}}, U32{Value{11u}});
    const Value b2 = ir.CompositeConstruct(U32{Value{20u}}, U32{Value{21u}});
    const Value a3 = ir.CompositeConstruct(U32{Value{10u}}, U32{Value{11u}}, U32{Value{12u}});
    const Value b3 = ir.CompositeConstruct(U32{Value{20u}}, U32{Value{21u}}, U32{Value{22u}});
    // Selectors count through both vectors as one list. With two components each, 0 and 1 pick
    // from a2 and 2 and 3 from b2, so {1, 2} gives 11 and 20. A numbering that began the second
    // vector at 4 whatever the width would fail here.
    const Value s2 = ir.MakeInst(Opcode::CompositeShuffleU32x2, a2, b2, Value{1u}, Value{2u});
    // With three components the second vector starts at 3: selectors {2, 3, 5} give 12, 20 and 22.
    const Value s3 =
        ir.MakeInst(Opcode::CompositeShuffleU32x3, a3, b3, Value{2u}, Value{3u}, Value{5u});
    Evaluator eval;
    eval.Run(*f.block);
    EXPECT_EQ(eval.Get(s2).U32(0), 11u);
    EXPECT_EQ(eval.Get(s2).U32(1), 20u);
    EXPECT_EQ(eval.Get(s3).U32(0), 12u);
    EXPECT_EQ(eval.Get(s3).U32(1), 20u);
    EXPECT_EQ(eval.Get(s3).U32(2), 22u);
}

TEST(Evaluator, PackingMatchesHandComputedWords) {
    BlockFixture f;
    IREmitter ir{*f.block};
    const Value pair = ir.CompositeConstruct(F32{Value{1.0f}}, F32{Value{-2.0f}});
    const U32 half = ir.Pack2x16(AmdGpu::NumberFormat::Float, pair);
    const U32 unorm = ir.Pack4x8(AmdGpu::NumberFormat::Unorm,
                                 ir.CompositeConstruct(F32{Value{0.0f}}, F32{Value{1.0f}},
                                                       F32{Value{0.5f}}, F32{Value{2.0f}}));
    const Value back = ir.Unpack2x16(AmdGpu::NumberFormat::Float, half);
    Evaluator eval;
    eval.Run(*f.block);
    // The first component goes to the low half: 1.0 is 0x3C00 and -2.0 is 0xC000.
    EXPECT_EQ(eval.Get(half).U32(), 0xC0003C00u);
    // Components fill the word from the low byte up: 0.0 gives 00, 1.0 gives FF, 0.5 * 255 = 127.5
    // rounds to 0x80, and 2.0 is clamped to FF.
    EXPECT_EQ(eval.Get(unorm).U32(), 0xFF80FF00u);
    EXPECT_EQ(eval.Get(back).F32(1), -2.0f);
}

TEST(Evaluator, SharedAtomicsRunInLaneOrderAndGdsIsSeparate) {
    BlockFixture f;
    IREmitter ir{*f.block};
    const U32 lane = ir.MakeInst<U32>(Opcode::LaneId);
    const U32 one{Value{1u}};
    // Lanes add 1, 2, 3 and 4 in turn to the dword at byte address 4. Each gets the value before
    // its own addition, 0, 1, 3 and 6, and the memory ends at 10. A different lane order would
    // change the returned values but not the sum.
    const U32U64 before = ir.SharedAtomicIAdd(U32{Value{4u}}, ir.IAdd(lane, one), false);
    (void)ir.SharedAtomicIMax(U32{Value{0u}}, lane, false, true);
    ir.WriteShared(16, ir.UConvert(16, lane), U32{Value{8u}}, false);
    const Value wide = ir.LoadShared(64, U32{Value{0u}}, false);
    Evaluator eval{4};
    // Sizes are in bytes and are set before Run. The accesses end at byte 9 of shared memory,
    // while the maximum in GDS needs a single dword.
    eval.SharedMemory().resize(16);
    eval.SharedMemory(true).resize(4);
    eval.Run(*f.block);
    const u32 expected_before[] = {0, 1, 3, 6};
    for (u32 l = 0; l < 4; ++l) {
        EXPECT_EQ(eval.Get(before, l).U32(), expected_before[l]);
    }
    // The load covers dwords 0 and 1. Its low half must be 0: the maximum written to address 0
    // went to GDS and must not show up in shared memory.
    EXPECT_EQ(eval.Get(wide).U64(), u64{10} << 32) << "shared dword 1 holds the sum";
    EXPECT_EQ(eval.SharedMemory()[8], 3u) << "the last lane's store wins";
    EXPECT_EQ(eval.SharedMemory(true)[0], 3u);
}

// Half-float bits from Python's struct module ('<e'), for the F32 inputs given by their bits;
// round-to-nearest-even ties included:
//   struct.unpack('<H', struct.pack('<e', struct.unpack('<f', bits)[0]))
TEST(Evaluator, HalfConversionMatchesPython) {
    // Edge rows: 0x477fe000 is 65504, the largest finite half; 0x38800000 is the smallest normal
    // half and 0x33800000 the smallest subnormal. 0x33000000 lies midway between 0 and that
    // subnormal and goes to the even 0. 0x3f801000 and 0x3f803000 are ties above 1.0, one rounding
    // down to 0x3c00 and the other up to 0x3c02.
    const std::pair<u32, u16> cases[]{
        {0x00000000, 0x0000}, {0x80000000, 0x8000}, {0x3f800000, 0x3c00}, {0xc0000000, 0xc000},
        {0x3f000000, 0x3800}, {0x477fe000, 0x7bff}, {0x322bcc77, 0x0000}, {0x38800000, 0x0400},
        {0x33800000, 0x0001}, {0x3eaaaaab, 0x3555}, {0x40490fdb, 0x4248}, {0xc49a5000, 0xe4d2},
        {0x33000000, 0x0000}, {0x3f801000, 0x3c00}, {0x3f803000, 0x3c02},
    };
    for (const auto& [input, expected] : cases) {
        BlockFixture f;
        IREmitter ir{*f.block};
        const Value half = ir.FPConvert(16, F32{Value{std::bit_cast<f32>(input)}});
        const Value packed = ir.Pack2x16(
            AmdGpu::NumberFormat::Float,
            ir.CompositeConstruct(F32{Value{std::bit_cast<f32>(input)}}, F32{Value{0.0f}}));
        Evaluator eval;
        eval.Run(*f.block);
        EXPECT_EQ(eval.Get(half).U32(), expected) << std::hex << input;
        // The second component is 0.0, so the high half is zero and the whole word can be
        // compared. Both paths to a half must round alike.
        EXPECT_EQ(eval.Get(packed).U32(), expected) << std::hex << input;
    }
}

// Fields follow the constant folds and SPIR-V: a count of 32 takes the whole word, a count of 0
// gives 0, and a field reaching past bit 31 has no defined result.
TEST(Evaluator, BitFieldExtractCoversTheWholeWord) {
    struct Case {
        Opcode op;
        u32 base, offset, count, expected;
    };
    // The signed rows differ in the top bit of the field: 0xF00 at offset 8 yields 0xF, whose sign
    // bit fills the word, while 0x700 yields 7 and stays positive.
    const Case cases[]{
        {Opcode::BitFieldUExtract, 0x89ABCDEFu, 0, 32, 0x89ABCDEFu},
        {Opcode::BitFieldSExtract, 0x89ABCDEFu, 0, 32, 0x89ABCDEFu},
        {Opcode::BitFieldUExtract, 0x89ABCDEFu, 8, 0, 0},
        {Opcode::BitFieldUExtract, 0x89ABCDEFu, 28, 4, 0x8},
        {Opcode::BitFieldSExtract, 0xF00u, 8, 4, 0xFFFFFFFFu},
        {Opcode::BitFieldSExtract, 0x700u, 8, 4, 0x7},
    };
    for (const Case& c : cases) {
        BlockFixture f;
        IREmitter ir{*f.block};
        const U32 field = ir.MakeInst<U32>(c.op, Value{c.base}, Value{c.offset}, Value{c.count});
        Evaluator eval;
        eval.Run(*f.block);
        EXPECT_EQ(eval.Get(field).U32(), c.expected)
            << NameOf(c.op) << " offset " << c.offset << " count " << c.count;
    }
    // 16 + 17 = 33 passes the end of the word by one bit. The second pair shows that an empty
    // field is no exception: with count 0, an offset of 33 is still an error.
    for (const auto& [offset, count] : {std::pair{16u, 17u}, std::pair{33u, 0u}}) {
        BlockFixture f;
        IREmitter ir{*f.block};
        (void)ir.MakeInst<U32>(Opcode::BitFieldUExtract, Value{1u}, Value{offset}, Value{count});
        Evaluator eval;
        EXPECT_THROW(eval.Run(*f.block), EvaluationError) << offset << " " << count;
    }
}

// Float-to-integer conversions truncate toward zero; only an integer part outside the result's
// range is undefined.
TEST(Evaluator, FloatToIntegerConversionsTruncateBeforeTheRangeCheck) {
    BlockFixture f;
    IREmitter ir{*f.block};
    // The inputs are F64 because an f32 near 2^31 cannot hold a fraction. Both values lie outside
    // the signed range before truncation and on its limits after it.
    const U32U64 low = ir.ConvertFToS(32, F64{Value{-2147483648.75}});
    const U32U64 high = ir.ConvertFToS(32, F64{Value{2147483647.75}});
    // Truncation gives zero, which an unsigned result can hold, so a negative input is not an
    // error in itself.
    const U32U64 small = ir.ConvertFToU(32, F32{Value{-0.75f}});
    Evaluator eval;
    eval.Run(*f.block);
    EXPECT_EQ(eval.Get(low).U32(), 0x80000000u);
    EXPECT_EQ(eval.Get(high).U32(), 0x7FFFFFFFu);
    EXPECT_EQ(eval.Get(small).U32(), 0u);
    // The nearest whole numbers beyond each end of the signed range. Each gets its own block, so a
    // throw can come from that one conversion alone.
    for (const f64 outside : {-2147483649.0, 2147483648.0}) {
        BlockFixture g;
        IREmitter ir2{*g.block};
        (void)ir2.ConvertFToS(32, F64{Value{outside}});
        Evaluator eval2;
        EXPECT_THROW(eval2.Run(*g.block), EvaluationError) << outside;
    }
}

// 2^32 is one more than the largest u32 and is exact as an f32. Nothing uses the result, and the
// conversion must still be evaluated and reported.
TEST(Evaluator, UndefinedResultsAreErrors) {
    BlockFixture f;
    IREmitter ir{*f.block};
    (void)ir.ConvertFToU(32, F32{Value{4294967296.0f}});
    Evaluator eval;
    EXPECT_THROW(eval.Run(*f.block), EvaluationError);
}

} // namespace
} // namespace Shader::IR
