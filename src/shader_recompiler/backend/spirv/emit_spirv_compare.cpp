// Integer and floating-point comparisons and the NaN and infinity tests. The 32- and 64-bit
// opcode of each comparison share the SPIR-V instruction, which takes operands of any width;
// signedness lies in the instruction chosen.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

// Generates the comparison emitters from a table of names and EmitContext methods, two functions
// for each row. Each looks up its operands' ids with ctx.Def and emits one instruction whose
// result is a bool, so both operands have to be defined already. The bodies for the two widths are
// the same, and a change to a macro changes every row that uses it.
#define ZQ_COMPARE(name, op)                                                                       \
    Id Emit##name##32(EmitContext & ctx, IR::Inst * inst) {                                        \
        return ctx.op(ctx.bool_id, ctx.Def(inst->Arg(0)), ctx.Def(inst->Arg(1)));                  \
    }                                                                                              \
    Id Emit##name##64(EmitContext & ctx, IR::Inst * inst) {                                        \
        return ctx.op(ctx.bool_id, ctx.Def(inst->Arg(0)), ctx.Def(inst->Arg(1)));                  \
    }
// The form with a single operand: the value is tested, not compared.
#define ZQ_TEST(name, op)                                                                          \
    Id Emit##name##32(EmitContext & ctx, IR::Inst * inst) {                                        \
        return ctx.op(ctx.bool_id, ctx.Def(inst->Arg(0)));                                         \
    }                                                                                              \
    Id Emit##name##64(EmitContext & ctx, IR::Inst * inst) {                                        \
        return ctx.op(ctx.bool_id, ctx.Def(inst->Arg(0)));                                         \
    }

// In the floating-point rows a NaN operand makes each ordered comparison false and each unordered
// one true: NaN against 1.0 gives false for FPOrdNotEqual and true for FPUnordNotEqual. Mixing up
// the two changes results only for NaN.
ZQ_COMPARE(IEqual, OpIEqual)
ZQ_COMPARE(INotEqual, OpINotEqual)
ZQ_COMPARE(SLessThan, OpSLessThan)
ZQ_COMPARE(ULessThan, OpULessThan)
ZQ_COMPARE(SLessThanEqual, OpSLessThanEqual)
ZQ_COMPARE(ULessThanEqual, OpULessThanEqual)
ZQ_COMPARE(SGreaterThan, OpSGreaterThan)
ZQ_COMPARE(UGreaterThan, OpUGreaterThan)
ZQ_COMPARE(SGreaterThanEqual, OpSGreaterThanEqual)
ZQ_COMPARE(UGreaterThanEqual, OpUGreaterThanEqual)
ZQ_COMPARE(FPOrdEqual, OpFOrdEqual)
ZQ_COMPARE(FPUnordEqual, OpFUnordEqual)
ZQ_COMPARE(FPOrdNotEqual, OpFOrdNotEqual)
ZQ_COMPARE(FPUnordNotEqual, OpFUnordNotEqual)
ZQ_COMPARE(FPOrdLessThan, OpFOrdLessThan)
ZQ_COMPARE(FPUnordLessThan, OpFUnordLessThan)
ZQ_COMPARE(FPOrdGreaterThan, OpFOrdGreaterThan)
ZQ_COMPARE(FPUnordGreaterThan, OpFUnordGreaterThan)
ZQ_COMPARE(FPOrdLessThanEqual, OpFOrdLessThanEqual)
ZQ_COMPARE(FPUnordLessThanEqual, OpFUnordLessThanEqual)
ZQ_COMPARE(FPOrdGreaterThanEqual, OpFOrdGreaterThanEqual)
ZQ_COMPARE(FPUnordGreaterThanEqual, OpFUnordGreaterThanEqual)
ZQ_TEST(FPIsNan, OpIsNan)
ZQ_TEST(FPIsInf, OpIsInf)

#undef ZQ_COMPARE
#undef ZQ_TEST

} // namespace Shader::Backend::SPIRV
