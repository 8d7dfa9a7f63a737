// The scalar ALU translators (SOP1, SOP2, SOPK and SOPC encodings). The translation is per
// invocation: SCC and EXEC are this lane's bits (U1 values), a 32-bit scalar value is a U32 and a
// 64-bit one a U64. A 64-bit source naming EXEC reads the whole lane mask (Ballot of GetExec) and a
// 64-bit value written to EXEC leaves each lane its own bit (InverseBallot), both through the
// operand readers and writers. The 64-bit bitwise operations compute lane masks, so they set SCC to
// this lane's bit of the result; the 32-bit operations and the 64-bit shifts set SCC when the
// result is not zero.

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translator.h"

namespace Shader::Gcn {

namespace {

/// The SOPK immediate (bits 0-15): sign-extended for the signed and move forms, zero-extended for
/// the unsigned compares (the hardware compares S_CMPK_*_U32 against the unsigned 16-bit value).
u32 SopkImmediate(const DecodedInstruction& inst, bool is_signed) {
    // For immediate 0xFFFF the signed form gives 0xFFFFFFFF (-1) and the unsigned form gives
    // 65535. The cast through s16 is what copies bit 15 upwards; widening the u16 directly would
    // lose the sign.
    const u16 simm = static_cast<u16>(inst.control & 0xFFFF);
    return is_signed ? static_cast<u32>(static_cast<s32>(static_cast<s16>(simm))) : u32{simm};
}

// Emits a read of SCC at the current point of the block. A translator that both consumes and
// produces SCC has to call this before its SetScc, or it would see its own result.
IR::U1 GetScc(IR::IREmitter& ir) {
    return ir.MakeInst<IR::U1>(IR::Opcode::GetScc);
}

IR::U1 NotZero(IR::IREmitter& ir, const IR::U32& value) {
    return ir.INotEqual(value, Imm32(0));
}

// The 64-bit form serves the shifts and the S_FLBIT_I32_B64 zero test. The bitwise lane-mask
// operations take SCC from InverseBallot instead.
IR::U1 NotZero(IR::IREmitter& ir, const IR::U64& value) {
    return ir.INotEqual(value, Imm64(0));
}

/// SCC of a signed add or subtract: the operands' signs agree (add) or differ (subtract) and the
/// result's sign differs from the first operand's.
IR::U1 SignedOverflow(IR::IREmitter& ir, const IR::U32& a, const IR::U32& b, const IR::U32& r,
                      bool is_sub) {
    // Shifting right by 31 leaves just the sign bit, so signs compare as 0 or 1. Adding 0x7FFFFFFF
    // and 1 gives 0x80000000: sa and sb are 0 and sr is 1, so overflow is reported.
    const IR::U32 sa{ir.ShiftRightLogical(a, Imm32(31))};
    const IR::U32 sb{ir.ShiftRightLogical(b, Imm32(31))};
    const IR::U32 sr{ir.ShiftRightLogical(r, Imm32(31))};
    // Subtraction can only overflow when the signs differ: 0x80000000 - 1 = 0x7FFFFFFF has sa 1,
    // sb 0 and sr 0, which reports overflow.
    const IR::U1 operands = is_sub ? ir.INotEqual(sa, sb) : ir.IEqual(sa, sb);
    return ir.MakeInst<IR::U1>(IR::Opcode::LogicalAnd, operands, ir.INotEqual(sa, sr));
}

/// The condition of a compare opcode from its offset within the EQ, LG, GT, GE, LT, LE run.
ScalarCompareCondition ConditionAt(Opcode op, Opcode first_of_run) {
    // The first opcode of a run maps to enumerator value 1, the second to 2, and so on. This holds
    // only while ScalarCompareCondition and each opcode run list the conditions in the same order
    // without gaps.
    return static_cast<ScalarCompareCondition>(static_cast<u32>(op) -
                                               static_cast<u32>(first_of_run) + 1);
}

} // namespace

void Translator::EmitScalarAlu(const DecodedInstruction& inst) {
    switch (inst.encoding) {
    case Encoding::SOPK:
        return EmitScalarAluSopk(inst);
    case Encoding::SOPC:
        return EmitScalarAluSopc(inst);
    // SOP1 and SOP2 share one translator because the opcode alone tells them apart there. Any
    // encoding other than SOPK and SOPC also lands here.
    default:
        return EmitScalarAluSop(inst);
    }
}

void Translator::EmitScalarAluSopk(const DecodedInstruction& inst) {
    const Opcode op = inst.opcode;
    // The range tests need the six opcodes of a run to be contiguous in the Opcode enumeration.
    // Inserting another opcode between EQ and LE would route it to S_CMPK with a wrong condition.
    if (op >= Opcode::S_CMPK_EQ_I32 && op <= Opcode::S_CMPK_LE_I32) {
        return S_CMPK(ConditionAt(op, Opcode::S_CMPK_EQ_I32), true, inst);
    }
    if (op >= Opcode::S_CMPK_EQ_U32 && op <= Opcode::S_CMPK_LE_U32) {
        return S_CMPK(ConditionAt(op, Opcode::S_CMPK_EQ_U32), false, inst);
    }
    IR::IREmitter& ir = Ir();
    switch (op) {
    case Opcode::S_MOVK_I32:
        return S_MOVK(false, inst);
    case Opcode::S_CMOVK_I32:
        return S_MOVK(true, inst);
    case Opcode::S_ADDK_I32: {
        // The destination register is also the left operand, so it is read before SetDst. The
        // overflow test below uses this old value, not the register.
        const IR::U32 d = GetSrc(inst.dst[0]);
        const IR::U32 imm = Imm32(SopkImmediate(inst, true));
        const IR::U32 r{ir.IAdd(d, imm)};
        SetDst(inst.dst[0], r);
        ir.SetScc(SignedOverflow(ir, d, imm, r, false));
        return;
    }
    case Opcode::S_MULK_I32:
        // The low 32 bits of the product replace the register; unlike S_ADDK_I32, this leaves SCC
        // as it was.
        SetDst(inst.dst[0], ir.IMul(GetSrc(inst.dst[0]), Imm32(SopkImmediate(inst, true))));
        return;
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::EmitScalarAluSopc(const DecodedInstruction& inst) {
    const Opcode op = inst.opcode;
    // Same layout rule as the SOPK compares: both runs must stay contiguous and in condition order
    // for ConditionAt to be right.
    if (op >= Opcode::S_CMP_EQ_I32 && op <= Opcode::S_CMP_LE_I32) {
        return S_CMP(ConditionAt(op, Opcode::S_CMP_EQ_I32), true, inst);
    }
    if (op >= Opcode::S_CMP_EQ_U32 && op <= Opcode::S_CMP_LE_U32) {
        return S_CMP(ConditionAt(op, Opcode::S_CMP_EQ_U32), false, inst);
    }
    switch (op) {
    case Opcode::S_BITCMP0_B32:
        return S_BITCMP(false, 32, inst);
    case Opcode::S_BITCMP1_B32:
        return S_BITCMP(true, 32, inst);
    case Opcode::S_BITCMP0_B64:
        return S_BITCMP(false, 64, inst);
    case Opcode::S_BITCMP1_B64:
        return S_BITCMP(true, 64, inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// Short operations are emitted in place, while those with several variants or longer sequences go
// to their own methods. Where no SetScc is emitted, the previous SCC stays visible to later
// instructions, so adding or dropping one changes what a following select, add-with-carry or
// branch sees.
void Translator::EmitScalarAluSop(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    // Each call emits a fresh operand read, so a value needed twice is kept in a local. Holding s0
    // in a local before calling b() also fixes the order of the reads, which C++ does not do for
    // function arguments.
    const auto a = [&] { return GetSrc(inst.src[0]); };
    const auto b = [&] { return GetSrc(inst.src[1]); };
    const auto a64 = [&] { return GetSrc64(inst.src[0]); };
    // Writes a 32-bit result, then SCC = result != 0 when asked.
    const auto write = [&](const IR::U32& r, bool sets_scc) {
        SetDst(inst.dst[0], r);
        if (sets_scc) {
            ir.SetScc(NotZero(ir, r));
        }
    };
    switch (inst.opcode) {
    case Opcode::S_ADD_U32: {
        const IR::U32 s0 = a();
        const IR::U32 r{ir.IAdd(s0, b())};
        SetDst(inst.dst[0], r);
        // Unsigned carry-out: the sum wrapped exactly when it is below an operand. 0xFFFFFFFF + 2
        // gives 1, and 1 < 0xFFFFFFFF sets SCC, ready for S_ADDC_U32 on the high word.
        ir.SetScc(ir.ILessThan(r, s0, false));
        return;
    }
    case Opcode::S_SUB_U32: {
        const IR::U32 s0 = a();
        const IR::U32 s1 = b();
        SetDst(inst.dst[0], ir.ISub(s0, s1));
        // Borrow-out: SCC is set when the unsigned subtrahend is the larger, as in 3 - 5, and is
        // the borrow S_SUBB_U32 takes in.
        ir.SetScc(ir.IGreaterThan(s1, s0, false));
        return;
    }
    case Opcode::S_ADD_I32:
        return S_ADD_I32(inst);
    case Opcode::S_SUB_I32:
        return S_SUB_I32(inst);
    case Opcode::S_ADDC_U32:
        return S_ADDC_U32(inst);
    case Opcode::S_SUBB_U32:
        return S_SUBB_U32(inst);
    case Opcode::S_MIN_I32:
        return S_MIN_U32(true, inst);
    case Opcode::S_MIN_U32:
        return S_MIN_U32(false, inst);
    case Opcode::S_MAX_I32:
        return S_MAX_U32(true, inst);
    case Opcode::S_MAX_U32:
        return S_MAX_U32(false, inst);
    case Opcode::S_CSELECT_B32: {
        const IR::U32 s0 = a();
        const IR::U32 s1 = b();
        // Both sources are read whatever SCC holds, and the choice is made on values, so no
        // control flow is added. SCC itself is only read.
        SetDst(inst.dst[0], IR::U32{ir.Select(GetScc(ir), s0, s1)});
        return;
    }
    case Opcode::S_CSELECT_B64: {
        const IR::U64 s0 = a64();
        const IR::U64 s1 = GetSrc64(inst.src[1]);
        SetDst64(inst.dst[0], IR::U64{ir.Select(GetScc(ir), s0, s1)});
        return;
    }
    case Opcode::S_AND_B32:
        return S_AND_B32(BitwiseNegation::Plain, inst);
    case Opcode::S_ANDN2_B32:
        return S_AND_B32(BitwiseNegation::NotSecond, inst);
    case Opcode::S_NAND_B32:
        return S_AND_B32(BitwiseNegation::NotResult, inst);
    case Opcode::S_AND_B64:
        return S_AND_B64(BitwiseNegation::Plain, inst);
    case Opcode::S_ANDN2_B64:
        return S_AND_B64(BitwiseNegation::NotSecond, inst);
    case Opcode::S_NAND_B64:
        return S_AND_B64(BitwiseNegation::NotResult, inst);
    case Opcode::S_OR_B32: {
        const IR::U32 s0 = a();
        return write(IR::U32{ir.BitwiseOr(s0, b())}, true);
    }
    case Opcode::S_XOR_B32: {
        const IR::U32 s0 = a();
        return write(IR::U32{ir.BitwiseXor(s0, b())}, true);
    }
    // OR, ORN2, NOR, XOR and XNOR share one method: the negation picks the inverted operand or
    // result, and the flag picks XOR over OR.
    case Opcode::S_OR_B64:
        return S_OR_B64(BitwiseNegation::Plain, false, inst);
    case Opcode::S_ORN2_B64:
        return S_OR_B64(BitwiseNegation::NotSecond, false, inst);
    case Opcode::S_NOR_B64:
        return S_OR_B64(BitwiseNegation::NotResult, false, inst);
    case Opcode::S_XOR_B64:
        return S_OR_B64(BitwiseNegation::Plain, true, inst);
    case Opcode::S_XNOR_B64:
        return S_OR_B64(BitwiseNegation::NotResult, true, inst);
    case Opcode::S_LSHL_B32:
    case Opcode::S_LSHR_B32:
    case Opcode::S_ASHR_I32: {
        const IR::U32 s0 = a();
        // Only the low five bits of the amount count, so an amount of 33 shifts by 1 and an amount
        // of 32 leaves the value unchanged.
        const IR::U32 shift{ir.BitwiseAnd(b(), Imm32(31))};
        const IR::U32 r{inst.opcode == Opcode::S_LSHL_B32   ? ir.ShiftLeftLogical(s0, shift)
                        : inst.opcode == Opcode::S_LSHR_B32 ? ir.ShiftRightLogical(s0, shift)
                                                            : ir.ShiftRightArithmetic(s0, shift)};
        return write(r, true);
    }
    case Opcode::S_LSHL_B64:
    case Opcode::S_ASHR_I64: {
        // The emitter's 64-bit shifts take a 32-bit amount: the low word of src1, bits 5-0.
        const IR::U64 s0 = a64();
        const IR::U32 shift{ir.BitwiseAnd(b(), Imm32(63))};
        const IR::U64 r{inst.opcode == Opcode::S_LSHL_B64 ? ir.ShiftLeftLogical(s0, shift)
                                                          : ir.ShiftRightArithmetic(s0, shift)};
        SetDst64(inst.dst[0], r);
        // This is a plain 64-bit value and not a lane mask, so SCC tests the whole result, the
        // same in each lane that holds the same operands.
        ir.SetScc(NotZero(ir, r));
        return;
    }
    case Opcode::S_BFM_B32: {
        const IR::U32 s0 = a();
        // Builds a run of ones: width 4 and offset 8 give (1 << 4) - 1 = 0xF, then 0xF00. Width 0
        // gives 0. Because the width is masked to 0-31, 32 becomes 0 and a full word of ones
        // cannot be produced.
        const IR::U32 width{ir.BitwiseAnd(s0, Imm32(31))};
        const IR::U32 offset{ir.BitwiseAnd(b(), Imm32(31))};
        const IR::U32 ones{ir.ISub(IR::U32{ir.ShiftLeftLogical(Imm32(1), width)}, Imm32(1))};
        return write(IR::U32{ir.ShiftLeftLogical(ones, offset)}, false);
    }
    case Opcode::S_MUL_I32: {
        const IR::U32 s1 = b();
        const IR::U32 s0 = a();
        return write(IR::U32{ir.IMul(s0, s1)}, false);
    }
    case Opcode::S_BFE_U32:
        return S_BFE(false, inst);
    case Opcode::S_BFE_I32:
        return S_BFE(true, inst);
    case Opcode::S_ABSDIFF_I32: {
        const IR::U32 s0 = a();
        // The difference wraps to 32 bits before its absolute value is taken: 3 - 5 = -2 gives 2.
        // SCC is clear only for a zero result.
        const IR::U32 diff{ir.ISub(s0, b())};
        return write(ir.MakeInst<IR::U32>(IR::Opcode::IAbs32, diff), true);
    }
    case Opcode::S_MOV_B32:
        return write(a(), false);
    case Opcode::S_MOV_B64:
        SetDst64(inst.dst[0], a64());
        return;
    case Opcode::S_NOT_B32:
        return write(IR::U32{ir.BitwiseNot(a())}, true);
    case Opcode::S_NOT_B64: {
        const IR::U64 r{ir.BitwiseNot(a64())};
        // SCC is this lane's bit of the inverted mask, so a lane whose source bit was clear gets
        // SCC set, whatever the other lanes hold.
        ir.SetScc(ir.InverseBallot(r));
        SetDst64(inst.dst[0], r);
        return;
    }
    case Opcode::S_WQM_B64:
        return S_WQM_B64(inst);
    case Opcode::S_BREV_B32:
        return write(ir.MakeInst<IR::U32>(IR::Opcode::BitReverse32, a()), false);
    case Opcode::S_BCNT1_I32_B32:
        // SCC follows the count, so it is set when at least one source bit is set.
        return write(ir.BitCount(a()), true);
    case Opcode::S_BCNT1_I32_B64:
        return write(ir.BitCount(a64()), true);
    case Opcode::S_FF1_I32_B32:
        return write(ir.FindILsb(a()), false);
    case Opcode::S_FF1_I32_B64:
        return write(ir.MakeInst<IR::U32>(IR::Opcode::BallotFindLsb, a64()), false);
    case Opcode::S_FLBIT_I32_B32:
        // Handed to the vector translator with the same decoded instruction, so a change to
        // V_FFBH_U32 also changes this scalar opcode.
        return V_FFBH_U32(inst);
    case Opcode::S_FLBIT_I32_B64: {
        const IR::U64 s0 = a64();
        // FindUMsb numbers bits from the bottom, while the result counts zeros from the top: with
        // only bit 40 set it is 63 - 40 = 23. A zero source has no top bit, so the select below
        // replaces the position with 0xFFFFFFFF.
        const IR::U32 position{ir.ISub(Imm32(63), ir.FindUMsb(s0))};
        return write(IR::U32{ir.Select(NotZero(ir, s0), position, Imm32(0xFFFFFFFFu))}, false);
    }
    case Opcode::S_BITSET0_B32:
        return S_BITSET_B32(0, inst);
    case Opcode::S_BITSET1_B32:
        return S_BITSET_B32(1, inst);
    case Opcode::S_BITSET0_B64:
        return S_BITSET_B64(0, inst);
    case Opcode::S_BITSET1_B64:
        return S_BITSET_B64(1, inst);
    // The flags are negate_exec and is_or: this form makes EXEC = src & EXEC, and the ORN2 form
    // makes EXEC = src | ~EXEC.
    case Opcode::S_AND_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(false, false, inst);
    case Opcode::S_ORN2_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(true, true, inst);
    case Opcode::S_ABS_I32:
        return write(ir.MakeInst<IR::U32>(IR::Opcode::IAbs32, a()), true);
    default:
        return LogMissingOpcode(inst);
    }
}

// Serves AND, ANDN2 and NAND. At most one inversion applies: to the second source before the AND,
// or to the result after it. For 0b1100 and 0b1010, ANDN2 gives 0b0100.
void Translator::S_AND_B32(BitwiseNegation negation, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    IR::U32 s1 = GetSrc(inst.src[1]);
    if (negation == BitwiseNegation::NotSecond) {
        s1 = IR::U32{ir.BitwiseNot(s1)};
    }
    IR::U32 r{ir.BitwiseAnd(s0, s1)};
    if (negation == BitwiseNegation::NotResult) {
        r = IR::U32{ir.BitwiseNot(r)};
    }
    SetDst(inst.dst[0], r);
    // The test uses the final value, after any inversion: NAND of two all-ones words is 0 and
    // clears SCC.
    ir.SetScc(NotZero(ir, r));
}

// Same shape as S_AND_B32 but on lane masks. With this lane's bit set in the first source and
// clear in the second, AND clears this lane's SCC and ANDN2 sets it, independently of other lanes.
void Translator::S_AND_B64(BitwiseNegation negation, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U64 s0 = GetSrc64(inst.src[0]);
    IR::U64 s1 = GetSrc64(inst.src[1]);
    if (negation == BitwiseNegation::NotSecond) {
        s1 = IR::U64{ir.BitwiseNot(s1)};
    }
    IR::U64 r{ir.BitwiseAnd(s0, s1)};
    if (negation == BitwiseNegation::NotResult) {
        r = IR::U64{ir.BitwiseNot(r)};
    }
    ir.SetScc(ir.InverseBallot(r));
    SetDst64(inst.dst[0], r);
}

// XNOR is the XOR form with NotResult: equal source bits give 1. The dispatcher pairs is_xor with
// Plain or NotResult only; NotSecond comes only with OR.
void Translator::S_OR_B64(BitwiseNegation negation, bool is_xor, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U64 s0 = GetSrc64(inst.src[0]);
    IR::U64 s1 = GetSrc64(inst.src[1]);
    if (negation == BitwiseNegation::NotSecond) {
        s1 = IR::U64{ir.BitwiseNot(s1)};
    }
    IR::U64 r{is_xor ? ir.BitwiseXor(s0, s1) : ir.BitwiseOr(s0, s1)};
    if (negation == BitwiseNegation::NotResult) {
        r = IR::U64{ir.BitwiseNot(r)};
    }
    ir.SetScc(ir.InverseBallot(r));
    SetDst64(inst.dst[0], r);
}

void Translator::S_ADD_I32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 r{ir.IAdd(s0, s1)};
    SetDst(inst.dst[0], r);
    // SCC here means signed overflow, not carry: 0xFFFFFFFF + 1 wraps to 0 but is -1 + 1, so SCC
    // stays clear, where S_ADD_U32 would set it.
    ir.SetScc(SignedOverflow(ir, s0, s1, r, false));
}

void Translator::S_SUB_I32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 r{ir.ISub(s0, s1)};
    SetDst(inst.dst[0], r);
    // The last argument selects the subtraction rule. 5 - 7 = -2 changes sign but both operands
    // are positive, so SCC stays clear.
    ir.SetScc(SignedOverflow(ir, s0, s1, r, true));
}

void Translator::S_ADDC_U32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // SCC from the preceding add becomes 0 or 1. It is read before SetScc below replaces it with
    // the new carry.
    const IR::U32 carry_in{ir.Select(GetScc(ir), Imm32(1), Imm32(0))};
    const IR::U32 partial{ir.IAdd(s0, s1)};
    const IR::U32 r{ir.IAdd(partial, carry_in)};
    // Either of the two additions may wrap, so each is tested. 0xFFFFFFFF + 0 with carry in leaves
    // the first sum unwrapped, but adding 1 gives 0: x is false, y is true, and SCC is set.
    // Testing r against s0 alone would miss 5 + 0xFFFFFFFF + 1, where r equals s0.
    const IR::U1 x = ir.ILessThan(partial, s0, false);
    const IR::U1 y = ir.ILessThan(r, partial, false);
    SetDst(inst.dst[0], r);
    ir.SetScc(ir.MakeInst<IR::U1>(IR::Opcode::LogicalOr, x, y));
}

void Translator::S_SUBB_U32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // The incoming SCC means a borrow from the low word and is read before this instruction's own
    // borrow replaces it.
    const IR::U32 borrow_in{ir.Select(GetScc(ir), Imm32(1), Imm32(0))};
    const IR::U32 partial{ir.ISub(s0, s1)};
    const IR::U32 r{ir.ISub(partial, borrow_in)};
    SetDst(inst.dst[0], r);
    // A borrow can come from either step. For 5 - 5 with borrow in, x is false and partial is 0,
    // so y finds 1 > 0 and sets SCC while the result is 0xFFFFFFFF.
    const IR::U1 x = ir.IGreaterThan(s1, s0, false);
    const IR::U1 y = ir.IGreaterThan(borrow_in, partial, false);
    ir.SetScc(ir.MakeInst<IR::U1>(IR::Opcode::LogicalOr, x, y));
}

void Translator::S_MIN_U32(bool is_signed, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // Signedness only changes which operand wins: for 0xFFFFFFFF and 1, the signed minimum is
    // 0xFFFFFFFF (-1) and the unsigned one is 1.
    const IR::U32 r =
        ir.MakeInst<IR::U32>(is_signed ? IR::Opcode::SMin32 : IR::Opcode::UMin32, s0, s1);
    SetDst(inst.dst[0], r);
    // SCC tells whether the first source was the one chosen. Equal operands also set it, since the
    // result then matches s0.
    ir.SetScc(ir.IEqual(r, s0));
}

void Translator::S_MAX_U32(bool is_signed, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 r =
        ir.MakeInst<IR::U32>(is_signed ? IR::Opcode::SMax32 : IR::Opcode::UMax32, s0, s1);
    SetDst(inst.dst[0], r);
    // As for the minimum, SCC is set when the first source is the result, including when both are
    // equal.
    ir.SetScc(ir.IEqual(r, s0));
}

void Translator::S_BFE(bool is_signed, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // The second source packs the field: offset in bits 0-4, width in bits 16-22. With 0x00080010
    // the offset is 16 and the width 8, so s0 = 0x12345678 yields 0x34.
    const IR::U32 offset{ir.BitwiseAnd(s1, Imm32(31))};
    const IR::U32 width =
        ir.MakeInst<IR::U32>(IR::Opcode::BitFieldUExtract, s1, Imm32(16), Imm32(7));
    // The signed form copies the field's top bit upwards: an 8-bit field holding 0xF0 becomes
    // 0xFFFFFFF0, while the unsigned form keeps 0xF0.
    const IR::U32 r = ir.MakeInst<IR::U32>(
        is_signed ? IR::Opcode::BitFieldSExtract : IR::Opcode::BitFieldUExtract, s0, offset, width);
    SetDst(inst.dst[0], r);
    ir.SetScc(NotZero(ir, r));
}

void Translator::S_BITSET_B32(u32 bit_value, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    // The destination is also an input, because the other 31 bits must survive. SCC is not
    // written.
    const IR::U32 old = GetSrc(inst.dst[0]);
    const IR::U32 s0 = GetSrc(inst.src[0]);
    // Keeps the low five bits of the source as the bit number, so 37 addresses bit 5.
    const IR::U32 offset =
        ir.MakeInst<IR::U32>(IR::Opcode::BitFieldUExtract, s0, Imm32(0), Imm32(5));
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old, Imm32(bit_value), offset, Imm32(1))});
}

