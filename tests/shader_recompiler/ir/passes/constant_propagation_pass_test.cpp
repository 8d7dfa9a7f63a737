// Constant propagation: the chains that fold in one sweep, the folds that must not happen, the
// inverse pairs that fold only when their round trip is exact (checked on every field value with
// the reference evaluator), and the stops.

#include <bit>
#include <functional>

#include <gtest/gtest.h>

#include "shader_recompiler/common/ir_evaluator.h"
#include "shader_recompiler/ir/passes/pass_test_util.h"

namespace Shader::IR::Testing {
namespace {

using Optimization::ConstantPropagationPass;

/// One block; the pass runs over it alone.
struct OneBlock : ProgramFixture {
    // Built by a member initializer, which runs after the ProgramFixture base is constructed, so
    // NewBlock() already has its program to work on.
    Block* b = NewBlock();
    // A load result is not an immediate, so the tests use it as the unknown operand. Loads read
    // buffer 0 and stores write buffer 1, which keeps the two apart in the printed text.
    Inst* Load(u32 offset) { return Add(b, Opcode::LoadBufferU32, {Imm(0), Imm(offset)}); }
    // Gives a value a user. After the pass, the operand printed here shows what the value was
    // replaced with.
    void Store(const Value& value, u32 offset = 0) {
        Add(b, Opcode::StoreBufferU32, {Imm(1), Imm(offset), value});
    }
    void Run() {
        // The block order has to be filled in before the pass is given the program.
        ComputePostOrder();
        ConstantPropagationPass(program);
    }
};

// One run must be enough: 5 + x is first turned into x + 5, so when the sweep reaches (x + 5) + 7
// it finds the constant on the right and merges both into x + 12.
TEST(ConstantPropagationPass, AssociativeChainsMergeInOneSweep) {
    OneBlock f;
    Inst* const x = f.Load(0);
    Inst* const swapped = f.Add(f.b, Opcode::IAdd32, {Imm(5), V(x)});
    Inst* const merged = f.Add(f.b, Opcode::IAdd32, {V(swapped), Imm(7)});
    f.Store(V(merged));
    // Adding 0 yields the other operand itself, so the store at 4 reads %0 and the add becomes
    // Void.
    Inst* const zero_add = f.Add(f.b, Opcode::IAdd32, {V(x), Imm(0)});
    f.Store(V(zero_add), 4);
    // The sum wraps modulo 2^32: 0xFFFFFFFF + 2 gives 1.
    Inst* const wraps = f.Add(f.b, Opcode::IAdd32, {Imm(0xFFFFFFFFu), Imm(2)});
    f.Store(V(wraps), 8);
    Inst* const times_zero = f.Add(f.b, Opcode::IMul32, {V(x), Imm(0)});
    f.Store(V(times_zero), 12);
    Inst* const three_x = f.Add(f.b, Opcode::IMul32, {Imm(3), V(x)});
    f.Store(V(three_x), 16);
    // The same swap and merge for multiplication: 2 * (x * 3) becomes x * 6, and the constants are
    // multiplied rather than added.
    Inst* const nested = f.Add(f.b, Opcode::IMul32, {Imm(2), V(three_x)});
    f.Store(V(nested), 20);
    f.Run();
    // A folded instruction stays in place as Void and takes no number, so a fold gained or lost
    // renumbers the values after it. %1 and %3 remain after their users were merged past them: the
    // pass leaves instructions that lost their users.
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferU32 0, 0
  %1 = IAdd32 %0, 5
  %2 = IAdd32 %0, 12
  StoreBufferU32 1, 0, %2
  Void
  StoreBufferU32 1, 4, %0
  Void
  StoreBufferU32 1, 8, 1
  Void
  StoreBufferU32 1, 12, 0
  %3 = IMul32 %0, 3
  StoreBufferU32 1, 16, %3
  %4 = IMul32 %0, 6
  StoreBufferU32 1, 20, %4
)");
}

TEST(ConstantPropagationPass, LogicalPairsSwapMergeAndFold) {
    OneBlock f;
    Inst* const y = f.Add(f.b, Opcode::IEqual32, {V(f.Load(0)), Imm(1)});
    // A U1 is made storable by selecting 1 for true and 2 for false. If the condition folds, the
    // select folds too and the store shows a plain 1 or 2; otherwise a SelectU32 on the surviving
    // condition is printed.
    const auto store = [&f](Inst* value, u32 at) {
        f.Store(V(f.Add(f.b, Opcode::SelectU32, {V(value), Imm(1), Imm(2)})), at);
    };
    store(f.Add(f.b, Opcode::LogicalAnd, {V(y), Value{false}}), 0);
    store(f.Add(f.b, Opcode::LogicalOr, {Value{true}, V(y)}), 4);
    // And of y with itself is not simplified and stays as %2. It is there to put a second And
    // underneath the one with false.
    Inst* const inner = f.Add(f.b, Opcode::LogicalAnd, {V(y), V(y)});
    Inst* const inner_false = f.Add(f.b, Opcode::LogicalAnd, {V(inner), Value{false}});
    // Needs the result of the line before in the same sweep: inner_false has already become false,
    // so true && false folds and the select stores 2.
    store(f.Add(f.b, Opcode::LogicalAnd, {Value{true}, V(inner_false)}), 8);
    store(f.Add(f.b, Opcode::LogicalOr, {V(y), Value{false}}), 12);
    // Only the outer Not becomes Void, its user going straight to y. The inner one is still
    // printed as %4, now without a user.
    store(f.Add(f.b, Opcode::LogicalNot, {V(f.Add(f.b, Opcode::LogicalNot, {V(y)}))}), 16);
    // Choosing true when y holds and false otherwise is y itself, so this folds although its
    // condition is not an immediate.
    store(f.Add(f.b, Opcode::SelectU1, {V(y), Value{true}, Value{false}}), 20);
    f.Run();
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferU32 0, 0
  %1 = IEqual32 %0, 1
  Void
  Void
  StoreBufferU32 1, 0, 2
  Void
  Void
  StoreBufferU32 1, 4, 1
  %2 = LogicalAnd %1, %1
  Void
  Void
  Void
  StoreBufferU32 1, 8, 2
  Void
  %3 = SelectU32 %1, 1, 2
  StoreBufferU32 1, 12, %3
  %4 = LogicalNot %1
  Void
  %5 = SelectU32 %1, 1, 2
  StoreBufferU32 1, 16, %5
  Void
  %6 = SelectU32 %1, 1, 2
  StoreBufferU32 1, 20, %6
)");
}

