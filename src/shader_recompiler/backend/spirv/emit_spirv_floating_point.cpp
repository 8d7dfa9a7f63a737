// Floating-point arithmetic emitters. Add, subtract, multiply, divide and fused multiply-add keep
// their results exact (NoContraction) in every stage, except in pixel shaders when the host asks
// for relaxed float modes. Nothing is checked: NaN operands, division by zero and out-of-domain
// arguments give what the device gives.

#include <spirv/unified1/AMD_shader_trinary_minmax.h>
#include <spirv/unified1/GLSL.std.450.h>

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

/// Decorates an exact operation's result unless relaxed modes apply to this pixel shader.
Id Exact(EmitContext& ctx, Id result) {
    // Both conditions must hold to leave the decoration out: relaxed modes in a vertex stage, for
    // example, still give an exact result. The id comes back unchanged, so the call can wrap the
    // instruction that made it.
    if (!(ctx.profile.relaxed_float_modes && ctx.stage == HwStage::Fragment)) {
        ctx.Decorate(result, spv::Decoration::NoContraction);
    }
    return result;
}

Id Constant(EmitContext& ctx, Id type, f64 value) {
    return ctx.Constant(type, value);
}

// Minimum, maximum or median of three floats, as one extension instruction or as a chain of
// two-operand ones. `max` is read only when `median` is set.
Id FloatTrinary(EmitContext& ctx, IR::Inst* inst, u32 amd_instruction, u32 min, u32 max, bool median) {
    const Id a0 = A(ctx, inst, 0);
    const Id a1 = A(ctx, inst, 1);
    const Id a2 = A(ctx, inst, 2);
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpExtInst(ctx.f32_id, ctx.GetExtInstImport("SPV_AMD_shader_trinary_minmax"),
                             amd_instruction, a0, a1, a2);
    }
    if (median) {
        // The median is max(min(a0, a1), min(max(a0, a1), a2)). For 5, 1 and 3: t1 is 5, t2 is 3,
        // t3 is 1, and the larger of t3 and t2 is 3.
        const Id t1 = Glsl(ctx, ctx.f32_id, max, {a0, a1});
        const Id t2 = Glsl(ctx, ctx.f32_id, min, {t1, a2});
        const Id t3 = Glsl(ctx, ctx.f32_id, min, {a0, a1});
        return Glsl(ctx, ctx.f32_id, max, {t3, t2});
    }
    // `min` holds the instruction of the family (minimum or maximum) here.
    const Id t = Glsl(ctx, ctx.f32_id, min, {a1, a2});
    // With the maximum passed in, 2, 7 and 4 give t = 7 and then 7.
    return Glsl(ctx, ctx.f32_id, min, {a0, t});
}

// Gives the whole result structure: member 0 is the significand, member 1 the exponent. `wide`
// must match the operand's width, since it picks the structure type. The significand and exponent
// emitters each call this, so using both halves of one value emits the instruction twice.
Id Frexp(EmitContext& ctx, IR::Inst* inst, bool wide) {
    return Glsl(ctx, wide ? ctx.frexp_result_f64 : ctx.frexp_result_f32, GLSLstd450FrexpStruct,
                {A(ctx, inst, 0)});
}

} // namespace

// `op` and `type` are pasted behind `ctx.`, so they must be bare member names of the context.
// Results of this macro go through Exact; those of ZQ_GLSL do not.
#define ZQ_EXACT2(name, op, type)                                                                  \
    Id Emit##name(EmitContext& ctx, IR::Inst* inst) {                                              \
        return Exact(ctx, ctx.op(ctx.type, A(ctx, inst, 0), A(ctx, inst, 1)));                     \
    }
#define ZQ_GLSL(name, type, instruction, ...)                                                      \
    Id Emit##name(EmitContext& ctx, IR::Inst* inst) {                                              \
        return Glsl(ctx, ctx.type, instruction, {__VA_ARGS__});                                    \
    }

