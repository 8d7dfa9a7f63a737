// Float64 lowering, for hosts whose device has no 64-bit floats in shaders:
// every double operation becomes its single-precision twin, width conversions
// disappear, F64 immediates become the nearest F32, and PackDouble2x32 and
// UnpackDouble2x32 are rebuilt from integer bit operations that convert between
// the double and float layouts. Values that were doubles are floats from then
// on.
//
// Runs before SSA construction: a phi stops the process. A double narrowed by
// PackDouble2x32 keeps the top 23 bits of its fraction (truncation toward zero)
// and saturates: a magnitude below the smallest normal float gives a signed
// zero, one above the largest float a signed infinity, and a NaN stays a NaN
// (its fraction is never all zero). Widening a float is exact for normal
// numbers; a float zero or subnormal gives a double zero exponent with the
// fraction moved as it is.

#include <optional>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::U1;
using IR::U32;
using IR::Value;

std::optional<Opcode> Fp32Twin(Opcode op) {
    switch (op) {
    case Opcode::FPAbs64:
        return Opcode::FPAbs32;
    case Opcode::FPAdd64:
        return Opcode::FPAdd32;
    case Opcode::FPFma64:
        return Opcode::FPFma32;
    case Opcode::FPMax64:
        return Opcode::FPMax32;
    case Opcode::FPMin64:
        return Opcode::FPMin32;
    case Opcode::FPMul64:
        return Opcode::FPMul32;
    case Opcode::FPDiv64:
        return Opcode::FPDiv32;
    case Opcode::FPNeg64:
        return Opcode::FPNeg32;
    case Opcode::FPRecip64:
        return Opcode::FPRecip32;
    case Opcode::FPRecipSqrt64:
        return Opcode::FPRecipSqrt32;
    case Opcode::FPSaturate64:
        return Opcode::FPSaturate32;
    case Opcode::FPClamp64:
        return Opcode::FPClamp32;
    case Opcode::FPRoundEven64:
        return Opcode::FPRoundEven32;
    case Opcode::FPFloor64:
        return Opcode::FPFloor32;
    case Opcode::FPCeil64:
        return Opcode::FPCeil32;
    case Opcode::FPTrunc64:
        return Opcode::FPTrunc32;
    case Opcode::FPFract64:
        return Opcode::FPFract32;
    case Opcode::FPFrexpSig64:
        return Opcode::FPFrexpSig32;
    case Opcode::FPFrexpExp64:
        return Opcode::FPFrexpExp32;
    case Opcode::FPOrdEqual64:
        return Opcode::FPOrdEqual32;
    case Opcode::FPUnordEqual64:
        return Opcode::FPUnordEqual32;
    case Opcode::FPOrdNotEqual64:
        return Opcode::FPOrdNotEqual32;
    case Opcode::FPUnordNotEqual64:
        return Opcode::FPUnordNotEqual32;
    case Opcode::FPOrdLessThan64:
        return Opcode::FPOrdLessThan32;
    case Opcode::FPUnordLessThan64:
        return Opcode::FPUnordLessThan32;
    case Opcode::FPOrdGreaterThan64:
        return Opcode::FPOrdGreaterThan32;
    case Opcode::FPUnordGreaterThan64:
        return Opcode::FPUnordGreaterThan32;
    case Opcode::FPOrdLessThanEqual64:
        return Opcode::FPOrdLessThanEqual32;
    case Opcode::FPUnordLessThanEqual64:
        return Opcode::FPUnordLessThanEqual32;
    case Opcode::FPOrdGreaterThanEqual64:
        return Opcode::FPOrdGreaterThanEqual32;
    case Opcode::FPUnordGreaterThanEqual64:
        return Opcode::FPUnordGreaterThanEqual32;
    case Opcode::FPIsNan64:
        return Opcode::FPIsNan32;
    case Opcode::FPIsInf64:
        return Opcode::FPIsInf32;
    case Opcode::ConvertS32F64:
        return Opcode::ConvertS32F32;
    case Opcode::ConvertF64S32:
        return Opcode::ConvertF32S32;
    case Opcode::ConvertF64U32:
        return Opcode::ConvertF32U32;
    default:
        return std::nullopt;
    }
}

U32 FieldOf(IR::IREmitter& ir, const U32& value, u32 offset, u32 count) {
    return ir.MakeInst<U32>(Opcode::BitFieldUExtract, value, Value{offset}, Value{count});
}

U32 SelectU32(IR::IREmitter& ir, const U1& condition, const U32& if_true, const U32& if_false) {
    return U32{ir.Select(condition, if_true, if_false)};
}

