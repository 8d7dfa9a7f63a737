// The vector ALU dispatcher and the vector integer and bit operations. Each handler computes one
// lane's result: sources are read in operand order through the translator's readers (32-bit
// integer sources as U32, 64-bit ones as U64) and results written through its writers; lane masks
// (carries) move between per-lane booleans and 64-bit values with Ballot and InverseBallot.

#include <algorithm>

#include "shader_recompiler/frontend/translate/translator.h"

namespace Shader::Gcn {

namespace {

/// `value` & mask: an immediate is masked here, anything else with an AND.
IR::U32 MaskBits(IR::IREmitter& ir, const IR::U32& value, u32 mask) {
    // A masked constant has to come back as an immediate, because V_BFE_U32 tests IsImmediate on
    // the result to choose its constant path. A literal count of 40 with mask 31 comes back as the
    // immediate 8, and no AND is emitted.
    if (value.IsImmediate()) {
        return Imm32(value.U32() & mask);
    }
    // The value is unknown while translating, so the masking itself becomes an instruction in the
    // translated shader.
    return IR::U32{ir.BitwiseAnd(value, Imm32(mask))};
}

} // namespace

// Picks the handler for one decoded instruction and returns right after it. Opcodes that differ
// only in signedness, operand order, compare condition or IR operation mostly share a handler and
// pass the difference as leading arguments, so the meaning of those arguments has to be checked
// per handler: the same position can mean different things, as in the float and integer
// comparisons. The case groups serve reading only; their order has no effect on the result.
void Translator::EmitVectorAlu(const DecodedInstruction& inst) {
    switch (inst.opcode) {
    // Integer and bit operations
    case Opcode::V_AND_B32:
        return V_AND_B32(inst);
    case Opcode::V_OR_B32:
        // The flag selects XOR, so OR passes false and the case below reaches the same handler
        // with true.
        return V_OR_B32(false, inst);
    case Opcode::V_XOR_B32:
        return V_OR_B32(true, inst);
    case Opcode::V_MIN_I32:
        return V_MIN_I32(inst);
    case Opcode::V_MIN_U32:
        return V_MIN_U32(inst);
    case Opcode::V_MAX_I32:
        // Maximum has one handler for both signednesses, with true for signed, while the two
        // minimum opcodes above have a handler each.
        return V_MAX_U32(true, inst);
    case Opcode::V_MAX_U32:
        return V_MAX_U32(false, inst);
    case Opcode::V_MUL_LO_U32:
    case Opcode::V_MUL_LO_I32:
        // One handler serves both names because the low 32 bits of a product do not depend on
        // signedness: -1 * 2 and 0xFFFFFFFF * 2 both end in 0xFFFFFFFE.
        return V_MUL_LO_U32(inst);
    case Opcode::V_MUL_HI_U32:
        // The high word does depend on signedness, hence the flag: 0xFFFFFFFF * 2 has the high
        // word 1 when unsigned, but 0xFFFFFFFF when read as -1 * 2.
        return V_MUL_HI_U32(false, inst);
    case Opcode::V_MUL_HI_I32:
        return V_MUL_HI_U32(true, inst);
    case Opcode::V_NOT_B32:
        return V_NOT_B32(inst);
    case Opcode::V_BFREV_B32:
        return V_BFREV_B32(inst);
    case Opcode::V_FFBL_B32:
        return V_FFBL_B32(inst);
    case Opcode::V_FFBH_U32:
        return V_FFBH_U32(inst);
    case Opcode::V_FFBH_I32:
        return V_FFBH_I32(inst);
    case Opcode::V_LSHL_B32:
        return V_LSHL_B32(inst);
    case Opcode::V_LSHLREV_B32:
        return V_LSHLREV_B32(inst);
    case Opcode::V_LSHR_B32:
        return V_LSHR_B32(inst);
    case Opcode::V_LSHRREV_B32:
        return V_LSHRREV_B32(inst);
    case Opcode::V_ASHR_I32:
        return V_ASHR_I32(inst);
    case Opcode::V_ASHRREV_I32:
        return V_ASHRREV_I32(inst);
    case Opcode::V_LSHL_B64:
        return V_LSHL_B64(inst);
    case Opcode::V_LSHR_B64:
        return V_LSHR_B64(inst);
    case Opcode::V_ASHR_I64:
        return V_ASHR_I64(inst);
    case Opcode::V_ADD3_U32:
        return V_ADD3_U32(inst);
    case Opcode::V_LSHL_ADD_U32:
        return V_LSHL_ADD_U32(inst);
    case Opcode::V_ADD_LSHL_U32:
        return V_ADD_LSHL_U32(inst);
    case Opcode::V_LSHL_OR_B32:
        return V_LSHL_OR_B32(inst);
    case Opcode::V_AND_OR_B32:
        return V_AND_OR_B32(inst);
    case Opcode::V_OR3_B32:
        return V_OR3_B32(inst);
    case Opcode::V_BFI_B32:
        return V_BFI_B32(inst);
    case Opcode::V_BCNT_U32_B32:
        return V_BCNT_U32_B32(inst);
    case Opcode::V_BFM_B32:
        return V_BFM_B32(inst);
    case Opcode::V_BFE_U32:
        return V_BFE_U32(false, inst);
    case Opcode::V_BFE_I32:
        return V_BFE_U32(true, inst);
    case Opcode::V_ALIGNBIT_B32:
        return V_ALIGNBIT_B32(inst);
    case Opcode::V_ALIGNBYTE_B32:
        return V_ALIGNBYTE_B32(inst);
    case Opcode::V_MUL_U32_U24:
        return V_MUL_U32_U24(false, inst);
    case Opcode::V_MUL_I32_I24:
        return V_MUL_U32_U24(true, inst);
    case Opcode::V_MAD_U32_U24:
        return V_MAD_U32_U24(false, inst);
    case Opcode::V_MAD_I32_I24:
        return V_MAD_U32_U24(true, inst);
    case Opcode::V_MAD_U64_U32:
        return V_MAD_U64_U32(inst);
    case Opcode::V_MIN3_I32:
        return V_MIN3_U32(true, inst);
    case Opcode::V_MIN3_U32:
        return V_MIN3_U32(false, inst);
    case Opcode::V_MAX3_I32:
        return V_MAX3_U32(true, inst);
    case Opcode::V_MAX3_U32:
        return V_MAX3_U32(false, inst);
    case Opcode::V_MED3_I32:
        return V_MED3_U32(true, inst);
    case Opcode::V_MED3_U32:
        return V_MED3_U32(false, inst);
    case Opcode::V_SAD_U32:
        return V_SAD_U32(inst);
    case Opcode::V_ADD_I32:
        return V_ADD_I32(inst);
    case Opcode::V_SUB_I32:
        return V_SUB_I32(inst);
    case Opcode::V_SUBREV_I32:
        return V_SUBREV_I32(inst);
    case Opcode::V_ADDC_U32:
        return V_ADDC_U32(inst);
    case Opcode::V_SUBB_U32:
        return V_SUBB_U32(inst);
    case Opcode::V_SUBBREV_U32:
        return V_SUBBREV_U32(inst);

    // Float arithmetic
    case Opcode::V_ADD_F32:
        return V_ADD_F32(inst);
    case Opcode::V_SUB_F32:
        // The float subtractions share a handler and tell SUB from SUBREV by the flag, whereas the
        // integer ones above have a handler for each operand order.
        return V_SUB_F32(false, inst);
    case Opcode::V_SUBREV_F32:
        return V_SUB_F32(true, inst);
    case Opcode::V_MUL_F32:
        return V_MUL_F32(inst);
    case Opcode::V_MIN_F32:
        return V_MIN_F32(false, inst);
    case Opcode::V_MAX_F32:
        return V_MAX_F32(false, inst);
    case Opcode::V_MIN_LEGACY_F32:
        // The flag is true for the legacy forms of minimum and maximum; the plain forms above pass
        // false to the same handlers.
        return V_MIN_F32(true, inst);
    case Opcode::V_MAX_LEGACY_F32:
        return V_MAX_F32(true, inst);
    case Opcode::V_MUL_LEGACY_F32:
        return V_MUL_LEGACY_F32(inst);
    case Opcode::V_LDEXP_F32:
        return V_LDEXP_F32(inst);
    case Opcode::V_ADD_F64:
        return V_ADD_F64(inst);
    case Opcode::V_MUL_F64:
        return V_MUL_F64(inst);
    case Opcode::V_MAX_F64:
        return V_MAX_F64(inst);
    case Opcode::V_MAC_F32:
    case Opcode::V_MAC_LEGACY_F32:
        return V_MAC_F32(inst);
    case Opcode::V_MAD_F32:
    case Opcode::V_MAD_LEGACY_F32:
        return V_MAD_F32(inst);
    case Opcode::V_MADMK_F32:
        return V_MADMK_F32(inst);
    case Opcode::V_MADAK_F32:
    case Opcode::V_FMA_F32:
        // MADAK computes s0 * s1 + literal, the same operand shape as FMA. MADMK multiplies by its
        // literal and adds the other source, so it cannot share this handler.
        return V_FMA_F32(inst);
    case Opcode::V_FMA_F64:
        return V_FMA_F64(inst);
    case Opcode::V_MIN3_F32:
        // These handlers receive the IR operation as an argument, so a further float operation of
        // the same shape needs only a case. The operation has to fit the handler's operand count
        // and width: one and three 32-bit sources go to V_FLOAT_UNARY and V_FLOAT_TRINARY, one
        // 64-bit source goes to V_DOUBLE_UNARY.
        return V_FLOAT_TRINARY(IR::Opcode::FPMinTri32, inst);
    case Opcode::V_MAX3_F32:
        return V_FLOAT_TRINARY(IR::Opcode::FPMaxTri32, inst);
    case Opcode::V_MED3_F32:
        return V_MED3_F32(inst);
    case Opcode::V_FRACT_F32:
        return V_FLOAT_UNARY(IR::Opcode::FPFract32, inst);
    case Opcode::V_TRUNC_F32:
        return V_FLOAT_UNARY(IR::Opcode::FPTrunc32, inst);
    case Opcode::V_CEIL_F32:
        return V_FLOAT_UNARY(IR::Opcode::FPCeil32, inst);
    case Opcode::V_RNDNE_F32:
        return V_FLOAT_UNARY(IR::Opcode::FPRoundEven32, inst);
    case Opcode::V_FLOOR_F32:
        return V_FLOAT_UNARY(IR::Opcode::FPFloor32, inst);
    case Opcode::V_EXP_F32:
        return V_FLOAT_UNARY(IR::Opcode::FPExp2, inst);
    case Opcode::V_LOG_F32:
    case Opcode::V_LOG_CLAMP_F32:
        return V_FLOAT_UNARY(IR::Opcode::FPLog2, inst);
    case Opcode::V_RCP_F32:
    case Opcode::V_RCP_CLAMP_F32:
    case Opcode::V_RCP_IFLAG_F32:
        return V_FLOAT_UNARY(IR::Opcode::FPRecip32, inst);
    case Opcode::V_RCP_LEGACY_F32:
        return V_RCP_LEGACY_F32(inst);
    case Opcode::V_RSQ_F32:
    case Opcode::V_RSQ_CLAMP_F32:
    case Opcode::V_RSQ_LEGACY_F32:
        return V_FLOAT_UNARY(IR::Opcode::FPRecipSqrt32, inst);
    case Opcode::V_SQRT_F32:
        return V_FLOAT_UNARY(IR::Opcode::FPSqrt, inst);
    case Opcode::V_SIN_F32:
        return V_FLOAT_UNARY(IR::Opcode::FPSin, inst);
    case Opcode::V_COS_F32:
        return V_FLOAT_UNARY(IR::Opcode::FPCos, inst);
    case Opcode::V_FREXP_MANT_F32:
        return V_FLOAT_UNARY(IR::Opcode::FPFrexpSig32, inst);
    case Opcode::V_FREXP_EXP_I32_F32:
        return V_FLOAT_UNARY(IR::Opcode::FPFrexpExp32, inst);
    case Opcode::V_FLOOR_F64:
        return V_DOUBLE_UNARY(IR::Opcode::FPFloor64, inst);
    case Opcode::V_TRUNC_F64:
        return V_DOUBLE_UNARY(IR::Opcode::FPTrunc64, inst);
    case Opcode::V_CEIL_F64:
        return V_DOUBLE_UNARY(IR::Opcode::FPCeil64, inst);
    case Opcode::V_RNDNE_F64:
        return V_DOUBLE_UNARY(IR::Opcode::FPRoundEven64, inst);
    case Opcode::V_FRACT_F64:
        return V_DOUBLE_UNARY(IR::Opcode::FPFract64, inst);
    case Opcode::V_RCP_F64:
        return V_DOUBLE_UNARY(IR::Opcode::FPRecip64, inst);
    case Opcode::V_FREXP_MANT_F64:
        return V_DOUBLE_UNARY(IR::Opcode::FPFrexpSig64, inst);
    case Opcode::V_FREXP_EXP_I32_F64:
        return V_DOUBLE_UNARY(IR::Opcode::FPFrexpExp64, inst);
    case Opcode::V_CUBEID_F32:
        return V_CUBEID_F32(inst);
    case Opcode::V_CUBESC_F32:
        return V_CUBESC_F32(inst);
    case Opcode::V_CUBETC_F32:
        return V_CUBETC_F32(inst);
    case Opcode::V_CUBEMA_F32:
        return V_CUBEMA_F32(inst);

    // Conversions and packing
    case Opcode::V_CVT_F32_I32:
        // In the conversions between integers and floats the flag describes the integer side: true
        // for I32, false for U32.
        return V_CVT_F32_INT(true, inst);
    case Opcode::V_CVT_F32_U32:
        return V_CVT_F32_INT(false, inst);
    case Opcode::V_CVT_I32_F32:
        return V_CVT_INT_F32(true, inst);
    case Opcode::V_CVT_U32_F32:
        return V_CVT_INT_F32(false, inst);
    case Opcode::V_CVT_RPI_I32_F32:
        return V_CVT_RPI_I32_F32(inst);
    case Opcode::V_CVT_FLR_I32_F32:
        return V_CVT_FLR_I32_F32(inst);
    case Opcode::V_CVT_I32_F64:
        return V_CVT_I32_F64(inst);
    case Opcode::V_CVT_F64_I32:
        return V_CVT_F64_INT(true, inst);
    case Opcode::V_CVT_F64_U32:
        return V_CVT_F64_INT(false, inst);
    case Opcode::V_CVT_F32_F64:
        return V_CVT_F32_F64(inst);
    case Opcode::V_CVT_F64_F32:
        return V_CVT_F64_F32(inst);
    case Opcode::V_CVT_F32_UBYTE0:
        // The number is the index of the source byte, counted from the low end: 0 stands for bits
        // 0 to 7 and 3 for bits 24 to 31.
        return V_CVT_F32_UBYTE(0, inst);
    case Opcode::V_CVT_F32_UBYTE1:
        return V_CVT_F32_UBYTE(1, inst);
    case Opcode::V_CVT_F32_UBYTE2:
        return V_CVT_F32_UBYTE(2, inst);
    case Opcode::V_CVT_F32_UBYTE3:
        return V_CVT_F32_UBYTE(3, inst);
    case Opcode::V_CVT_OFF_F32_I4:
        return V_CVT_OFF_F32_I4(inst);
    case Opcode::V_CVT_F16_F32:
        return V_CVT_F16_F32(inst);
    case Opcode::V_CVT_F32_F16:
        return V_CVT_F32_F16(inst);
    case Opcode::V_CVT_PKRTZ_F16_F32:
        return V_CVT_PKRTZ_F16_F32(inst);
    case Opcode::V_CVT_PKNORM_I16_F32:
        return V_CVT_PKNORM_F32(true, inst);
    case Opcode::V_CVT_PKNORM_U16_F32:
        return V_CVT_PKNORM_F32(false, inst);
    case Opcode::V_CVT_PK_U16_U32:
        return V_CVT_PK_INT(false, inst);
    case Opcode::V_CVT_PK_I16_I32:
        return V_CVT_PK_INT(true, inst);
    case Opcode::V_CVT_PK_U8_F32:
        return V_CVT_PK_U8_F32(inst);

    // 32-bit float comparisons; the N* forms are true where an operand is a NaN
    case Opcode::V_CMP_F_F32:
        // After the condition come two flags. The first is true for ordered comparisons and false
        // for the N* forms, the second is true for the CMPX forms, which on this hardware also
        // update the execution mask.
        return CompareFloat32(CompareCondition::False, true, false, inst);
    case Opcode::V_CMP_LT_F32:
        return CompareFloat32(CompareCondition::Less, true, false, inst);
    case Opcode::V_CMP_EQ_F32:
        return CompareFloat32(CompareCondition::Equal, true, false, inst);
    case Opcode::V_CMP_LE_F32:
        return CompareFloat32(CompareCondition::LessEqual, true, false, inst);
    case Opcode::V_CMP_GT_F32:
        return CompareFloat32(CompareCondition::Greater, true, false, inst);
    case Opcode::V_CMP_LG_F32:
        return CompareFloat32(CompareCondition::NotEqual, true, false, inst);
    case Opcode::V_CMP_GE_F32:
        return CompareFloat32(CompareCondition::GreaterEqual, true, false, inst);
    case Opcode::V_CMP_U_F32:
        return CompareFloat32(CompareCondition::Unordered, true, false, inst);
    case Opcode::V_CMP_NGE_F32:
        // A negated comparison is expressed as the opposite condition with the ordered flag off.
        // NGE means "not greater or equal", which is "less, or unordered": for 1.0 and a NaN, GE
        // is false and so NGE has to be true. Passing Less with true here would turn it into a
        // plain LT.
        return CompareFloat32(CompareCondition::Less, false, false, inst);
    case Opcode::V_CMP_NGT_F32:
        return CompareFloat32(CompareCondition::LessEqual, false, false, inst);
    case Opcode::V_CMP_NLE_F32:
        return CompareFloat32(CompareCondition::Greater, false, false, inst);
    case Opcode::V_CMP_NEQ_F32:
        // LG and NEQ both use NotEqual and part ways only on a NaN operand, where LG is false and
        // NEQ is true. The ordered flag alone carries that difference.
        return CompareFloat32(CompareCondition::NotEqual, false, false, inst);
    case Opcode::V_CMP_NLT_F32:
        return CompareFloat32(CompareCondition::GreaterEqual, false, false, inst);
    case Opcode::V_CMPX_F_F32:
        return CompareFloat32(CompareCondition::False, true, true, inst);
    case Opcode::V_CMPX_LT_F32:
        return CompareFloat32(CompareCondition::Less, true, true, inst);
    case Opcode::V_CMPX_EQ_F32:
        return CompareFloat32(CompareCondition::Equal, true, true, inst);
    case Opcode::V_CMPX_LE_F32:
        return CompareFloat32(CompareCondition::LessEqual, true, true, inst);
    case Opcode::V_CMPX_GT_F32:
        return CompareFloat32(CompareCondition::Greater, true, true, inst);
    case Opcode::V_CMPX_LG_F32:
        return CompareFloat32(CompareCondition::NotEqual, true, true, inst);
    case Opcode::V_CMPX_GE_F32:
        return CompareFloat32(CompareCondition::GreaterEqual, true, true, inst);
    case Opcode::V_CMPX_NGE_F32:
        return CompareFloat32(CompareCondition::Less, false, true, inst);
    case Opcode::V_CMPX_NLG_F32:
        // "Not less or greater" leaves equal or unordered, so the condition is Equal with the
        // ordered flag off.
        return CompareFloat32(CompareCondition::Equal, false, true, inst);
    case Opcode::V_CMPX_NGT_F32:
        return CompareFloat32(CompareCondition::LessEqual, false, true, inst);
    case Opcode::V_CMPX_NLE_F32:
        return CompareFloat32(CompareCondition::Greater, false, true, inst);
    case Opcode::V_CMPX_NEQ_F32:
        return CompareFloat32(CompareCondition::NotEqual, false, true, inst);
    case Opcode::V_CMPX_NLT_F32:
        return CompareFloat32(CompareCondition::GreaterEqual, false, true, inst);
    case Opcode::V_CMPX_TRU_F32:
        // The F and TRU forms do not depend on their operands, yet they still go through the
        // comparison handler because the instruction has a result mask to produce.
        return CompareFloat32(CompareCondition::True, true, true, inst);
    case Opcode::V_CMP_O_F32:
        return CompareFloat32(CompareCondition::Ordered, true, false, inst);
    case Opcode::V_CMP_NLG_F32:
        return CompareFloat32(CompareCondition::Equal, false, false, inst);
    case Opcode::V_CMP_TRU_F32:
        return CompareFloat32(CompareCondition::True, true, false, inst);
    case Opcode::V_CMPX_O_F32:
        return CompareFloat32(CompareCondition::Ordered, true, true, inst);
    case Opcode::V_CMPX_U_F32:
        return CompareFloat32(CompareCondition::Unordered, true, true, inst);

    // Integer comparisons
    case Opcode::V_CMP_LT_I32:
        // Here the first flag means signed, not ordered as in CompareFloat32 above; the second
        // again marks the CMPX forms. Copying a line from the float group therefore compiles but
        // gives true another meaning.
        return CompareInteger32(CompareCondition::Less, true, false, inst);
    case Opcode::V_CMP_EQ_I32:
        return CompareInteger32(CompareCondition::Equal, true, false, inst);
    case Opcode::V_CMP_LE_I32:
        return CompareInteger32(CompareCondition::LessEqual, true, false, inst);
    case Opcode::V_CMP_GT_I32:
        return CompareInteger32(CompareCondition::Greater, true, false, inst);
    case Opcode::V_CMP_NE_I32:
        return CompareInteger32(CompareCondition::NotEqual, true, false, inst);
    case Opcode::V_CMP_GE_I32:
        return CompareInteger32(CompareCondition::GreaterEqual, true, false, inst);
    case Opcode::V_CMPX_LT_I32:
        return CompareInteger32(CompareCondition::Less, true, true, inst);
    case Opcode::V_CMPX_EQ_I32:
        return CompareInteger32(CompareCondition::Equal, true, true, inst);
    case Opcode::V_CMPX_LE_I32:
        return CompareInteger32(CompareCondition::LessEqual, true, true, inst);
    case Opcode::V_CMPX_GT_I32:
        return CompareInteger32(CompareCondition::Greater, true, true, inst);
    case Opcode::V_CMPX_LG_I32:
        // For integers "less or greater" is the same as not equal, so the LG and NE spellings both
        // map to NotEqual.
        return CompareInteger32(CompareCondition::NotEqual, true, true, inst);
    case Opcode::V_CMPX_GE_I32:
        return CompareInteger32(CompareCondition::GreaterEqual, true, true, inst);
    case Opcode::V_CMP_F_U32:
        // Signedness has no influence on False, True, Equal or NotEqual. The flag is still passed
        // to match the opcode's type, and it matters for the four relational conditions:
        // 0xFFFFFFFF is less than 1 when signed and greater when unsigned.
        return CompareInteger32(CompareCondition::False, false, false, inst);
    case Opcode::V_CMP_LT_U32:
        return CompareInteger32(CompareCondition::Less, false, false, inst);
    case Opcode::V_CMP_EQ_U32:
        return CompareInteger32(CompareCondition::Equal, false, false, inst);
    case Opcode::V_CMP_LE_U32:
        return CompareInteger32(CompareCondition::LessEqual, false, false, inst);
    case Opcode::V_CMP_GT_U32:
        return CompareInteger32(CompareCondition::Greater, false, false, inst);
    case Opcode::V_CMP_NE_U32:
        return CompareInteger32(CompareCondition::NotEqual, false, false, inst);
    case Opcode::V_CMP_GE_U32:
        return CompareInteger32(CompareCondition::GreaterEqual, false, false, inst);
    case Opcode::V_CMP_TRU_U32:
        return CompareInteger32(CompareCondition::True, false, false, inst);
    case Opcode::V_CMPX_F_U32:
        return CompareInteger32(CompareCondition::False, false, true, inst);
    case Opcode::V_CMPX_LT_U32:
        return CompareInteger32(CompareCondition::Less, false, true, inst);
    case Opcode::V_CMPX_EQ_U32:
        return CompareInteger32(CompareCondition::Equal, false, true, inst);
    case Opcode::V_CMPX_LE_U32:
        return CompareInteger32(CompareCondition::LessEqual, false, true, inst);
    case Opcode::V_CMPX_GT_U32:
        return CompareInteger32(CompareCondition::Greater, false, true, inst);
    case Opcode::V_CMPX_NE_U32:
        return CompareInteger32(CompareCondition::NotEqual, false, true, inst);
    case Opcode::V_CMPX_GE_U32:
        return CompareInteger32(CompareCondition::GreaterEqual, false, true, inst);
    case Opcode::V_CMPX_TRU_U32:
        return CompareInteger32(CompareCondition::True, false, true, inst);
    case Opcode::V_CMP_F_I64:
        // The 64-bit comparisons take their flags in the same order as CompareInteger32: signed
        // first, then CMPX.
        return CompareInteger64(CompareCondition::False, true, false, inst);
    case Opcode::V_CMP_LT_I64:
        return CompareInteger64(CompareCondition::Less, true, false, inst);
    case Opcode::V_CMP_EQ_I64:
        return CompareInteger64(CompareCondition::Equal, true, false, inst);
    case Opcode::V_CMP_LE_I64:
        return CompareInteger64(CompareCondition::LessEqual, true, false, inst);
    case Opcode::V_CMP_GT_I64:
        return CompareInteger64(CompareCondition::Greater, true, false, inst);
    case Opcode::V_CMP_LG_I64:
        return CompareInteger64(CompareCondition::NotEqual, true, false, inst);
    case Opcode::V_CMP_GE_I64:
        return CompareInteger64(CompareCondition::GreaterEqual, true, false, inst);
    case Opcode::V_CMP_TRU_I64:
        return CompareInteger64(CompareCondition::True, true, false, inst);
    case Opcode::V_CMPX_EQ_I64:
        return CompareInteger64(CompareCondition::Equal, true, true, inst);
    case Opcode::V_CMP_LT_U64:
        return CompareInteger64(CompareCondition::Less, false, false, inst);
    case Opcode::V_CMP_EQ_U64:
        return CompareInteger64(CompareCondition::Equal, false, false, inst);
    case Opcode::V_CMP_GT_U64:
        return CompareInteger64(CompareCondition::Greater, false, false, inst);
    case Opcode::V_CMP_LG_U64:
        return CompareInteger64(CompareCondition::NotEqual, false, false, inst);
    case Opcode::V_CMPX_EQ_U64:
        return CompareInteger64(CompareCondition::Equal, false, true, inst);
    case Opcode::V_CMPX_LG_U64:
        return CompareInteger64(CompareCondition::NotEqual, false, true, inst);
    case Opcode::V_CMP_F_I32:
        return CompareInteger32(CompareCondition::False, true, false, inst);
    case Opcode::V_CMPX_F_I32:
        return CompareInteger32(CompareCondition::False, true, true, inst);
    case Opcode::V_CMP_TRU_I32:
        return CompareInteger32(CompareCondition::True, true, false, inst);
    case Opcode::V_CMPX_TRU_I32:
        return CompareInteger32(CompareCondition::True, true, true, inst);
    case Opcode::V_CMPX_F_I64:
        return CompareInteger64(CompareCondition::False, true, true, inst);
    case Opcode::V_CMPX_LT_I64:
        return CompareInteger64(CompareCondition::Less, true, true, inst);
    case Opcode::V_CMPX_LE_I64:
        return CompareInteger64(CompareCondition::LessEqual, true, true, inst);
    case Opcode::V_CMPX_GT_I64:
        return CompareInteger64(CompareCondition::Greater, true, true, inst);
    case Opcode::V_CMPX_LG_I64:
        return CompareInteger64(CompareCondition::NotEqual, true, true, inst);
    case Opcode::V_CMPX_GE_I64:
        return CompareInteger64(CompareCondition::GreaterEqual, true, true, inst);
    case Opcode::V_CMPX_TRU_I64:
        return CompareInteger64(CompareCondition::True, true, true, inst);
    case Opcode::V_CMP_F_U64:
        return CompareInteger64(CompareCondition::False, false, false, inst);
    case Opcode::V_CMP_LE_U64:
        return CompareInteger64(CompareCondition::LessEqual, false, false, inst);
    case Opcode::V_CMP_GE_U64:
        return CompareInteger64(CompareCondition::GreaterEqual, false, false, inst);
    case Opcode::V_CMP_TRU_U64:
        return CompareInteger64(CompareCondition::True, false, false, inst);
    case Opcode::V_CMPX_F_U64:
        return CompareInteger64(CompareCondition::False, false, true, inst);
    case Opcode::V_CMPX_LT_U64:
        return CompareInteger64(CompareCondition::Less, false, true, inst);
    case Opcode::V_CMPX_LE_U64:
        return CompareInteger64(CompareCondition::LessEqual, false, true, inst);
    case Opcode::V_CMPX_GT_U64:
        return CompareInteger64(CompareCondition::Greater, false, true, inst);
    case Opcode::V_CMPX_GE_U64:
        return CompareInteger64(CompareCondition::GreaterEqual, false, true, inst);
    case Opcode::V_CMPX_TRU_U64:
        return CompareInteger64(CompareCondition::True, false, true, inst);
    case Opcode::V_CMP_LT_U16:
        // This handler has no flags: the cases routed to it are all unsigned and none is a CMPX
        // form. A signed or CMPX 16-bit comparison would need the handler extended first.
        return CompareUnsigned16(CompareCondition::Less, inst);
    case Opcode::V_CMP_EQ_U16:
        return CompareUnsigned16(CompareCondition::Equal, inst);
    case Opcode::V_CMP_LE_U16:
        return CompareUnsigned16(CompareCondition::LessEqual, inst);
    case Opcode::V_CMP_GT_U16:
        return CompareUnsigned16(CompareCondition::Greater, inst);
    case Opcode::V_CMP_NE_U16:
        return CompareUnsigned16(CompareCondition::NotEqual, inst);
    case Opcode::V_CMP_GE_U16:
        return CompareUnsigned16(CompareCondition::GreaterEqual, inst);

    // Class test and lane selection
    case Opcode::V_CMP_CLASS_F32:
        // The only flag here is the CMPX one; the classes to test for are not chosen by the
        // opcode.
        return V_CMP_CLASS_F32(false, inst);
    case Opcode::V_CMPX_CLASS_F32:
        return V_CMP_CLASS_F32(true, inst);
    case Opcode::V_CMP_CLASS_F64:
        return V_CMP_CLASS_F64(false, inst);
    case Opcode::V_CMPX_CLASS_F64:
        return V_CMP_CLASS_F64(true, inst);
    case Opcode::V_CNDMASK_B32:
        return V_CNDMASK_B32(inst);

    // 16-bit, packed and mixed-precision operations
    case Opcode::V_ADD_F16:
        // The half-float cases pass the 32-bit IR operation, so the handler is what stands between
        // 16-bit operands and a 32-bit computation. The same holds for the three-source half-float
        // cases and the packed ones below.
        return V_FLOAT16_BINARY(IR::Opcode::FPAdd32, inst);
    case Opcode::V_SUB_F16:
        return V_FLOAT16_BINARY(IR::Opcode::FPSub32, inst);
    case Opcode::V_MUL_F16:
        return V_FLOAT16_BINARY(IR::Opcode::FPMul32, inst);
    case Opcode::V_MIN_F16:
        return V_FLOAT16_BINARY(IR::Opcode::FPMin32, inst);
    case Opcode::V_MAX_F16:
        return V_FLOAT16_BINARY(IR::Opcode::FPMax32, inst);
    case Opcode::V_MIN3_F16:
        return V_FLOAT16_TRINARY(IR::Opcode::FPMinTri32, inst);
    case Opcode::V_MAX3_F16:
        return V_FLOAT16_TRINARY(IR::Opcode::FPMaxTri32, inst);
    case Opcode::V_MED3_F16:
        return V_FLOAT16_TRINARY(IR::Opcode::FPMedTri32, inst);
    case Opcode::V_LSHLREV_B16:
        // The 16-bit shifts likewise name 32-bit shift operations. The cases are all REV forms, in
        // which the amount is the first source and the value the second.
        return V_SHIFT_B16(IR::Opcode::ShiftLeftLogical32, inst);
    case Opcode::V_LSHRREV_B16:
        return V_SHIFT_B16(IR::Opcode::ShiftRightLogical32, inst);
    case Opcode::V_ASHRREV_I16:
        return V_SHIFT_B16(IR::Opcode::ShiftRightArithmetic32, inst);
    case Opcode::V_PK_ADD_U16:
        // The flag is true for the I16 opcodes and false for U16 and B16. The low 16 bits of a sum
        // or difference are the same for both, so it can only matter for what happens beyond them,
        // such as extension of the halves.
        return V_PK_INTEGER(IR::Opcode::IAdd32, false, inst);
    case Opcode::V_PK_SUB_U16:
        return V_PK_INTEGER(IR::Opcode::ISub32, false, inst);
    case Opcode::V_PK_MUL_LO_U16:
        return V_PK_INTEGER(IR::Opcode::IMul32, false, inst);
    case Opcode::V_PK_MAD_U16:
        return V_PK_INTEGER(IR::Opcode::IMul32, false, inst);
    case Opcode::V_PK_MAX_U16:
        return V_PK_INTEGER(IR::Opcode::UMax32, false, inst);
    case Opcode::V_PK_MIN_U16:
        return V_PK_INTEGER(IR::Opcode::UMin32, false, inst);
    case Opcode::V_PK_LSHLREV_B16:
        return V_PK_INTEGER(IR::Opcode::ShiftLeftLogical32, false, inst);
    case Opcode::V_PK_LSHRREV_B16:
        return V_PK_INTEGER(IR::Opcode::ShiftRightLogical32, false, inst);
    case Opcode::V_PK_ADD_I16:
        return V_PK_INTEGER(IR::Opcode::IAdd32, true, inst);
    case Opcode::V_PK_SUB_I16:
        return V_PK_INTEGER(IR::Opcode::ISub32, true, inst);
    case Opcode::V_PK_ADD_F16:
        return V_PK_FLOAT(IR::Opcode::FPAdd32, inst);
    case Opcode::V_PK_MUL_F16:
        return V_PK_FLOAT(IR::Opcode::FPMul32, inst);
    case Opcode::V_PK_MIN_F16:
        return V_PK_FLOAT(IR::Opcode::FPMin32, inst);
    case Opcode::V_PK_MAX_F16:
        return V_PK_FLOAT(IR::Opcode::FPMax32, inst);
    case Opcode::V_PK_FMA_F16:
        return V_PK_FLOAT(IR::Opcode::FPFma32, inst);
    case Opcode::V_MAD_MIX_F32:
        // The number is 0 or 16, matching the first bit of the low and high half of a 32-bit
        // register: MIXLO passes 0 and MIXHI 16. The flag is true where the result is a half
        // float, false for the full 32-bit result.
        return V_MAD_MIX(0, false, inst);
    case Opcode::V_MAD_MIXLO_F16:
        return V_MAD_MIX(0, true, inst);
    case Opcode::V_MAD_MIXHI_F16:
        return V_MAD_MIX(16, true, inst);

    // Relative moves, indexed by M0
    case Opcode::V_MOVRELS_B32:
        return V_MOVRELS_B32(inst);
    case Opcode::V_MOVRELD_B32:
        return V_MOVRELD_B32(inst);
    case Opcode::V_MOVRELSD_B32:
        return V_MOVRELSD_B32(inst);

    // 64-bit float compares; the N* forms are true where an operand is a NaN
    case Opcode::V_CMP_F_F64:
        // The arguments follow CompareFloat32, condition, ordered, CMPX, but the condition comes
        // from the separate FloatCompareKind enumeration. A condition added for 32-bit floats is
        // therefore not available here by itself.
        return V_CMP_F64(FloatCompareKind::False, true, false, inst);
    case Opcode::V_CMP_LT_F64:
        return V_CMP_F64(FloatCompareKind::Less, true, false, inst);
    case Opcode::V_CMP_EQ_F64:
        return V_CMP_F64(FloatCompareKind::Equal, true, false, inst);
    case Opcode::V_CMP_LE_F64:
        return V_CMP_F64(FloatCompareKind::LessEqual, true, false, inst);
    case Opcode::V_CMP_GT_F64:
        return V_CMP_F64(FloatCompareKind::Greater, true, false, inst);
    case Opcode::V_CMP_LG_F64:
        return V_CMP_F64(FloatCompareKind::NotEqual, true, false, inst);
    case Opcode::V_CMP_GE_F64:
        return V_CMP_F64(FloatCompareKind::GreaterEqual, true, false, inst);
    case Opcode::V_CMP_O_F64:
        return V_CMP_F64(FloatCompareKind::Ordered, true, false, inst);
    case Opcode::V_CMP_U_F64:
        return V_CMP_F64(FloatCompareKind::Unordered, true, false, inst);
    case Opcode::V_CMP_NGE_F64:
        return V_CMP_F64(FloatCompareKind::Less, false, false, inst);
    case Opcode::V_CMP_NLG_F64:
        return V_CMP_F64(FloatCompareKind::Equal, false, false, inst);
    case Opcode::V_CMP_NGT_F64:
        return V_CMP_F64(FloatCompareKind::LessEqual, false, false, inst);
    case Opcode::V_CMP_NLE_F64:
        return V_CMP_F64(FloatCompareKind::Greater, false, false, inst);
    case Opcode::V_CMP_NEQ_F64:
        return V_CMP_F64(FloatCompareKind::NotEqual, false, false, inst);
    case Opcode::V_CMP_NLT_F64:
        return V_CMP_F64(FloatCompareKind::GreaterEqual, false, false, inst);
    case Opcode::V_CMP_TRU_F64:
        return V_CMP_F64(FloatCompareKind::True, true, false, inst);
    case Opcode::V_CMPX_F_F64:
        return V_CMP_F64(FloatCompareKind::False, true, true, inst);
    case Opcode::V_CMPX_LT_F64:
        return V_CMP_F64(FloatCompareKind::Less, true, true, inst);
    case Opcode::V_CMPX_EQ_F64:
        return V_CMP_F64(FloatCompareKind::Equal, true, true, inst);
    case Opcode::V_CMPX_LE_F64:
        return V_CMP_F64(FloatCompareKind::LessEqual, true, true, inst);
    case Opcode::V_CMPX_GT_F64:
        return V_CMP_F64(FloatCompareKind::Greater, true, true, inst);
    case Opcode::V_CMPX_LG_F64:
        return V_CMP_F64(FloatCompareKind::NotEqual, true, true, inst);
    case Opcode::V_CMPX_GE_F64:
        return V_CMP_F64(FloatCompareKind::GreaterEqual, true, true, inst);
    case Opcode::V_CMPX_O_F64:
        return V_CMP_F64(FloatCompareKind::Ordered, true, true, inst);
    case Opcode::V_CMPX_U_F64:
        return V_CMP_F64(FloatCompareKind::Unordered, true, true, inst);
    case Opcode::V_CMPX_NGE_F64:
        return V_CMP_F64(FloatCompareKind::Less, false, true, inst);
    case Opcode::V_CMPX_NLG_F64:
        return V_CMP_F64(FloatCompareKind::Equal, false, true, inst);
    case Opcode::V_CMPX_NGT_F64:
        return V_CMP_F64(FloatCompareKind::LessEqual, false, true, inst);
    case Opcode::V_CMPX_NLE_F64:
        return V_CMP_F64(FloatCompareKind::Greater, false, true, inst);
    case Opcode::V_CMPX_NEQ_F64:
        return V_CMP_F64(FloatCompareKind::NotEqual, false, true, inst);
    case Opcode::V_CMPX_NLT_F64:
        return V_CMP_F64(FloatCompareKind::GreaterEqual, false, true, inst);
    case Opcode::V_CMPX_TRU_F64:
        return V_CMP_F64(FloatCompareKind::True, true, true, inst);

    // Lane operations
    case Opcode::V_NOP:
    case Opcode::V_CLREXCP: // the host keeps no exception flags to clear
        // Returning without emitting anything is the whole translation. The explicit cases keep
        // these opcodes away from the default branch, which would log them as missing.
        return;
    case Opcode::V_MOV_B32:
        return V_MOV_B32(inst);
    case Opcode::V_READFIRSTLANE_B32:
        return V_READFIRSTLANE_B32(inst);
    case Opcode::V_MBCNT_LO_U32_B32:
        // The two halves of the lane-mask count share a handler; the flag is false for the LO
        // opcode and true for HI.
        return V_MBCNT_U32_B32(false, inst);
    case Opcode::V_MBCNT_HI_U32_B32:
        return V_MBCNT_U32_B32(true, inst);
    case Opcode::V_READLANE_B32:
        return V_READLANE_B32(inst);
    case Opcode::V_WRITELANE_B32:
        return V_WRITELANE_B32(inst);

    default:
        // An opcode without a case ends here and gets no handler, so writing a handler has no
        // effect until a case above calls it.
        return LogMissingOpcode(inst);
    }
}

// Conventions

IR::U64 Translator::GetVccMask() {
    // Joins the two 32-bit halves of VCC into one mask with the low half first, so that lane 0 is
    // bit 0 and lane 32 is bit 0 of the high half. SetVccMask splits in the same order; if only
    // one of them changed, lane n would read the carry of a lane 32 places away.
    IR::IREmitter& ir = Ir();
    const IR::U32 lo = ir.GetVccLo();
    const IR::U32 hi = ir.MakeInst<IR::U32>(IR::Opcode::GetVccHi);
    return ir.MakeInst<IR::U64>(IR::Opcode::PackUint2x32, ir.CompositeConstruct(lo, hi));
}

// The inverse of GetVccMask: element 0 goes to the low half and element 1 to the high half. Both
// halves are written, so no bits of an earlier mask survive in either.
void Translator::SetVccMask(const IR::U64& mask) {
    IR::IREmitter& ir = Ir();
    const IR::Value halves = ir.MakeInst(IR::Opcode::UnpackUint2x32, mask);
    ir.MakeInst(IR::Opcode::SetVccLo, ir.CompositeExtract(halves, 0));
    ir.MakeInst(IR::Opcode::SetVccHi, ir.CompositeExtract(halves, 1));
}

// Gives this lane's carry as the integer 0 or 1, ready to be added or subtracted. Callers read it
// after s0 and s1, which keeps the operand order, and before WriteCarryOut, since both may refer
// to VCC.
IR::U32 Translator::ReadCarryIn(const DecodedInstruction& inst) {
    // An instruction with three sources names its own mask register as the third; with two sources
    // the carry comes implicitly from VCC.
    const IR::U64 mask = inst.src_count == 3 ? GetSrc64(inst.src[2]) : GetVccMask();
    IR::IREmitter& ir = Ir();
    // The mask holds one bit per lane, and InverseBallot picks out the bit of the current one. For
    // the mask 0b101, lanes 0 and 2 get 1 and lane 1 gets 0.
    return IR::U32{ir.Select(ir.InverseBallot(mask), Imm32(1), Imm32(0))};
}

// Gathers the per-lane carry into a 64-bit mask and stores it where the instruction asks.
// ReadCarryIn is its counterpart, so an add followed by an add with carry passes the bit along per
// lane.
void Translator::WriteCarryOut(const DecodedInstruction& inst, const IR::U1& carry) {
    const IR::U64 mask = Ir().Ballot(carry);
    // A second destination means the instruction names its carry register; without one the mask
    // goes to VCC. Reading dst[1] when dst_count is 1 would use an operand that the instruction
    // does not have.
    if (inst.dst_count == 2) {
        SetDst64(inst.dst[1], mask);
    } else {
        SetVccMask(mask);
    }
}

// Plain two-source and one-source operations

void Translator::V_AND_B32(const DecodedInstruction& inst) {
    // As in the handlers below, all sources are read before the destination is written, so an
    // instruction may use one register as both source and destination, as in v0 = v0 & v1.
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], Ir().BitwiseAnd(s0, s1));
}

