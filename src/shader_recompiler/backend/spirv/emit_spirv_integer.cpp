// Integer, bit and logical emitters. Signedness is carried by the instruction, not the type:
// 32-bit results use u32_id also for signed operations (the SPIR-V and GLSL.std.450 instructions
// read their operand bits as signed), except SMulHi and the emulated SClamp32, which pass through
// i32_id. Nothing is checked: division by zero, oversized shifts and inverted clamps give what the
// device gives.

#include <spirv/unified1/AMD_shader_trinary_minmax.h>
#include <spirv/unified1/GLSL.std.450.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

/// A GLSL.std.450 instruction with a u32 result.
Id Glsl(EmitContext& ctx, u32 instruction, std::initializer_list<Id> operands) {
    // The SPIRV:: qualifier reaches the header's helper, which also takes a type; unqualified,
    // lookup would stop at this namespace and never see it.
    return SPIRV::Glsl(ctx, ctx.u32_id, instruction, operands);
}

// The i32-typed counterpart of Glsl for two operands. The emulated path of EmitSClamp32 uses it
// after bit-casting its operands to i32, so operand and result types agree.
Id GlslI32(EmitContext& ctx, u32 instruction, Id a, Id b) {
    return ctx.OpExtInst(ctx.i32_id, ctx.GetExtInstImport("GLSL.std.450"), instruction, a, b);
}

/// The 32-bit halves of a 64-bit value, low half extracted first unless `high_first`.
std::pair<Id, Id> Split64(EmitContext& ctx, Id value, bool high_first) {
    // The bit-cast puts the low-order word in component 0: 0x0000000100000002 becomes {2, 1}.
    const Id vector = ctx.OpBitcast(ctx.u32vec_id[2], value);
    // The flag changes only the order in which the two extracts are emitted. The returned pair is
    // {low, high} either way, so callers can bind it the same.
    if (high_first) {
        const Id high = ctx.OpCompositeExtract(ctx.u32_id, vector, 1u);
        const Id low = ctx.OpCompositeExtract(ctx.u32_id, vector, 0u);
        return {low, high};
    }
    const Id low = ctx.OpCompositeExtract(ctx.u32_id, vector, 0u);
    const Id high = ctx.OpCompositeExtract(ctx.u32_id, vector, 1u);
    return {low, high};
}

/// Three-operand min, max or median: the AMD trinary instruction where the device has it,
/// else GLSL.std.450 min and max in the documented order.
Id IntegerTrinary(EmitContext& ctx, IR::Inst* inst, u32 amd_instruction, u32 min, u32 max, bool median) {
    // Reading the arguments into locals fixes the order of the Def calls; C++ leaves the order
    // open for calls written inside one function argument list.
    const Id a0 = A(ctx, inst, 0);
    const Id a1 = A(ctx, inst, 1);
    const Id a2 = A(ctx, inst, 2);
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpExtInst(ctx.u32_id, ctx.GetExtInstImport("SPV_AMD_shader_trinary_minmax"),
                             amd_instruction, a0, a1, a2);
    }
    // max(min(a0, a1), min(max(a0, a1), a2)). For 5, 1, 3: t1 = 5, t2 = min(5, 3) = 3, t3 = 1, and
    // the result is max(1, 3) = 3.
    if (median) {
        const Id t1 = Glsl(ctx, max, {a0, a1});
        const Id t2 = Glsl(ctx, min, {t1, a2});
        const Id t3 = Glsl(ctx, min, {a0, a1});
        return Glsl(ctx, max, {t3, t2});
    }
    // `min` holds the instruction of the family (minimum or maximum) here.
    const Id t = Glsl(ctx, min, {a1, a2});
    // The last two operands are combined first, then the first one: the minimum of 5, 1, 3 gives t
    // = 1 and then min(5, 1) = 1. `max` is not read on this path, which is why the callers pass 0
    // for it.
    return Glsl(ctx, min, {a0, t});
}

} // namespace

// `op` and `type` are pasted as member names of the context, so a table row must name an existing
// Op method and type id. The result type sets the width of the operation.
#define ZQ_BINARY(name, op, type)                                                                  \
    Id Emit##name(EmitContext& ctx, IR::Inst* inst) {                                              \
        return ctx.op(ctx.type, A(ctx, inst, 0), A(ctx, inst, 1));                                 \
    }
