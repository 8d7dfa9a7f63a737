// The vector float arithmetic and conversion handlers. 32-bit float sources are read in the F32
// form, so abs and neg act as float modifiers, and results go through SetDst (SetDst64 for
// doubles), which applies clamp and the output multiplier. The legacy forms of the instruction set
// keep their own NaN, zero and infinity rules; everything else is the plain IR float operation.

#include <array>

#include "shader_recompiler/frontend/translate/translator.h"

namespace Shader::Gcn {

namespace {

IR::F32 ImmF32(f32 value) {
    return IR::F32{IR::Value{value}};
}

/// The value of V_CVT_OFF_F32_I4 for each low four bits: the bits as a signed number over 16.
constexpr std::array<f32, 16> OFFSET_I4_TABLE{
    0.0f,  0.0625f,  0.125f,  0.1875f,  0.25f,  0.3125f,  0.375f,  0.4375f,
    -0.5f, -0.4375f, -0.375f, -0.3125f, -0.25f, -0.1875f, -0.125f, -0.0625f,
};


IR::U1 Or(IR::IREmitter& ir, const IR::U1& a, const IR::U1& b) {
    return ir.MakeInst<IR::U1>(IR::Opcode::LogicalOr, a, b);
}

IR::U1 And(IR::IREmitter& ir, const IR::U1& a, const IR::U1& b) {
    return ir.MakeInst<IR::U1>(IR::Opcode::LogicalAnd, a, b);
}

IR::U1 SignBit(IR::IREmitter& ir, const IR::F32& value) {
    return ir.INotEqual(IR::U32{ir.ShiftRightLogical(ir.BitCastU32F32(value), Imm32(31))},
                        Imm32(0));
}

/// V_MAX_F32 (`is_max`) or V_MIN_F32 with the instruction set's rules, built from compares and a
/// selection instead of the host's max and min, whose NaN and zero-sign rules are its own: a NaN
/// operand gives the other operand, and +0 is greater than -0.
IR::F32 MinMax(IR::IREmitter& ir, bool is_max, const IR::F32& a, const IR::F32& b) {
    const IR::U1 beyond = is_max ? ir.FPGreaterThan(a, b) : ir.FPLessThan(a, b);
    const IR::U1 equal = ir.FPEqual(a, b);
    const IR::U1 sign = SignBit(ir, a);
    const IR::U1 zero_side = is_max ? IR::U1{ir.MakeInst<IR::U1>(IR::Opcode::LogicalNot, sign)}
                                    : sign;
    const IR::U1 take_a = Or(ir, Or(ir, beyond, ir.FPIsNan(b)), And(ir, equal, zero_side));
    return IR::F32{ir.Select(take_a, a, b)};
}

/// The quiet half NaN of a float NaN: its sign and the top bits of its payload, with the quiet
/// bit set.
IR::U32 HalfNan(IR::IREmitter& ir, const IR::F32& value) {
    const IR::U32 bits = ir.BitCastU32F32(value);
    const IR::U32 sign{ir.BitwiseAnd(IR::U32{ir.ShiftRightLogical(bits, Imm32(16))}, Imm32(0x8000))};
    const IR::U32 payload{
        ir.BitwiseAnd(IR::U32{ir.ShiftRightLogical(bits, Imm32(13))}, Imm32(0x3FF))};
    return IR::U32{ir.BitwiseOr(IR::U32{ir.BitwiseOr(sign, Imm32(0x7E00))}, payload)};
}

/// `whole` (the rounded form of `source`) as a 32-bit integer with the instruction set's
/// saturation: the host conversion, whose result outside the integer range SPIR-V leaves
/// undefined, only ever sees an in-range value. `source` at or above `upper` gives `high`, at or
/// below the lower limit `low` (below `lower`, or at it too when `lower_inclusive` is clear), and
/// a NaN gives 0.
struct IntegerRange {
    bool is_signed;
    f32 lower, upper;
    bool lower_inclusive;
    u32 low, high;
};

IR::U32 ConvertSaturated(IR::IREmitter& ir, const IR::F32& source, const IR::F32& whole,
                         const IntegerRange& range) {
    const IR::U1 above = ir.FPGreaterThanEqual(source, ImmF32(range.upper));
    const IR::U1 above_lower = range.lower_inclusive
                                   ? ir.FPGreaterThanEqual(source, ImmF32(range.lower))
                                   : ir.FPGreaterThan(source, ImmF32(range.lower));
    const IR::U1 below = range.lower_inclusive ? ir.FPLessThan(source, ImmF32(range.lower))
                                               : ir.FPLessThanEqual(source, ImmF32(range.lower));
    const IR::U1 in_range = And(ir, above_lower, ir.FPLessThan(source, ImmF32(range.upper)));
    const IR::F32 safe{ir.Select(in_range, whole, ImmF32(0.0f))};
    const IR::Opcode op = range.is_signed ? IR::Opcode::ConvertS32F32 : IR::Opcode::ConvertU32F32;
    const IR::U32 converted = ir.MakeInst<IR::U32>(op, safe);
    const IR::U32 outside{
        ir.Select(above, Imm32(range.high), ir.Select(below, Imm32(range.low), Imm32(0)))};
    return IR::U32{ir.Select(in_range, converted, outside)};
}

/// V_CVT_I32_F32 and V_CVT_U32_F32 saturate at the type's limits.
constexpr IntegerRange SIGNED_RANGE{true, -2147483648.0f, 2147483648.0f, true, 0x80000000u,
                                    0x7FFFFFFFu};
constexpr IntegerRange UNSIGNED_RANGE{false, 0.0f, 4294967296.0f, true, 0, 0xFFFFFFFFu};
/// V_CVT_RPI_I32_F32 and V_CVT_FLR_I32_F32 saturate every magnitude from 2^31 up to +-max_int:
/// -2^31 and below give -0x7FFFFFFF, not the most negative integer.
constexpr IntegerRange ROUNDED_RANGE{true, -2147483648.0f, 2147483648.0f, false, 0x80000001u,
                                     0x7FFFFFFFu};

/// A float clamped to [lower, 1] by compares (a NaN gives 0), scaled and rounded to even: one
/// 16-bit normalized integer in the low bits of a U32.
IR::U32 Normalized16(IR::IREmitter& ir, const IR::F32& value, bool is_signed) {
    const f32 lower = is_signed ? -1.0f : 0.0f;
    const IR::F32 high{ir.Select(ir.FPGreaterThan(value, ImmF32(1.0f)), ImmF32(1.0f), value)};
    const IR::F32 clamped{
        ir.Select(ir.FPLessThan(value, ImmF32(lower)), ImmF32(lower), high)};
    const IR::F32 number{ir.Select(ir.FPIsNan(value), ImmF32(0.0f), clamped)};
    const IR::F32 scaled{
        ir.FPRoundEven(IR::F32{ir.FPMul(number, ImmF32(is_signed ? 32767.0f : 65535.0f))})};
    const IR::Opcode op = is_signed ? IR::Opcode::ConvertS32F32 : IR::Opcode::ConvertU32F32;
    return IR::U32{ir.BitwiseAnd(ir.MakeInst<IR::U32>(op, scaled), Imm32(0xFFFF))};
}

/// `value` as a half float in the low 16 bits of a U32, rounded toward zero: the nearest-even
/// half is stepped one unit toward zero whenever it lies beyond `value` in magnitude, so finite
/// values beyond the half range give the largest finite half, and infinities and NaNs (whose
/// comparisons are false) stay as they are.
IR::U32 HalfTowardZero(IR::IREmitter& ir, const IR::F32& value) {
    const IR::U32 packed =
        ir.MakeInst<IR::U32>(IR::Opcode::PackHalf2x16, ir.CompositeConstruct(value, ImmF32(0.0f)));
    const IR::U32 nearest =
        ir.MakeInst<IR::U32>(IR::Opcode::BitFieldUExtract, packed, Imm32(0), Imm32(16));
    const IR::Value widened = ir.MakeInst(IR::Opcode::UnpackHalf2x16, nearest);
    const IR::F32 back{ir.CompositeExtract(widened, 0)};
    const IR::U1 beyond = ir.FPGreaterThan(ir.FPAbs(back), ir.FPAbs(value));
    const IR::U32 toward_zero{ir.Select(beyond, IR::U32{ir.ISub(nearest, Imm32(1))}, nearest)};
    return IR::U32{ir.Select(ir.FPIsNan(value), HalfNan(ir, value), toward_zero)};
}

} // namespace

// Two-source float operations

void Translator::V_ADD_F32(const DecodedInstruction& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], IR::F32{Ir().FPAdd(s0, s1)});
}

