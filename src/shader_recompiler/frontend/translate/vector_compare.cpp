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

// A register mask is left to FPCmpClass32; so is every constant mask except the NaN-only and
// infinity-only ones, which have single operations of their own.
void Translator::V_CMP_CLASS_F32(const DecodedInstruction& inst) {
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
    SetDst64(inst.dst[1], ir.Ballot(result));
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