// Handles both OR and XOR. They differ only where both bits are set: 0b11 and 0b01 give 0b11 with
// OR and 0b10 with XOR.
void Translator::V_OR_B32(bool is_xor, const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], is_xor ? Ir().BitwiseXor(s0, s1) : Ir().BitwiseOr(s0, s1));
}

// Signed comparison, so 0xFFFFFFFF counts as -1 and wins against 1.
void Translator::V_MIN_I32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], Ir().MakeInst<IR::U32>(IR::Opcode::SMin32, s0, s1));
}

// Unsigned comparison: of 0xFFFFFFFF and 1 the result is 1, the opposite choice from V_MIN_I32.
void Translator::V_MIN_U32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], Ir().MakeInst<IR::U32>(IR::Opcode::UMin32, s0, s1));
}

// The signedness decides which source wins once the top bit is set: for 0xFFFFFFFF and 1 the
// signed maximum is 1 and the unsigned one 0xFFFFFFFF.
void Translator::V_MAX_U32(bool is_signed, const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0],
           Ir().MakeInst<IR::U32>(is_signed ? IR::Opcode::SMax32 : IR::Opcode::UMax32, s0, s1));
}

// Keeps the low 32 bits of the product and drops the rest, so 0x10000 * 0x10000 gives 0.
// V_MUL_HI_U32 yields the dropped half, here 1.
void Translator::V_MUL_LO_U32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], Ir().IMul(s0, s1));
}

