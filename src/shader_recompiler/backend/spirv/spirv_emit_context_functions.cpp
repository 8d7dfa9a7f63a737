// The module's support functions, declared by the emit context before the entry function when
// the Info asks for them: the unsigned small-float conversions of the 10_11_11 packing, and the
// direct guest-memory access used by constant reads.

#include <cmath>
#include <string_view>

#include <spirv/unified1/GLSL.std.450.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

/// f32 -> unsigned small float of mantissa width n (5-bit exponent, bias 15, no sign) in the low
/// n + 5 bits. Straight-line code: every case is computed and the result chosen with OpSelect.
/// Negative values, zeros and negative NaNs give 0; +inf gives 31 << n, a positive NaN
/// (31 << n) | 1; finite values past the largest finite value saturate to it.
Id BuildF32ToSmallFloat(EmitContext& ctx, u32 n, std::string_view name) {
    const Id glsl = ctx.GetExtInstImport("GLSL.std.450");
    const auto i32 = [&ctx](s32 value) {
        return ctx.Constant(ctx.i32_id, static_cast<u32>(value));
    };
    const Id function = ctx.OpFunction(ctx.u32_id, spv::FunctionControlMask::MaskNone,
                                       ctx.TypeFunction(ctx.u32_id, ctx.f32_id));
    const Id x = ctx.OpFunctionParameter(ctx.f32_id);
    ctx.Name(function, name);
    ctx.current_label = ctx.OpLabel();

    const Id bits = ctx.OpBitcast(ctx.u32_id, x);
    const Id exponent_field =
        ctx.OpBitFieldUExtract(ctx.u32_id, bits, ctx.ConstU32(23), ctx.ConstU32(8));
    const Id e = ctx.OpISub(ctx.i32_id, ctx.OpBitcast(ctx.i32_id, exponent_field), i32(127));
    const Id negative = ctx.OpIEqual(
        ctx.bool_id, ctx.OpBitFieldUExtract(ctx.u32_id, bits, ctx.ConstU32(31), ctx.u32_one),
        ctx.u32_one);
    const Id zero = ctx.OpIEqual(ctx.bool_id, bits, ctx.u32_zero);
    const Id clear = ctx.OpLogicalOr(ctx.bool_id, zero, negative);
    const Id nan = ctx.OpIsNan(ctx.bool_id, x);
    const Id inf = ctx.OpIsInf(ctx.bool_id, x);
    const Id tiny = ctx.OpSLessThanEqual(ctx.bool_id, e, i32(-15));

    // Denormal candidate; rounding may reach the smallest normal.
    const Id scaled = ctx.OpFMul(
        ctx.f32_id, x, ctx.Constant(ctx.f32_id, std::ldexp(1.0f, static_cast<int>(n) + 14)));
    Id d =
        ctx.OpConvertFToU(ctx.u32_id, ctx.OpExtInst(ctx.f32_id, glsl, GLSLstd450RoundEven, scaled));
    const Id d_normal = ctx.OpINotEqual(
        ctx.bool_id, ctx.OpShiftRightLogical(ctx.u32_id, d, ctx.ConstU32(n)), ctx.u32_zero);
    d = ctx.OpSelect(ctx.u32_id, d_normal, ctx.ConstU32(1u << n), d);

    // Normal candidate: the significand scaled into [2^n, 2^(n+1)); rounding may carry out.
    const Id ldexp = ctx.OpExtInst(ctx.f32_id, glsl, GLSLstd450Ldexp, x,
                                   ctx.OpISub(ctx.i32_id, i32(static_cast<s32>(n)), e));
    Id v =
        ctx.OpConvertFToU(ctx.u32_id, ctx.OpExtInst(ctx.f32_id, glsl, GLSLstd450RoundEven, ldexp));
    const Id carry = ctx.OpUGreaterThanEqual(ctx.bool_id, v, ctx.ConstU32(1u << (n + 1)));
    v = ctx.OpSelect(ctx.u32_id, carry, ctx.OpShiftRightLogical(ctx.u32_id, v, ctx.u32_one), v);
    const Id e_rounded = ctx.OpSelect(ctx.i32_id, carry, ctx.OpIAdd(ctx.i32_id, e, i32(1)), e);
    const Id mantissa = ctx.OpBitwiseAnd(ctx.u32_id, v, ctx.ConstU32((1u << n) - 1));
    const Id biased = ctx.OpBitcast(ctx.u32_id, ctx.OpIAdd(ctx.i32_id, e_rounded, i32(15)));
    const Id normal =
        ctx.OpBitFieldInsert(ctx.u32_id, mantissa, biased, ctx.ConstU32(n), ctx.ConstU32(5));

    // A finite value whose rounded exponent passes the largest finite one (2^16 and up, and
    // the values just below that round up to it) saturates to the largest finite value.
    const Id too_large = ctx.OpSGreaterThanEqual(ctx.bool_id, e_rounded, i32(16));
    Id result =
        ctx.OpSelect(ctx.u32_id, too_large, ctx.ConstU32((30u << n) | ((1u << n) - 1)), normal);
    result = ctx.OpSelect(ctx.u32_id, tiny, d, result);
    result = ctx.OpSelect(ctx.u32_id, inf, ctx.ConstU32(31u << n), result);
    result = ctx.OpSelect(ctx.u32_id, nan, ctx.ConstU32((31u << n) | 1u), result);
    result = ctx.OpSelect(ctx.u32_id, clear, ctx.u32_zero, result);
    ctx.OpReturnValue(result);
    ctx.OpFunctionEnd();
    return function;
}

