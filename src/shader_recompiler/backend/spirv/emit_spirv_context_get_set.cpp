// Buffer and shared-memory load and store emitters. After resource patching, a buffer access's
// argument 0 is the buffer's position in the buffer table (an immediate read as a number) and
// argument 1 an element index in units of the access width; shared accesses take a byte address.
// No index is bounds-checked here: the bound range and the device decide.

#include <array>
#include <bit>
#include <string_view>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/emit_spirv_memory.h"
#include "shader_recompiler/ir/attribute.h"

namespace Shader::Backend::SPIRV {

namespace {

Id VectorType(EmitContext& ctx, BufferAlias alias, u32 count) {
    return alias == BufferAlias::F32 ? ctx.f32vec_id[count] : ctx.u32vec_id[count];
}

Id ScalarType(EmitContext& ctx, BufferAlias alias) {
    switch (alias) {
    case BufferAlias::U8:
        return ctx.u8_id;
    case BufferAlias::U16:
        return ctx.u16_id;
    case BufferAlias::U32:
        return ctx.u32_id;
    case BufferAlias::F32:
        return ctx.f32_id;
    case BufferAlias::U64:
        return ctx.u64_id;
    }
    return Id{};
}

/// A load of `count` consecutive elements; several make a vector built after the last load.
Id LoadBuffer(EmitContext& ctx, IR::Inst* inst, BufferAlias alias, u32 count) {
    const BufferDefinition& buffer = BufferOf(ctx, inst->Arg(0));
    const BufferView& view = BufferViewOf(ctx, inst->Arg(0), alias);
    const Id index = BufferIndex(ctx, buffer, alias, ctx.Def(inst->Arg(1)));
    const Id first = alias == BufferAlias::U64 ? ctx.u64_zero : ctx.u32_zero;
    const Id type = ScalarType(ctx, alias);
    std::array<Id, 4> parts{};
    for (u32 i = 0; i < count; ++i) {
        // Each component's index is computed from the first, not chained.
        const Id element = i == 0 ? index : ctx.OpIAdd(ctx.u32_id, index, ctx.ConstU32(i));
        parts[i] = ctx.OpLoad(type, ctx.OpAccessChain(view.pointer_type, view.id, first, element));
    }
    if (count == 1) {
        return parts[0];
    }
    return ctx.OpCompositeConstruct(VectorType(ctx, alias, count),
                                    std::span<const Id>{parts.data(), count});
}

Id StoreBuffer(EmitContext& ctx, IR::Inst* inst, BufferAlias alias, u32 count) {
    const BufferDefinition& buffer = BufferOf(ctx, inst->Arg(0));
    const BufferView& view = BufferViewOf(ctx, inst->Arg(0), alias);
    const Id index = BufferIndex(ctx, buffer, alias, ctx.Def(inst->Arg(1)));
    const Id value = ctx.Def(inst->Arg(2));
    const Id first = alias == BufferAlias::U64 ? ctx.u64_zero : ctx.u32_zero;
    const Id type = ScalarType(ctx, alias);
    for (u32 i = 0; i < count; ++i) {
        const Id element = i == 0 ? index : ctx.OpIAdd(ctx.u32_id, index, ctx.ConstU32(i));
        const Id pointer = ctx.OpAccessChain(view.pointer_type, view.id, first, element);
        ctx.OpStore(pointer, count == 1 ? value : ctx.OpCompositeExtract(type, value, i));
    }
    return Id{};
}

Id LoadShared(EmitContext& ctx, IR::Inst* inst, u32 shift, Id type) {
    return ctx.OpLoad(type, SharedPointer(ctx, ctx.Def(inst->Arg(0)), shift));
}

Id WriteShared(EmitContext& ctx, IR::Inst* inst, u32 shift) {
    ctx.OpStore(SharedPointer(ctx, ctx.Def(inst->Arg(0)), shift), ctx.Def(inst->Arg(1)));
    return Id{};
}

} // namespace

const BufferDefinition& BufferOf(EmitContext& ctx, const IR::Value& handle) {
    ASSERT(handle.IsImmediate() && handle.U32() < ctx.buffers.size());
    return ctx.buffers[handle.U32()];
}

const BufferView& BufferViewOf(EmitContext& ctx, const IR::Value& handle, BufferAlias alias) {
    static constexpr std::array<u32, 5> bits{8, 16, 32, 32, 64};
    static constexpr std::array<std::string_view, 5> kinds{"u8", "u16", "u32", "f32", "u64"};
    const BufferView& view = BufferOf(ctx, handle).View(alias);
    // The passes and the buffer declarations disagree: an undeclared view would give an
    // invalid module, so stop here and name it.
    ASSERT_MSG(view.id, "Buffer {} has no {} view ({} bits)", handle.U32(),
               kinds[static_cast<u32>(alias)], bits[static_cast<u32>(alias)]);
    return view;
}

Id BufferIndex(EmitContext& ctx, const BufferDefinition& buffer, BufferAlias alias, Id index) {
    Id offset;
    switch (alias) {
    case BufferAlias::U8:
        offset = buffer.offset;
        break;
    case BufferAlias::U16:
        offset = buffer.offset_word;
        break;
    case BufferAlias::U32:
    case BufferAlias::F32:
        offset = buffer.offset_dwords;
        break;
    case BufferAlias::U64:
        offset = buffer.offset_qwords;
        break;
    }
    return offset ? ctx.OpIAdd(ctx.u32_id, index, offset) : index;
}

Id BufferPointer(EmitContext& ctx, const IR::Value& handle, BufferAlias alias, Id index) {
    const BufferDefinition& buffer = BufferOf(ctx, handle);
    const BufferView& view = BufferViewOf(ctx, handle, alias);
    return ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero,
                             BufferIndex(ctx, buffer, alias, index));
}