// Returns the upper 32 bits of the 64-bit product. The flag has to match the opcode, because sign
// extension of the factors changes this half even though it leaves the low half alone.
void Translator::V_MUL_HI_U32(bool is_signed, const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0],
           Ir().MakeInst<IR::U32>(is_signed ? IR::Opcode::SMulHi : IR::Opcode::UMulHi, s0, s1));
}

void Translator::V_NOT_B32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    SetDst(inst.dst[0], Ir().BitwiseNot(s0));
}

// Mirrors the word, bit 0 to bit 31 and so on: 0x00000001 becomes 0x80000000.
void Translator::V_BFREV_B32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    SetDst(inst.dst[0], Ir().MakeInst<IR::U32>(IR::Opcode::BitReverse32, s0));
}

// Counts from the bottom, so the bit index found is already the result: 8 gives 3. The V_FFBH
// handlers count from the top and have to convert the index first. For a source without set bits
// the result is the one FindILsb defines.
void Translator::V_FFBL_B32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    SetDst(inst.dst[0], Ir().FindILsb(s0));
}

// The first set bit counted from the top; 0xFFFFFFFF when there is none.
void Translator::V_FFBH_U32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    // FindUMsb numbers bits from the bottom, while the instruction counts from the top, hence the
    // subtraction from 31 below. For 0x00010000 the highest set bit is 16 and the result 15; for
    // 0x80000000 it is 31 and the result 0.
    const IR::U32 msb = ir.FindUMsb(s0);
    const IR::U1 any = ir.INotEqual(s0, Imm32(0));
    const IR::U32 position{ir.ISub(Imm32(31), msb)};
    // With a zero source there is no highest bit and the subtraction has no meaningful input, so
    // the select replaces it with the fixed "none" value.
    SetDst(inst.dst[0], IR::U32{ir.Select(any, position, Imm32(0xFFFFFFFFu))});
}