#define ZQ_UNARY(name, op, type)                                                                   \
    Id Emit##name(EmitContext& ctx, IR::Inst* inst) {                                              \
        return ctx.op(ctx.type, A(ctx, inst, 0));                                                  \
    }
// The result is u32, so the bit searches report "no bit found" as 0xFFFFFFFF, the value the 64-bit
// searches below compare against.
#define ZQ_GLSL1(name, instruction)                                                                \
    Id Emit##name(EmitContext& ctx, IR::Inst* inst) {                                              \
        return Glsl(ctx, instruction, {A(ctx, inst, 0)});                                          \
    }
// The operands sit in a braced list, which C++ evaluates left to right, so argument 0 is resolved
// before argument 1.
#define ZQ_GLSL2(name, instruction)                                                                \
    Id Emit##name(EmitContext& ctx, IR::Inst* inst) {                                              \
        return Glsl(ctx, instruction, {A(ctx, inst, 0), A(ctx, inst, 1)});                         \
    }

// Since the types do not show signedness, choosing the right opcode in a row is what keeps the
// meaning. For 0xFFFFFFF9 and 3, UMod32 gives 0 while SMod32 reads -7 and gives 2; shifting
// 0x80000000 right by 4 gives 0x08000000 logically and 0xF8000000 arithmetically.
ZQ_BINARY(IAdd32, OpIAdd, u32_id)
ZQ_BINARY(IAdd64, OpIAdd, u64_id)
ZQ_BINARY(ISub32, OpISub, u32_id)
ZQ_BINARY(ISub64, OpISub, u64_id)
ZQ_BINARY(IMul32, OpIMul, u32_id)
ZQ_BINARY(IMul64, OpIMul, u64_id)
ZQ_BINARY(UDiv32, OpUDiv, u32_id)
ZQ_BINARY(SDiv32, OpSDiv, u32_id)
ZQ_BINARY(UMod32, OpUMod, u32_id)
ZQ_BINARY(SMod32, OpSMod, u32_id) // the remainder takes the divisor's sign
ZQ_UNARY(INeg32, OpSNegate, u32_id)
ZQ_UNARY(INeg64, OpSNegate, u64_id)
ZQ_BINARY(ShiftLeftLogical32, OpShiftLeftLogical, u32_id)
ZQ_BINARY(ShiftLeftLogical64, OpShiftLeftLogical, u64_id)
ZQ_BINARY(ShiftRightLogical32, OpShiftRightLogical, u32_id)
ZQ_BINARY(ShiftRightLogical64, OpShiftRightLogical, u64_id)
ZQ_BINARY(ShiftRightArithmetic32, OpShiftRightArithmetic, u32_id)
ZQ_BINARY(ShiftRightArithmetic64, OpShiftRightArithmetic, u64_id)
ZQ_BINARY(BitwiseAnd32, OpBitwiseAnd, u32_id)
ZQ_BINARY(BitwiseAnd64, OpBitwiseAnd, u64_id)
ZQ_BINARY(BitwiseOr32, OpBitwiseOr, u32_id)
ZQ_BINARY(BitwiseOr64, OpBitwiseOr, u64_id)
ZQ_BINARY(BitwiseXor32, OpBitwiseXor, u32_id)
ZQ_BINARY(BitwiseXor64, OpBitwiseXor, u64_id)
ZQ_UNARY(BitwiseNot32, OpNot, u32_id)
ZQ_UNARY(BitwiseNot64, OpNot, u64_id)
ZQ_UNARY(BitReverse32, OpBitReverse, u32_id)
ZQ_UNARY(BitCount32, OpBitCount, u32_id)
ZQ_BINARY(LogicalOr, OpLogicalOr, bool_id)
ZQ_BINARY(LogicalAnd, OpLogicalAnd, bool_id)
ZQ_BINARY(LogicalXor, OpLogicalNotEqual, bool_id)
ZQ_UNARY(LogicalNot, OpLogicalNot, bool_id)
ZQ_GLSL1(IAbs32, GLSLstd450SAbs)
ZQ_GLSL1(FindSMsb32, GLSLstd450FindSMsb)
ZQ_GLSL1(FindUMsb32, GLSLstd450FindUMsb)
ZQ_GLSL1(FindILsb32, GLSLstd450FindILsb)
ZQ_GLSL2(SMin32, GLSLstd450SMin)
ZQ_GLSL2(UMin32, GLSLstd450UMin)
ZQ_GLSL2(SMax32, GLSLstd450SMax)
ZQ_GLSL2(UMax32, GLSLstd450UMax)

