// Buffer load and store emitters. After resource patching, argument 0 is the buffer's position in
// the buffer table (an immediate read as a number) and argument 1 an element index in units of
// the access width.

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {

const BufferDefinition& Buffer(EmitContext& ctx, const IR::Value& handle) {
    ASSERT(handle.IsImmediate() && handle.U32() < ctx.buffers.size());
    return ctx.buffers[handle.U32()];
}

/// The pointer to element `index` of the buffer's u32 view, its 32-bit offset added when loaded.
Id BufferU32Pointer(EmitContext& ctx, const IR::Value& handle, Id index) {
    const BufferDefinition& buffer = Buffer(ctx, handle);
    if (buffer.offset_dwords) {
        index = ctx.OpIAdd(ctx.u32_id, index, buffer.offset_dwords);
    }
    const BufferView& view = buffer.View(BufferAlias::U32);
    return ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero, index);
}

/// The pointer to element `index` of the buffer's u64 view, its 64-bit offset added when loaded.
Id BufferU64Pointer(EmitContext& ctx, const IR::Value& handle, Id index) {
    const BufferDefinition& buffer = Buffer(ctx, handle);
    if (buffer.offset_qwords) {
        index = ctx.OpIAdd(ctx.u32_id, index, buffer.offset_qwords);
    }
    const BufferView& view = buffer.View(BufferAlias::U64);
    return ctx.OpAccessChain(view.pointer_type, view.id, ctx.u64_zero, index);
}

} // namespace

Id EmitLoadBufferU32(EmitContext& ctx, IR::Inst* inst) {
    const Id pointer = BufferU32Pointer(ctx, inst->Arg(0), ctx.Def(inst->Arg(1)));
    return ctx.OpLoad(ctx.u32_id, pointer);
}

Id EmitStoreBufferU32(EmitContext& ctx, IR::Inst* inst) {
    const Id pointer = BufferU32Pointer(ctx, inst->Arg(0), ctx.Def(inst->Arg(1)));
    ctx.OpStore(pointer, ctx.Def(inst->Arg(2)));
    return Id{};
}

Id EmitStoreBufferF32(EmitContext& ctx, IR::Inst* inst) {
    const BufferDefinition& buffer = Buffer(ctx, inst->Arg(0));
    Id index = ctx.Def(inst->Arg(1));
    if (buffer.offset_dwords) {
        index = ctx.OpIAdd(ctx.u32_id, index, buffer.offset_dwords);
    }
    const BufferView& view = buffer.View(BufferAlias::F32);
    ctx.OpStore(ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero, index),
                ctx.Def(inst->Arg(2)));
    return Id{};
}

Id EmitLoadBufferU64(EmitContext& ctx, IR::Inst* inst) {
    const Id pointer = BufferU64Pointer(ctx, inst->Arg(0), ctx.Def(inst->Arg(1)));
    return ctx.OpLoad(ctx.u64_id, pointer);
}

Id EmitStoreBufferU64(EmitContext& ctx, IR::Inst* inst) {
    const Id pointer = BufferU64Pointer(ctx, inst->Arg(0), ctx.Def(inst->Arg(1)));
    ctx.OpStore(pointer, ctx.Def(inst->Arg(2)));
    return Id{};
}

} // namespace Shader::Backend::SPIRV