// The type argument sets only the result type, so it has to agree with the width in the name:
// f32_id for the 32 forms, f64_id for the 64 forms. Saturate is a clamp whose bounds are constants
// of that same type.
ZQ_EXACT2(FPAdd32, OpFAdd, f32_id)
ZQ_EXACT2(FPAdd64, OpFAdd, f64_id)
ZQ_EXACT2(FPSub32, OpFSub, f32_id)
ZQ_EXACT2(FPMul32, OpFMul, f32_id)
ZQ_EXACT2(FPMul64, OpFMul, f64_id)
ZQ_EXACT2(FPDiv32, OpFDiv, f32_id)
ZQ_EXACT2(FPDiv64, OpFDiv, f64_id)
ZQ_GLSL(FPAbs32, f32_id, GLSLstd450FAbs, A(ctx, inst, 0))
ZQ_GLSL(FPAbs64, f64_id, GLSLstd450FAbs, A(ctx, inst, 0))
ZQ_GLSL(FPRecipSqrt32, f32_id, GLSLstd450InverseSqrt, A(ctx, inst, 0))
ZQ_GLSL(FPRecipSqrt64, f64_id, GLSLstd450InverseSqrt, A(ctx, inst, 0))
ZQ_GLSL(FPSqrt, f32_id, GLSLstd450Sqrt, A(ctx, inst, 0))
ZQ_GLSL(FPExp2, f32_id, GLSLstd450Exp2, A(ctx, inst, 0))
ZQ_GLSL(FPLog2, f32_id, GLSLstd450Log2, A(ctx, inst, 0))
ZQ_GLSL(FPPow, f32_id, GLSLstd450Pow, A(ctx, inst, 0), A(ctx, inst, 1))
ZQ_GLSL(FPLdexp, f32_id, GLSLstd450Ldexp, A(ctx, inst, 0), A(ctx, inst, 1))
ZQ_GLSL(FPMin32, f32_id, GLSLstd450FMin, A(ctx, inst, 0), A(ctx, inst, 1))
ZQ_GLSL(FPMin64, f64_id, GLSLstd450FMin, A(ctx, inst, 0), A(ctx, inst, 1))
ZQ_GLSL(FPMax32, f32_id, GLSLstd450FMax, A(ctx, inst, 0), A(ctx, inst, 1))
ZQ_GLSL(FPMax64, f64_id, GLSLstd450FMax, A(ctx, inst, 0), A(ctx, inst, 1))
ZQ_GLSL(FPClamp32, f32_id, GLSLstd450FClamp, A(ctx, inst, 0), A(ctx, inst, 1), A(ctx, inst, 2))
ZQ_GLSL(FPClamp64, f64_id, GLSLstd450FClamp, A(ctx, inst, 0), A(ctx, inst, 1), A(ctx, inst, 2))
ZQ_GLSL(FPSaturate32, f32_id, GLSLstd450FClamp, A(ctx, inst, 0), Constant(ctx, ctx.f32_id, 0.0),
        Constant(ctx, ctx.f32_id, 1.0))
ZQ_GLSL(FPSaturate64, f64_id, GLSLstd450FClamp, A(ctx, inst, 0), Constant(ctx, ctx.f64_id, 0.0),
        Constant(ctx, ctx.f64_id, 1.0))
ZQ_GLSL(FPRoundEven32, f32_id, GLSLstd450RoundEven, A(ctx, inst, 0))
ZQ_GLSL(FPRoundEven64, f64_id, GLSLstd450RoundEven, A(ctx, inst, 0))
ZQ_GLSL(FPFloor32, f32_id, GLSLstd450Floor, A(ctx, inst, 0))
ZQ_GLSL(FPFloor64, f64_id, GLSLstd450Floor, A(ctx, inst, 0))
ZQ_GLSL(FPCeil32, f32_id, GLSLstd450Ceil, A(ctx, inst, 0))
ZQ_GLSL(FPCeil64, f64_id, GLSLstd450Ceil, A(ctx, inst, 0))
ZQ_GLSL(FPTrunc32, f32_id, GLSLstd450Trunc, A(ctx, inst, 0))
ZQ_GLSL(FPTrunc64, f64_id, GLSLstd450Trunc, A(ctx, inst, 0))
ZQ_GLSL(FPFract32, f32_id, GLSLstd450Fract, A(ctx, inst, 0))
ZQ_GLSL(FPFract64, f64_id, GLSLstd450Fract, A(ctx, inst, 0))

#undef ZQ_EXACT2
#undef ZQ_GLSL

Id EmitFPFma32(EmitContext& ctx, IR::Inst* inst) {
    // Computes argument 0 times argument 1 plus argument 2: 2, 3 and 4 give 10. Glsl emits the
    // instruction first, as Exact needs its id to decorate.
    return Exact(ctx, Glsl(ctx, ctx.f32_id, GLSLstd450Fma,
                           {A(ctx, inst, 0), A(ctx, inst, 1), A(ctx, inst, 2)}));
}

