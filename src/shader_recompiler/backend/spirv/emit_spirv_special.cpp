// Discard emitters. A conditional discard splits the current block into a structured selection,
// so it keeps current_label on the block that continues.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

Id EmitDiscard(EmitContext& ctx, IR::Inst*) {
    ctx.OpDemoteToHelperInvocation();
    return Id{};
}

Id EmitDiscardCond(EmitContext& ctx, IR::Inst* inst) {
    const Id condition = ctx.Def(inst->Arg(0));
    const Id demote = ctx.AllocateId();
    const Id merge = ctx.AllocateId();
    ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(condition, demote, merge);
    ctx.current_label = ctx.AddLabel(demote);
    ctx.OpDemoteToHelperInvocation();
    ctx.OpBranch(merge);
    ctx.current_label = ctx.AddLabel(merge);
    return Id{};
}

} // namespace Shader::Backend::SPIRV