void Translator::S_BITSET_B64(u32 bit_value, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U64 old = GetSrc64(inst.dst[0]);
    // The bit number comes from a 32-bit source even though the target is a register pair; six
    // bits are kept, so 69 addresses bit 5.
    const IR::U32 offset{ir.BitwiseAnd(GetSrc(inst.src[0]), Imm32(63))};
    SetDst64(inst.dst[0], IR::U64{ir.BitFieldInsert(old, Imm64(bit_value), offset, Imm32(1))});
}

// Saves the lane mask, then narrows or widens EXEC. The order matters: the old EXEC and the source
// are both captured before the destination is written, and EXEC is replaced last.
void Translator::S_SAVEEXEC_B64(bool negate_exec, bool is_or, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    IR::U64 exec = ir.Ballot(ir.GetExec());
    // Read before the destination write, since both may name the same register pair; a later read
    // would return the saved mask instead of the condition.
    const IR::U64 s0 = GetSrc64(inst.src[0]);
    SetDst64(inst.dst[0], exec);
    if (negate_exec) {
        // Only the local copy used for the new mask is inverted. The destination has already
        // received the original EXEC, which is what code restoring it later needs.
        exec = IR::U64{ir.BitwiseNot(exec)};
    }
    const IR::U64 r{is_or ? ir.BitwiseOr(exec, s0) : ir.BitwiseAnd(s0, exec)};
    // The whole mask is computed, but this invocation keeps just its own bit, which serves as both
    // its new EXEC and its SCC.
    const IR::U1 lane = ir.InverseBallot(r);
    ir.MakeInst(IR::Opcode::SetExec, lane);
    ir.SetScc(lane);
}

