#pragma once

// The instruction translator of one shader program: every GCN instruction translator is a method
// of this class. A translator appends the IR of one decoded instruction at the emitter's insertion
// point; it reads every source operand through one of the readers (which emit the register read,
// build the inline constant or literal and apply the input modifiers) and writes every result
// through one of the writers (which apply the output modifiers and emit the register writes).
// Registers stay registers in the IR; the SSA rewrite turns the traffic into values later.
//
// Guest shader code is untrusted: an operand that a form cannot take stops the process through the
// GPU assertion path ("Unreachable code!\n..." with exit status 23); an opcode that no translator
// handles is reported by LogMissingOpcode and the caller continues with the next instruction.
//
// One translator serves one translation on one thread; nothing in it is shared or locked.

#include <optional>
#include <unordered_map>
#include <utility>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

/// The condition selector of the vector comparison handlers.
enum class CompareCondition : u32 {
    False = 0,
    Equal = 1,
    NotEqual = 2,
    Greater = 3,
    GreaterEqual = 4,
    Less = 5,
    LessEqual = 6,
    True = 7,
    Unordered = 8,
    Ordered = 9, ///< neither operand a NaN (V_CMP[X]_O_*)
};

/// How the bitwise scalar handlers invert: nothing, the second source, or the result.
enum class BitwiseNegation : u32 {
    Plain = 0,
    NotSecond = 1,
    NotResult = 2,
};

/// The condition selector of the scalar comparison handlers: Equal to LessEqual (1-6), the order
/// of the GCN compare opcodes EQ, LG, GT, GE, LT, LE.
using ScalarCompareCondition = CompareCondition;

/// The selector of V_CMP_F64: the vector comparison condition.
using FloatCompareKind = CompareCondition;

/// The operation of the buffer and image atomic handlers.
enum class AtomicOperation : u32 {
    SWAP = 0,
    CMPSWAP = 1,
    ADD = 2,
    SUB = 3,
    SMIN = 4,
    UMIN = 5,
    SMAX = 6,
    UMAX = 7,
    AND = 8,
    OR = 9,
    XOR = 10,
    INC = 11,
    DEC = 12,
    FCMPSWAP = 13,
    FMIN = 14,
    FMAX = 15,
};

/// The operation of the 32-bit shared-memory atomic handler.
enum class DsAtomicOp : u32 {
    Add = 2,
    Sub = 3,
    SMin = 4,
    UMin = 5,
    SMax = 6,
    UMax = 7,
    And = 8,
    Or = 9,
    Xor = 10,
    Inc = 11,
    Dec = 12,
};

class Translator {
public:
    /// A translator with no block to emit into yet (SetBlock points it at one), an empty scratch
    /// map, no fetch layout and next_pc 0; the barycentric table comes from the runtime info's
    /// input address mask for a PS hardware stage and is zero otherwise. Scratch registers are
    /// handed out from the runtime info's count of allocated vector registers on.
    Translator(Info& info, const RuntimeInfo& runtime_info, const Profile& profile);

    /// Points the emitter at the end of `block`, or before `insertion_point` in it.
    void SetBlock(IR::Block& block);
    void SetBlock(IR::Block& block, IR::Block::iterator insertion_point);

    /// The emitter of the current block; stops with "Assertion Failed!" when no block is set.
    [[nodiscard]] IR::IREmitter& Ir();

    /// Routes one instruction by its category to the family that translates it; an Undefined
    /// category stops with "Unreachable code!", a DebugProfile instruction emits nothing.
    void TranslateInstruction(const DecodedInstruction& inst);

    // Instruction families. Each takes one decoded instruction of its category, emits its IR or
    // calls LogMissingOpcode for an opcode it does not handle.

    /// Scalar flow control: the branches were made graph edges, so most emit nothing;
    /// S_GETPC_B64 gives next_pc, S_BARRIER a barrier and S_SENDMSG the geometry emits.
    void EmitFlowControl(const DecodedInstruction& inst);
    /// The interpolation instructions (VINTRP encoding).
    void EmitVectorInterpolation(const DecodedInstruction& inst);