/// A U32x2 (low word, high word) of a double to the float nearest below in
/// magnitude, saturated.
Value NarrowDouble(IR::IREmitter& ir, const Value& words) {
    const U32 lo{ir.CompositeExtract(words, 0)};
    const U32 hi{ir.CompositeExtract(words, 1)};
    const U32 sign = FieldOf(ir, hi, 31, 1);
    const U32 exp = FieldOf(ir, hi, 20, 11);
    const U32 mant_hi = FieldOf(ir, hi, 0, 20);
    const U32 mant_lo = FieldOf(ir, lo, 29, 3);
    const U32 mant{ir.BitwiseOr(ir.ShiftLeftLogical(mant_hi, Value{3u}), mant_lo)};
    // The exponent from bias 1023 to bias 127; fields 1..254 are the float's
    // normal range.
    const U32 biased{ir.IAdd(exp, Value{0xFFFFFC80u})};
    const U1 too_small = ir.ILessThanEqual(exp, Value{896u}, false);
    const U1 too_large = ir.IGreaterThanEqual(exp, Value{896u + 255u}, false);
    const U1 special = ir.IEqual(exp, Value{0x7FFu});
    // A NaN whose set fraction bits all lie below the kept 23 keeps one so it
    // stays a NaN.
    const U1 low_bits_set = ir.INotEqual(ir.BitwiseAnd(lo, Value{0x1FFFFFFFu}), Value{0u});
    const U32 nan_mant{ir.BitwiseOr(mant, SelectU32(ir, low_bits_set, Value{1u}, Value{0u}))};
    const U32 e1 = SelectU32(ir, too_small, Value{0u}, biased);
    const U32 e2 = SelectU32(ir, too_large, Value{0xFFu}, e1);
    const U32 m1 =
        SelectU32(ir, ir.MakeInst<U1>(Opcode::LogicalOr, too_small, too_large), Value{0u}, mant);
    const U32 m2 = SelectU32(ir, special, nan_mant, m1);
    const U32 bits{ir.BitwiseOr(ir.ShiftLeftLogical(sign, Value{31u}),
                                ir.BitwiseOr(ir.ShiftLeftLogical(e2, Value{23u}), m2))};
    return ir.BitCastF32U32(bits);
}

/// A float (the former double) to the U32x2 (low word, high word) of the double
/// pattern.
Value WidenFloat(IR::IREmitter& ir, const IR::F32& value) {
    const U32 bits = ir.BitCastU32F32(value);
    const U32 sign = FieldOf(ir, bits, 31, 1);
    const U32 exp = FieldOf(ir, bits, 23, 8);
    const U32 mant = FieldOf(ir, bits, 0, 23);
    const U32 mant_hi = FieldOf(ir, mant, 3, 20);
    const U32 mant_lo = FieldOf(ir, mant, 0, 3);
    const U32 biased{ir.IAdd(exp, Value{896u})};
    const U32 e1 = SelectU32(ir, ir.IEqual(exp, Value{0u}), Value{0u}, biased);
    const U32 e2 = SelectU32(ir, ir.IEqual(exp, Value{0xFFu}), Value{0x7FFu}, e1);
    const U32 lo{ir.ShiftLeftLogical(mant_lo, Value{29u})};
    const U32 hi{ir.BitwiseOr(ir.ShiftLeftLogical(sign, Value{31u}),
                              ir.BitwiseOr(ir.ShiftLeftLogical(e2, Value{20u}), mant_hi))};
    return ir.CompositeConstruct(lo, hi);
}

void LowerInst(Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (!inst.IsPhi()) {
        for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
            const Value arg = inst.Arg(i);
            if (arg.Tag() == IR::Type::F64) {
                inst.SetArg(i, Value{static_cast<f32>(arg.F64())});
            }
        }
    }
    switch (op) {
    case Opcode::ConvertF32F64:
    case Opcode::ConvertF64F32:
        inst.ReplaceUsesWithValue(inst.Arg(0));
        return;
    case Opcode::PackDouble2x32: {
        IR::IREmitter ir{inst};
        inst.ReplaceUsesWithValue(NarrowDouble(ir, inst.Arg(0)));
        return;
    }
    case Opcode::UnpackDouble2x32: {
        IR::IREmitter ir{inst};
        inst.ReplaceUsesWithValue(WidenFloat(ir, IR::F32{inst.Arg(0)}));
        return;
    }
    default:
        // Everything else keeps its opcode; this is also where a phi stops the
        // process.
        inst.ReplaceOpcode(Fp32Twin(op).value_or(op));
        return;
    }
}

} // namespace

void LowerFp64ToFp32Pass(IR::Program& program) {
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            LowerInst(inst);
        }
    }
}

} // namespace Shader::Optimization
