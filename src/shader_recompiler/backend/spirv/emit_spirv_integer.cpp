// Integer, comparison and selection emitters. Signedness is carried by the instruction, not the
// type: 32-bit results use u32_id also for signed operations.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

Id EmitIAdd32(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpIAdd(ctx.u32_id, ctx.Def(inst->Arg(0)), ctx.Def(inst->Arg(1)));
}

Id EmitISub32(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpISub(ctx.u32_id, ctx.Def(inst->Arg(0)), ctx.Def(inst->Arg(1)));
}

Id EmitIMul32(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpIMul(ctx.u32_id, ctx.Def(inst->Arg(0)), ctx.Def(inst->Arg(1)));
}

Id EmitSLessThan32(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpSLessThan(ctx.bool_id, ctx.Def(inst->Arg(0)), ctx.Def(inst->Arg(1)));
}

Id EmitULessThan32(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpULessThan(ctx.bool_id, ctx.Def(inst->Arg(0)), ctx.Def(inst->Arg(1)));
}

Id EmitIEqual32(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpIEqual(ctx.bool_id, ctx.Def(inst->Arg(0)), ctx.Def(inst->Arg(1)));
}

Id EmitSelectU32(EmitContext& ctx, IR::Inst* inst) {
    return ctx.OpSelect(ctx.u32_id, ctx.Def(inst->Arg(0)), ctx.Def(inst->Arg(1)),
                        ctx.Def(inst->Arg(2)));
}

Id EmitConditionRef(EmitContext& ctx, IR::Inst* inst) {
    return ctx.Def(inst->Arg(0));
}

} // namespace Shader::Backend::SPIRV