    /// The vector ALU dispatcher (VOP1, VOP2, VOPC, VOP3 and VOP3P encodings).
    void EmitVectorAlu(const DecodedInstruction& inst);
    /// Every scalar ALU instruction, routed by encoding to the three below.
    void EmitScalarAlu(const DecodedInstruction& inst);
    /// SOPK: the moves and compares with a 16-bit immediate, S_ADDK_I32 and S_MULK_I32.
    void EmitScalarAluSopk(const DecodedInstruction& inst);
    /// SOPC: the compares and bit compares, which write SCC only.
    void EmitScalarAluSopc(const DecodedInstruction& inst);
    /// The scalar ALU dispatcher (SOP1 and SOP2 encodings).
    void EmitScalarAluSop(const DecodedInstruction& inst);
    /// The scalar memory loads and S_MEMTIME (SMRD encoding).
    void EmitScalarMemory(const DecodedInstruction& inst);
    /// The data-share dispatcher (DS encoding).
    void EmitDataShare(const DecodedInstruction& inst);
    /// The vector memory dispatcher (MUBUF, MTBUF and MIMG encodings).
    void EmitVectorMemory(const DecodedInstruction& inst);

    // Source readers. Each emits at the insertion point and returns the operand's value with its
    // input modifiers applied; constants and literals become immediates with nothing emitted.