TEST(ConstantPropagationPass, SelectsFoldOnImmediateConditionsOnly) {
    OneBlock f;
    Inst* const a = f.Load(0);
    Inst* const c = f.Add(f.b, Opcode::IEqual32, {V(a), Imm(3)});
    f.Store(V(f.Add(f.b, Opcode::SelectU32, {Value{false}, V(a), Imm(9)})), 0);
    // Immediate arms are not enough: with a computed condition the select stays, here as %2.
    f.Store(V(f.Add(f.b, Opcode::SelectU32, {V(c), Imm(1), Imm(0)})), 4);
    // SelectU64 is left alone even with an immediate condition, unlike the U32 select above.
    Inst* const wide = f.Add(f.b, Opcode::SelectU64, {Value{true}, Value{u64{1}}, Value{u64{2}}});
    f.Add(f.b, Opcode::StoreBufferU64, {Imm(1), Imm(8), V(wide)});
    f.Run();
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferU32 0, 0
  %1 = IEqual32 %0, 3
  Void
  StoreBufferU32 1, 0, 9
  %2 = SelectU32 %1, 1, 0
  StoreBufferU32 1, 4, %2
  %3 = SelectU64 true, 1ull, 2ull
  StoreBufferU64 1, 8, %3
)");
}

TEST(ConstantPropagationPass, CompositePatternsResolveThroughInsertChains) {
    OneBlock f;
    Inst* const a = f.Load(0);
    Inst* const b = f.Load(4);
    Inst* const c = f.Load(8);
    Inst* const d = f.Load(12);
    Inst* const abc = f.Add(f.b, Opcode::CompositeConstructU32x3, {V(a), V(b), V(c)});
    Inst* const ins = f.Add(f.b, Opcode::CompositeInsertU32x3, {V(abc), V(d), Imm(1)});
    // Index 1 is the one the insert wrote, so the extract resolves to d (%3).
    f.Store(V(f.Add(f.b, Opcode::CompositeExtractU32x3, {V(ins), Imm(1)})), 0);
    // Index 2 was not touched by the insert, so the search goes on to the construct below it and
    // ends at c (%2).
    f.Store(V(f.Add(f.b, Opcode::CompositeExtractU32x3, {V(ins), Imm(2)})), 4);
    // The insert index is the loaded value a, so it cannot be known which component was replaced.
    // The extract of component 2 must stop here and not look through to c.
    Inst* const computed = f.Add(f.b, Opcode::CompositeInsertU32x3, {V(abc), V(d), V(a)});
    f.Store(V(f.Add(f.b, Opcode::CompositeExtractU32x3, {V(computed), Imm(2)})), 8);
    // A construct of the in-order extracts of one vector is that vector; swapped or mixed, not.
    Inst* const v = f.Add(f.b, Opcode::LoadBufferU32x2, {Imm(0), Imm(16)});
    Inst* const w = f.Add(f.b, Opcode::LoadBufferU32x2, {Imm(0), Imm(24)});
    Inst* const v0 = f.Add(f.b, Opcode::CompositeExtractU32x2, {V(v), Imm(0)});
    Inst* const v1 = f.Add(f.b, Opcode::CompositeExtractU32x2, {V(v), Imm(1)});
    Inst* const w1 = f.Add(f.b, Opcode::CompositeExtractU32x2, {V(w), Imm(1)});
    for (const auto& [x, y] : {std::pair{v0, v1}, std::pair{v1, v0}, std::pair{v0, w1}}) {
        Inst* const pair = f.Add(f.b, Opcode::CompositeConstructU32x2, {V(x), V(y)});
        f.Add(f.b, Opcode::StoreBufferU32x2, {Imm(1), Imm(32), V(pair)});
    }
    // An immediate U64 splits into a pair made before the unpack.
    Inst* const split = f.Add(f.b, Opcode::UnpackUint2x32, {Value{u64{0x0000000100000002ULL}}});
    // The low word is component 0, so 0x0000000100000002 becomes the pair 2, 1. The new construct
    // must stand ahead of this store, which now reads it as %15.
    f.Add(f.b, Opcode::StoreBufferU32x2, {Imm(1), Imm(40), V(split)});
    f.Run();
    EXPECT_EQ(f.Text(), R"(b0:
  %0 = LoadBufferU32 0, 0
  %1 = LoadBufferU32 0, 4
  %2 = LoadBufferU32 0, 8
  %3 = LoadBufferU32 0, 12
  %4 = CompositeConstructU32x3 %0, %1, %2
  %5 = CompositeInsertU32x3 %4, %3, 1
  Void
  StoreBufferU32 1, 0, %3
  Void
  StoreBufferU32 1, 4, %2
  %6 = CompositeInsertU32x3 %4, %3, %0
  %7 = CompositeExtractU32x3 %6, 2
  StoreBufferU32 1, 8, %7
  %8 = LoadBufferU32x2 0, 16
  %9 = LoadBufferU32x2 0, 24
  %10 = CompositeExtractU32x2 %8, 0
  %11 = CompositeExtractU32x2 %8, 1
  %12 = CompositeExtractU32x2 %9, 1
  Void
  StoreBufferU32x2 1, 32, %8
  %13 = CompositeConstructU32x2 %11, %10
  StoreBufferU32x2 1, 32, %13
  %14 = CompositeConstructU32x2 %10, %12
  StoreBufferU32x2 1, 32, %14
  %15 = CompositeConstructU32x2 2, 1
  Void
  StoreBufferU32x2 1, 40, %15
)");
}