void Translator::V_SUB_F32(bool is_reversed, const DecodedInstruction& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], IR::F32{is_reversed ? Ir().FPSub(s1, s0) : Ir().FPSub(s0, s1)});
}

void Translator::V_MUL_F32(const DecodedInstruction& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], IR::F32{Ir().FPMul(s0, s1)});
}

// The legacy forms are a plain comparison: s0 when it is strictly beyond s1, else s1, so a NaN on
// either side and equal zeros of either sign give s1.
void Translator::V_MIN_F32(bool is_legacy, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    if (!is_legacy) {
        return SetDst(inst.dst[0], MinMax(ir, false, s0, s1));
    }
    SetDst(inst.dst[0], IR::F32{ir.Select(ir.FPLessThan(s0, s1), s0, s1)});
}

void Translator::V_MAX_F32(bool is_legacy, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    if (!is_legacy) {
        return SetDst(inst.dst[0], MinMax(ir, true, s0, s1));
    }
    SetDst(inst.dst[0], IR::F32{ir.Select(ir.FPGreaterThan(s0, s1), s0, s1)});
}

// With a NaN among the sources the median is the minimum of the three; otherwise the maximum of
// the two sources other than the largest one. Both are built from V_MIN_F32 and V_MAX_F32.
void Translator::V_MED3_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 s2 = GetSrc<IR::F32>(inst.src[2]);
    const IR::U1 any_nan = Or(ir, Or(ir, ir.FPIsNan(s0), ir.FPIsNan(s1)), ir.FPIsNan(s2));
    const IR::F32 min3 = MinMax(ir, false, MinMax(ir, false, s0, s1), s2);
    const IR::F32 max3 = MinMax(ir, true, MinMax(ir, true, s0, s1), s2);
    const IR::F32 median{ir.Select(
        ir.FPEqual(max3, s0), MinMax(ir, true, s1, s2),
        ir.Select(ir.FPEqual(max3, s1), MinMax(ir, true, s0, s2), MinMax(ir, true, s0, s1)))};
    SetDst(inst.dst[0], IR::F32{ir.Select(any_nan, min3, median)});
}