    /// A 32-bit source: IR::U32 (abs and neg act on the sign bit) or IR::F32 (float abs and neg).
    template <typename T = IR::U32>
    [[nodiscard]] T GetSrc(const Operand& operand);
    /// One 16-bit half (chosen by op_sel) of a register: IR::U32 zero- or sign-extended, or the
    /// half float widened to IR::F32. Constants and literals are not narrowed.
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] T GetSrc16(const Operand& operand);
    /// A mixed-precision multiply-add source: with op_sel_hi a half float of the register, else
    /// the whole register as a float; neg_hi is the absolute-value bit, neg the negation bit.
    [[nodiscard]] IR::F32 GetSrcMix(const Operand& operand);
    /// A 64-bit source: IR::U64 (register pair, VCC or EXEC) or IR::F64 (register pair or VCC).
    template <typename T = IR::U64>
    [[nodiscard]] T GetSrc64(const Operand& operand);
    /// A packed source as (lo, hi): the halves chosen by op_sel and op_sel_hi, as U32 zero- or
    /// sign-extended or as F32 half floats; neg negates lo and neg_hi negates hi.
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] std::pair<T, T> GetSrcPk(const Operand& operand);

    // Destination writers.

    /// A 32-bit result; an F32 gets the output multiplier and clamp first, a U32 is unchanged.
    void SetDst(const Operand& operand, const IR::U32F32& value);
    /// A 16-bit result into the half of a register chosen by op_sel; the other half is kept.
    void SetDst16(const Operand& operand, const IR::U32F32& value);
    /// A 64-bit result or lane mask: the register pair (high register first), VCC, or all of
    /// EXEC through ExecLo.
    void SetDst64(const Operand& operand, const IR::U64F64& value);
    /// Two halves packed as half floats.
    void SetDstPk(const Operand& operand, const IR::F32& lo, const IR::F32& hi);
    /// Two 16-bit integer halves; clamp saturates each to the unsigned or signed 16-bit range.
    void SetDstPk(const Operand& operand, const IR::U32& lo, const IR::U32& hi, bool is_signed);

    /// Reports an opcode that no translator handles: an Error line "Unknown opcode {name}
    /// ({number}, category = {category})" on "Render.Recompiler" and the info's untranslated
    /// mark. Nothing is emitted.
    void LogMissingOpcode(const DecodedInstruction& inst);

    // Vector integer and bit operations. Handlers shared by two opcodes take a flag.
    void V_AND_B32(const DecodedInstruction& inst);
    void V_OR_B32(bool is_xor, const DecodedInstruction& inst);
    void V_MIN_I32(const DecodedInstruction& inst);
    void V_MIN_U32(const DecodedInstruction& inst);
    void V_MAX_U32(bool is_signed, const DecodedInstruction& inst);
    void V_MUL_LO_U32(const DecodedInstruction& inst);
    void V_MUL_HI_U32(bool is_signed, const DecodedInstruction& inst);
    void V_NOT_B32(const DecodedInstruction& inst);
    void V_BFREV_B32(const DecodedInstruction& inst);
    void V_FFBL_B32(const DecodedInstruction& inst);
    void V_FFBH_U32(const DecodedInstruction& inst);
    void V_FFBH_I32(const DecodedInstruction& inst);
    void V_LSHL_B32(const DecodedInstruction& inst);
    void V_LSHLREV_B32(const DecodedInstruction& inst);
    void V_LSHR_B32(const DecodedInstruction& inst);
    void V_LSHRREV_B32(const DecodedInstruction& inst);
    void V_ASHR_I32(const DecodedInstruction& inst);
    void V_ASHRREV_I32(const DecodedInstruction& inst);
    void V_LSHL_B64(const DecodedInstruction& inst);
    void V_LSHR_B64(const DecodedInstruction& inst);
    void V_ASHR_I64(const DecodedInstruction& inst);
    void V_ADD3_U32(const DecodedInstruction& inst);
    void V_LSHL_ADD_U32(const DecodedInstruction& inst);
    void V_ADD_LSHL_U32(const DecodedInstruction& inst);
    void V_LSHL_OR_B32(const DecodedInstruction& inst);
    void V_AND_OR_B32(const DecodedInstruction& inst);
    void V_OR3_B32(const DecodedInstruction& inst);
    void V_BFI_B32(const DecodedInstruction& inst);
    void V_BCNT_U32_B32(const DecodedInstruction& inst);
    void V_BFM_B32(const DecodedInstruction& inst);
    void V_BFE_U32(bool is_signed, const DecodedInstruction& inst);
    void V_ALIGNBIT_B32(const DecodedInstruction& inst);
    void V_ALIGNBYTE_B32(const DecodedInstruction& inst);
    void V_MUL_U32_U24(bool is_signed, const DecodedInstruction& inst);
    void V_MAD_U32_U24(bool is_signed, const DecodedInstruction& inst);
    void V_MAD_U64_U32(const DecodedInstruction& inst);
    void V_MIN3_U32(bool is_signed, const DecodedInstruction& inst);
    void V_MAX3_U32(bool is_signed, const DecodedInstruction& inst);
    void V_MED3_U32(bool is_signed, const DecodedInstruction& inst);
    void V_SAD_U32(const DecodedInstruction& inst);
    void V_ADD_I32(const DecodedInstruction& inst);
    void V_SUB_I32(const DecodedInstruction& inst);
    void V_SUBREV_I32(const DecodedInstruction& inst);
    void V_ADDC_U32(const DecodedInstruction& inst);
    void V_SUBB_U32(const DecodedInstruction& inst);
    void V_SUBBREV_U32(const DecodedInstruction& inst);

    // Vector float arithmetic. Handlers shared by several opcodes take a flag or the IR opcode.
    void V_ADD_F32(const DecodedInstruction& inst);
    void V_SUB_F32(bool is_reversed, const DecodedInstruction& inst);
    void V_MUL_F32(const DecodedInstruction& inst);
    void V_MIN_F32(bool is_legacy, const DecodedInstruction& inst);
    void V_MAX_F32(bool is_legacy, const DecodedInstruction& inst);
    void V_MUL_LEGACY_F32(const DecodedInstruction& inst);
    void V_LDEXP_F32(const DecodedInstruction& inst);
    void V_ADD_F64(const DecodedInstruction& inst);
    void V_MUL_F64(const DecodedInstruction& inst);
    void V_MAX_F64(const DecodedInstruction& inst);
    void V_MAC_F32(const DecodedInstruction& inst);
    void V_MAD_F32(const DecodedInstruction& inst);
    void V_MADMK_F32(const DecodedInstruction& inst);
    void V_FMA_F32(const DecodedInstruction& inst);
    void V_FMA_F64(const DecodedInstruction& inst);
    /// FPMinTri32, FPMaxTri32 or FPMedTri32 of the three sources.
    void V_FLOAT_TRINARY(IR::Opcode op, const DecodedInstruction& inst);
    void V_MED3_F32(const DecodedInstruction& inst);
    /// A one-source F32 operation (FPFrexpExp32 gives a U32).
    void V_FLOAT_UNARY(IR::Opcode op, const DecodedInstruction& inst);
    /// A one-source F64 operation (FPFrexpExp64 gives a U32).
    void V_DOUBLE_UNARY(IR::Opcode op, const DecodedInstruction& inst);
    void V_RCP_LEGACY_F32(const DecodedInstruction& inst);
    void V_CUBEID_F32(const DecodedInstruction& inst);
    void V_CUBESC_F32(const DecodedInstruction& inst);
    void V_CUBETC_F32(const DecodedInstruction& inst);
    void V_CUBEMA_F32(const DecodedInstruction& inst);

    // Vector conversions and packing.
    void V_CVT_F32_INT(bool is_signed, const DecodedInstruction& inst);
    void V_CVT_INT_F32(bool is_signed, const DecodedInstruction& inst);
    void V_CVT_RPI_I32_F32(const DecodedInstruction& inst);
    void V_CVT_FLR_I32_F32(const DecodedInstruction& inst);
    void V_CVT_I32_F64(const DecodedInstruction& inst);
    void V_CVT_F64_INT(bool is_signed, const DecodedInstruction& inst);
    void V_CVT_F32_F64(const DecodedInstruction& inst);
    void V_CVT_F64_F32(const DecodedInstruction& inst);
    void V_CVT_F32_UBYTE(u32 index, const DecodedInstruction& inst);
    void V_CVT_OFF_F32_I4(const DecodedInstruction& inst);
    void V_CVT_F16_F32(const DecodedInstruction& inst);
    void V_CVT_F32_F16(const DecodedInstruction& inst);
    /// Two floats as half floats rounded toward zero, s0 in bits 0-15.
    void V_CVT_PKRTZ_F16_F32(const DecodedInstruction& inst);
    void V_CVT_PKNORM_F32(bool is_signed, const DecodedInstruction& inst);
    void V_CVT_PK_INT(bool is_signed, const DecodedInstruction& inst);
    void V_CVT_PK_U8_F32(const DecodedInstruction& inst);

    // Vector comparisons, class test and lane selection.

    /// Writes a comparison's ballot to dst[1]; with `writes_exec` the comparison is first ANDed
    /// into EXEC and the new EXEC is what is written.
    void WriteCompareResult(const DecodedInstruction& inst, const IR::U1& result, bool writes_exec);
    /// `ordered` false gives the negated forms: true where an operand is a NaN.
    void CompareFloat32(CompareCondition cond, bool ordered, bool writes_exec,
                        const DecodedInstruction& inst);
    void CompareInteger32(CompareCondition cond, bool is_signed, bool writes_exec,
                          const DecodedInstruction& inst);
    void CompareInteger64(CompareCondition cond, bool is_signed, bool writes_exec,
                          const DecodedInstruction& inst);
    void CompareUnsigned16(CompareCondition cond, const DecodedInstruction& inst);
    void V_CMP_CLASS_F32(bool writes_exec, const DecodedInstruction& inst);
    void V_CMP_CLASS_F64(bool writes_exec, const DecodedInstruction& inst);
    void V_CNDMASK_B32(const DecodedInstruction& inst);

    // Vector lane operations.
    void V_MOV_B32(const DecodedInstruction& inst);
    void V_READFIRSTLANE_B32(const DecodedInstruction& inst);
    void V_MBCNT_U32_B32(bool is_high, const DecodedInstruction& inst);

    // Vector 16-bit, packed and mixed-precision operations.
    void V_FLOAT16_BINARY(IR::Opcode op, const DecodedInstruction& inst);
    void V_FLOAT16_TRINARY(IR::Opcode op, const DecodedInstruction& inst);
    /// ShiftLeftLogical32, ShiftRightLogical32 or ShiftRightArithmetic32 (the signed form).
    void V_SHIFT_B16(IR::Opcode op, const DecodedInstruction& inst);
    void V_PK_INTEGER(IR::Opcode op, bool is_signed, const DecodedInstruction& inst);
    /// FPAdd32, FPMul32, FPMin32, FPMax32 or FPFma32 on each half.
    void V_PK_FLOAT(IR::Opcode op, const DecodedInstruction& inst);
    void V_MAD_MIX(u32 half_offset, bool is_narrow, const DecodedInstruction& inst);

    // Scalar ALU operations. SCC and EXEC are this invocation's bits; lane masks are U64.
    void S_AND_B32(BitwiseNegation negation, const DecodedInstruction& inst);
    void S_AND_B64(BitwiseNegation negation, const DecodedInstruction& inst);
    void S_OR_B64(BitwiseNegation negation, bool is_xor, const DecodedInstruction& inst);
    void S_ADD_I32(const DecodedInstruction& inst);
    void S_SUB_I32(const DecodedInstruction& inst);
    void S_ADDC_U32(const DecodedInstruction& inst);
    void S_SUBB_U32(const DecodedInstruction& inst);
    void S_MIN_U32(bool is_signed, const DecodedInstruction& inst);
    void S_MAX_U32(bool is_signed, const DecodedInstruction& inst);
    void S_BFE(bool is_signed, const DecodedInstruction& inst);
    void S_BITSET_B32(u32 bit_value, const DecodedInstruction& inst);
    void S_BITSET_B64(u32 bit_value, const DecodedInstruction& inst);
    void S_SAVEEXEC_B64(bool negate_exec, bool is_or, const DecodedInstruction& inst);
    void S_WQM_B64(const DecodedInstruction& inst);
    void S_MOVK(bool is_conditional, const DecodedInstruction& inst);
    void S_CMPK(ScalarCompareCondition cond, bool is_signed, const DecodedInstruction& inst);
    void S_CMP(ScalarCompareCondition cond, bool is_signed, const DecodedInstruction& inst);
    void S_BITCMP(bool bit_value, u32 width, const DecodedInstruction& inst);

    // Scalar memory loads of num_dwords dwords into SDST on.
    void S_LOAD_DWORD(int num_dwords, const DecodedInstruction& inst);
    void S_BUFFER_LOAD_DWORD(int num_dwords, const DecodedInstruction& inst);

    // Data share. Addresses are bytes; the GDS bit selects the global data share.
    void DS_ATOMIC(DsAtomicOp op, bool returns, const DecodedInstruction& inst);
    void DS_CMPST(int bit_size, bool returns, const DecodedInstruction& inst);
    void DS_ADD_U64(const DecodedInstruction& inst);
    void DS_WRITE(int bit_size, bool is_pair, bool stride64, const DecodedInstruction& inst);
    void DS_READ(int bit_size, bool is_pair, bool stride64, const DecodedInstruction& inst);
    void DS_SWIZZLE_B32(const DecodedInstruction& inst);
    void V_READLANE_B32(const DecodedInstruction& inst);
    void V_WRITELANE_B32(const DecodedInstruction& inst);

    // Buffer memory. The IR stays raw: the handle is the descriptor's four registers, the address
    // the triple {index, offset, soffset}, and the BufferInstInfo flags say which parts count.
    void BUFFER_LOAD(u32 num_dwords, bool is_typed, bool is_format, const DecodedInstruction& inst,
                     u32 bit_size = 32, bool is_signed = false);
    void BUFFER_STORE(u32 num_dwords, bool is_typed, bool is_format, const DecodedInstruction& inst,
                      u32 bit_size = 32);
    /// T is the data operand's type: IR::U32, IR::U64 or IR::F32.
    template <typename T>
    void BUFFER_ATOMIC(AtomicOperation op, const DecodedInstruction& inst);

    // Image memory. The handle is ImageHandle of the descriptor's registers; the flags word is an
    // ImageInstInfo.
    void IMAGE_SAMPLE(const DecodedInstruction& inst);
    void IMAGE_GATHER(const DecodedInstruction& inst);
    void IMAGE_LOAD(bool has_mip, const DecodedInstruction& inst);
    void IMAGE_STORE(bool has_mip, const DecodedInstruction& inst);
    void IMAGE_GET_RESINFO(const DecodedInstruction& inst);
    void IMAGE_GET_LOD(const DecodedInstruction& inst);
    void IMAGE_ATOMIC(AtomicOperation op, const DecodedInstruction& inst);

    // Interpolation and vector helpers.

    /// The second interpolation step: a default value, the host's interpolated input (recording
    /// the interpolation that VSRC's barycentrics imply), or with manual interpolation the
    /// in-shader step from the per-vertex values.
    void V_INTERP_P2_F32(const DecodedInstruction& inst);
    /// The first interpolation step, in the shader only with manual interpolation (otherwise the
    /// host interpolates and the instruction emits nothing).
    void V_INTERP_P1_F32(const DecodedInstruction& inst);
    /// A parameter read without interpolation: vertex 0 for flat inputs, or with per-vertex access
    /// the selected vertex (P10 and P20 relative to vertex 0).
    void V_INTERP_MOV_F32(const DecodedInstruction& inst);
    /// The value of register base + index for an index below the count of allocated registers
    /// past base; register 0's value for any other index.
    [[nodiscard]] IR::U32 GetVectorRegRelative(IR::VectorReg base, const IR::U32& index);
    /// Writes `value` to register base + index when that register is allocated; every allocated
    /// register from base on is rewritten (with its own value where the index does not match).
    void SetVectorRegRelative(IR::VectorReg base, const IR::U32& value, const IR::U32& index);
    void V_MOVRELS_B32(const DecodedInstruction& inst);
    void V_MOVRELD_B32(const DecodedInstruction& inst);
    void V_MOVRELSD_B32(const DecodedInstruction& inst);
    /// A 64-bit float compare into a lane mask; `ordered` false gives the negated forms, true
    /// where an operand is a NaN.
    void V_CMP_F64(FloatCompareKind kind, bool ordered, bool writes_exec,
                   const DecodedInstruction& inst);
    /// The result of the major axis of (x, y, z): z on ties with either other axis, then y.
    [[nodiscard]] IR::F32 SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z,
                                           const IR::F32& x_result, const IR::F32& y_result,
                                           const IR::F32& z_result);
    /// Places a component of a barycentric attribute in `vgpr` when the host hands barycentrics
    /// to the shader (either per-vertex extension); emits nothing otherwise.
    void LoadAttributeToVectorReg(IR::VectorReg vgpr, IR::Attribute attribute, u32 component);

    // Stage prologue, exports and the fetch-shader call.

    /// Inserts, before everything else in `first_block`, the IR that fills the registers the
    /// hardware fills before a shader starts: EXEC, the user data and the stage's system values.
    /// Runs once, after every block has been translated (the vertex case reads `fetch_layout`).
    void EmitPrologue(IR::Block& first_block);
    /// One EXP instruction as attribute writes (colour, depth, positions, parameters).
    void EmitExport(const DecodedInstruction& inst);
    /// Component `comp` of an export to position 1-3 (`attribute`), written where the runtime
    /// info's output map sends it.
    void ExportPosition(IR::Attribute attribute, u32 comp, const IR::F32& value);
    /// The fetch-shader call (S_SWAPPC_B64 of a vertex-type stage): the fetch shader's attributes
    /// read, converted and swizzled as their V#s say, into the registers the fetch shader fills.
    void EmitFetch(const DecodedInstruction& inst);

    /// The vector register that stands for the pixel-stage shared-memory word `key`: the same key
    /// always gives the same register; a new key takes the next free one. More than the 256
    /// registers stops with "Assertion Failed!\nOut of VGPRs".
    [[nodiscard]] u32 GetScratchVgpr(u32 key);

    // Vector ALU conventions shared by the handler families.

    /// The whole VCC as a lane mask.
    [[nodiscard]] IR::U64 GetVccMask();
    /// Writes a lane mask to VCC (low then high half).
    void SetVccMask(const IR::U64& mask);
    /// This lane's carry-in as a U32 1 or 0: from src[2] in the three-source (VOP3) form, else
    /// from VCC.
    [[nodiscard]] IR::U32 ReadCarryIn(const DecodedInstruction& inst);
    /// Writes the ballot of a per-lane carry or borrow: to dst[1] in the two-destination (VOP3)
    /// form, else to VCC.
    void WriteCarryOut(const DecodedInstruction& inst, const IR::U1& carry);

    /// The current block and insertion point; unset until SetBlock.
    std::optional<IR::IREmitter> emitter;
    /// What the translators record about the program; LogMissingOpcode marks it failed.
    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    /// The next vector register handed out as a scratch register.
    u32 next_scratch_vgpr;
    /// Scratch register assigned to each key.
    std::unordered_map<u32, u32> scratch_vgprs;
    /// Per input vector register 0-15: the barycentric attribute a pixel shader receives there
    /// (filled from the runtime info's input address mask when the hardware stage is PS).
    std::array<IR::Attribute, 16> input_vgpr_barycentrics{};
    /// The fetch shader that EmitFetch inlined; empty until then.
    std::optional<FetchShaderLayout> fetch_layout;
    /// Byte offset of the end of the instruction being translated (the start of the next one).
    u32 next_pc = 0;
};