// The first bit that differs from the sign bit, counted from the top; 0xFFFFFFFF for 0 and -1.
void Translator::V_FFBH_I32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    // For a negative source the signed search looks for the highest clear bit, for a positive one
    // the highest set bit. 0xFFFF0000 therefore gives bit 15 and the final result 16; the value 1
    // gives bit 0 and the result 31.
    const IR::U32 msb = ir.MakeInst<IR::U32>(IR::Opcode::FindSMsb32, s0);
    // In 0 and 0xFFFFFFFF all bits equal the sign bit, so there is nothing to find. Both have to
    // be tested, unlike in V_FFBH_U32, where only 0 is special.
    const IR::U1 differs = ir.MakeInst<IR::U1>(
        IR::Opcode::LogicalAnd, ir.INotEqual(s0, Imm32(0xFFFFFFFFu)), ir.INotEqual(s0, Imm32(0)));
    const IR::U32 position{ir.ISub(Imm32(31), msb)};
    SetDst(inst.dst[0], IR::U32{ir.Select(differs, position, Imm32(0xFFFFFFFFu))});
}

// 32-bit shifts: the amount is taken modulo 32. The REV forms swap value and amount, not the
// order in which the sources are read.

void Translator::V_LSHL_B32(const DecodedInstruction& inst) {
    // The mask is emitted explicitly because a shift by 32 or more has no defined result in common
    // shader languages. An amount of 33 shifts by 1, and an amount of 32 leaves the value as it
    // is.
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], Ir().ShiftLeftLogical(s0, Ir().BitwiseAnd(s1, Imm32(31))));
}

