// The 16-bit, packed and mixed-precision vector handlers. No 16-bit arithmetic reaches the IR:
// the readers widen each half (with its half selection, negation and extension) to a 32-bit value,
// the handlers compute on U32 or F32, and the writers narrow and insert the result. Packed
// handlers compute the low half before the high half and write both in one call.

#include "shader_recompiler/frontend/translate/translator.h"

namespace Shader::Gcn {

void Translator::V_FLOAT16_BINARY(IR::Opcode op, const DecodedInstruction& inst) {
    const IR::F32 a = GetSrc16<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc16<IR::F32>(inst.src[1]);
    SetDst16(inst.dst[0], Ir().MakeInst<IR::F32>(op, a, b));
}

void Translator::V_FLOAT16_TRINARY(IR::Opcode op, const DecodedInstruction& inst) {
    const IR::F32 a = GetSrc16<IR::F32>(inst.src[0]);
    const IR::F32 b = GetSrc16<IR::F32>(inst.src[1]);
    const IR::F32 c = GetSrc16<IR::F32>(inst.src[2]);
    SetDst16(inst.dst[0], Ir().MakeInst<IR::F32>(op, a, b, c));
}

// The amount is src[0], taken modulo 16; the value is src[1].
void Translator::V_SHIFT_B16(IR::Opcode op, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const bool is_signed = op == IR::Opcode::ShiftRightArithmetic32;
    const IR::U32 amount = GetSrc16(inst.src[0]);
    const IR::U32 value = is_signed ? GetSrc16<IR::U32, true>(inst.src[1]) : GetSrc16(inst.src[1]);
    const IR::U32 result =
        ir.MakeInst<IR::U32>(op, value, IR::U32{ir.BitwiseAnd(amount, Imm32(15))});
    if (is_signed && inst.dst[0].clamp) {
        // The signed form saturates to the signed 16-bit range instead of the unsigned one.
        Operand unclamped = inst.dst[0];
        unclamped.clamp = false;
        return SetDst16(unclamped,
                        ir.MakeInst<IR::U32>(IR::Opcode::SClamp32, result,
                                             Imm32(static_cast<u32>(-32768)), Imm32(32767)));
    }
    SetDst16(inst.dst[0], result);
}

// Packed integer operations: `op` on each half; V_PK_MAD_U16 adds the third source to the
// product. The packed shifts take the amount from src[0] unmasked.
void Translator::V_PK_INTEGER(IR::Opcode op, bool is_signed, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const auto read = [&](const Operand& operand) {
        return is_signed ? GetSrcPk<IR::U32, true>(operand) : GetSrcPk<IR::U32, false>(operand);
    };
    const auto [a_lo, a_hi] = read(inst.src[0]);
    const auto [b_lo, b_hi] = read(inst.src[1]);
    const bool is_mad = inst.opcode == Opcode::V_PK_MAD_U16;
    const bool is_shift =
        op == IR::Opcode::ShiftLeftLogical32 || op == IR::Opcode::ShiftRightLogical32;
    const auto half = [&](const IR::U32& a, const IR::U32& b) {
        return is_shift ? ir.MakeInst<IR::U32>(op, b, a) : ir.MakeInst<IR::U32>(op, a, b);
    };
    IR::U32 lo = half(a_lo, b_lo);
    IR::U32 hi = half(a_hi, b_hi);
    if (is_mad) {
        const auto [c_lo, c_hi] = read(inst.src[2]);
        lo = IR::U32{ir.IAdd(lo, c_lo)};
        hi = IR::U32{ir.IAdd(hi, c_hi)};
    }
    SetDstPk(inst.dst[0], lo, hi, is_signed);
}

void Translator::V_PK_FLOAT(IR::Opcode op, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const auto [a_lo, a_hi] = GetSrcPk<IR::F32>(inst.src[0]);
    const auto [b_lo, b_hi] = GetSrcPk<IR::F32>(inst.src[1]);
    if (op == IR::Opcode::FPFma32) {
        const auto [c_lo, c_hi] = GetSrcPk<IR::F32>(inst.src[2]);
        const IR::F32 lo{ir.FPFma(a_lo, b_lo, c_lo)};
        const IR::F32 hi{ir.FPFma(a_hi, b_hi, c_hi)};
        return SetDstPk(inst.dst[0], lo, hi);
    }
    const IR::F32 lo = ir.MakeInst<IR::F32>(op, a_lo, b_lo);
    const IR::F32 hi = ir.MakeInst<IR::F32>(op, a_hi, b_hi);
    SetDstPk(inst.dst[0], lo, hi);
}

// Mixed precision: s0 * s1 + s2 with two roundings. The F32 form writes the whole register; the
// LO and HI forms narrow the result to a half and insert it into bits 0-15 or 16-31 of the
// register's current value, keeping the other half.
void Translator::V_MAD_MIX(u32 half_offset, bool is_narrow, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 a = GetSrcMix(inst.src[0]);
    const IR::F32 b = GetSrcMix(inst.src[1]);
    const IR::F32 c = GetSrcMix(inst.src[2]);
    const IR::F32 result{ir.FPAdd(IR::F32{ir.FPMul(a, b)}, c)};
    if (!is_narrow) {
        return SetDst(inst.dst[0], result);
    }
    const IR::Value half = ir.MakeInst(IR::Opcode::BitCastU16F16, ir.FPConvert(16, result));
    const IR::U32 old = GetSrc(inst.dst[0]);
    const IR::U32 merged{
        ir.BitFieldInsert(old, IR::U32{ir.UConvert(32, half)}, Imm32(half_offset), Imm32(16))};
    SetDst(inst.dst[0], merged);
}

} // namespace Shader::Gcn