// Immediate operands of the translators' own making (masks, shift amounts, lane constants).
inline IR::U32 Imm32(u32 value) {
    return IR::U32{IR::Value{value}};
}

inline IR::U64 Imm64(u64 value) {
    return IR::U64{IR::Value{value}};
}

/// The integer comparison `cond` of two values of one width (U32 or U64); False and True give
/// the U1 immediates. The vector comparisons and the scalar SOPC and SOPK compares share it.
[[nodiscard]] IR::U1 IntegerCompare(IR::IREmitter& ir, CompareCondition cond, const IR::U32U64& lhs,
                                    const IR::U32U64& rhs, bool is_signed);

/// The float comparison `cond` of two values of one width (F32 or F64); `ordered` false gives
/// the unordered form, true where an operand is a NaN (Unordered itself ignores it).
[[nodiscard]] IR::U1 FloatCompare(IR::IREmitter& ir, CompareCondition cond, const IR::F32F64& lhs,
                                  const IR::F32F64& rhs, bool ordered);

/// The sample or gather of `inst`: image handle, S#, the 13-slot raw address block from `vaddr`
/// and the ImageInstInfo flags (with the low 16 bits of `next_pc`); the F32x4 result, or its
/// first component alone for a depth-compare sample.
[[nodiscard]] IR::Value BuildImageSampleRaw(Translator& translator, const DecodedInstruction& inst,
                                            u32 tsharp_first_sgpr, u32 ssharp_first_sgpr, u32 vaddr,
                                            bool is_gather, u32 next_pc);