/// Unsigned small float of mantissa width n in the low bits of a u32 -> f32.
Id BuildSmallFloatToF32(EmitContext& ctx, u32 n, std::string_view name) {
    const Id function = ctx.OpFunction(ctx.f32_id, spv::FunctionControlMask::MaskNone,
                                       ctx.TypeFunction(ctx.f32_id, ctx.u32_id));
    const Id v = ctx.OpFunctionParameter(ctx.u32_id);
    ctx.Name(function, name);
    ctx.current_label = ctx.OpLabel();

    const Id f32_one = ctx.Constant(ctx.f32_id, 1.0f);
    const Id e = ctx.OpBitFieldUExtract(ctx.u32_id, v, ctx.ConstU32(n), ctx.ConstU32(5));
    const Id m = ctx.OpBitFieldUExtract(ctx.u32_id, v, ctx.u32_zero, ctx.ConstU32(n));
    const Id mf = ctx.OpConvertUToF(ctx.f32_id, m);
    const Id denormal = ctx.OpSelect(
        ctx.f32_id, ctx.OpINotEqual(ctx.bool_id, m, ctx.u32_zero),
        ctx.OpFMul(ctx.f32_id, mf,
                   ctx.Constant(ctx.f32_id, std::ldexp(1.0f, -static_cast<int>(n) - 14))),
        ctx.f32_zero);
    const Id special =
        ctx.OpBitcast(ctx.f32_id, ctx.OpBitwiseOr(ctx.u32_id, m, ctx.ConstU32(0x7F800000u)));
    const Id k = ctx.OpISub(ctx.u32_id, e, ctx.ConstU32(15));
    const Id k_negative = ctx.OpSLessThan(ctx.bool_id, k, ctx.u32_zero);
    const Id down = ctx.OpFDiv(
        ctx.f32_id, f32_one,
        ctx.OpConvertUToF(ctx.f32_id,
                          ctx.OpShiftLeftLogical(ctx.u32_id, ctx.u32_one,
                                                 ctx.OpISub(ctx.u32_id, ctx.u32_zero, k))));
    const Id up = ctx.OpConvertUToF(ctx.f32_id, ctx.OpShiftLeftLogical(ctx.u32_id, ctx.u32_one, k));
    const Id scale = ctx.OpSelect(ctx.f32_id, k_negative, down, up);
    const Id fraction =
        ctx.OpFDiv(ctx.f32_id, mf, ctx.Constant(ctx.f32_id, static_cast<f32>(1u << n)));
    const Id normal = ctx.OpFMul(ctx.f32_id, scale, ctx.OpFAdd(ctx.f32_id, f32_one, fraction));

    Id result =
        ctx.OpSelect(ctx.f32_id, ctx.OpIEqual(ctx.bool_id, e, ctx.ConstU32(31)), special, normal);
    result = ctx.OpSelect(ctx.f32_id, ctx.OpIEqual(ctx.bool_id, e, ctx.u32_zero), denormal, result);
    ctx.OpReturnValue(result);
    ctx.OpFunctionEnd();
    return function;
}

} // namespace