// A zero factor gives +0.0 whatever the other factor is, infinity and NaN included.
void Translator::V_MUL_LEGACY_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::U1 zero_factor = ir.MakeInst<IR::U1>(
        IR::Opcode::LogicalOr, ir.FPEqual(s0, ImmF32(0.0f)), ir.FPEqual(s1, ImmF32(0.0f)));
    SetDst(inst.dst[0], IR::F32{ir.Select(zero_factor, ImmF32(0.0f), ir.FPMul(s0, s1))});
}

void Translator::V_LDEXP_F32(const DecodedInstruction& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], Ir().MakeInst<IR::F32>(IR::Opcode::FPLdexp, s0, s1));
}

void Translator::V_ADD_F64(const DecodedInstruction& inst) {
    const IR::F64 s0 = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 s1 = GetSrc64<IR::F64>(inst.src[1]);
    SetDst64(inst.dst[0], IR::F64{Ir().FPAdd(s0, s1)});
}

void Translator::V_MUL_F64(const DecodedInstruction& inst) {
    const IR::F64 s0 = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 s1 = GetSrc64<IR::F64>(inst.src[1]);
    SetDst64(inst.dst[0], IR::F64{Ir().FPMul(s0, s1)});
}

void Translator::V_MAX_F64(const DecodedInstruction& inst) {
    const IR::F64 s0 = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 s1 = GetSrc64<IR::F64>(inst.src[1]);
    SetDst64(inst.dst[0], IR::F64{Ir().FPMax(s0, s1)});
}