/// A user-data register named by its shader-register offset: 0 none.
inline constexpr u8 NO_USER_DATA_REG = 0xFF;

/// The user-data scalar register (0-15) that the shader-register offset `sh_offset` names for a
/// stage of hardware stage `stage`; NO_USER_DATA_REG for offset 0. An offset outside the stage's
/// 16 user-data registers stops the process.
[[nodiscard]] u8 UdRegFromShOffset(u16 sh_offset, HwStage stage);

/// The barycentric attribute of each input vector register 0-15 of a pixel shader whose input
/// address mask is `ps_input_addr` (entries of registers without one are 0).
[[nodiscard]] std::array<IR::Attribute, 16> InputVgprBarycentrics(u32 ps_input_addr);

/// The number format (AmdGpu::NumberFormat value) in which a compressed export of this colour
/// export format unpacks its 16-bit halves; other formats stop the process.
[[nodiscard]] u32 NumberFormatCompressed(u32 export_format);
/// The components of `enable_mask` that an uncompressed export of this format carries; other
/// formats stop the process.
[[nodiscard]] u32 MaskFromExportFormat(u32 enable_mask, u32 export_format);

// The reader forms, defined in translator.cpp.
template <>
IR::U32 Translator::GetSrc<IR::U32>(const Operand& operand);
template <>
IR::F32 Translator::GetSrc<IR::F32>(const Operand& operand);
template <>
IR::U64 Translator::GetSrc64<IR::U64>(const Operand& operand);
template <>
IR::F64 Translator::GetSrc64<IR::F64>(const Operand& operand);
extern template IR::U32 Translator::GetSrc16<IR::U32, false>(const Operand&);
extern template IR::U32 Translator::GetSrc16<IR::U32, true>(const Operand&);
extern template IR::F32 Translator::GetSrc16<IR::F32, false>(const Operand&);
extern template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, false>(const Operand&);
extern template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, true>(const Operand&);
extern template std::pair<IR::F32, IR::F32> Translator::GetSrcPk<IR::F32, false>(const Operand&);
extern template void Translator::BUFFER_ATOMIC<IR::U32>(AtomicOperation, const DecodedInstruction&);
extern template void Translator::BUFFER_ATOMIC<IR::U64>(AtomicOperation, const DecodedInstruction&);
extern template void Translator::BUFFER_ATOMIC<IR::F32>(AtomicOperation, const DecodedInstruction&);

} // namespace Shader::Gcn