// The amount is s0 and the value s1: s0 = 4 and s1 = 1 give 16, whereas V_LSHL_B32 would give 4 <<
// 1 = 8 for the same sources.
void Translator::V_LSHLREV_B32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], Ir().ShiftLeftLogical(s1, Ir().BitwiseAnd(s0, Imm32(31))));
}

// Zeros enter from the top, so 0x80000000 shifted by 31 gives 1. Use V_ASHR_I32 where the sign has
// to be kept.
void Translator::V_LSHR_B32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], Ir().ShiftRightLogical(s0, Ir().BitwiseAnd(s1, Imm32(31))));
}

// The reversed form of V_LSHR_B32: s1 is shifted and s0 supplies the amount, so the mask belongs
// on s0.
void Translator::V_LSHRREV_B32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], Ir().ShiftRightLogical(s1, Ir().BitwiseAnd(s0, Imm32(31))));
}

// Copies of the sign bit enter from the top: 0x80000000 shifted by 31 gives 0xFFFFFFFF, where the
// logical shift gives 1.
void Translator::V_ASHR_I32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], Ir().ShiftRightArithmetic(s0, Ir().BitwiseAnd(s1, Imm32(31))));
}

// The reversed form of V_ASHR_I32; masking s1 here instead of s0 would cut the value down to five
// bits and leave the amount unbounded.
void Translator::V_ASHRREV_I32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], Ir().ShiftRightArithmetic(s1, Ir().BitwiseAnd(s0, Imm32(31))));
}