#undef ZQ_BINARY
#undef ZQ_UNARY
#undef ZQ_GLSL1
#undef ZQ_GLSL2

Id EmitBitFieldInsert32(EmitContext& ctx, IR::Inst* inst) {
    // Arguments are base, insert, offset and count, in the order the instruction takes them. Base
    // 0xFFFF0000, insert 0xAB, offset 8 and count 8 give 0xFFFFAB00.
    return ctx.OpBitFieldInsert(ctx.u32_id, A(ctx, inst, 0), A(ctx, inst, 1), A(ctx, inst, 2),
                                A(ctx, inst, 3));
}

// Vulkan takes OpBitFieldInsert on 32-bit operands only, so the 64-bit form is built from
// shifts and masks: mask = (2^count - 1) << offset (all bits for a count of 64),
// result = (base & ~mask) | ((insert << offset) & mask).
Id EmitBitFieldInsert64(EmitContext& ctx, IR::Inst* inst) {
    // For base 0xFFFF, insert 0x5, offset 4 and count 4: low_bits = 0xF, mask = 0xF0, kept =
    // 0xFF0F, placed = 0x50, and the result is 0xFF5F.
    const Id base = A(ctx, inst, 0);
    const Id insert = A(ctx, inst, 1);
    const Id offset = A(ctx, inst, 2);
    const Id count = A(ctx, inst, 3);
    const Id all = ctx.Constant(ctx.u64_id, ~u64{0});
    const Id one = ctx.Constant(ctx.u64_id, u64{1});
    // A count of 0 gives 1 - 1 = 0, hence an empty mask, and the base comes back unchanged.
    const Id low_bits = ctx.OpISub(ctx.u64_id, ctx.OpShiftLeftLogical(ctx.u64_id, one, count), one);
    // SPIR-V leaves a shift by the full width undefined, so low_bits has no usable value for a
    // count of 64. It is still computed, and the select below then discards it. The comparison
    // constant is 32-bit, so the count must be a 32-bit value as well.
    const Id whole = ctx.OpUGreaterThanEqual(ctx.bool_id, count, ctx.ConstU32(64));
    const Id field = ctx.OpSelect(ctx.u64_id, whole, all, low_bits);
    const Id mask = ctx.OpShiftLeftLogical(ctx.u64_id, field, offset);
    const Id kept = ctx.OpBitwiseAnd(ctx.u64_id, base, ctx.OpNot(ctx.u64_id, mask));
    // Masking after the shift drops insert bits above the field; without it they would be ORed
    // into the base bits that `kept` preserves.
    const Id placed =
        ctx.OpBitwiseAnd(ctx.u64_id, ctx.OpShiftLeftLogical(ctx.u64_id, insert, offset), mask);
    return ctx.OpBitwiseOr(ctx.u64_id, kept, placed);
}

Id EmitBitFieldSExtract(EmitContext& ctx, IR::Inst* inst) {
    // The top bit of the field is copied upwards although the result type is unsigned: 0xF0 with
    // offset 4 and count 4 gives 0xFFFFFFFF, where EmitBitFieldUExtract gives 0xF.
    return ctx.OpBitFieldSExtract(ctx.u32_id, A(ctx, inst, 0), A(ctx, inst, 1), A(ctx, inst, 2));
}

Id EmitBitFieldUExtract(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpBitFieldUExtract(ctx.u32_id, A(ctx, inst, 0), A(ctx, inst, 1), A(ctx, inst, 2));
}

Id EmitUMulHi(EmitContext& ctx, IR::Inst* inst) {
    // The extended multiply returns a struct of low word and high word; member 1 is the high one.
    // 0x80000000 * 4 is 0x200000000, so the result is 2.
    const Id product = ctx.OpUMulExtended(ctx.full_result_u32x2, A(ctx, inst, 0), A(ctx, inst, 1));
    return ctx.OpCompositeExtract(ctx.u32_id, product, 1u);
}

