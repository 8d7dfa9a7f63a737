// Emitters that touch the emit context rather than compute: constant reads, debug printing,
// discards (a conditional discard splits the block and keeps current_label on the block that
// continues), barriers, the clock, geometry streams, identities, and the stops for opcodes that
// earlier passes always remove.

#include <algorithm>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/direct_memory_access.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/emit_spirv_memory.h"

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

Id EmitReadConst(EmitContext& ctx, IR::Inst* inst) {
    const u32 flatbuf_offset = static_cast<u32>(inst->Flags());
    if (flatbuf_offset == 0) {
        if (DirectMemoryAccessEnabled()) {
            return ctx.OpFunctionCall(ctx.u32_id, ctx.read_const_dynamic, A(ctx, inst, 0),
                                      A(ctx, inst, 1));
        }
        // Flat-buffer dword 0 is a user-data word, not the constant: without direct memory
        // access the read has no source at all.
        LOG_WARNING(Render_Recompiler,
                    "Constant read without a flat-buffer slot in shader {:#x} reads 0 "
                    "(ZQ_DIRECT_MEMORY_ACCESS is off)",
                    ctx.info.program_hash);
        return ctx.u32_zero;
    }
    return ctx.EmitFlatbufferLoad(ctx.ConstU32(flatbuf_offset));
}

Id EmitReadConstBuffer(EmitContext& ctx, IR::Inst* inst) {
    const Id pointer = BufferPointer(ctx, inst->Arg(0), BufferAlias::U32, A(ctx, inst, 1));
    return ctx.OpLoad(ctx.u32_id, pointer);
}

Id EmitDebugPrint(EmitContext& ctx, IR::Inst* inst) {
    const u32 count = static_cast<u32>(inst->Flags());
    ASSERT(count <= 4);
    std::array<Id, 5> operands{A(ctx, inst, 0)};
    for (u32 i = 0; i < count; ++i) {
        operands[1 + i] = A(ctx, inst, 1 + i);
    }
    constexpr u32 DebugPrintf = 1;
    ctx.OpExtInst(ctx.void_id, ctx.GetExtInstImport("NonSemantic.DebugPrintf"), DebugPrintf,
                  std::span<const Id>{operands.data(), count + 1});
    return Id{};
}

Id EmitBarrier(EmitContext& ctx, IR::Inst*) {
    const Id workgroup = ctx.ConstU32(static_cast<u32>(spv::Scope::Workgroup));
    if (ctx.l_stage == SwStage::TessellationControl) {
        // Execution only: the hull stage's outputs are ordered by the barrier itself.
        ctx.OpControlBarrier(workgroup, ctx.ConstU32(static_cast<u32>(spv::Scope::Invocation)),
                             ctx.u32_zero);
    } else {
        // AcqRel | Workgroup memory, and Uniform memory when the shader's shared memory lives in
        // the storage buffer.
        const bool in_buffer =
            std::any_of(ctx.buffers.begin(), ctx.buffers.end(), [](const BufferDefinition& b) {
                return b.buffer_type == BufferType::SharedMemory;
            });
        ctx.OpControlBarrier(workgroup, workgroup, ctx.ConstU32(in_buffer ? 0x148u : 0x108u));
    }
    return Id{};
}

/// AcquireRelease with uniform, workgroup, atomic-counter and image memory.
void EmitMemoryBarrier(EmitContext& ctx, spv::Scope scope) {
    ctx.OpMemoryBarrier(ctx.ConstU32(static_cast<u32>(scope)), ctx.ConstU32(0xD48));
}

Id EmitWorkgroupMemoryBarrier(EmitContext& ctx, IR::Inst*) {
    EmitMemoryBarrier(ctx, spv::Scope::Workgroup);
    return Id{};
}

Id EmitDeviceMemoryBarrier(EmitContext& ctx, IR::Inst*) {
    EmitMemoryBarrier(ctx, spv::Scope::Device);
    return Id{};
}

Id EmitMemtime(EmitContext& ctx, IR::Inst*) {
    if (ctx.profile.supports_shader_clock) {
        return ctx.OpReadClockKHR(ctx.u64_id, ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup)));
    }
    return ctx.u64_one;
}

Id EmitEmitVertex(EmitContext& ctx, IR::Inst*) {
    ctx.OpEmitVertex();
    return Id{};
}

Id EmitEmitPrimitive(EmitContext& ctx, IR::Inst*) {
    ctx.OpEndPrimitive();
    return Id{};
}

Id EmitConditionRef(EmitContext& ctx, IR::Inst* inst) {
    const Id id = A(ctx, inst, 0);
    ASSERT_MSG(id, "Forward identity declaration");
    return id;
}

Id EmitGetPcLo(EmitContext& ctx, IR::Inst* inst) {
    const Id id = A(ctx, inst, 0);
    ASSERT_MSG(id, "Forward identity declaration");
    return id;
}

// The SSA rewrite and the virtual-register pass replace every register, goto-variable and
// virtual-register access; the buffer-format lowering every formatted access.
#define ZQ_REMOVED(name)                                                                           \
    Id Emit##name(EmitContext&, IR::Inst*) {                                                       \
        UNREACHABLE_MSG("Unreachable instruction");                                                \
    }
ZQ_REMOVED(GetScalarRegister)
ZQ_REMOVED(SetScalarRegister)
ZQ_REMOVED(GetVectorRegister)
ZQ_REMOVED(SetVectorRegister)
ZQ_REMOVED(GetVirtualRegister)
ZQ_REMOVED(SetVirtualRegister)
ZQ_REMOVED(GetGotoVariable)
ZQ_REMOVED(SetGotoVariable)
ZQ_REMOVED(GetScc)
ZQ_REMOVED(GetExec)
ZQ_REMOVED(GetVcc)
ZQ_REMOVED(GetVccLo)
ZQ_REMOVED(GetVccHi)
ZQ_REMOVED(GetM0)
ZQ_REMOVED(SetScc)
ZQ_REMOVED(SetExec)
ZQ_REMOVED(SetVcc)
ZQ_REMOVED(SetVccLo)
ZQ_REMOVED(SetVccHi)
ZQ_REMOVED(SetM0)
#undef ZQ_REMOVED

Id EmitLoadBufferFormatF32(EmitContext&, IR::Inst*) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

Id EmitStoreBufferFormatF32(EmitContext&, IR::Inst*) {
    UNREACHABLE_MSG("SPIR-V instruction");
}

} // namespace Shader::Backend::SPIRV