// Multiply-adds. The unfused forms round the product and the sum; the legacy forms have no
// zero rule of their own.

void Translator::V_MAC_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 accumulator = GetSrc<IR::F32>(inst.dst[0]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(IR::F32{ir.FPMul(s0, s1)}, accumulator)});
}

void Translator::V_MAD_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 s2 = GetSrc<IR::F32>(inst.src[2]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(IR::F32{ir.FPMul(s0, s1)}, s2)});
}

// The literal constant is src[2]: s0 times the literal, plus s1.
void Translator::V_MADMK_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 k = GetSrc<IR::F32>(inst.src[2]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(IR::F32{ir.FPMul(s0, k)}, s1)});
}

// Also V_MADAK_F32, whose literal constant is src[2].
void Translator::V_FMA_F32(const DecodedInstruction& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 s2 = GetSrc<IR::F32>(inst.src[2]);
    SetDst(inst.dst[0], IR::F32{Ir().FPFma(s0, s1, s2)});
}

void Translator::V_FMA_F64(const DecodedInstruction& inst) {
    const IR::F64 s0 = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 s1 = GetSrc64<IR::F64>(inst.src[1]);
    const IR::F64 s2 = GetSrc64<IR::F64>(inst.src[2]);
    SetDst64(inst.dst[0], IR::F64{Ir().FPFma(s0, s1, s2)});
}

void Translator::V_FLOAT_TRINARY(IR::Opcode op, const DecodedInstruction& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 s2 = GetSrc<IR::F32>(inst.src[2]);
    SetDst(inst.dst[0], Ir().MakeInst<IR::F32>(op, s0, s1, s2));
}

// One-source operations

void Translator::V_FLOAT_UNARY(IR::Opcode op, const DecodedInstruction& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    if (op == IR::Opcode::FPFrexpExp32) {
        return SetDst(inst.dst[0], Ir().MakeInst<IR::U32>(op, s0));
    }
    SetDst(inst.dst[0], Ir().MakeInst<IR::F32>(op, s0));
}

void Translator::V_DOUBLE_UNARY(IR::Opcode op, const DecodedInstruction& inst) {
    const IR::F64 s0 = GetSrc64<IR::F64>(inst.src[0]);
    if (op == IR::Opcode::FPFrexpExp64) {
        return SetDst(inst.dst[0], Ir().MakeInst<IR::U32>(op, s0));
    }
    SetDst64(inst.dst[0], Ir().MakeInst<IR::F64>(op, s0));
}

// An infinite reciprocal (of a zero) becomes a zero of the same sign.
void Translator::V_RCP_LEGACY_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 reciprocal{ir.FPRecip(s0)};
    const IR::U1 is_inf = ir.FPIsInf(reciprocal);
    const IR::U32 sign_bit{ir.ShiftRightLogical(ir.BitCastU32F32(reciprocal), Imm32(31))};
    const IR::U1 negative = ir.INotEqual(sign_bit, Imm32(0));
    const IR::F32 zero{ir.Select(negative, ImmF32(-0.0f), ImmF32(0.0f))};
    SetDst(inst.dst[0], IR::F32{ir.Select(is_inf, zero, reciprocal)});
}

// Cube-map coordinates: one candidate per major axis, chosen by SelectCubeResult.

void Translator::V_CUBEID_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    if (profile.HasCubeFaceIndex()) {
        return SetDst(inst.dst[0], ir.MakeInst<IR::F32>(IR::Opcode::CubeFaceIndex,
                                                        ir.CompositeConstruct(x, y, z)));
    }
    const auto face = [&](const IR::F32& axis, f32 negative, f32 positive) {
        return IR::F32{
            ir.Select(ir.FPLessThan(axis, ImmF32(0.0f)), ImmF32(negative), ImmF32(positive))};
    };
    const IR::F32 x_face = face(x, 1.0f, 0.0f);
    const IR::F32 y_face = face(y, 3.0f, 2.0f);
    const IR::F32 z_face = face(z, 5.0f, 4.0f);
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, x_face, y_face, z_face));
}

