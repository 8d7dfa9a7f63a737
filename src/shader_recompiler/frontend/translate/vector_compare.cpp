// The vector comparisons, the float class test, the lane selection V_CNDMASK_B32 and the lane
// operations (moves, lane reads and the lane-masked bit count). A comparison computes one boolean
// per lane and writes its ballot to dst[1] (VCC for VOPC, the scalar destination for VOP3); the
// CMPX forms first AND it into EXEC and write the new EXEC.

#include "shader_recompiler/frontend/translate/translator.h"

namespace Shader::Gcn {

IR::U1 IntegerCompare(IR::IREmitter& ir, CompareCondition cond, const IR::U32U64& lhs,
                      const IR::U32U64& rhs, bool is_signed) {
    switch (cond) {
    case CompareCondition::False:
        return IR::U1{IR::Value{false}};
    case CompareCondition::Equal:
        return ir.IEqual(lhs, rhs);
    case CompareCondition::NotEqual:
        return ir.INotEqual(lhs, rhs);
    case CompareCondition::Greater:
        return ir.IGreaterThan(lhs, rhs, is_signed);
    case CompareCondition::GreaterEqual:
        return ir.IGreaterThanEqual(lhs, rhs, is_signed);
    case CompareCondition::Less:
        return ir.ILessThan(lhs, rhs, is_signed);
    case CompareCondition::LessEqual:
        return ir.ILessThanEqual(lhs, rhs, is_signed);
    case CompareCondition::True:
        return IR::U1{IR::Value{true}};
    default:
        UNREACHABLE();
    }
}

IR::U1 FloatCompare(IR::IREmitter& ir, CompareCondition cond, const IR::F32F64& lhs,
                    const IR::F32F64& rhs, bool ordered) {
    switch (cond) {
    case CompareCondition::False:
        return IR::U1{IR::Value{false}};
    case CompareCondition::Equal:
        return ir.FPEqual(lhs, rhs, ordered);
    case CompareCondition::NotEqual:
        return ir.FPNotEqual(lhs, rhs, ordered);
    case CompareCondition::Greater:
        return ir.FPGreaterThan(lhs, rhs, ordered);
    case CompareCondition::GreaterEqual:
        return ir.FPGreaterThanEqual(lhs, rhs, ordered);
    case CompareCondition::Less:
        return ir.FPLessThan(lhs, rhs, ordered);
    case CompareCondition::LessEqual:
        return ir.FPLessThanEqual(lhs, rhs, ordered);
    case CompareCondition::True:
        return IR::U1{IR::Value{true}};
    case CompareCondition::Unordered:
        return ir.MakeInst<IR::U1>(IR::Opcode::LogicalOr, ir.FPIsNan(lhs), ir.FPIsNan(rhs));
    case CompareCondition::Ordered:
        return ir.MakeInst<IR::U1>(IR::Opcode::LogicalNot,
                                   FloatCompare(ir, CompareCondition::Unordered, lhs, rhs, true));
    default:
        UNREACHABLE();
    }
}

void Translator::WriteCompareResult(const DecodedInstruction& inst, const IR::U1& result,
                                    bool writes_exec) {
    IR::IREmitter& ir = Ir();
    if (!writes_exec) {
        return SetDst64(inst.dst[1], ir.Ballot(result));
    }
    const IR::U1 exec = ir.MakeInst<IR::U1>(IR::Opcode::LogicalAnd, ir.GetExec(), result);
    ir.MakeInst(IR::Opcode::SetExec, exec);
    SetDst64(inst.dst[1], ir.Ballot(exec));
}

// `ordered` false gives the negated forms (NGE, NLG, NGT, NLE, NEQ, NLT), which the complementary
// unordered comparison computes: true where an operand is a NaN.
void Translator::CompareFloat32(CompareCondition cond, bool ordered, bool writes_exec,
                                const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    WriteCompareResult(inst, FloatCompare(ir, cond, s0, s1, ordered), writes_exec);
}

void Translator::CompareInteger32(CompareCondition cond, bool is_signed, bool writes_exec,
                                  const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    WriteCompareResult(inst, IntegerCompare(Ir(), cond, s0, s1, is_signed), writes_exec);
}

void Translator::CompareInteger64(CompareCondition cond, bool is_signed, bool writes_exec,
                                  const DecodedInstruction& inst) {
    const IR::U64 s0 = GetSrc64(inst.src[0]);
    const IR::U64 s1 = GetSrc64(inst.src[1]);
    WriteCompareResult(inst, IntegerCompare(Ir(), cond, s0, s1, is_signed), writes_exec);
}

// The 16-bit compares look at the low halves only; constants are not narrowed by the reader.
void Translator::CompareUnsigned16(CompareCondition cond, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0{ir.BitwiseAnd(GetSrc16(inst.src[0]), Imm32(0xFFFF))};
    const IR::U32 s1{ir.BitwiseAnd(GetSrc16(inst.src[1]), Imm32(0xFFFF))};
    WriteCompareResult(inst, IntegerCompare(ir, cond, s0, s1, false), false);
}

// A register mask is left to FPCmpClass32; so is every constant mask except the NaN-only and
// infinity-only ones, which have single operations of their own.
void Translator::V_CMP_CLASS_F32(bool writes_exec, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 mask = GetSrc(inst.src[1]);
    IR::U1 result;
    if (mask.IsImmediate() && mask.U32() == 0x3) {
        result = ir.FPIsNan(s0);
    } else if (mask.IsImmediate() && mask.U32() == 0x204) {
        result = ir.FPIsInf(s0);
    } else {
        result = ir.MakeInst<IR::U1>(IR::Opcode::FPCmpClass32, s0, mask);
    }
    WriteCompareResult(inst, result, writes_exec);
}

// The double's class is read from its bits: the index of its class bit (0 signalling NaN ... 9
// positive infinity) is chosen by exponent, fraction, quiet bit and sign, and the mask bit of that
// index is the result.
void Translator::V_CMP_CLASS_F64(bool writes_exec, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F64 s0 = GetSrc64<IR::F64>(inst.src[0]);
    const IR::U32 mask = GetSrc(inst.src[1]);
    const IR::Value words = ir.MakeInst(IR::Opcode::UnpackDouble2x32, s0);
    const IR::U32 lo{ir.CompositeExtract(words, 0)};
    const IR::U32 hi{ir.CompositeExtract(words, 1)};
    const IR::U32 exponent =
        ir.MakeInst<IR::U32>(IR::Opcode::BitFieldUExtract, hi, Imm32(20), Imm32(11));
    const IR::U32 fraction_hi{ir.BitwiseAnd(hi, Imm32(0xFFFFF))};
    const IR::U1 fraction = ir.INotEqual(IR::U32{ir.BitwiseOr(fraction_hi, lo)}, Imm32(0));
    const IR::U1 negative = ir.INotEqual(IR::U32{ir.ShiftRightLogical(hi, Imm32(31))}, Imm32(0));
    const IR::U1 quiet = ir.INotEqual(IR::U32{ir.BitwiseAnd(hi, Imm32(0x80000))}, Imm32(0));
    const auto pick = [&](const IR::U1& cond, const IR::U32& yes, const IR::U32& no) {
        return IR::U32{ir.Select(cond, yes, no)};
    };
    const IR::U32 special = pick(fraction, pick(quiet, Imm32(1), Imm32(0)),
                                 pick(negative, Imm32(2), Imm32(9)));
    const IR::U32 tiny = pick(fraction, pick(negative, Imm32(4), Imm32(7)),
                              pick(negative, Imm32(5), Imm32(6)));
    const IR::U32 normal = pick(negative, Imm32(3), Imm32(8));
    const IR::U32 index = pick(ir.IEqual(exponent, Imm32(0x7FF)), special,
                               pick(ir.IEqual(exponent, Imm32(0)), tiny, normal));
    const IR::U32 bit{ir.BitwiseAnd(IR::U32{ir.ShiftRightLogical(mask, index)}, Imm32(1))};
    WriteCompareResult(inst, ir.INotEqual(bit, Imm32(0)), writes_exec);
}

// Lanes whose mask bit is set take s1. The mask is read before the sources.
void Translator::V_CNDMASK_B32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U64 mask =
        inst.src[2].kind == OperandKind::Undefined ? GetVccMask() : GetSrc64(inst.src[2]);
    const IR::F32 s0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 s1 = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], IR::F32{ir.Select(ir.InverseBallot(mask), s1, s0)});
}

// Lane operations

void Translator::V_MOV_B32(const DecodedInstruction& inst) {
    SetDst(inst.dst[0], GetSrc<IR::F32>(inst.src[0]));
}

void Translator::V_READFIRSTLANE_B32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    SetDst(inst.dst[0], Ir().MakeInst<IR::U32>(IR::Opcode::ReadFirstLane, s0));
}

// The operation keeps the instruction's meaning; the shader passes lower it for the host.
void Translator::V_MBCNT_U32_B32(bool is_high, const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], Ir().MakeInst<IR::U32>(IR::Opcode::MaskedBitCount32, s0, s1,
                                               IR::U1{IR::Value{is_high}}));
}

} // namespace Shader::Gcn