Id EmitFPFma64(EmitContext& ctx, IR::Inst* inst) {
    return Exact(ctx, Glsl(ctx, ctx.f64_id, GLSLstd450Fma,
                           {A(ctx, inst, 0), A(ctx, inst, 1), A(ctx, inst, 2)}));
}

Id EmitFPNeg32(EmitContext& ctx, IR::Inst* inst) {
    // A negation flips the sign, zero included: 0.0 becomes -0.0, which subtracting from 0.0 would
    // not give.
    return ctx.OpFNegate(ctx.f32_id, A(ctx, inst, 0));
}

Id EmitFPNeg64(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpFNegate(ctx.f64_id, A(ctx, inst, 0));
}

Id EmitFPRecip32(EmitContext& ctx, IR::Inst* inst) {
    // The reciprocal is a plain division of 1.0 by the operand. Unlike FPDiv32 it does not pass
    // through Exact, so it carries no NoContraction.
    return ctx.OpFDiv(ctx.f32_id, Constant(ctx, ctx.f32_id, 1.0), A(ctx, inst, 0));
}

Id EmitFPRecip64(EmitContext& ctx, IR::Inst* inst) {
    // The constant must be made with the f64 type, because both operands of the division need the
    // result's type.
    return ctx.OpFDiv(ctx.f64_id, Constant(ctx, ctx.f64_id, 1.0), A(ctx, inst, 0));
}

// Sine and cosine take revolutions.
Id EmitFPSin(EmitContext& ctx, IR::Inst* inst) {
    // The GLSL instruction takes radians, so the operand is scaled first: 0.25 of a turn becomes
    // pi/2, whose sine is 1.
    const Id radians = ctx.OpFMul(ctx.f32_id, ctx.two_pi, A(ctx, inst, 0));
    return Glsl(ctx, ctx.f32_id, GLSLstd450Sin, {radians});
}

Id EmitFPCos(EmitContext& ctx, IR::Inst* inst) {
    // Same scaling as for the sine: 0.5 of a turn becomes pi, whose cosine is -1.
    const Id radians = ctx.OpFMul(ctx.f32_id, ctx.two_pi, A(ctx, inst, 0));
    return Glsl(ctx, ctx.f32_id, GLSLstd450Cos, {radians});
}

Id EmitFPFrexpSig32(EmitContext& ctx, IR::Inst* inst) {
    // Splits the value into a significand of magnitude 0.5 up to but not including 1 and a power
    // of two: 8.0 is 0.5 times 2 to the 4th, so this gives 0.5.
    return ctx.OpCompositeExtract(ctx.f32_id, Frexp(ctx, inst, false), 0u);
}

Id EmitFPFrexpSig64(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpCompositeExtract(ctx.f64_id, Frexp(ctx, inst, true), 0u);
}

Id EmitFPFrexpExp32(EmitContext& ctx, IR::Inst* inst) {
    // The exponent is signed in the structure but handed on as u32 with the same bits: 0.25 is 0.5
    // times 2 to the -1, so the result is 0xFFFFFFFF.
    const Id exponent = ctx.OpCompositeExtract(ctx.i32_id, Frexp(ctx, inst, false), 1u);
    return ctx.OpBitcast(ctx.u32_id, exponent);
}

Id EmitFPFrexpExp64(EmitContext& ctx, IR::Inst* inst) {
    // Only the significand is 64 bits wide; the exponent of a double is still an i32.
    const Id exponent = ctx.OpCompositeExtract(ctx.i32_id, Frexp(ctx, inst, true), 1u);
    return ctx.OpBitcast(ctx.u32_id, exponent);
}

Id EmitFPMinTri32(EmitContext& ctx, IR::Inst* inst) {
    // The zero stands in the `max` slot, which is not read when `median` is false.
    return FloatTrinary(ctx, inst, AMD_shader_trinary_minmaxFMin3AMD, GLSLstd450FMin, 0, false);
}

Id EmitFPMaxTri32(EmitContext& ctx, IR::Inst* inst) {
    // The maximum instruction goes into the `min` slot, since the two-step chain uses that slot
    // for whichever operation it repeats.
    return FloatTrinary(ctx, inst, AMD_shader_trinary_minmaxFMax3AMD, GLSLstd450FMax, 0, false);
}

Id EmitFPMedTri32(EmitContext& ctx, IR::Inst* inst) {
    // The median is the one form that needs both instructions, in the order minimum, maximum.
    return FloatTrinary(ctx, inst, AMD_shader_trinary_minmaxFMid3AMD, GLSLstd450FMin, GLSLstd450FMax,
                   true);
}

} // namespace Shader::Backend::SPIRV