TEST(ConstantPropagationPass, DocumentedImmediateFolds) {
    struct Case {
        Opcode op;
        std::vector<Value> args;
        Value expected; ///< empty: not folded
    };
    // Shift counts are taken modulo 32, so 1 << 33 is 1 << 1 = 2. The signed extract reads the
    // four bits 0xF and extends them to 0xFFFFFFFF, while the insert keeps the low four bits of
    // 0x1FF and places them at bit 4, giving 0xF0. Offset 0xFFFFFFFF with count 2 would wrap to 1
    // in a 32-bit sum, so the range check must not be fooled by that. A count of 0 folds for the
    // unsigned extract but not for the signed one.
    const std::vector<Case> cases{
        {Opcode::ShiftLeftLogical32, {Imm(1), Imm(33)}, Imm(2)},
        {Opcode::ShiftRightArithmetic32, {Imm(0x80000000u), Imm(4)}, Imm(0xF8000000u)},
        {Opcode::BitFieldUExtract, {Imm(0x12345678u), Imm(0), Imm(32)}, Imm(0x12345678u)},
        {Opcode::BitFieldUExtract, {Imm(0x12345678u), Imm(8), Imm(0)}, Imm(0)},
        {Opcode::BitFieldSExtract, {Imm(0xF00u), Imm(8), Imm(4)}, Imm(0xFFFFFFFFu)},
        {Opcode::BitFieldInsert32, {Imm(0), Imm(0x1FF), Imm(4), Imm(4)}, Imm(0xF0)},
        {Opcode::BitFieldInsert32, {Imm(0xABCD), Imm(0x1FF), Imm(4), Imm(0)}, Imm(0xABCD)},
        {Opcode::InverseBallot, {Value{u64{0}}}, Value{false}},
        {Opcode::InverseBallot, {Value{~u64{0}}}, Value{true}},
        {Opcode::InverseBallot, {Value{u64{5}}}, Value{}},
        {Opcode::ConvertF32U32, {Imm(0xFFFFFFFFu)}, Value{4294967296.0f}},
        // Outside the bit-field domains nothing folds and nothing stops.
        {Opcode::BitFieldUExtract, {Imm(1), Imm(30), Imm(3)}, Value{}},
        {Opcode::BitFieldUExtract, {Imm(1), Imm(0xFFFFFFFFu), Imm(2)}, Value{}},
        {Opcode::BitFieldSExtract, {Imm(1), Imm(4), Imm(0)}, Value{}},
        {Opcode::BitFieldInsert32, {Imm(1), Imm(1), Imm(32), Imm(1)}, Value{}},
        {Opcode::BitFieldInsert32, {Imm(1), Imm(1), Imm(0), Imm(32)}, Value{}},
        {Opcode::BitFieldInsert64, {Value{u64{1}}, Value{u64{1}}, Imm(64), Imm(1)}, Value{}},
        // Never folded at all.
        {Opcode::SDiv32, {Imm(8), Imm(2)}, Value{}},
        {Opcode::IAdd64, {Value{u64{8}}, Value{u64{2}}}, Value{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(NameOf(c.op));
        OneBlock f;
        // Inserting before end() appends. The pointer stays usable after the run because the pass
        // rewrites the instruction in place.
        Inst* const inst = &*f.b->PrependNewInst(f.b->end(), c.op, c.args);
        // Starts as a Void without operands and is turned into a ConditionRef before its argument
        // is set.
        Inst* const user = f.Add(f.b, Opcode::Void);
        // A bare use keeps the result observable whatever its type.
        user->ReplaceOpcode(Opcode::ConditionRef);
        user->SetArg(0, V(inst));
        f.Run();
        // An empty Value marks a case that must not fold, which is different from an expected
        // Value{false}. Both the opcode and the use are checked, since a pass could replace the
        // use and still leave the instruction standing.
        if (c.expected.IsEmpty()) {
            EXPECT_EQ(inst->GetOpcode(), c.op);
            EXPECT_EQ(user->Arg(0), V(inst));
        } else {
            EXPECT_EQ(inst->GetOpcode(), Opcode::Void);
            EXPECT_EQ(user->Arg(0), c.expected);
        }
    }
}

// A discard that cannot happen disappears, and one that always happens loses its condition.
// Neither needs a user to be observed, as the opcode itself is inspected.
TEST(ConstantPropagationPass, DiscardCondOnImmediates) {
    OneBlock f;
    Inst* const never = f.Add(f.b, Opcode::DiscardCond, {Value{false}});
    Inst* const always = f.Add(f.b, Opcode::DiscardCond, {Value{true}});
    f.Run();
    EXPECT_EQ(never->GetOpcode(), Opcode::Void);
    EXPECT_EQ(always->GetOpcode(), Opcode::Discard);
}

/// Every value of one field of a packed word, the other fields holding a fixed pattern.
std::vector<u32> FieldSweep(u32 offset, u32 width, u32 others) {
    std::vector<u32> words;
    // Width 32 is handled apart because shifting a 32-bit value by 32 is undefined. For offset 8
    // and width 8 the mask is 0xFF00.
    const u32 mask = (width == 32 ? ~0u : (1u << width) - 1) << offset;
    // The counter is 64 bits wide so that the bound 2^32 of a full-word field can be represented
    // and the loop ends.
    for (u64 v = 0; v < (u64{1} << width); ++v) {
        // With the pattern 0x5A5A5A5A, offset 8, width 8 and v = 1, the word is 0x5A5A015A.
        words.push_back((others & ~mask) | (static_cast<u32>(v) << offset));
    }
    return words;
}

// The `folds` flag is checked twice: against the exactness measured by the evaluator and against
// what the pass does.
struct PackPair {
    Opcode pack;
    Opcode unpack;
    std::vector<std::pair<u32, u32>> fields; ///< offset, width
    bool folds;
};

/// Pack(Unpack(word)) through the evaluator for one word. The pools are the caller's, emptied
/// here: a sweep makes hundreds of thousands of round trips.
u32 RoundTrip(Pools& pools, const PackPair& pair, u32 word) {
    // The block and instructions of the previous call are gone after this, so no pointer into the
    // pools may be kept between calls. Only the resulting word leaves the function.
    pools.ReleaseContents();
    Block* const block = pools.block_pool.Create(pools.inst_pool);
    Inst* const unpacked = &*block->PrependNewInst(block->end(), pair.unpack, {Value{word}});
    Inst* const packed = &*block->PrependNewInst(block->end(), pair.pack, {Value{unpacked}});
    Evaluator evaluator;
    evaluator.Run(*block);
    return evaluator.Get(Value{packed}).U32();
}

// Fields are swept one at a time, so two 16-bit halves cost 2 * 65536 words instead of 2^32.
// Signed normalized formats fail because their two lowest codes both unpack to -1.0: a byte 0x80
// comes back as 0x81.
TEST(ConstantPropagationPass, PackOfUnpackFoldsExactlyWhereTheRoundTripIsExact) {
    const std::vector<std::pair<u32, u32>> halves{{0, 16}, {16, 16}};
    const std::vector<std::pair<u32, u32>> bytes{{0, 8}, {8, 8}, {16, 8}, {24, 8}};
    const std::vector<std::pair<u32, u32>> tens{{0, 10}, {10, 10}, {20, 10}, {30, 2}};
    const std::vector<std::pair<u32, u32>> floats{{0, 11}, {11, 11}, {22, 10}};
    const std::vector<PackPair> pairs{
        {Opcode::PackUint2x16, Opcode::UnpackUint2x16, halves, true},
        {Opcode::PackSint2x16, Opcode::UnpackSint2x16, halves, true},
        {Opcode::PackUnorm2x16, Opcode::UnpackUnorm2x16, halves, true},
        {Opcode::PackSnorm2x16, Opcode::UnpackSnorm2x16, halves, false},
        {Opcode::PackHalf2x16, Opcode::UnpackHalf2x16, halves, false},
        {Opcode::PackUint4x8, Opcode::UnpackUint4x8, bytes, true},
        {Opcode::PackSint4x8, Opcode::UnpackSint4x8, bytes, true},
        {Opcode::PackUnorm4x8, Opcode::UnpackUnorm4x8, bytes, true},
        {Opcode::PackSnorm4x8, Opcode::UnpackSnorm4x8, bytes, false},
        {Opcode::PackUint2_10_10_10, Opcode::UnpackUint2_10_10_10, tens, true},
        {Opcode::PackSint2_10_10_10, Opcode::UnpackSint2_10_10_10, tens, true},
        {Opcode::PackUnorm2_10_10_10, Opcode::UnpackUnorm2_10_10_10, tens, true},
        {Opcode::PackSnorm2_10_10_10, Opcode::UnpackSnorm2_10_10_10, tens, false},
        {Opcode::PackUfloat10_11_11, Opcode::UnpackUfloat10_11_11, floats, false},
    };
    for (const PackPair& pair : pairs) {
        SCOPED_TRACE(NameOf(pair.pack));
        bool exact = true;
        Pools pools;
        for (const auto& [offset, width] : pair.fields) {
            for (const u32 word : FieldSweep(offset, width, 0x5A5A5A5Au)) {
                // The short circuit skips further round trips once one word has failed, although
                // the loops still run to their end.
                exact = exact && RoundTrip(pools, pair, word) == word;
            }
        }
        // Ties the table to the evaluator: a pair marked as folding must return every swept word
        // unchanged, and a pair marked otherwise must fail on at least one.
        EXPECT_EQ(exact, pair.folds);

        OneBlock f;
        // The word is loaded, not immediate, so the pack can only vanish through the rule for
        // inverse pairs and not by computing a constant.
        Inst* const word = f.Load(0);
        Inst* const unpacked = f.Add(f.b, pair.unpack, {V(word)});
        Inst* const packed = f.Add(f.b, pair.pack, {V(unpacked)});
        f.Store(V(packed));
        f.Run();
        EXPECT_EQ(packed->GetOpcode(), pair.folds ? Opcode::Void : pair.pack);
    }
}

// Each row builds outer(inner(x)), which may be replaced by x only if inner loses nothing.
// UnpackUint4x8 of PackUint4x8 must stay, for example, because a component such as 0x1FF does not
// fit in its 8 bits.
TEST(ConstantPropagationPass, InversePairsFoldInTheExactDirectionOnly) {
    struct Pair {
        Opcode outer;
        Opcode inner;
        bool folds;
    };
    const std::vector<Pair> pairs{
        {Opcode::PackUint2x32, Opcode::UnpackUint2x32, true},
        {Opcode::UnpackUint2x32, Opcode::PackUint2x32, true},
        {Opcode::PackDouble2x32, Opcode::UnpackDouble2x32, true},
        {Opcode::UnpackDouble2x32, Opcode::PackDouble2x32, true},
        {Opcode::BitCastU32F32, Opcode::BitCastF32U32, true},
        {Opcode::BitCastF32U32, Opcode::BitCastU32F32, true},
        {Opcode::InverseBallot, Opcode::Ballot, true},
        {Opcode::ConvertF16F32, Opcode::ConvertF32F16, true},
        // Lossy one way: a narrowing and its widening, a quantising pack and its unpack.
        {Opcode::ConvertF32F16, Opcode::ConvertF16F32, false},
        {Opcode::UnpackUnorm2x16, Opcode::PackUnorm2x16, false},
        {Opcode::UnpackHalf2x16, Opcode::PackHalf2x16, false},
        {Opcode::UnpackUint4x8, Opcode::PackUint4x8, false},
        {Opcode::UnpackUnorm2_10_10_10, Opcode::PackUnorm2_10_10_10, false},
        {Opcode::UnpackUfloat10_11_11, Opcode::PackUfloat10_11_11, false},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(NameOf(p.outer));
        OneBlock f;
        // A computed source of the inner opcode's argument type, which nothing folds.
        const VirtualReg reg{0, ArgTypeOf(p.inner, 0)};
        Inst* const source = f.Add(f.b, Opcode::GetVirtualRegister, {Value{reg}});
        Inst* const inner = f.Add(f.b, p.inner, {V(source)});
        Inst* const outer = f.Add(f.b, p.outer, {V(inner)});
        Inst* const user = f.Add(f.b, Opcode::Void);
        user->ReplaceOpcode(Opcode::ConditionRef);
        user->SetArg(0, V(outer));
        f.Run();
        // The inner instruction keeps its opcode in both outcomes; a fold only takes its user
        // away.
        EXPECT_EQ(inner->GetOpcode(), p.inner);
        if (p.folds) {
            EXPECT_EQ(outer->GetOpcode(), Opcode::Void);
            // Void alone would not prove the right replacement, so the use must also point at the
            // original source.
            EXPECT_EQ(user->Arg(0), V(source));
        } else {
            EXPECT_EQ(outer->GetOpcode(), p.outer);
        }
    }
}

using ConstantPropagationDeathTest = ::testing::Test;

TEST(ConstantPropagationDeathTest, ImmediateDivisionByZeroStops) {
    // In this style the child process re-executes the test binary instead of continuing from a
    // bare fork, which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& [op, message] : {std::pair{Opcode::UDiv32, "Folding UDiv32 with divisor 0"},
                                      std::pair{Opcode::UMod32, "Folding UMod32 with modulo 0"}}) {
        // The statement runs in a child process, so the stop does not end the test run. The child
        // must exit with code 23 and its stderr must match the message, which names the opcode
        // being folded.
        EXPECT_EXIT(
            {
                OneBlock f;
                f.Store(V(f.Add(f.b, op, {Imm(7), Imm(0)})));
                f.Run();
            },
            ::testing::ExitedWithCode(23), message);
    }
}

} // namespace
} // namespace Shader::IR::Testing