void Translator::V_CUBESC_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 x_result{ir.Select(ir.FPLessThan(x, ImmF32(0.0f)), z, IR::F32{ir.FPNeg(z)})};
    const IR::F32 z_result{ir.Select(ir.FPLessThan(z, ImmF32(0.0f)), IR::F32{ir.FPNeg(x)}, x)};
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, x_result, x, z_result));
}

void Translator::V_CUBETC_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 minus_y{ir.FPNeg(y)};
    const IR::F32 y_result{ir.Select(ir.FPLessThan(y, ImmF32(0.0f)), IR::F32{ir.FPNeg(z)}, z)};
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, minus_y, y_result, minus_y));
}

void Translator::V_CUBEMA_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 two = ImmF32(2.0f);
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, IR::F32{ir.FPMul(two, x)},
                                         IR::F32{ir.FPMul(two, y)}, IR::F32{ir.FPMul(two, z)}));
}

// Conversions

void Translator::V_CVT_F32_INT(bool is_signed, const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::Opcode op = is_signed ? IR::Opcode::ConvertF32S32 : IR::Opcode::ConvertF32U32;
    SetDst(inst.dst[0], Ir().MakeInst<IR::F32>(op, s0));
}

// Truncation; NaN gives 0 and values beyond the type's range its nearest limit.
void Translator::V_CVT_INT_F32(bool is_signed, const DecodedInstruction& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    SetDst(inst.dst[0],
           ConvertSaturated(Ir(), s0, s0, is_signed ? SIGNED_RANGE : UNSIGNED_RANGE));
}

// RPI rounds half up (floor of x + 0.5); FLR rounds down.
void Translator::V_CVT_RPI_I32_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 rounded{ir.FPFloor(IR::F32{ir.FPAdd(s0, ImmF32(0.5f))})};
    SetDst(inst.dst[0], ConvertSaturated(ir, s0, rounded, ROUNDED_RANGE));
}

void Translator::V_CVT_FLR_I32_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    SetDst(inst.dst[0], ConvertSaturated(ir, s0, IR::F32{ir.FPFloor(s0)}, ROUNDED_RANGE));
}

void Translator::V_CVT_I32_F64(const DecodedInstruction& inst) {
    const IR::F64 s0 = GetSrc64<IR::F64>(inst.src[0]);
    SetDst(inst.dst[0], Ir().MakeInst<IR::U32>(IR::Opcode::ConvertS32F64, s0));
}

void Translator::V_CVT_F64_INT(bool is_signed, const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::Opcode op = is_signed ? IR::Opcode::ConvertF64S32 : IR::Opcode::ConvertF64U32;
    SetDst64(inst.dst[0], Ir().MakeInst<IR::F64>(op, s0));
}

void Translator::V_CVT_F32_F64(const DecodedInstruction& inst) {
    const IR::F64 s0 = GetSrc64<IR::F64>(inst.src[0]);
    SetDst(inst.dst[0], IR::F32{Ir().FPConvert(32, s0)});
}

void Translator::V_CVT_F64_F32(const DecodedInstruction& inst) {
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    SetDst64(inst.dst[0], IR::F64{Ir().FPConvert(64, s0)});
}

void Translator::V_CVT_F32_UBYTE(u32 index, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 byte =
        ir.MakeInst<IR::U32>(IR::Opcode::BitFieldUExtract, s0, Imm32(index * 8), Imm32(8));
    SetDst(inst.dst[0], ir.MakeInst<IR::F32>(IR::Opcode::ConvertF32U32, byte));
}