// 64-bit shifts: the amount is the 32-bit second source taken modulo 64 (the IR's 64-bit shifts
// take a 32-bit amount; reading it as a pair would also name a register past the last one for
// s103 or v255).

void Translator::V_LSHL_B64(const DecodedInstruction& inst) {
    // The value is a register pair while the amount is a single register, so the two sources use
    // different readers.
    const IR::U64 s0 = GetSrc64(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // The mask is 63, not 31, because amounts from 32 to 63 are real shifts here: 32 moves the low
    // word into the high word. An amount of 65 shifts by 1.
    SetDst64(inst.dst[0], IR::U64{Ir().ShiftLeftLogical(s0, Ir().BitwiseAnd(s1, Imm32(63)))});
}

// Zeros enter from bit 63, and bits of the high word move down into the low one:
// 0x0000000100000000 shifted right by 4 gives 0x10000000.
void Translator::V_LSHR_B64(const DecodedInstruction& inst) {
    const IR::U64 s0 = GetSrc64(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst64(inst.dst[0], IR::U64{Ir().ShiftRightLogical(s0, Ir().BitwiseAnd(s1, Imm32(63)))});
}

// Keeps the sign taken from bit 63, so 0x8000000000000000 shifted right by 63 gives all ones,
// where V_LSHR_B64 gives 1.
void Translator::V_ASHR_I64(const DecodedInstruction& inst) {
    const IR::U64 s0 = GetSrc64(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst64(inst.dst[0], IR::U64{Ir().ShiftRightArithmetic(s0, Ir().BitwiseAnd(s1, Imm32(63)))});
}

// Three-source combinations

void Translator::V_ADD3_U32(const DecodedInstruction& inst) {
    // The addition wraps modulo 2^32, so the grouping of the three terms does not change the
    // result. No carry is produced, unlike in V_ADD_I32.
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    SetDst(inst.dst[0], Ir().IAdd(s0, Ir().IAdd(s1, s2)));
}

// Shifts first and adds afterwards, as in indexing with a base: s0 = 3, s1 = 4 and s2 = 5 give (3
// << 4) + 5 = 53. Only the amount s1 is reduced modulo 32; s2 is added in full.
void Translator::V_LSHL_ADD_U32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    const IR::U32 shifted{Ir().ShiftLeftLogical(s0, Ir().BitwiseAnd(s1, Imm32(31)))};
    SetDst(inst.dst[0], Ir().IAdd(shifted, s2));
}

// Adds first and shifts afterwards: s0 = 3, s1 = 5 and s2 = 2 give 8 << 2 = 32. The sum is cut to
// 32 bits before the shift, so a carry out of bit 31 is lost. The amount is the third source here,
// not the second.
void Translator::V_ADD_LSHL_U32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    const IR::U32 sum{Ir().IAdd(s0, s1)};
    SetDst(inst.dst[0], Ir().ShiftLeftLogical(sum, Ir().BitwiseAnd(s2, Imm32(31))));
}

// Packs a field above another value: s0 = 0x12, s1 = 8 and s2 = 0x34 give 0x1234. Where s2 reaches
// into the shifted bits the two are merged by OR and nothing carries, which is the difference from
// V_LSHL_ADD_U32.
void Translator::V_LSHL_OR_B32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    const IR::U32 shifted{Ir().ShiftLeftLogical(s0, Ir().BitwiseAnd(s1, Imm32(31)))};
    SetDst(inst.dst[0], Ir().BitwiseOr(shifted, s2));
}

