/*
 * Turns decoded GCN operands into IR values and writes results back, for the instruction handlers
 * that share one Translator. A handler first needs SetBlock, then reads sources through the GetSrc
 * family and stores results through the SetDst family, all of which emit through the one emitter
 * that Ir() returns. Readers sort an operand into register, constant or special kind, convert it
 * to the wanted type and width, and apply input modifiers last. Writers work the other way round:
 * output modifiers first, then conversion to register bits, then the register write. An operand
 * kind that a form has no branch for stops translation, while an unknown opcode is only logged and
 * marked in the shared info.
 */
#include "shader_recompiler/frontend/translate/translator.h"

#include <bit>

#include "common/assert.h"
#include "common/logging/log.h"

namespace Shader::Gcn {

namespace {

// These two masks are complements: AND with the second clears bit 31, XOR with the first flips it.
// The 64-bit integer reader applies them to the high word, where bit 31 is bit 63 of the whole
// value.
constexpr u32 SIGN_BIT = 0x80000000u;
constexpr u32 MAGNITUDE_BITS = 0x7FFFFFFFu;

/// The inline float constants (operand codes 240 to 248) as 32-bit float patterns.
constexpr std::array<u32, 9> INLINE_FLOAT_BITS32{
    0x3F000000u, 0xBF000000u, 0x3F800000u, 0xBF800000u, 0x40000000u,
    0xC0000000u, 0x40800000u, 0xC0800000u, 0x3E22F983u,
};
/// The same constants as doubles; 1/(2 pi) (248) has no 64-bit form.
constexpr std::array<u64, 8> INLINE_FLOAT_BITS64{
    0x3FE0000000000000ull, 0xBFE0000000000000ull, 0x3FF0000000000000ull, 0xBFF0000000000000ull,
    0x4000000000000000ull, 0xC000000000000000ull, 0x4010000000000000ull, 0xC010000000000000ull,
};

// Table index 0 belongs to this code, so code 242 reads entry 2, which is 1.0 in both tables.
constexpr u32 FIRST_INLINE_FLOAT = 240;

u32 KindNumber(OperandKind kind) {
    return static_cast<u32>(kind);
}

// `last` must match the table that the caller indexes. The 32-bit table has nine entries, up to
// 248; the 64-bit one has eight, so its callers pass 247 to keep the index in range.
bool IsInlineFloat(OperandKind kind, u32 last = 248) {
    return KindNumber(kind) >= FIRST_INLINE_FLOAT && KindNumber(kind) <= last;
}

/// The 32-bit pattern of a constant or literal operand, or nothing for any other kind.
std::optional<u32> ConstantBits32(const Operand& operand) {
    switch (operand.kind) {
    case OperandKind::ConstZero:
        return 0u;
    case OperandKind::PositiveInteger:
        // Code 129 gives 1 and code 192 gives 64.
        return operand.code - 128u;
    case OperandKind::NegativeInteger:
        return 192u - operand.code; // two's complement: 193 gives 0xFFFFFFFF
    case OperandKind::Literal:
        return operand.code;
    default:
        // The float constants are recognised by the number of the kind itself, not by `code`, so
        // the enumerators of OperandKind have to keep the hardware operand codes.
        if (IsInlineFloat(operand.kind)) {
            return INLINE_FLOAT_BITS32[KindNumber(operand.kind) - FIRST_INLINE_FLOAT];
        }
        return std::nullopt;
    }
}

// Being noreturn, this lets a reader end its last branch here without giving `value` a result.
[[noreturn]] void UnexpectedOperand(const Operand& operand) {
    UNREACHABLE_MSG("Unexpected operand: {}", KindNumber(operand.kind));
}

/// Stops on the SDWA and DPP markers that decoding should have replaced.
void RejectExtensionMarker(const Operand& operand) {
    // For any other kind this returns normally, so a caller still has to follow it with its own
    // stop.
    if (operand.kind == OperandKind::Sdwa) {
        UNREACHABLE_MSG("unhandled SDWA");
    }
    if (operand.kind == OperandKind::Dpp) {
        UNREACHABLE_MSG("unhandled DPP");
    }
}

// Each kind listed here must also have a case in ReadRegister32, because the 16-bit, packed and
// mixed readers dereference its result without a check. VccHi, M0 and EXEC are left out, so those
// readers refuse them.
bool IsScalarVccOrVector(OperandKind kind) {
    return kind == OperandKind::ScalarGpr || kind == OperandKind::VccLo ||
           kind == OperandKind::VectorGpr;
}

} // namespace

// The three arguments are kept as references and must outlive the translator. Scratch registers
// start just past the program's own: with 12 allocated (v0 to v11), the first scratch register is
// v12, so the two ranges do not overlap.
Translator::Translator(Info& info_, const RuntimeInfo& runtime_info_, const Profile& profile_)
    : info{info_}, runtime_info{runtime_info_}, profile{profile_},
      next_scratch_vgpr{runtime_info_.allocated_vgpr_count} {
    // Other stages keep the zeroed table from the member's initializer.
    if (runtime_info.hw_stage == HwStage::Fragment) {
        input_vgpr_barycentrics = InputVgprBarycentrics(runtime_info.ps_input_addr);
    }
}

void Translator::SetBlock(IR::Block& block) {
    // This destroys the previous emitter and builds a new one in its place. Call Ir() again after
    // switching blocks instead of holding on to an earlier reference.
    emitter.emplace(block);
}

void Translator::SetBlock(IR::Block& block, IR::Block::iterator insertion_point) {
    emitter.emplace(block, insertion_point);
}

IR::IREmitter& Translator::Ir() {
    // Catches a reader or writer that runs before SetBlock, which would otherwise dereference an
    // empty optional.
    ASSERT(emitter.has_value());
    return *emitter;
}

// Registers read whole, without modifiers: the 32-bit forms share this.
namespace {

// Returns the raw 32 bits as a U32, or nothing when the operand is not a register, which lets
// callers go on to test for constants. Modifiers and float casts are left to the caller.
std::optional<IR::U32> ReadRegister32(IR::IREmitter& ir, const Operand& operand) {
    switch (operand.kind) {
    case OperandKind::ScalarGpr:
        return ir.GetScalarReg(static_cast<IR::ScalarReg>(operand.code));
    case OperandKind::VectorGpr:
        return ir.GetVectorReg(static_cast<IR::VectorReg>(operand.code));
    case OperandKind::VccLo:
        return ir.GetVccLo();
    case OperandKind::VccHi:
        return ir.MakeInst<IR::U32>(IR::Opcode::GetVccHi);
    case OperandKind::M0:
        return ir.MakeInst<IR::U32>(IR::Opcode::GetM0);
    case OperandKind::ExecLo:
    case OperandKind::ExecHi: {
        // EXEC is held as one flag per invocation, so the ballot first gathers the flags into a
        // 64-bit mask. ExecLo is then element 0 of the unpacked pair and ExecHi element 1.
        const IR::Value halves = ir.MakeInst(IR::Opcode::UnpackUint2x32, ir.Ballot(ir.GetExec()));
        return IR::U32{ir.CompositeExtract(halves, operand.kind == OperandKind::ExecLo ? 0 : 1)};
    }
    default:
        return std::nullopt;
    }
}

// These are sign-bit operations even on integers, not arithmetic ones: neg turns 1 into
// 0x80000001, not 0xFFFFFFFF. The absolute value goes first, so that both together give a set sign
// bit; in the other order abs would undo neg.
IR::U32 ApplyIntModifiers(IR::IREmitter& ir, IR::U32 value, bool abs, bool neg) {
    if (abs) {
        value = ir.BitwiseAnd(value, IR::U32{IR::Value{MAGNITUDE_BITS}});
    }
    if (neg) {
        value = ir.BitwiseXor(value, IR::U32{IR::Value{SIGN_BIT}});
    }
    return value;
}

// Same order as the integer form: abs and neg together give -|x|.
IR::F32 ApplyFloatModifiers(IR::IREmitter& ir, IR::F32 value, bool abs, bool neg) {
    if (abs) {
        value = ir.FPAbs(value);
    }
    if (neg) {
        value = ir.FPNeg(value);
    }
    return value;
}

// Reinterprets the bits and does no numeric conversion: 0x3F800000 becomes 1.0.
IR::F32 FloatImmediate(u32 bits) {
    return IR::F32{IR::Value{std::bit_cast<f32>(bits)}};
}

/// The register's 16-bit half `element` of a U32: unpacked, bit-cast and narrowed.
IR::U32 ExtractHalf(IR::IREmitter& ir, const IR::Value& halves, u32 element, bool is_signed) {
    // The unpacked elements are typed as floats although they carry integer bits, hence the bit
    // cast before the extract. The extract at offset 0, width 16 then decides the upper bits: a
    // half of 0xFFFE becomes 0xFFFFFFFE when signed and 0x0000FFFE when unsigned.
    const IR::U32 half = ir.BitCastU32F32(IR::F32{ir.CompositeExtract(halves, element)});
    const IR::U32 zero{IR::Value{0u}};
    const IR::U32 sixteen{IR::Value{16u}};
    return ir.MakeInst<IR::U32>(is_signed ? IR::Opcode::BitFieldSExtract
                                          : IR::Opcode::BitFieldUExtract,
                                half, zero, sixteen);
}

} // namespace

// Tries registers, then constants, then SCC, and stops on anything else. The kinds do not overlap,
// and the modifiers apply to whichever branch supplied the value.
template <>
IR::U32 Translator::GetSrc<IR::U32>(const Operand& operand) {
    IR::IREmitter& ir = Ir();
    IR::U32 value;
    if (const auto reg = ReadRegister32(ir, operand)) {
        value = *reg;
    } else if (const auto bits = ConstantBits32(operand)) {
        value = IR::U32{IR::Value{*bits}};
    } else if (operand.kind == OperandKind::Scc) {
        // SCC is a single-bit value in the IR, so it is widened to the integer 1 or 0.
        value = IR::U32{
            ir.Select(ir.MakeInst<IR::U1>(IR::Opcode::GetScc), IR::Value{1u}, IR::Value{0u})};
    } else {
        RejectExtensionMarker(operand);
        UNREACHABLE_MSG("Unexpected operand: {}", KindNumber(operand.kind));
    }
    return ApplyIntModifiers(ir, value, operand.abs, operand.neg);
}

// Follows the integer reader, but registers are bit-cast to float and the modifiers are float
// operations. SCC is refused here.
template <>
IR::F32 Translator::GetSrc<IR::F32>(const Operand& operand) {
    IR::IREmitter& ir = Ir();
    IR::F32 value;
    if (const auto reg = ReadRegister32(ir, operand)) {
        value = ir.BitCastF32U32(*reg);
    } else if (const auto bits = ConstantBits32(operand)) {
        // Integer constants keep their bit pattern: inline 1 reads as the smallest denormal.
        value = FloatImmediate(*bits);
    } else if (operand.kind == OperandKind::Scc) {
        UNREACHABLE();
    } else {
        RejectExtensionMarker(operand);
        UnexpectedOperand(operand);
    }
    return ApplyFloatModifiers(ir, value, operand.abs, operand.neg);
}

// Picks one half of a register and widens it to 32 bits before the modifiers run. For constants
// op_sel has no effect, and the full 32-bit pattern is used.
template <typename T, bool is_signed>
T Translator::GetSrc16(const Operand& operand) {
    static_assert(std::is_same_v<T, IR::U32> || std::is_same_v<T, IR::F32>);
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    IR::IREmitter& ir = Ir();
    T value;
    if (IsScalarVccOrVector(operand.kind)) {
        const IR::U32 reg = *ReadRegister32(ir, operand);
        // op_sel clear takes bits 0-15, set takes bits 16-31.
        const u32 element = operand.op_sel ? 1 : 0;
        if constexpr (is_float) {
            const IR::Value halves = ir.MakeInst(IR::Opcode::UnpackHalf2x16, reg);
            value = IR::F32{ir.CompositeExtract(halves, element)};
        } else {
            const IR::Value halves = ir.MakeInst(IR::Opcode::UnpackUint2x16, reg);
            value = ExtractHalf(ir, halves, element, is_signed);
        }
    } else if (const auto bits = ConstantBits32(operand)) {
        if constexpr (is_float) {
            value = FloatImmediate(*bits);
        } else {
            value = IR::U32{IR::Value{*bits}};
        }
    } else if (operand.kind == OperandKind::Sdwa || operand.kind == OperandKind::Dpp) {
        // Survivable: the value reads as zero so that the rest of the shader still translates.
        LOG_ERROR(Render_Recompiler, "{}",
                  operand.kind == OperandKind::Sdwa ? "unhandled SDWA" : "unhandled DPP");
        if constexpr (is_float) {
            value = IR::F32{IR::Value{0.0f}};
        } else {
            value = IR::U32{IR::Value{0u}};
        }
    } else {
        UnexpectedOperand(operand);
    }
    if constexpr (is_float) {
        return ApplyFloatModifiers(ir, value, operand.abs, operand.neg);
    } else {
        return ApplyIntModifiers(ir, value, operand.abs, operand.neg);
    }
}

// The template body is visible only in this source file, so other files can link just the forms
// instantiated here. A new combination needs a line here and a matching extern declaration in the
// header.
template IR::U32 Translator::GetSrc16<IR::U32, false>(const Operand&);
template IR::U32 Translator::GetSrc16<IR::U32, true>(const Operand&);
template IR::F32 Translator::GetSrc16<IR::F32, false>(const Operand&);

// op_sel_hi chooses the precision and op_sel the half, so op_sel matters only when op_sel_hi is
// set. For a register holding 0x3C004000 with op_sel_hi set, op_sel clear reads 0x4000 (2.0) and
// op_sel set reads 0x3C00 (1.0).
IR::F32 Translator::GetSrcMix(const Operand& operand) {
    IR::IREmitter& ir = Ir();
    IR::F32 value;
    if (IsScalarVccOrVector(operand.kind)) {
        const IR::U32 reg = *ReadRegister32(ir, operand);
        if (operand.op_sel_hi) {
            const IR::Value halves = ir.MakeInst(IR::Opcode::UnpackHalf2x16, reg);
            value = IR::F32{ir.CompositeExtract(halves, operand.op_sel ? 1 : 0)};
        } else {
            value = ir.BitCastF32U32(reg);
        }
    } else if (const auto bits = ConstantBits32(operand)) {
        value = FloatImmediate(*bits);
    } else if (operand.kind == OperandKind::VccHi || operand.kind == OperandKind::M0 ||
               operand.kind == OperandKind::Scc) {
        UNREACHABLE();
    } else {
        UnexpectedOperand(operand);
    }
    // In the mixed forms neg_hi carries the absolute-value bit.
    return ApplyFloatModifiers(ir, value, operand.neg_hi, operand.neg);
}

namespace {

/// A register pair (or all of VCC) as its two 32-bit halves.
std::optional<IR::Value> ReadPairHalves(IR::IREmitter& ir, const Operand& operand) {
    // VccLo stands for the whole 64 bits here, and VccHi alone is not accepted. EXEC is left to
    // the callers, because the integer reader takes its ballot without splitting it and the double
    // reader refuses it.
    switch (operand.kind) {
    case OperandKind::ScalarGpr: {
        // The pair's second register is formed unchecked; the emitter rejects register 104.
        const IR::U32 lo = ir.GetScalarReg(static_cast<IR::ScalarReg>(operand.code));
        const IR::U32 hi = ir.GetScalarReg(static_cast<IR::ScalarReg>(operand.code + 1));
        return ir.CompositeConstruct(lo, hi);
    }
    case OperandKind::VectorGpr: {
        const IR::U32 lo = ir.GetVectorReg(static_cast<IR::VectorReg>(operand.code));
        const IR::U32 hi = ir.GetVectorReg(static_cast<IR::VectorReg>(operand.code + 1));
        return ir.CompositeConstruct(lo, hi);
    }
    case OperandKind::VccLo: {
        const IR::U32 hi = ir.MakeInst<IR::U32>(IR::Opcode::GetVccHi);
        const IR::U32 lo = ir.GetVccLo();
        return ir.CompositeConstruct(lo, hi);
    }
    default:
        return std::nullopt;
    }
}

/// Rewrites the high word of a 64-bit integer with `op` against `mask`.
IR::U64 ChangeHighWord(IR::IREmitter& ir, const IR::U64& value, IR::Opcode op, u32 mask) {
    // The sign of a 64-bit value sits in the high word, so only that word changes and the low one
    // is repacked as it was. XOR with SIGN_BIT turns 0x3FF0000000000000 into 0xBFF0000000000000.
    const IR::Value halves = ir.MakeInst(IR::Opcode::UnpackUint2x32, value);
    const IR::U32 lo{ir.CompositeExtract(halves, 0)};
    const IR::U32 hi{ir.CompositeExtract(halves, 1)};
    const IR::U32 changed = ir.MakeInst<IR::U32>(op, hi, IR::Value{mask});
    return ir.MakeInst<IR::U64>(IR::Opcode::PackUint2x32, ir.CompositeConstruct(lo, changed));
}

} // namespace

// Constants cannot all go through ConstantBits32 here: negative integers and inline floats need
// their own 64-bit forms, so they are tested before the zero-extended kinds.
template <>
IR::U64 Translator::GetSrc64<IR::U64>(const Operand& operand) {
    IR::IREmitter& ir = Ir();
    IR::U64 value;
    if (const auto halves = ReadPairHalves(ir, operand)) {
        value = ir.MakeInst<IR::U64>(IR::Opcode::PackUint2x32, *halves);
    } else if (operand.kind == OperandKind::ExecLo) {
        value = ir.Ballot(ir.GetExec());
    } else if (operand.kind == OperandKind::NegativeInteger) {
        // The subtraction is done in signed 64-bit so that the sign fills the high word: code 193
        // gives 0xFFFFFFFFFFFFFFFF, where widening the 32-bit pattern would give
        // 0x00000000FFFFFFFF.
        value = IR::U64{IR::Value{static_cast<u64>(192 - static_cast<s64>(operand.code))}};
    } else if (IsInlineFloat(operand.kind, 247)) {
        value =
            IR::U64{IR::Value{INLINE_FLOAT_BITS64[KindNumber(operand.kind) - FIRST_INLINE_FLOAT]}};
    } else if (operand.kind == OperandKind::ConstZero ||
               operand.kind == OperandKind::PositiveInteger ||
               operand.kind == OperandKind::Literal) {
        // ConstantBits32 has a value for each of these three kinds, so the dereference holds. The
        // result is zero-extended: literal 0x80000000 stays 0x0000000080000000. The F64 reader
        // places a literal differently.
        value = IR::U64{IR::Value{static_cast<u64>(*ConstantBits32(operand))}};
    } else {
        UnexpectedOperand(operand);
    }
    if (operand.abs) {
        value = ChangeHighWord(ir, value, IR::Opcode::BitwiseAnd32, MAGNITUDE_BITS);
    }
    if (operand.neg) {
        value = ChangeHighWord(ir, value, IR::Opcode::BitwiseXor32, SIGN_BIT);
    }
    return value;
}

// Differs from the integer form in three ways: EXEC is refused, a literal fills the high word
// instead of the low one, and abs and neg are float operations instead of edits to the high word.
// A literal of 0x3FF00000 therefore reads as 1.0.
template <>
IR::F64 Translator::GetSrc64<IR::F64>(const Operand& operand) {
    IR::IREmitter& ir = Ir();
    IR::F64 value;
    const auto immediate = [](u64 bits) { return IR::F64{IR::Value{std::bit_cast<f64>(bits)}}; };
    if (const auto halves = ReadPairHalves(ir, operand)) {
        value = ir.MakeInst<IR::F64>(IR::Opcode::PackDouble2x32, *halves);
    } else if (operand.kind == OperandKind::ExecLo) {
        UNREACHABLE();
    } else if (operand.kind == OperandKind::ConstZero ||
               operand.kind == OperandKind::PositiveInteger) {
        // As in the 32-bit float reader, the integer is used as a bit pattern and not converted,
        // so inline 1 is the smallest denormal double and not 1.0.
        value = immediate(operand.code - 128u);
    } else if (operand.kind == OperandKind::NegativeInteger) {
        value = immediate(static_cast<u64>(192 - static_cast<s64>(operand.code)));
    } else if (IsInlineFloat(operand.kind, 247)) {
        value = immediate(INLINE_FLOAT_BITS64[KindNumber(operand.kind) - FIRST_INLINE_FLOAT]);
    } else if (operand.kind == OperandKind::Literal) {
        // A literal supplies the high word of the double.
        value = immediate(static_cast<u64>(operand.code) << 32);
    } else {
        UnexpectedOperand(operand);
    }
    if (operand.abs) {
        value = IR::F64{ir.FPAbs(value)};
    }
    if (operand.neg) {
        value = IR::F64{ir.FPNeg(value)};
    }
    return value;
}

// Each result picks its half on its own, so both may come from the same one. With a register of
// 0x00020001, op_sel clear and op_sel_hi set give (1, 2), while both clear give (1, 1).
template <typename T, bool is_signed>
std::pair<T, T> Translator::GetSrcPk(const Operand& operand) {
    static_assert(std::is_same_v<T, IR::U32> || std::is_same_v<T, IR::F32>);
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    IR::IREmitter& ir = Ir();
    T lo;
    T hi;
    if (IsScalarVccOrVector(operand.kind)) {
        const IR::U32 reg = *ReadRegister32(ir, operand);
        const u32 lo_element = operand.op_sel ? 1 : 0;
        const u32 hi_element = operand.op_sel_hi ? 1 : 0;
        if constexpr (is_float) {
            const IR::Value halves = ir.MakeInst(IR::Opcode::UnpackHalf2x16, reg);
            lo = IR::F32{ir.CompositeExtract(halves, lo_element)};
            hi = IR::F32{ir.CompositeExtract(halves, hi_element)};
        } else {
            const IR::Value halves = ir.MakeInst(IR::Opcode::UnpackUint2x16, reg);
            lo = ExtractHalf(ir, halves, lo_element, is_signed);
            hi = ExtractHalf(ir, halves, hi_element, is_signed);
        }
    } else if (const auto bits = ConstantBits32(operand)) {
        // A constant is never split into halves: op_sel and op_sel_hi select zero instead.
        T constant;
        T zero;
        if constexpr (is_float) {
            constant = FloatImmediate(*bits);
            zero = IR::F32{IR::Value{0.0f}};
        } else {
            constant = IR::U32{IR::Value{*bits}};
            zero = IR::U32{IR::Value{0u}};
        }
        // With op_sel clear and op_sel_hi set, the pair is therefore (constant, 0).
        lo = operand.op_sel ? zero : constant;
        hi = operand.op_sel_hi ? zero : constant;
    } else {
        UnexpectedOperand(operand);
    }
    // Integers are negated arithmetically here, so 1 becomes 0xFFFFFFFF, unlike the sign-bit flip
    // of ApplyIntModifiers.
    const auto negate = [&](const T& value) -> T {
        if constexpr (is_float) {
            return IR::F32{ir.FPNeg(value)};
        } else {
            return IR::U32{ir.INeg(value)};
        }
    };
    if (operand.neg) {
        lo = negate(lo);
    }
    if (operand.neg_hi) {
        hi = negate(hi);
    }
    return {lo, hi};
}

template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, false>(const Operand&);
template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, true>(const Operand&);
template std::pair<IR::F32, IR::F32> Translator::GetSrcPk<IR::F32, false>(const Operand&);

namespace {

/// The output multiplier then the clamp of a float result; 0.0 means no multiplier (a NaN
/// multiplier counts as one).
IR::F32F64 ApplyOutputModifiers(IR::IREmitter& ir, IR::F32F64 value, const Operand& operand) {
    // The multiplier is built in the type of the value, because both factors of the product must
    // have the same width. It comes before the clamp: 0.75 times 2 is 1.5, which saturates to 1.0,
    // whereas clamping first would leave 1.5.
    if (!(operand.output_multiplier == 0.0f)) {
        const IR::Value multiplier = value.Type() == IR::Type::F64
                                         ? IR::Value{static_cast<f64>(operand.output_multiplier)}
                                         : IR::Value{operand.output_multiplier};
        value = ir.FPMul(value, IR::F32F64{multiplier});
    }
    if (operand.clamp) {
        value = ir.FPSaturate(value);
    }
    return value;
}

// The VCC and M0 writes below are given raw U32 bits, so a float is reinterpreted, not converted.
// The scalar and vector register writes take either type as it is.
IR::U32 AsU32(IR::IREmitter& ir, const IR::U32F32& value) {
    return value.Type() == IR::Type::F32 ? ir.BitCastU32F32(IR::F32{value}) : IR::U32{value};
}

} // namespace

void Translator::SetDst(const Operand& operand, const IR::U32F32& value) {
    IR::IREmitter& ir = Ir();
    IR::U32F32 result = value;
    // Only floats get output modifiers. The packed writers rely on this: they clamp each half
    // themselves and hand over a finished U32, which passes through unchanged.
    if (value.Type() == IR::Type::F32) {
        result = IR::F32{ApplyOutputModifiers(ir, IR::F32{value}, operand)};
    }
    switch (operand.kind) {
    case OperandKind::ScalarGpr:
        ir.SetScalarReg(static_cast<IR::ScalarReg>(operand.code), result);
        break;
    case OperandKind::VectorGpr:
        ir.SetVectorReg(static_cast<IR::VectorReg>(operand.code), result);
        break;
    case OperandKind::VccLo:
        ir.MakeInst(IR::Opcode::SetVccLo, AsU32(ir, result));
        break;
    case OperandKind::VccHi:
        ir.MakeInst(IR::Opcode::SetVccHi, AsU32(ir, result));
        break;
    case OperandKind::M0:
        ir.MakeInst(IR::Opcode::SetM0, AsU32(ir, result));
        break;
    // SCC and EXEC are not written through here; EXEC as a whole mask goes through SetDst64.
    default:
        UNREACHABLE_MSG("Unknown field {}", KindNumber(operand.kind));
    }
}

// A read-modify-write: the old register value is read, one half is replaced, and the whole
// register is written back.
void Translator::SetDst16(const Operand& operand, const IR::U32F32& value) {
    IR::IREmitter& ir = Ir();
    IR::U32F32 result = value;
    if (value.Type() == IR::Type::F32) {
        result = IR::F32{ApplyOutputModifiers(ir, IR::F32{value}, operand)};
    } else if (operand.clamp) {
        // An integer clamp caps at the unsigned 16-bit maximum, so 0x12345 becomes 0xFFFF instead
        // of losing its upper bits in the insert.
        result = ir.MakeInst<IR::U32>(IR::Opcode::UMin32, value, IR::Value{0xFFFFu});
    }
    const bool is_scalar = operand.kind == OperandKind::ScalarGpr;
    // Has to come before the register access below, which treats whatever is not scalar as a
    // vector register.
    if (!is_scalar && operand.kind != OperandKind::VectorGpr) {
        UnexpectedOperand(operand);
    }
    const IR::U32 old = is_scalar ? ir.GetScalarReg(static_cast<IR::ScalarReg>(operand.code))
                                  : ir.GetVectorReg(static_cast<IR::VectorReg>(operand.code));
    IR::U32 narrow;
    if (result.Type() == IR::Type::F32) {
        // The float is rounded to half precision, and its 16 bits are then widened to a U32,
        // because the insert works on 32-bit integers.
        const IR::Value half = ir.FPConvert(16, result);
        narrow = IR::U32{ir.UConvert(32, ir.MakeInst(IR::Opcode::BitCastU16F16, half))};
    } else if (result.Type() == IR::Type::U32) {
        narrow = IR::U32{result};
    } else {
        UNREACHABLE();
    }
    // With an old value of 0xAAAABBBB and a new half of 0x1234, op_sel set gives 0x1234BBBB and
    // clear gives 0xAAAA1234.
    const IR::U32 merged = IR::U32{
        ir.BitFieldInsert(old, narrow, IR::Value{operand.op_sel ? 16u : 0u}, IR::Value{16u})};
    if (is_scalar) {
        ir.SetScalarReg(static_cast<IR::ScalarReg>(operand.code), merged);
    } else {
        ir.SetVectorReg(static_cast<IR::VectorReg>(operand.code), merged);
    }
}

void Translator::SetDst64(const Operand& operand, const IR::U64F64& value) {
    IR::IREmitter& ir = Ir();
    IR::Value result = value;
    const bool is_float = value.Type() == IR::Type::F64;
    // Only doubles take the output modifiers; for a 64-bit integer or mask the clamp flag is not
    // read.
    if (is_float) {
        result = ApplyOutputModifiers(ir, IR::F64{value}, operand);
    }
    if (operand.kind == OperandKind::ExecLo) {
        // The whole mask, not split: each lane's bit becomes its active flag.
        ir.MakeInst(IR::Opcode::SetExec, ir.InverseBallot(IR::U64{result}));
        return;
    }
    // Run only by the branches that need two words. Both halves are extracted before the first
    // register is written, so the order of the writes cannot change their values.
    const auto split = [&] {
        const IR::Value halves = ir.MakeInst(
            is_float ? IR::Opcode::UnpackDouble2x32 : IR::Opcode::UnpackUint2x32, result);
        return std::pair{IR::U32{ir.CompositeExtract(halves, 0)},
                         IR::U32{ir.CompositeExtract(halves, 1)}};
    };
    switch (operand.kind) {
    case OperandKind::ScalarGpr: {
        const auto [lo, hi] = split();
        ir.SetScalarReg(static_cast<IR::ScalarReg>(operand.code + 1), hi);
        ir.SetScalarReg(static_cast<IR::ScalarReg>(operand.code), lo);
        break;
    }
    case OperandKind::VectorGpr: {
        const auto [lo, hi] = split();
        ir.SetVectorReg(static_cast<IR::VectorReg>(operand.code + 1), hi);
        ir.SetVectorReg(static_cast<IR::VectorReg>(operand.code), lo);
        break;
    }
    // VccLo names the whole of VCC, as it does in the 64-bit readers; VccHi as a destination falls
    // to the stop below.
    case OperandKind::VccLo: {
        const auto [lo, hi] = split();
        ir.MakeInst(IR::Opcode::SetVccLo, lo);
        ir.MakeInst(IR::Opcode::SetVccHi, hi);
        break;
    }
    default:
        UnexpectedOperand(operand);
    }
}

void Translator::SetDstPk(const Operand& operand, const IR::F32& lo, const IR::F32& hi) {
    IR::IREmitter& ir = Ir();
    IR::F32 lo_value = lo;
    IR::F32 hi_value = hi;
    // The clamp has to happen while the halves are still floats, since SetDst sees only the packed
    // integer.
    if (operand.clamp) {
        lo_value = IR::F32{ir.FPSaturate(lo_value)};
        hi_value = IR::F32{ir.FPSaturate(hi_value)};
    }
    // The first element lands in bits 0-15: (1.0, 2.0) packs to 0x40003C00.
    const IR::U32 packed =
        ir.MakeInst<IR::U32>(IR::Opcode::PackHalf2x16, ir.CompositeConstruct(lo_value, hi_value));
    SetDst(operand, packed);
}

void Translator::SetDstPk(const Operand& operand, const IR::U32& lo, const IR::U32& hi,
                          bool is_signed) {
    IR::IREmitter& ir = Ir();
    IR::U32 lo_value = lo;
    IR::U32 hi_value = hi;
    // Without clamp the pack just drops the upper bits, so 0x12345 is stored as 0x2345. With it,
    // an unsigned 70000 becomes 65535 and a signed 40000 becomes 32767.
    if (operand.clamp) {
        const auto saturate = [&](const IR::U32& x) {
            if (is_signed) {
                return ir.MakeInst<IR::U32>(IR::Opcode::SClamp32, x,
                                            IR::Value{static_cast<u32>(-32768)}, IR::Value{32767u});
            }
            return ir.MakeInst<IR::U32>(IR::Opcode::UMin32, x, IR::Value{0xFFFFu});
        };
        lo_value = saturate(lo_value);
        hi_value = saturate(hi_value);
    }
    // Both forms pack the low 16 bits of each half.
    const IR::Value halves =
        ir.CompositeConstruct(ir.BitCastF32U32(lo_value), ir.BitCastF32U32(hi_value));
    SetDst(operand, ir.MakeInst<IR::U32>(IR::Opcode::PackUint2x16, halves));
}

void Translator::LogMissingOpcode(const DecodedInstruction& inst) {
    LOG_ERROR(Render_Recompiler, "Unknown opcode {} ({}, category = {})", OpcodeName(inst.opcode),
              static_cast<u32>(inst.opcode), CategoryName(inst.category));
    // Nothing in this file clears the mark, so a single unknown opcode is enough to flag the whole
    // program.
    info.has_untranslated_instruction = 1;
}

} // namespace Shader::Gcn