// Every group of four lane bits becomes all ones when any of them is set.
void Translator::S_WQM_B64(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U64 s0 = GetSrc64(inst.src[0]);
    // Folds each group into its lowest bit, first by pairs and then by pairs of pairs. With only
    // lane 5 set, 0x20 becomes 0x30 and then 0x3C.
    IR::U64 any{ir.BitwiseOr(s0, IR::U64{ir.ShiftRightLogical(s0, Imm32(1))})};
    any = IR::U64{ir.BitwiseOr(any, IR::U64{ir.ShiftRightLogical(any, Imm32(2))})};
    // The right shifts also carry bits down into the neighbouring group, like the 0x0C in 0x3C.
    // Keeping one bit per group removes them and leaves 0x10; without the mask the spread below
    // would light the wrong lanes.
    any = IR::U64{ir.BitwiseAnd(any, Imm64(0x1111'1111'1111'1111ULL))};
    // Spreads each kept bit back over its four lanes: 0x10 becomes 0x30 and then 0xF0, so lanes
    // 4-7 are set. Nothing crosses a group, as the total shift is 3.
    IR::U64 r{ir.BitwiseOr(any, IR::U64{ir.ShiftLeftLogical(any, Imm32(1))})};
    r = IR::U64{ir.BitwiseOr(r, IR::U64{ir.ShiftLeftLogical(r, Imm32(2))})};
    ir.SetScc(ir.InverseBallot(r));
    SetDst64(inst.dst[0], r);
}

void Translator::S_MOVK(bool is_conditional, const DecodedInstruction& inst) {
    const IR::U32 imm = Imm32(SopkImmediate(inst, true));
    if (!is_conditional) {
        SetDst(inst.dst[0], imm);
        return;
    }
    IR::IREmitter& ir = Ir();
    // The conditional form rewrites the old value when SCC is clear, so the register is written
    // either way and no branch is needed.
    const IR::U32 old = GetSrc(inst.dst[0]);
    SetDst(inst.dst[0], IR::U32{ir.Select(GetScc(ir), imm, old)});
}

void Translator::S_CMPK(ScalarCompareCondition cond, bool is_signed,
                        const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    // In this encoding the register operand sits in the destination field; it is only read here,
    // and SCC is the sole output.
    const IR::U32 lhs = GetSrc(inst.dst[0]);
    // The flag governs both the extension and the comparison. A register holding 0xFFFFFFFF equals
    // immediate 0xFFFF in the signed form, but not in the unsigned form, where the immediate is
    // 65535.
    ir.SetScc(IntegerCompare(ir, cond, lhs, Imm32(SopkImmediate(inst, is_signed)), is_signed));
}

void Translator::S_CMP(ScalarCompareCondition cond, bool is_signed,
                       const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // The condition and signedness come from the opcode run; equality gives the same answer either
    // way, while 0xFFFFFFFF < 1 holds only when signed.
    ir.SetScc(IntegerCompare(ir, cond, s0, s1, is_signed));
}

// Sets SCC when the selected bit equals bit_value, so the 0 and 1 forms give opposite answers for
// the same operands.
void Translator::S_BITCMP(bool bit_value, u32 width, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    if (width == 32) {
        const IR::U32 s0 = GetSrc(inst.src[0]);
        // The index wraps at the operand width: 35 tests bit 3. For s0 = 0b1000 that bit is 1, so
        // S_BITCMP1_B32 sets SCC and S_BITCMP0_B32 clears it.
        const IR::U32 index{ir.BitwiseAnd(GetSrc(inst.src[1]), Imm32(31))};
        const IR::U32 bit{ir.BitwiseAnd(IR::U32{ir.ShiftRightLogical(s0, index)}, Imm32(1))};
        ir.SetScc(ir.IEqual(bit, Imm32(bit_value ? 1 : 0)));
    } else if (width == 64) {
        // The bit is compared as a U64: the emitter has no narrowing conversion from 64 bits.
        const IR::U64 s0 = GetSrc64(inst.src[0]);
        // The index is a 32-bit source here too, with six bits kept so that the upper word can be
        // reached.
        const IR::U32 index{ir.BitwiseAnd(GetSrc(inst.src[1]), Imm32(63))};
        const IR::U64 bit{ir.BitwiseAnd(IR::U64{ir.ShiftRightLogical(s0, index)}, Imm64(1))};
        ir.SetScc(ir.IEqual(bit, Imm64(bit_value ? 1 : 0)));
    } else {
        // The width is fixed by the dispatcher at 32 or 64, so getting here means a new caller
        // passed something else.
        UNREACHABLE();
    }
}

} // namespace Shader::Gcn
