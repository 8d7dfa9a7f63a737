// Undefined values. The 8-, 16- and 64-bit forms never reach emission.

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

// Reads the type id that DefineTypesAndConstants set when the context was built. OpUndef fixes no
// value: SPIR-V lets each use of the result see different bits, so two uses need not agree.
Id EmitUndefU1(EmitContext& ctx, IR::Inst*) {
    return ctx.OpUndef(ctx.bool_id);
}

Id EmitUndefU32(EmitContext& ctx, IR::Inst*) {
    return ctx.OpUndef(ctx.u32_id);
}

// The index into the vector type table is the component count, so 2 here means uvec2.
Id EmitUndefU32x2(EmitContext& ctx, IR::Inst*) {
    return ctx.OpUndef(ctx.u32vec_id[2]);
}

Id EmitUndefU32x3(EmitContext& ctx, IR::Inst*) {
    return ctx.OpUndef(ctx.u32vec_id[3]);
}

Id EmitUndefU32x4(EmitContext& ctx, IR::Inst*) {
    return ctx.OpUndef(ctx.u32vec_id[4]);
}

Id EmitUndefF32(EmitContext& ctx, IR::Inst*) {
    return ctx.OpUndef(ctx.f32_id);
}

Id EmitUndefU8(EmitContext&, IR::Inst*) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitUndefU16(EmitContext&, IR::Inst*) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitUndefU64(EmitContext&, IR::Inst*) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

} // namespace Shader::Backend::SPIRV