Id SharedPointer(EmitContext& ctx, Id address, u32 shift) {
    Id variable;
    Id pointer_type;
    switch (shift) {
    case 1:
        variable = ctx.shared_memory_u16;
        pointer_type = ctx.shared_u16_ptr;
        break;
    case 2:
        variable = ctx.shared_memory_u32;
        pointer_type = ctx.shared_u32_ptr;
        break;
    default:
        variable = ctx.shared_memory_u64;
        pointer_type = ctx.shared_u64_ptr;
        break;
    }
    ASSERT_MSG(variable, "Shared memory has no {}-bit view", 8u << shift);
    const Id index = ctx.OpShiftRightLogical(ctx.u32_id, address, ctx.ConstU32(shift));
    if (std::popcount(ctx.info.shared_types) > 1) {
        // Several widths: each variable is a Block struct around its array.
        return ctx.OpAccessChain(pointer_type, variable, ctx.u32_zero, index);
    }
    return ctx.OpAccessChain(pointer_type, variable, index);
}

#define ZQ_LOAD(name, alias, count)                                                                \
    Id EmitLoadBuffer##name(EmitContext& ctx, IR::Inst* inst) {                                    \
        return LoadBuffer(ctx, inst, BufferAlias::alias, count);                                   \
    }
#define ZQ_STORE(name, alias, count)                                                               \
    Id EmitStoreBuffer##name(EmitContext& ctx, IR::Inst* inst) {                                   \
        return StoreBuffer(ctx, inst, BufferAlias::alias, count);                                  \
    }

ZQ_LOAD(U8, U8, 1)
ZQ_LOAD(U16, U16, 1)
ZQ_LOAD(U32, U32, 1)
ZQ_LOAD(U32x2, U32, 2)
ZQ_LOAD(U32x3, U32, 3)
ZQ_LOAD(U32x4, U32, 4)
ZQ_LOAD(U64, U64, 1)
ZQ_LOAD(F32, F32, 1)
ZQ_LOAD(F32x2, F32, 2)
ZQ_LOAD(F32x3, F32, 3)
ZQ_LOAD(F32x4, F32, 4)
ZQ_STORE(U8, U8, 1)
ZQ_STORE(U16, U16, 1)
ZQ_STORE(U32, U32, 1)
ZQ_STORE(U32x2, U32, 2)
ZQ_STORE(U32x3, U32, 3)
ZQ_STORE(U32x4, U32, 4)
ZQ_STORE(U64, U64, 1)
ZQ_STORE(F32, F32, 1)
ZQ_STORE(F32x2, F32, 2)
ZQ_STORE(F32x3, F32, 3)
ZQ_STORE(F32x4, F32, 4)

#undef ZQ_LOAD
#undef ZQ_STORE