Id EmitSMulHi(EmitContext& ctx, IR::Inst* inst) {
    // The members of full_result_i32x2 must have the operands' type, hence the casts in and the
    // cast back to u32. For 0xFFFFFFFF and 2 the signed product is -2 with high word 0xFFFFFFFF,
    // whereas EmitUMulHi gives 1.
    const Id a = ctx.OpBitcast(ctx.i32_id, A(ctx, inst, 0));
    const Id b = ctx.OpBitcast(ctx.i32_id, A(ctx, inst, 1));
    const Id product = ctx.OpSMulExtended(ctx.full_result_i32x2, a, b);
    return ctx.OpBitcast(ctx.u32_id, ctx.OpCompositeExtract(ctx.i32_id, product, 1u));
}

// The IR types the result U32x2, so a phi or bit-cast user gets a vector, not the struct.
Id EmitIAddCarry32(EmitContext& ctx, IR::Inst* inst) {
    // The carry is a u32 of 0 or 1, not a boolean: 0xFFFFFFFF + 1 yields sum 0 and carry 1.
    const Id result = ctx.OpIAddCarry(ctx.full_result_u32x2, A(ctx, inst, 0), A(ctx, inst, 1));
    const Id sum = ctx.OpCompositeExtract(ctx.u32_id, result, 0u);
    const Id carry = ctx.OpCompositeExtract(ctx.u32_id, result, 1u);
    return ctx.OpCompositeConstruct(ctx.u32vec_id[2], sum, carry);
}

Id EmitBitCount64(EmitContext& ctx, IR::Inst* inst) {
    // Vulkan's base rules allow OpBitCount on 32-bit operands only, so the halves are counted
    // separately; the sum is at most 64 and cannot overflow.
    const auto [low, high] = Split64(ctx, A(ctx, inst, 0), false);
    const Id low_count = ctx.OpBitCount(ctx.u32_id, low);
    const Id high_count = ctx.OpBitCount(ctx.u32_id, high);
    return ctx.OpIAdd(ctx.u32_id, low_count, high_count);
}

Id EmitFindUMsb64(EmitContext& ctx, IR::Inst* inst) {
    // The high half decides whenever it has a set bit. 0x0000000100000000 has high index 0 and
    // gives 32; the value 8 has no high bit and gives the low index 3. For zero, low_index is
    // already 0xFFFFFFFF and passes through as "none".
    const auto [low, high] = Split64(ctx, A(ctx, inst, 0), true);
    const Id none = ctx.ConstU32(0xFFFFFFFFu);
    const Id high_index = Glsl(ctx, GLSLstd450FindUMsb, {high});
    const Id low_index = Glsl(ctx, GLSLstd450FindUMsb, {low});
    const Id high_set = ctx.OpINotEqual(ctx.bool_id, high_index, none);
    // For an empty high half this wraps to 31, which does no harm because high_set then selects
    // low_index.
    const Id high_plus = ctx.OpIAdd(ctx.u32_id, high_index, ctx.ConstU32(32));
    return ctx.OpSelect(ctx.u32_id, high_set, high_plus, low_index);
}

Id EmitFindILsb64(EmitContext& ctx, IR::Inst* inst) {
    // The mirror of EmitFindUMsb64: the low half decides whenever it has a set bit, and the high
    // half is the fallback. 0x0000000100000000 has an empty low half and gives 0 + 32 = 32.
    const auto [low, high] = Split64(ctx, A(ctx, inst, 0), false);
    const Id none = ctx.ConstU32(0xFFFFFFFFu);
    const Id low_index = Glsl(ctx, GLSLstd450FindILsb, {low});
    const Id high_index = Glsl(ctx, GLSLstd450FindILsb, {high});
    const Id high_set = ctx.OpINotEqual(ctx.bool_id, high_index, none);
    const Id high_plus = ctx.OpIAdd(ctx.u32_id, high_index, ctx.ConstU32(32));
    // The fallback needs its own check here: for a zero input the added 32 would turn "none" into
    // 31, a valid-looking bit index.
    const Id from_high = ctx.OpSelect(ctx.u32_id, high_set, high_plus, none);
    const Id low_set = ctx.OpINotEqual(ctx.bool_id, low_index, none);
    return ctx.OpSelect(ctx.u32_id, low_set, low_index, from_high);
}