// The AND applies to the first two sources only and s2 is merged unmasked: 0xABCD, 0xFF and 0x100
// give 0xCD | 0x100 = 0x1CD.
void Translator::V_AND_OR_B32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    SetDst(inst.dst[0], Ir().BitwiseOr(Ir().BitwiseAnd(s0, s1), s2));
}

// OR is associative, so the nesting is free to change; the order of the three reads above is what
// should stay.
void Translator::V_OR3_B32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    SetDst(inst.dst[0], Ir().BitwiseOr(Ir().BitwiseOr(s0, s1), s2));
}

// Uses s0 as a per-bit selector: where it is 1 the bit comes from s1, where it is 0 from s2. With
// s0 = 0x0000FFFF, s1 = 0x12345678 and s2 = 0xAABBCCDD the result is 0xAABB5678.
void Translator::V_BFI_B32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    IR::IREmitter& ir = Ir();
    const IR::U32 inserted{ir.BitwiseAnd(s0, s1)};
    // Masking with the complement of s0 keeps the two parts disjoint. Without it, set bits of s2
    // would show through the inserted field.
    const IR::U32 kept{ir.BitwiseAnd(ir.BitwiseNot(s0), s2)};
    SetDst(inst.dst[0], ir.BitwiseOr(inserted, kept));
}

// The count is added to s1 rather than returned alone, which lets two instructions count a 64-bit
// value by feeding the first result into the second. s0 = 0xFF and s1 = 3 give 11.
void Translator::V_BCNT_U32_B32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], Ir().IAdd(Ir().BitCount(s0), s1));
}

// Bit fields

void Translator::V_BFM_B32(const DecodedInstruction& inst) {
    // Builds a mask of width ones starting at offset: width 4 and offset 8 give ((1 << 4) - 1) <<
    // 8 = 0xF00.
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // Only the low five bits of each source count, so both values lie between 0 and 31 and the
    // shifts below stay in range. A width of 32 therefore reads as 0.
    const IR::U32 width =
        ir.MakeInst<IR::U32>(IR::Opcode::BitFieldUExtract, s0, Imm32(0), Imm32(5));
    const IR::U32 offset =
        ir.MakeInst<IR::U32>(IR::Opcode::BitFieldUExtract, s1, Imm32(0), Imm32(5));
    // Width 0 gives 1 - 1 = 0, an empty mask, and width 31 gives 0x7FFFFFFF, the widest one
    // possible.
    const IR::U32 ones{ir.ISub(IR::U32{ir.ShiftLeftLogical(Imm32(1), width)}, Imm32(1))};
    // Ones pushed past bit 31 are dropped: width 8 at offset 28 gives 0xF0000000.
    SetDst(inst.dst[0], ir.ShiftLeftLogical(ones, offset));
}

// Offset and count are taken modulo 32, constants as well as register values. A field that runs
// past bit 31 ends there: for the unsigned form that is the value shifted right logically by the
// offset, for the signed form shifted right arithmetically. Cutting the count to 32 - offset
// keeps the IR extract within the word, where it is defined; a count of 0 gives 0.
void Translator::V_BFE_U32(bool is_signed, const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    // MaskBits keeps constants immediate, which is what the test below looks for; a general AND
    // might hide them.
    const IR::U32 offset = MaskBits(ir, GetSrc(inst.src[1]), 31);
    const IR::U32 count = MaskBits(ir, GetSrc(inst.src[2]), 31);
    IR::U32 field_count;
    if (offset.IsImmediate() && count.IsImmediate()) {
        // Both operands are known, so the cut is computed now and the extract gets plain
        // constants: offset 24 with count 16 gives min(16, 8) = 8. The subtraction cannot wrap, as
        // the offset is at most 31.
        field_count = Imm32(std::min(count.U32(), 32 - offset.U32()));
    } else {
        // The same cut done in the shader when offset or count is only known at run time. The room
        // left is between 1 and 32, again because the offset was masked beforehand.
        const IR::U32 room{ir.ISub(Imm32(32), offset)};
        field_count = ir.MakeInst<IR::U32>(IR::Opcode::UMin32, count, room);
    }
    // The signed extract repeats the top bit of the field, the unsigned one fills with zeros: from
    // 0x00000F00, offset 8 and count 4 give 0xFFFFFFFF signed and 15 unsigned.
    const IR::Opcode op = is_signed ? IR::Opcode::BitFieldSExtract : IR::Opcode::BitFieldUExtract;
    SetDst(inst.dst[0], ir.MakeInst<IR::U32>(op, s0, offset, field_count));
}

// {s0, s1} shifted right by n, low word. s0 is shifted left by 1 and then by 31 - n so that
// n = 0 never asks for a 32-bit shift.
void Translator::V_ALIGNBIT_B32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    // Reducing the amount to 0 through 31 also keeps 31 - n below from going negative.
    const IR::U32 n{ir.BitwiseAnd(s2, Imm32(31))};
    // Together the two shifts move s0 left by 32 - n. For n = 8, s0 = 0x11223344 and s1 =
    // 0xAABBCCDD this part is 0x44000000, s1 contributes 0x00AABBCC and the result is 0x44AABBCC.
    // For n = 0 all bits of s0 are shifted out and the result is s1.
    const IR::U32 high{ir.ShiftLeftLogical(IR::U32{ir.ShiftLeftLogical(s0, Imm32(1))},
                                           IR::U32{ir.ISub(Imm32(31), n)})};
    SetDst(inst.dst[0], ir.BitwiseOr(high, IR::U32{ir.ShiftRightLogical(s1, n)}));
}

void Translator::V_ALIGNBYTE_B32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    // The low two bits of s2 are a byte count, turned into bits by the shift by 3, so n is 0, 8,
    // 16 or 24. An s2 of 5 counts as 1 and gives n = 8.
    const IR::U32 n{ir.ShiftLeftLogical(IR::U32{ir.BitwiseAnd(s2, Imm32(3))}, Imm32(3))};
    // The same two-step shift as in V_ALIGNBIT_B32, needed here too because n can be 0.
    const IR::U32 high{ir.ShiftLeftLogical(IR::U32{ir.ShiftLeftLogical(s0, Imm32(1))},
                                           IR::U32{ir.ISub(Imm32(31), n)})};
    SetDst(inst.dst[0], ir.BitwiseOr(high, IR::U32{ir.ShiftRightLogical(s1, n)}));
}

// Multiplies

namespace {

// Multiplies the low 24 bits of both sources and returns the low 32 bits of a product that may
// need 48. Bits 24 to 31 of the sources are ignored. Bit 23 acts as the sign in the signed form,
// so 0x00FFFFFF times 2 gives 0xFFFFFFFE there and 0x01FFFFFE in the unsigned form.
IR::U32 Product24(IR::IREmitter& ir, bool is_signed, const IR::U32& s0, const IR::U32& s1) {
    const IR::Opcode extract =
        is_signed ? IR::Opcode::BitFieldSExtract : IR::Opcode::BitFieldUExtract;
    const IR::U32 a = ir.MakeInst<IR::U32>(extract, s0, Imm32(0), Imm32(24));
    const IR::U32 b = ir.MakeInst<IR::U32>(extract, s1, Imm32(0), Imm32(24));
    return IR::U32{ir.IMul(a, b)};
}

} // namespace

// Sources are fetched here and not in Product24, so that helper works on plain values and
// V_MAD_U32_U24 can read its third source in order as well.
void Translator::V_MUL_U32_U24(bool is_signed, const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], Product24(Ir(), is_signed, s0, s1));
}

// Only the two factors are narrowed to 24 bits; s2 is added with its full 32 bits, and the sum
// wraps without a carry.
void Translator::V_MAD_U32_U24(bool is_signed, const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    SetDst(inst.dst[0], Ir().IAdd(Product24(Ir(), is_signed, s0, s1), s2));
}