// Where the IR's Prologue stands: the flat workgroup index when the program reads it, then the
// buffers' push-constant offsets.
Id EmitPrologue(EmitContext& ctx, IR::Inst*) {
    if (ctx.info.attribute_loads[static_cast<u32>(IR::Attribute::WorkgroupIndex)] & 1u) {
        ASSERT(ctx.workgroup_id && ctx.num_workgroups);
        const Id g = ctx.OpLoad(ctx.u32vec_id[3], ctx.workgroup_id);
        const Id n = ctx.OpLoad(ctx.u32vec_id[3], ctx.num_workgroups);
        const auto x = [&](Id v, u32 i) { return ctx.OpCompositeExtract(ctx.u32_id, v, i); };
        const Id a = ctx.OpIMul(ctx.u32_id, x(n, 0), x(n, 1));
        const Id b = ctx.OpIMul(ctx.u32_id, x(g, 2), a);
        const Id c = ctx.OpIMul(ctx.u32_id, x(g, 1), x(n, 0));
        const Id d = ctx.OpIAdd(ctx.u32_id, x(g, 0), c);
        ctx.workgroup_index = ctx.Name(ctx.OpIAdd(ctx.u32_id, d, b), "workgroup_index");
    }
    ctx.LoadBufferOffsets();
    return Id{};
}

// The epilogue only acts in the hardware vertex stage, whose outputs are not declared yet.
Id EmitEpilogue(EmitContext& ctx, IR::Inst* inst) {
    if (ctx.stage == HwStage::Vertex) {
        UNREACHABLE_MSG("No SPIR-V emitter for opcode {}", inst->GetOpcode());
    }
    return Id{};
}

Id EmitGetAttributeU32(EmitContext& ctx, IR::Inst* inst) {
    const IR::Attribute attribute = inst->Arg(0).Attribute();
    const u32 component = inst->Arg(1).U32();
    const auto vector_component = [&](Id variable) {
        if (!variable) {
            UNREACHABLE_MSG("Read U32 attribute {}", IR::NameOf(attribute));
        }
        return ctx.OpCompositeExtract(ctx.u32_id, ctx.OpLoad(ctx.u32vec_id[3], variable),
                                      component);
    };
    switch (attribute) {
    case IR::Attribute::WorkgroupId:
        return vector_component(ctx.workgroup_id);
    case IR::Attribute::LocalInvocationId:
        return vector_component(ctx.local_invocation_id);
    case IR::Attribute::WorkgroupIndex:
        ASSERT(ctx.workgroup_index);
        return ctx.workgroup_index;
    case IR::Attribute::LocalInvocationIndex:
        if (ctx.local_invocation_index) {
            return ctx.OpLoad(ctx.u32_id, ctx.local_invocation_index);
        }
        break;
    case IR::Attribute::SubgroupLtMask:
        if (ctx.subgroup_lt_mask) {
            const Id pointer =
                ctx.OpAccessChain(ctx.input_u32, ctx.subgroup_lt_mask, ctx.ConstU32(component));
            return ctx.OpLoad(ctx.u32_id, pointer);
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Read U32 attribute {}", IR::NameOf(attribute));
}

// The user-data registers the stages of a pipeline read are packed densely into the push-constant
// block from member 4 ("ud_regs0"), four to a member, each stage from its user_data_count.
Id EmitGetUserData(EmitContext& ctx, IR::Inst* inst) {
    const u32 reg = static_cast<u32>(inst->Arg(0).ScalarReg());
    const u32 below = ctx.info.ud_mask & ((1u << (reg & 31)) - 1u);
    const u32 index = ctx.binding.user_data_count + static_cast<u32>(std::popcount(below));
    ASSERT(index < 16);
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.u32_id);
    const Id pointer = ctx.OpAccessChain(pointer_type, ctx.push_data, ctx.ConstU32(index / 4 + 4),
                                         ctx.ConstU32(index % 4));
    return ctx.Name(ctx.OpLoad(ctx.u32_id, pointer), fmt::format("ud_{}", reg));
}

Id EmitLoadSharedU16(EmitContext& ctx, IR::Inst* inst) {
    return LoadShared(ctx, inst, 1, ctx.u16_id);
}

Id EmitLoadSharedU32(EmitContext& ctx, IR::Inst* inst) {
    return LoadShared(ctx, inst, 2, ctx.u32_id);
}

Id EmitLoadSharedU64(EmitContext& ctx, IR::Inst* inst) {
    return LoadShared(ctx, inst, 3, ctx.u64_id);
}

Id EmitWriteSharedU16(EmitContext& ctx, IR::Inst* inst) {
    return WriteShared(ctx, inst, 1);
}

Id EmitWriteSharedU32(EmitContext& ctx, IR::Inst* inst) {
    return WriteShared(ctx, inst, 2);
}

Id EmitWriteSharedU64(EmitContext& ctx, IR::Inst* inst) {
    return WriteShared(ctx, inst, 3);
}

} // namespace Shader::Backend::SPIRV
