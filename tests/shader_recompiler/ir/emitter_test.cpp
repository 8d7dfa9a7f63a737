// The emitter: which opcode each operation makes for each operand type, the stops for types it
// has no opcode for (with the failing operation's signature), and the flags words it passes.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace Shader::IR {
namespace {

using Testing::BlockFixture;
using ::testing::ExitedWithCode;
using Testing::Literal;
using Testing::StopPattern;

// Operands of each type, as instruction results so that the emitter must look at result types.
struct Operands {
    // Several values are built from earlier ones: `u64` packs two copies of `u32`, `f32` is a bit
    // cast of it, and `f64` and `f16` are converted from `f32`. Building the operands therefore
    // appends instructions to the block before the tested operation runs, and relies on the
    // conversions that some cases test.
    explicit Operands(IREmitter& ir)
        : u1{ir.GetExec()}, u32{ir.GetScalarReg(ScalarReg{0})},
          u64{ir.MakeInst<U64>(Opcode::PackUint2x32, ir.CompositeConstruct(u32, u32))},
          f32{ir.BitCastF32U32(u32)}, f64{ir.FPConvert(64, f32)}, u16{ir.UConvert(16, u32)},
          u8{ir.UConvert(8, u32)}, f16{ir.FPConvert(16, f32)} {}
    // Members are initialised in this declaration order, whatever the order of the initialiser
    // list, so `u32` must stay ahead of `u64` and `f32`, and `f32` ahead of `f64` and `f16`. They
    // are plain Values, so a type that does not fit a typed parameter is found at run time and the
    // stop cases still compile.
    Value u1, u32, u64, f32, f64, u16, u8, f16;
};

// One row of the opcode table. `make` may emit helper instructions first, but it must return the
// result of the last instruction it appends, because that is the one compared with `expected` and
// `result`.
struct Case {
    const char* name;
    std::function<Value(IREmitter&, const Operands&)> make;
    Opcode expected;
    Type result;
};

// The block must not be empty, since `back()` on an empty list is undefined. The pointer names the
// last instruction at the time of the call, so it has to be fetched again after each emission.
Inst* LastInst(Block& block) {
    return &block.Instructions().back();
}

TEST(Emitter, OperationByTypeMakesTheTabledOpcode) {
    using O = Opcode;
    // Rows sample the operand widths and do not pair each operation with each type. The result
    // type is listed separately because it often differs from the operand type: comparisons give
    // U1, FPFrexpExp64 and BitCount64 give U32, and ConvertS32F64 also gives U32, as signedness
    // lies in the opcode and not in the type. Where an operation takes a signedness flag, true
    // picks the S form, as in SLessThan32, and false the U form. FPLessThan is ordered by default,
    // while false as the last argument of FPNotEqual picks the unordered opcode.
    const std::vector<Case> cases{
        {"FPAdd F32", [](auto& ir, auto& v) { return ir.FPAdd(v.f32, v.f32); }, O::FPAdd32,
         Type::F32},
        {"FPAdd F64", [](auto& ir, auto& v) { return ir.FPAdd(v.f64, v.f64); }, O::FPAdd64,
         Type::F64},
        {"FPSub F32", [](auto& ir, auto& v) { return ir.FPSub(v.f32, v.f32); }, O::FPSub32,
         Type::F32},
        {"FPMul F64", [](auto& ir, auto& v) { return ir.FPMul(v.f64, v.f64); }, O::FPMul64,
         Type::F64},
        {"FPDiv F32", [](auto& ir, auto& v) { return ir.FPDiv(v.f32, v.f32); }, O::FPDiv32,
         Type::F32},
        {"FPMax F64", [](auto& ir, auto& v) { return ir.FPMax(v.f64, v.f64); }, O::FPMax64,
         Type::F64},
        {"FPMin F32", [](auto& ir, auto& v) { return ir.FPMin(v.f32, v.f32); }, O::FPMin32,
         Type::F32},
        {"FPFma F64", [](auto& ir, auto& v) { return ir.FPFma(v.f64, v.f64, v.f64); }, O::FPFma64,
         Type::F64},
        {"FPClamp F32", [](auto& ir, auto& v) { return ir.FPClamp(v.f32, v.f32, v.f32); },
         O::FPClamp32, Type::F32},
        {"FPAbs F64", [](auto& ir, auto& v) { return ir.FPAbs(v.f64); }, O::FPAbs64, Type::F64},
        {"FPNeg F32", [](auto& ir, auto& v) { return ir.FPNeg(v.f32); }, O::FPNeg32, Type::F32},
        {"FPRecipSqrt F64", [](auto& ir, auto& v) { return ir.FPRecipSqrt(v.f64); },
         O::FPRecipSqrt64, Type::F64},
        {"FPFract F32", [](auto& ir, auto& v) { return ir.FPFract(v.f32); }, O::FPFract32,
         Type::F32},
        {"FPFrexpExp F64", [](auto& ir, auto& v) { return ir.FPFrexpExp(v.f64); }, O::FPFrexpExp64,
         Type::U32},
        {"FPIsNan F64", [](auto& ir, auto& v) { return ir.FPIsNan(v.f64); }, O::FPIsNan64,
         Type::U1},
        {"FPLessThan F32", [](auto& ir, auto& v) { return ir.FPLessThan(v.f32, v.f32); },
         O::FPOrdLessThan32, Type::U1},
        {"FPGreaterThanEqual F64",
         [](auto& ir, auto& v) { return ir.FPGreaterThanEqual(v.f64, v.f64); },
         O::FPOrdGreaterThanEqual64, Type::U1},
        {"FPNotEqual unordered",
         [](auto& ir, auto& v) { return ir.FPNotEqual(v.f32, v.f32, false); }, O::FPUnordNotEqual32,
         Type::U1},
        {"IAdd U32", [](auto& ir, auto& v) { return ir.IAdd(v.u32, v.u32); }, O::IAdd32, Type::U32},
        {"IAdd U64", [](auto& ir, auto& v) { return ir.IAdd(v.u64, v.u64); }, O::IAdd64, Type::U64},
        {"IMul U64", [](auto& ir, auto& v) { return ir.IMul(v.u64, v.u64); }, O::IMul64, Type::U64},
        {"BitwiseXor U32", [](auto& ir, auto& v) { return ir.BitwiseXor(v.u32, v.u32); },
         O::BitwiseXor32, Type::U32},
        {"BitwiseNot U64", [](auto& ir, auto& v) { return ir.BitwiseNot(v.u64); }, O::BitwiseNot64,
         Type::U64},
        {"INeg U32", [](auto& ir, auto& v) { return ir.INeg(v.u32); }, O::INeg32, Type::U32},
        {"BitFieldInsert U64",
         [](auto& ir, auto& v) { return ir.BitFieldInsert(v.u64, v.u64, v.u32, v.u32); },
         O::BitFieldInsert64, Type::U64},
        {"ShiftRightArithmetic U64",
         [](auto& ir, auto& v) { return ir.ShiftRightArithmetic(v.u64, v.u32); },
         O::ShiftRightArithmetic64, Type::U64},
        {"ShiftLeftLogical U32 by result",
         [](auto& ir, auto& v) { return ir.ShiftLeftLogical(v.u32, v.u32); }, O::ShiftLeftLogical32,
         Type::U32},
        {"BitCount U64", [](auto& ir, auto& v) { return ir.BitCount(v.u64); }, O::BitCount64,
         Type::U32},
        {"FindUMsb U32", [](auto& ir, auto& v) { return ir.FindUMsb(v.u32); }, O::FindUMsb32,
         Type::U32},
        {"FindILsb U64", [](auto& ir, auto& v) { return ir.FindILsb(v.u64); }, O::FindILsb64,
         Type::U32},
        {"IEqual U64", [](auto& ir, auto& v) { return ir.IEqual(v.u64, v.u64); }, O::IEqual64,
         Type::U1},
        {"ILessThan signed", [](auto& ir, auto& v) { return ir.ILessThan(v.u32, v.u32, true); },
         O::SLessThan32, Type::U1},
        {"ILessThan unsigned", [](auto& ir, auto& v) { return ir.ILessThan(v.u32, v.u32, false); },
         O::ULessThan32, Type::U1},
        {"IGreaterThanEqual U64 signed",
         [](auto& ir, auto& v) { return ir.IGreaterThanEqual(v.u64, v.u64, true); },
         O::SGreaterThanEqual64, Type::U1},
        {"ILessThanEqual U64 unsigned",
         [](auto& ir, auto& v) { return ir.ILessThanEqual(v.u64, v.u64, false); },
         O::ULessThanEqual64, Type::U1},
        {"ConvertFToS F64", [](auto& ir, auto& v) { return ir.ConvertFToS(32, v.f64); },
         O::ConvertS32F64, Type::U32},
        {"ConvertFToU F32", [](auto& ir, auto& v) { return ir.ConvertFToU(32, v.f32); },
         O::ConvertU32F32, Type::U32},
        {"FPConvert 16 from F32", [](auto& ir, auto& v) { return ir.FPConvert(16, v.f32); },
         O::ConvertF16F32, Type::F16},
        {"FPConvert 32 from F16", [](auto& ir, auto& v) { return ir.FPConvert(32, v.f16); },
         O::ConvertF32F16, Type::F32},
        {"FPConvert 32 from F64", [](auto& ir, auto& v) { return ir.FPConvert(32, v.f64); },
         O::ConvertF32F64, Type::F32},
        {"UConvert 32 from U16", [](auto& ir, auto& v) { return ir.UConvert(32, v.u16); },
         O::ConvertU32U16, Type::U32},
        {"UConvert 32 from U8", [](auto& ir, auto& v) { return ir.UConvert(32, v.u8); },
         O::ConvertU32U8, Type::U32},
        {"UConvert 64 from U32", [](auto& ir, auto& v) { return ir.UConvert(64, v.u32); },
         O::ConvertU64U32, Type::U64},
        {"SConvert 32 from U8", [](auto& ir, auto& v) { return ir.SConvert(32, v.u8); },
         O::ConvertS32S8, Type::U32},
        {"SConvert 32 from U16", [](auto& ir, auto& v) { return ir.SConvert(32, v.u16); },
         O::ConvertS32S16, Type::U32},
        {"CompositeConstruct U32x2x2",
         [](auto& ir, auto& v) {
             // Joining two U32x2 values has its own opcode, CompositeConstructU32x2x2, although
             // the result type is the same U32x4 that four scalars would suggest. The pair is
             // emitted first, so the join is still the last instruction.
             const Value p = ir.CompositeConstruct(v.u32, v.u32);
             return ir.CompositeConstruct(p, p);
         },
         O::CompositeConstructU32x2x2, Type::U32x4},
        {"CompositeConstruct F32x3",
         [](auto& ir, auto& v) { return ir.CompositeConstruct(v.f32, v.f32, v.f32); },
         O::CompositeConstructF32x3, Type::F32x3},
        {"CompositeExtract F32x4[3]",
         [](auto& ir, auto& v) {
             // Index 3 is the last one valid for four elements. The extract opcode is named after
             // the composite it reads, while the result has the element type, F32.
             return ir.CompositeExtract(ir.CompositeConstruct(v.f32, v.f32, v.f32, v.f32), 3);
         },
         O::CompositeExtractF32x4, Type::F32},
        {"Select U64", [](auto& ir, auto& v) { return ir.Select(v.u1, v.u64, v.u64); },
         O::SelectU64, Type::U64},
        {"Select U1", [](auto& ir, auto& v) { return ir.Select(v.u1, v.u1, v.u1); }, O::SelectU1,
         Type::U1},
        {"Pack2x16 Float",
         [](auto& ir, auto& v) {
             // The number format picks the opcode here, not the operand type: Float maps to the
             // half-float pack, which takes two F32 values and returns one U32.
             return ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(v.f32, v.f32));
         },
         O::PackHalf2x16, Type::U32},
        {"Unpack4x8 Snorm",
         [](auto& ir, auto& v) { return ir.Unpack4x8(AmdGpu::NumberFormat::Snorm, v.u32); },
         O::UnpackSnorm4x8, Type::F32x4},
        {"SharedAtomicIAdd U64",
         [](auto& ir, auto& v) { return ir.SharedAtomicIAdd(v.u32, v.u64, false); },
         O::SharedAtomicIAdd64, Type::U64},
        {"SharedAtomicIMin signed",
         [](auto& ir, auto& v) { return ir.SharedAtomicIMin(v.u32, v.u32, true, false); },
         O::SharedAtomicSMin32, Type::U32},
        {"SharedAtomicCmpSwap U64",
         [](auto& ir, auto& v) { return ir.SharedAtomicCmpSwap(v.u32, v.u64, v.u64, false); },
         O::SharedAtomicCmpSwap64, Type::U64},
        {"LoadShared 8", [](auto& ir, auto& v) { return ir.LoadShared(8, v.u32, false); },
         O::LoadSharedU16, Type::U16},
        {"LoadShared 64", [](auto& ir, auto& v) { return ir.LoadShared(64, v.u32, false); },
         O::LoadSharedU64, Type::U64},
        {"BufferAtomicIMin U64 signed",
         [](auto& ir, auto& v) { return ir.BufferAtomicIMin(v.u32, v.u32, v.u64, true, {}); },
         O::BufferAtomicSMin64, Type::U64},
        {"BufferAtomicIMax U32 unsigned",
         [](auto& ir, auto& v) { return ir.BufferAtomicIMax(v.u32, v.u32, v.u32, false, {}); },
         O::BufferAtomicUMax32, Type::U32},
        {"BufferAtomicIAdd U64",
         [](auto& ir, auto& v) { return ir.BufferAtomicIAdd(v.u32, v.u32, v.u64, {}); },
         O::BufferAtomicIAdd64, Type::U64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh block and its own operands, so instructions left by one row cannot
        // be mistaken for the result of another.
        BlockFixture f;
        IREmitter ir{*f.block};
        const Operands values{ir};
        const Value result = c.make(ir, values);
        // An immediate has no instruction behind it, so this must hold before `Inst()` is used
        // below. It also shows that the emitter made an instruction and did not fold the
        // operation.
        ASSERT_FALSE(result.IsImmediate());
        // Comparing pointers proves that nothing was emitted after the returned value. It does not
        // limit how many instructions came before it.
        EXPECT_EQ(result.Inst(), LastInst(*f.block));
        EXPECT_EQ(result.Inst()->GetOpcode(), c.expected);
        EXPECT_EQ(result.Type(), c.result);
    }
}

TEST(Emitter, ShiftByImmediateZeroMakesNothing) {
    BlockFixture f;
    IREmitter ir{*f.block};
    const U32 x = ir.GetScalarReg(ScalarReg{0});
    const std::size_t before = f.block->Instructions().size();
    // The emitter hands back the operand itself, so callers may get a value that is not a new
    // instruction. The size check below rules out a leftover shift in the block.
    EXPECT_EQ(ir.ShiftLeftLogical(x, U32{Value{u32{0}}}), Value{x});
    EXPECT_EQ(f.block->Instructions().size(), before);
    // Subtracting `x` from itself gives zero at run time, but the amount is an instruction result
    // and not an immediate. The shortcut looks only at immediates, so a real shift is emitted.
    const U32 zero{ir.ISub(x, x)};
    EXPECT_EQ(ir.ShiftLeftLogical(x, zero).Inst()->GetOpcode(), Opcode::ShiftLeftLogical32);
}

TEST(Emitter, RegistersAttributesAndBitCastOfFloats) {
    BlockFixture f;
    IREmitter ir{*f.block};
    (void)ir.GetScalarReg(ScalarReg{103});
    (void)ir.GetVectorReg(VectorReg{255});
    // A float written to a vector register is first turned into its U32 bits. Even for an
    // immediate this is a separate BitCastU32F32 instruction whose operand stays 1.5, so the
    // register write takes an instruction as its second argument. The registers read above, 103
    // and 255, are the highest accepted; 104 and 256 stop in the death test.
    ir.SetVectorReg(VectorReg{4}, U32F32{Value{1.5f}});
    Inst* const set = LastInst(*f.block);
    EXPECT_EQ(set->GetOpcode(), Opcode::SetVectorRegister);
    ASSERT_FALSE(set->Arg(1).IsImmediate());
    EXPECT_EQ(set->Arg(1).Inst()->GetOpcode(), Opcode::BitCastU32F32);
    EXPECT_EQ(set->Arg(1).Inst()->Arg(0), Value{1.5f});
    const std::size_t before = f.block->Instructions().size();
    // A U32 needs no cast, so the block grows by one instruction, where the float write above took
    // two.
    ir.SetVectorReg(VectorReg{4}, U32F32{Value{u32{3}}});
    EXPECT_EQ(f.block->Instructions().size(), before + 1);

    // With only the attribute given, the two remaining arguments are still stored, both as U32
    // zero.
    const F32 attr = ir.GetAttribute(Attribute::Param2);
    EXPECT_EQ(attr.Inst()->Arg(0), Value{Attribute::Param2});
    EXPECT_EQ(attr.Inst()->Arg(1), Value{u32{0}});
    EXPECT_EQ(attr.Inst()->Arg(2), Value{u32{0}});
}

TEST(Emitter, FlagsWords) {
    BlockFixture f;
    IREmitter ir{*f.block};
    const U32 address = ir.GetScalarReg(ScalarReg{0});
    // The third argument selects signedness, and false gives the UMax form. The last argument does
    // not change the opcode; true is passed on as flags word 1.
    EXPECT_EQ(ir.SharedAtomicIMax(address, address, false, true).Inst()->GetOpcode(),
              Opcode::SharedAtomicUMax32);
    EXPECT_EQ(LastInst(*f.block)->Flags(), 1u);

    BufferInstInfo info{};
    info.offset_enable = 1;
    info.inst_offset = 4;
    info.globally_coherent = 1;
    info.typed = 1;
    info.inst_data_format = 4;
    info.inst_number_format = 7;
    // The word is the sum of the fields at their bit positions: offset_enable gives 0x2,
    // inst_offset 4 << 2 = 0x10, globally_coherent 0x8000, typed 0x10000, the data format 4 << 17
    // = 0x80000 and the number format 7 << 21 = 0xE00000. Moving or resizing a field changes this
    // value and the meaning of the stored flags.
    EXPECT_EQ(info.Raw(), 0x00E98012u);
    const Value handle = ir.CompositeConstruct(address, address, address, address);
    (void)ir.BufferAtomicIMin(handle, address, Value{u64{1}}, true, info);
    // The U64 immediate alone selects the 64-bit opcode, so the width is taken from immediates as
    // well as from instruction results. The info struct travels unchanged as the flags word and
    // can be read back as the same struct.
    EXPECT_EQ(LastInst(*f.block)->GetOpcode(), Opcode::BufferAtomicSMin64);
    EXPECT_EQ(LastInst(*f.block)->Flags(), 0x00E98012u);
    EXPECT_EQ(LastInst(*f.block)->Flags<BufferInstInfo>().inst_number_format, 7u);
    (void)ir.MakeInst(Opcode::LoadBufferU32, BufferInstInfo{}, handle, address);
    EXPECT_EQ(LastInst(*f.block)->Flags(), 0u);
}

TEST(Emitter, SrgbDecodeEmitsSixInstructionsInOrder) {
    BlockFixture f;
    IREmitter ir{*f.block};
    // The input is an immediate, yet nothing is folded. Both candidate results are computed
    // without a branch, and the final select picks one by the comparison. The list below pins the
    // count and the order, so reordering the emission fails the test even when the computed value
    // stays the same.
    const F32 result = SrgbToLinear(ir, F32{Value{0.04045f}});
    std::vector<Opcode> ops;
    for (const Inst& inst : f.block->Instructions()) {
        ops.push_back(inst.GetOpcode());
    }
    EXPECT_EQ(ops,
              (std::vector<Opcode>{Opcode::FPAdd32, Opcode::FPMul32, Opcode::FPPow, Opcode::FPMul32,
                                   Opcode::FPOrdGreaterThan32, Opcode::SelectF32}));
    EXPECT_EQ(result.Inst()->GetOpcode(), Opcode::SelectF32);
    // The constant added by the first instruction is compared by its bits, which leaves no room
    // for a slightly different float.
    EXPECT_EQ(f.block->Instructions().front().Arg(1).Raw(), 0x3D6147AEu);
}

// Each stop names the operation's full signature and a line of the emitter's source.
struct StopCase {
    const char* name;
    std::function<void(IREmitter&, const Operands&)> run;
    // A regular expression searched for in the child's error output, so fixed text with special
    // characters has to be escaped before it goes in here.
    std::string message;
};

// The signature contains parentheses and other characters with a meaning in regular expressions,
// so the fixed part goes through Literal. The line number is left as `[0-9]+`, so edits that move
// code in the emitter do not break the tests, while a changed parameter list does. The `(.|\n)*`
// part spans the output lines between this message and the final stop line.
std::string InvalidType(const char* type, const char* signature) {
    return Literal(std::string{"Unreachable code!\nInvalid type = "} + type +
                   ", functionName = " + signature + ", line = ") +
           "[0-9]+\n(.|\n)*STOP: GPU library assertion failed";
}

TEST(EmitterDeathTest, DisallowedTypesStopWithTheSignature) {
    // The expected text shows which layer stops. FPSub accepts F64 as a parameter but has no
    // opcode for it, so the operation itself reports an invalid type. BufferAtomicIAdd takes plain
    // Values, so U16 also gets as far as the operation. SharedAtomicIAdd has typed parameters, and
    // the same U16 is refused earlier as incompatible with U32|U64. Operands that are each
    // acceptable but differ from one another give the "Mismatching types" text, which lists them
    // in argument order.
    const std::vector<StopCase> cases{
        {"ConvertFToU F64", [](auto& ir, auto& v) { (void)ir.ConvertFToU(32, v.f64); },
         InvalidType("F64", "Shader::IR::U32U64 Shader::IR::IREmitter::ConvertFToU(std::size_t, "
                            "const Shader::IR::F32F64&)")},
        {"BufferAtomicIAdd U16",
         [](auto& ir, auto& v) { (void)ir.BufferAtomicIAdd(v.u32, v.u32, v.u16, {}); },
         InvalidType("U16", "Shader::IR::Value Shader::IR::IREmitter::BufferAtomicIAdd(const "
                            "Shader::IR::Value&, const Shader::IR::Value&, const "
                            "Shader::IR::Value&, Shader::IR::BufferInstInfo)")},
        // A value outside an operation's parameter types is caught by the parameter's own check
        // before the operation runs.
        {"IAdd U1", [](auto& ir, auto& v) { (void)ir.IAdd(v.u1, v.u1); },
         "TypedValue: " + StopPattern("Assertion Failed!\nIncompatible types U32|U64 and U1")},
        {"FPSub F64", [](auto& ir, auto& v) { (void)ir.FPSub(v.f64, v.f64); },
         InvalidType("F64", "Shader::IR::F32F64 Shader::IR::IREmitter::FPSub(const "
                            "Shader::IR::F32F64&, const Shader::IR::F32F64&)")},
        {"SharedAtomicIAdd U16",
         [](auto& ir, auto& v) { (void)ir.SharedAtomicIAdd(v.u32, v.u16, false); },
         StopPattern("Incompatible types U32|U64 and U16")},
        {"FPAdd F32 F64", [](auto& ir, auto& v) { (void)ir.FPAdd(v.f32, v.f64); },
         StopPattern("Unreachable code!\nMismatching types F32 and F64")},
        {"FPFma mixed", [](auto& ir, auto& v) { (void)ir.FPFma(v.f32, v.f32, v.f64); },
         StopPattern("Mismatching types F32, F32, and F64")},
        {"CompositeConstruct U32 U32 F32",
         [](auto& ir, auto& v) { (void)ir.CompositeConstruct(v.u32, v.u32, v.f32); },
         StopPattern("Mismatching types U32, U32, and F32")},
        {"CompositeConstruct four",
         [](auto& ir, auto& v) { (void)ir.CompositeConstruct(v.u32, v.u32, v.u32, v.f32); },
         StopPattern("Mismatching types U32, U32, U32, and F32")},
        {"CompositeConstruct five",
         [](auto& ir, auto& v) {
             // Five copies of one value, so the types agree and only the element count can cause
             // the stop. The next case checks the other side of the range with an empty span.
             const std::vector<Value> e(5, v.u32);
             (void)ir.CompositeConstruct(e);
         },
         StopPattern("Composite construct with 5 elements, only 2-4 are supported")},
        {"CompositeConstruct empty",
         [](auto& ir, auto&) { (void)ir.CompositeConstruct(std::span<const Value>{}); },
         StopPattern("Composite construct with 0 elements, only 2-4 are supported")},
        {"CompositeExtract out of bounds",
         [](auto& ir, auto& v) {
             (void)ir.CompositeExtract(ir.CompositeConstruct(v.u32, v.u32), 2);
         },
         StopPattern("Unreachable code!\nOut of bounds element 2")},
        {"CompositeShuffle index 8",
         [](auto& ir, auto& v) {
             // Two four-element vectors give the indices 0 to 7, so 8 is the first one outside.
             // The message lists all four indices and does not single out the bad one.
             const Value q = ir.CompositeConstruct(v.f32, v.f32, v.f32, v.f32);
             (void)ir.CompositeShuffle(q, q, 0, 1, 8, 3);
         },
         StopPattern("One or more out of bounds elements 0, 1, 8, 3")},
        {"Select F64", [](auto& ir, auto& v) { (void)ir.Select(v.u1, v.f64, v.f64); },
         StopPattern("Unreachable code!\nInvalid type F64")},
        {"Pack4x8 Float",
         [](auto& ir, auto& v) { (void)ir.Pack4x8(AmdGpu::NumberFormat::Float, v.u32); },
         StopPattern("Unreachable code!\nUnsupported 4x8 number format: Float")},
        {"Unpack2x16 Srgb",
         [](auto& ir, auto& v) { (void)ir.Unpack2x16(AmdGpu::NumberFormat::Srgb, v.u32); },
         StopPattern("Unsupported 2x16 number format: Srgb")},
        {"UConvert 32 from U32", [](auto& ir, auto& v) { (void)ir.UConvert(32, v.u32); },
         StopPattern("Unreachable code!\nConversion from U32 to 32 bits")},
        {"UConvert 16 from U16", [](auto& ir, auto& v) { (void)ir.UConvert(16, v.u16); },
         StopPattern("Conversion from U16 to 16 bits")},
        {"FPConvert 32 from F32", [](auto& ir, auto& v) { (void)ir.FPConvert(32, v.f32); },
         StopPattern("Conversion from F32 to 32 bits")},
        {"SConvert 32 from U32", [](auto& ir, auto& v) { (void)ir.SConvert(32, v.u32); },
         StopPattern("Unreachable code!\nSigned Conversion from U32 to 32 bits")},
        {"Swizzle of U32x4",
         [](auto& ir, auto& v) {
             (void)SwizzleComponents(ir, ir.CompositeConstruct(v.u32, v.u32, v.u32, v.u32),
                                     {4, 5, 6, 7});
         },
         StopPattern("Mismatching types F32x4 and U32x4")},
        {"GetScalarReg 104", [](auto& ir, auto&) { (void)ir.GetScalarReg(ScalarReg{104}); },
         "GetScalarReg: Assertion Failed!\n"},
        {"GetVectorReg 256", [](auto& ir, auto&) { (void)ir.GetVectorReg(VectorReg{256}); },
         "GetVectorReg: Assertion Failed!\n"},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The block, emitter and operands are built inside the statement, so they exist only in
        // the child that stops. The exit code alone cannot tell one stop from another, since all
        // rows expect 23; the message ties the stop to its operation. If the call returns
        // normally, the child does not exit with that code and the row fails.
        EXPECT_EXIT(
            {
                BlockFixture f;
                IREmitter ir{*f.block};
                const Operands values{ir};
                c.run(ir, values);
            },
            ExitedWithCode(23), c.message);
    }
}

} // namespace
} // namespace Shader::IR