// The carry goes to the instruction's own scalar destination (dst[1]), which is VCC only when the
// instruction names VCC.
void Translator::V_MAD_U64_U32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U64 s2 = GetSrc64(inst.src[2]);
    // Widening before multiplying makes the product exact. The largest one, 0xFFFFFFFF squared, is
    // 0xFFFFFFFE00000001 and still fits, so only the addition after it can overflow. Multiplying
    // first and widening later would lose the upper half.
    const IR::U64 product{ir.IMul(IR::U64{ir.UConvert(64, s0)}, IR::U64{ir.UConvert(64, s1)})};
    const IR::U64 sum{ir.IAdd(product, s2)};
    SetDst64(inst.dst[0], sum);
    // A wrapped unsigned sum is smaller than both of its terms. Adding 0x200000000 to the product
    // 0xFFFFFFFE00000001 leaves 1, below either, so the carry is set. The comparisons have to be
    // unsigned, which is what the false arguments request.
    const IR::U1 carry = ir.MakeInst<IR::U1>(
        IR::Opcode::LogicalOr, ir.ILessThan(sum, product, false), ir.ILessThan(sum, s2, false));
    // Written directly and not through WriteCarryOut, which falls back to VCC when there is no
    // second destination. The mask comes after the 64-bit result, the same order as in the carry
    // handlers below.
    SetDst64(inst.dst[1], ir.Ballot(carry));
}

// One three-operand operation replaces two nested minimums. For 1, 5 and 0xFFFFFFFF the signed
// form gives 0xFFFFFFFF, being -1, and the unsigned form gives 1.
void Translator::V_MIN3_U32(bool is_signed, const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    const IR::Opcode op = is_signed ? IR::Opcode::SMinTri32 : IR::Opcode::UMinTri32;
    SetDst(inst.dst[0], Ir().MakeInst<IR::U32>(op, s0, s1, s2));
}

// The counterpart of V_MIN3_U32: for 1, 5 and 0xFFFFFFFF the signed maximum is 5 and the unsigned
// one 0xFFFFFFFF.
void Translator::V_MAX3_U32(bool is_signed, const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    const IR::Opcode op = is_signed ? IR::Opcode::SMaxTri32 : IR::Opcode::UMaxTri32;
    SetDst(inst.dst[0], Ir().MakeInst<IR::U32>(op, s0, s1, s2));
}

// Returns the middle of three values, whatever order they come in. Signedness moves the middle: of
// 1, 5 and 0xFFFFFFFF it is 1 when signed and 5 when unsigned. With bounds in two of the sources
// this works as a clamp of the third.
void Translator::V_MED3_U32(bool is_signed, const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    const IR::Opcode op = is_signed ? IR::Opcode::SMedTri32 : IR::Opcode::UMedTri32;
    SetDst(inst.dst[0], Ir().MakeInst<IR::U32>(op, s0, s1, s2));
}

// |s0 - s1| + s2; an immediate 0 on either side makes the difference the other source.
void Translator::V_SAD_U32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 s2 = GetSrc(inst.src[2]);
    // Only a constant known while translating counts. A register that happens to hold 0 at run
    // time takes the general path below and ends with the same value.
    const auto is_zero = [](const IR::U32& value) {
        return value.IsImmediate() && value.U32() == 0;
    };
    IR::U32 difference;
    // The shortcut is valid because the sources are unsigned: the distance from 0 to s1 is s1
    // itself, even with the top bit set. For signed sources it would need an absolute value.
    if (is_zero(s0)) {
        difference = s1;
    } else if (is_zero(s1)) {
        difference = s0;
    } else {
        // Subtracting the smaller from the larger cannot wrap: for 3 and 10 it gives 7, where a
        // plain 3 - 10 would give 0xFFFFFFF9.
        const IR::U32 high = ir.MakeInst<IR::U32>(IR::Opcode::UMax32, s0, s1);
        const IR::U32 low = ir.MakeInst<IR::U32>(IR::Opcode::UMin32, s0, s1);
        difference = IR::U32{ir.ISub(high, low)};
    }
    // The accumulator is added modulo 2^32, so long chains of this instruction wrap silently.
    SetDst(inst.dst[0], ir.IAdd(difference, s2));
}

// Carry arithmetic: dst[0] is written before the carry. The carry of a two-step sum or difference
// is the OR of the carries of its steps, each seen as an unsigned wrap of the step's result.

void Translator::V_ADD_I32(const DecodedInstruction& inst) {
    // Despite the I32 in the name, the carry is that of an unsigned addition; the 32-bit sum is
    // the same for both readings.
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 result{ir.IAdd(s0, s1)};
    SetDst(inst.dst[0], result);
    // A wrapped sum is smaller than either source: 0xFFFFFFFF + 2 gives 1, which is below s0. The
    // comparison uses the values read at the start, so it still holds when dst[0] is the register
    // s0 came from.
    WriteCarryOut(inst, ir.ILessThan(result, s0, false));
}

// Stores s0 - s1 and reports a borrow, not a signed overflow.
void Translator::V_SUB_I32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.ISub(s0, s1));
    // A borrow is needed exactly when the subtrahend is larger: 3 - 5 gives 0xFFFFFFFE with a
    // borrow, 5 - 5 gives 0 without one.
    WriteCarryOut(inst, ir.IGreaterThan(s1, s0, false));
}

// Computes s1 - s0, so the operands of the borrow test are swapped along with those of the
// subtraction; changing one without the other would give a borrow that does not belong to the
// result.
void Translator::V_SUBREV_I32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.ISub(s1, s0));
    WriteCarryOut(inst, ir.IGreaterThan(s0, s1, false));
}

// Adds two sources and the carry of an earlier addition, typically for the upper word of a 64-bit
// sum whose lower word came from V_ADD_I32.
void Translator::V_ADDC_U32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // Taken before any write, because the carry out below may replace the very mask this reads.
    const IR::U32 carry_in = ReadCarryIn(inst);
    const IR::U32 partial{ir.IAdd(s0, s1)};
    const IR::U32 result{ir.IAdd(partial, carry_in)};
    SetDst(inst.dst[0], result);
    // Each step is tested for itself. With s0 = 0xFFFFFFFF, s1 = 0 and a carry in of 1, the first
    // step does not wrap but the second gives 0, so looking only at the first would lose the
    // carry. Both cannot wrap together: a wrapped first sum is at most 0xFFFFFFFE and has room for
    // the 1.
    WriteCarryOut(inst, ir.MakeInst<IR::U1>(IR::Opcode::LogicalOr, ir.ILessThan(partial, s0, false),
                                            ir.ILessThan(result, partial, false)));
}

namespace {

/// minuend - subtrahend - borrow_in as (result, borrow out).
std::pair<IR::U32, IR::U1> SubtractWithBorrow(IR::IREmitter& ir, const IR::U32& minuend,
                                              const IR::U32& subtrahend, const IR::U32& borrow_in) {
    // Subtracts in two steps so that each can be checked for a borrow. borrow_in is expected to be
    // 0 or 1, which is what ReadCarryIn delivers.
    const IR::U32 partial{ir.ISub(minuend, subtrahend)};
    const IR::U32 result{ir.ISub(partial, borrow_in)};
    // The second test catches a borrow caused only by borrow_in: 5 - 5 - 1 has a partial of 0, and
    // 1 > 0 reports the borrow while the result is 0xFFFFFFFF. For 3 - 5 - 0 the first test
    // reports it. Without the second test, chained subtractions would go wrong when the upper
    // words are equal.
    const IR::U1 borrow =
        ir.MakeInst<IR::U1>(IR::Opcode::LogicalOr, ir.IGreaterThan(subtrahend, minuend, false),
                            ir.IGreaterThan(borrow_in, partial, false));
    return {result, borrow};
}

} // namespace

// Computes s0 - s1 - borrow, for the upper word of a wider subtraction that V_SUB_I32 began; that
// handler's carry mask serves as the borrow here.
void Translator::V_SUBB_U32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    // The borrow is read after both sources and ahead of the writes, for the same reason as the
    // carry in V_ADDC_U32.
    const IR::U32 borrow_in = ReadCarryIn(inst);
    const auto [result, borrow] = SubtractWithBorrow(Ir(), s0, s1, borrow_in);
    SetDst(inst.dst[0], result);
    WriteCarryOut(inst, borrow);
}

// The reversed form: s0 is still read first, but it is the value taken away.
void Translator::V_SUBBREV_U32(const DecodedInstruction& inst) {
    const IR::U32 s0 = GetSrc(inst.src[0]);
    const IR::U32 s1 = GetSrc(inst.src[1]);
    const IR::U32 borrow_in = ReadCarryIn(inst);
    // Swapping the arguments here reverses both the difference and the borrow test, since the
    // helper derives the two from the same pair.
    const auto [result, borrow] = SubtractWithBorrow(Ir(), s1, s0, borrow_in);
    SetDst(inst.dst[0], result);
    WriteCarryOut(inst, borrow);
}

} // namespace Shader::Gcn