void EmitContext::DefineFunctions() {
    if (info.uses_pack_10_11_11) {
        f32_to_uf11 = BuildF32ToSmallFloat(*this, 6, "f32_to_uf11");
        f32_to_uf10 = BuildF32ToSmallFloat(*this, 5, "f32_to_uf10");
    }
    if (info.uses_unpack_10_11_11) {
        uf11_to_f32 = BuildSmallFloatToF32(*this, 6, "uf11_to_f32");
        uf10_to_f32 = BuildSmallFloatToF32(*this, 5, "uf10_to_f32");
    }
    if (info.uses_dma) {
        get_bda_pointer = DefineGetBdaPointer();
    }
    if (info.readconst_modes & 1u) {
        LOG_DEBUG(Render_Recompiler, "Shader {:#x} uses immediate ReadConst", info.program_hash);
        read_const = DefineReadConst(false);
    }
    if (info.readconst_modes & 2u) {
        LOG_DEBUG(Render_Recompiler, "Shader {:#x} uses dynamic ReadConst", info.program_hash);
        read_const_dynamic = DefineReadConst(true);
    }
}

Id EmitContext::DefineGetBdaPointer() {
    const u32 page_bits = profile.dma_page_bits;
    ASSERT(page_bits < 64);
    // The direct-access buffers are appended by the shader info collection with uses_dma.
    ASSERT(bda_pagetable_index < buffers.size() &&
           buffers[bda_pagetable_index].buffer_type == BufferType::BdaPagetable);
    ASSERT(fault_buffer_index < buffers.size() &&
           buffers[fault_buffer_index].buffer_type == BufferType::FaultBuffer);
    const Id page_shift = Constant(u64_id, u64{page_bits});
    const Id page_mask = Constant(u64_id, (u64{1} << page_bits) - 1);
    const Id function =
        OpFunction(u64_id, spv::FunctionControlMask::MaskNone, TypeFunction(u64_id, u64_id));
    const Id address = OpFunctionParameter(u64_id);
    Name(function, "get_bda_pointer");
    current_label = OpLabel();
    const Id page = OpUConvert(u32_id, OpShiftRightLogical(u64_id, address, page_shift));

    const BufferView& table = buffers[bda_pagetable_index].View(BufferAlias::U64);
    const Id entry = OpLoad(u64_id, OpAccessChain(table.pointer_type, table.id, u32_zero, page));
    const Id fault_label = AllocateId();
    const Id mapped_label = AllocateId();
    const Id merge_label = AllocateId();
    const Id unmapped = OpIEqual(bool_id, entry, u64_zero);
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(unmapped, fault_label, mapped_label);

    // Unmapped page: record it in the fault bitmap for the host to map before the next submit.
    current_label = AddLabel(fault_label);
    const BufferView& faults = buffers[fault_buffer_index].View(BufferAlias::U32);
    const Id word = OpShiftRightLogical(u32_id, page, ConstU32(5));
    const Id bit = OpShiftLeftLogical(u32_id, u32_one, OpBitwiseAnd(u32_id, page, ConstU32(31)));
    const Id fault_pointer = OpAccessChain(faults.pointer_type, faults.id, u32_zero, word);
    // Many invocations may fault on pages of one word at once: a plain read-modify-write would
    // lose bits, and a lost bit is a page the host never maps.
    OpAtomicOr(u32_id, fault_pointer, ConstU32(static_cast<u32>(spv::Scope::Device)), u32_zero,
               bit);
    OpBranch(merge_label);

    current_label = AddLabel(mapped_label);
    const Id host = OpIAdd(u64_id, entry, OpBitwiseAnd(u64_id, address, page_mask));
    OpBranch(merge_label);

    current_label = AddLabel(merge_label);
    const Id pairs[] = {host, mapped_label, u64_zero, fault_label};
    OpReturnValue(OpPhi(u64_id, pairs));
    OpFunctionEnd();
    return function;
}