Id EmitSMinTri32(EmitContext& ctx, IR::Inst* inst) {
    return IntegerTrinary(ctx, inst, AMD_shader_trinary_minmaxSMin3AMD, GLSLstd450SMin, 0, false);
}

Id EmitUMinTri32(EmitContext& ctx, IR::Inst* inst) {
    return IntegerTrinary(ctx, inst, AMD_shader_trinary_minmaxUMin3AMD, GLSLstd450UMin, 0, false);
}

// The family's instruction, here a maximum, goes into the parameter called `min`; the 0 after it
// stands in the unused slot.
Id EmitSMaxTri32(EmitContext& ctx, IR::Inst* inst) {
    return IntegerTrinary(ctx, inst, AMD_shader_trinary_minmaxSMax3AMD, GLSLstd450SMax, 0, false);
}

Id EmitUMaxTri32(EmitContext& ctx, IR::Inst* inst) {
    return IntegerTrinary(ctx, inst, AMD_shader_trinary_minmaxUMax3AMD, GLSLstd450UMax, 0, false);
}

// Only the median needs both the minimum and the maximum of the family, because its fallback
// combines them.
Id EmitSMedTri32(EmitContext& ctx, IR::Inst* inst) {
    return IntegerTrinary(ctx, inst, AMD_shader_trinary_minmaxSMid3AMD, GLSLstd450SMin, GLSLstd450SMax,
                   true);
}

Id EmitUMedTri32(EmitContext& ctx, IR::Inst* inst) {
    return IntegerTrinary(ctx, inst, AMD_shader_trinary_minmaxUMid3AMD, GLSLstd450UMin, GLSLstd450UMax,
                   true);
}

Id EmitUClamp32(EmitContext& ctx, IR::Inst* inst) {
    const Id value = A(ctx, inst, 0);
    const Id min = A(ctx, inst, 1);
    const Id max = A(ctx, inst, 2);
    // GLSL.std.450 leaves UClamp undefined when the minimum exceeds the maximum; only the emulated
    // path below has a fixed answer. For value 5, minimum 10 and maximum 3, it computes t = 3 and
    // then 10.
    if (!ctx.profile.needs_integer_clamp_emulation) {
        return Glsl(ctx, GLSLstd450UClamp, {value, min, max});
    }
    // The maximum first, the minimum last: a minimum above the maximum wins.
    const Id t = Glsl(ctx, GLSLstd450UMin, {value, max});
    return Glsl(ctx, GLSLstd450UMax, {t, min});
}

Id EmitSClamp32(EmitContext& ctx, IR::Inst* inst) {
    const Id value = A(ctx, inst, 0);
    const Id min = A(ctx, inst, 1);
    const Id max = A(ctx, inst, 2);
    if (!ctx.profile.needs_integer_clamp_emulation) {
        return Glsl(ctx, GLSLstd450SClamp, {value, min, max});
    }
    // The operands become i32 so that both steps run with signed types throughout. Clamping
    // 0xFFFFFFFB (-5) to the range -2 to 3 gives t = -5, r = -2, and 0xFFFFFFFE after the cast
    // back.
    const Id svalue = ctx.OpBitcast(ctx.i32_id, value);
    const Id smin = ctx.OpBitcast(ctx.i32_id, min);
    const Id smax = ctx.OpBitcast(ctx.i32_id, max);
    const Id t = GlslI32(ctx, GLSLstd450SMin, svalue, smax);
    const Id r = GlslI32(ctx, GLSLstd450SMax, t, smin);
    return ctx.OpBitcast(ctx.u32_id, r);
}

Id EmitMaskedBitCount32(EmitContext& ctx, IR::Inst* inst) {
    // The hardware-intrinsic lowering replaces every MaskedBitCount32 before emission.
    A(ctx, inst, 0);
    A(ctx, inst, 1);
    UNREACHABLE_MSG("Unreachable instruction");
}

// Argument 0 is the boolean condition, argument 1 the value taken when it is true and argument 2
// the value otherwise. Both values are computed whichever is chosen.
Id EmitSelectU32(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpSelect(ctx.u32_id, A(ctx, inst, 0), A(ctx, inst, 1), A(ctx, inst, 2));
}

} // namespace Shader::Backend::SPIRV