// A constant source gives its table entry as an immediate; a register source is computed the
// same way: the low four bits as a signed number, over 16.
void Translator::V_CVT_OFF_F32_I4(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    if (s0.IsImmediate()) {
        return SetDst(inst.dst[0], ImmF32(OFFSET_I4_TABLE[s0.U32() & 15]));
    }
    const IR::U32 nibble =
        ir.MakeInst<IR::U32>(IR::Opcode::BitFieldSExtract, s0, Imm32(0), Imm32(4));
    const IR::F32 value = ir.MakeInst<IR::F32>(IR::Opcode::ConvertF32S32, nibble);
    SetDst(inst.dst[0], IR::F32{ir.FPMul(value, ImmF32(0.0625f))});
}

// A NaN keeps its sign and payload top bits, quieted, whatever the host's conversion makes of it.
void Translator::V_CVT_F16_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    IR::U32 half;
    if (profile.SupportsFloat16()) {
        const IR::Value bits = ir.MakeInst(IR::Opcode::BitCastU16F16, ir.FPConvert(16, s0));
        half = IR::U32{ir.UConvert(32, bits)};
    } else {
        const IR::U32 packed = ir.MakeInst<IR::U32>(IR::Opcode::PackHalf2x16,
                                                    ir.CompositeConstruct(s0, ImmF32(0.0f)));
        half = ir.MakeInst<IR::U32>(IR::Opcode::BitFieldUExtract, packed, Imm32(0), Imm32(16));
    }
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.FPIsNan(s0), HalfNan(ir, s0), half)});
}

// Bits 16-31 of the source are ignored by both forms.
void Translator::V_CVT_F32_F16(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    if (profile.SupportsFloat16()) {
        const IR::Value half = ir.MakeInst(IR::Opcode::BitCastF16U16, ir.UConvert(16, s0));
        return SetDst(inst.dst[0], IR::F32{ir.FPConvert(32, half)});
    }
    const IR::Value both = ir.MakeInst(IR::Opcode::UnpackHalf2x16, s0);
    SetDst(inst.dst[0], IR::F32{ir.CompositeExtract(both, 0)});
}

void Translator::V_CVT_PKRTZ_F16_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::U32 lo = HalfTowardZero(ir, s0);
    const IR::U32 hi = HalfTowardZero(ir, s1);
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(lo, hi, Imm32(16), Imm32(16))});
}

// Each source clamped to the normalized range (a NaN gives 0), scaled and rounded to even: the
// host's snorm and unorm packs leave the rounding of halfway values and NaNs to the driver.
void Translator::V_CVT_PKNORM_F32(bool is_signed, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::U32 lo = Normalized16(ir, s0, is_signed);
    const IR::U32 hi = Normalized16(ir, s1, is_signed);
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(lo, hi, Imm32(16), Imm32(16))});
}

// The IR packs take an F32x2; the integer bits pass through the casts unchanged.
void Translator::V_CVT_PK_INT(bool is_signed, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::Opcode op = is_signed ? IR::Opcode::PackSint2x16 : IR::Opcode::PackUint2x16;
    const IR::Value pair = ir.CompositeConstruct(ir.BitCastF32U32(s0), ir.BitCastF32U32(s1));
    SetDst(inst.dst[0], ir.MakeInst<IR::U32>(op, pair));
}

// Byte s1 & 3 of s2 becomes s0 rounded to even and clamped to 0-255; a NaN source gives 0.
void Translator::V_CVT_PK_U8_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    const IR::F32 clamped{ir.FPClamp(IR::F32{ir.FPRoundEven(s0)}, ImmF32(0.0f), ImmF32(255.0f))};
    const IR::F32 value{ir.Select(ir.FPIsNan(s0), ImmF32(0.0f), clamped)};
    const IR::U32 byte = ir.MakeInst<IR::U32>(IR::Opcode::ConvertU32F32, value);
    const IR::U32 shift{ir.ShiftLeftLogical(IR::U32{ir.BitwiseAnd(s1, Imm32(3))}, Imm32(3))};
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(s2, byte, shift, Imm32(8))});
}

} // namespace Shader::Gcn