Id EmitContext::DefineReadConst(bool dynamic) {
    const Id function_type = dynamic ? TypeFunction(u32_id, u32vec_id[2], u32_id)
                                     : TypeFunction(u32_id, u32vec_id[2], u32_id, u32_id);
    const Id function = OpFunction(u32_id, spv::FunctionControlMask::MaskNone, function_type);
    const Id base = OpFunctionParameter(u32vec_id[2]);
    const Id offset = OpFunctionParameter(u32_id);
    const Id flatbuf_offset = dynamic ? Id{} : OpFunctionParameter(u32_id);
    Name(function, dynamic ? "read_const_dynamic" : "read_const");
    current_label = OpLabel();

    // The guest address of the dword: (base.y << 32 | base.x) + offset * 4.
    const Id low = OpUConvert(u64_id, OpCompositeExtract(u32_id, base, 0u));
    const Id high = OpUConvert(u64_id, OpCompositeExtract(u32_id, base, 1u));
    const Id address = OpBitwiseOr(u64_id, OpShiftLeftLogical(u64_id, high, ConstU32(32)), low);
    const Id byte_offset = OpUConvert(u64_id, OpShiftLeftLogical(u32_id, offset, ConstU32(2)));
    const Id guest = OpIAdd(u64_id, address, byte_offset);
    const Id host = OpFunctionCall(u64_id, get_bda_pointer, guest);

    const Id load_label = AllocateId();
    const Id fallback_label = AllocateId();
    const Id merge_label = AllocateId();
    const Id mapped = OpINotEqual(bool_id, host, u64_zero);
    OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(mapped, load_label, fallback_label);

    current_label = AddLabel(load_label);
    const std::uint32_t alignment[] = {4};
    const Id loaded = OpLoad(u32_id, OpConvertUToPtr(physical_u32_ptr, host),
                             spv::MemoryAccessMask::Aligned, alignment);
    OpBranch(merge_label);

    current_label = AddLabel(fallback_label);
    Id fallback = u32_zero;
    if (!dynamic) {
        fallback = EmitFlatbufferLoad(flatbuf_offset);
    }
    OpBranch(merge_label);

    current_label = AddLabel(merge_label);
    const Id pairs[] = {fallback, fallback_label, loaded, load_label};
    OpReturnValue(OpPhi(u32_id, pairs));
    OpFunctionEnd();
    return function;
}

Id EmitContext::EmitFlatbufferLoad(Id dword_offset) {
    ASSERT(flatbuf_index < buffers.size() &&
           buffers[flatbuf_index].buffer_type == BufferType::Flatbuf);
    const BufferDefinition& flatbuf = buffers[flatbuf_index];
    const BufferView& view = flatbuf.View(BufferAlias::U32);
    return OpLoad(u32_id, OpAccessChain(view.pointer_type, view.id, u32_zero, dword_offset));
}

} // namespace Shader::Backend::SPIRV
