// The context access emitters (attribute reads and writes, tessellation patches and generic
// attributes, user data, prologue and epilogue) and the buffer and shared-memory load and store
// emitters. The interface variables they use were declared with the context; an emitter picks the
// variable, builds the access chain, loads or stores and converts.
//
// Buffer accesses: After resource patching, a buffer access's
// argument 0 is the buffer's position in the buffer table (an immediate read as a number) and
// argument 1 an element index in units of the access width; shared accesses take a byte address.
// No index is bounds-checked here: the bound range and the device decide.

#include <algorithm>
#include <array>
#include <bit>
#include <string_view>

#include <fmt/format.h>

#include <spirv/unified1/GLSL.std.450.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/emit_spirv_memory.h"
#include "shader_recompiler/ir/attribute.h"

namespace Shader::Backend::SPIRV {

namespace {

// Only F32 gets a float vector; the other aliases fall to u32 vectors. That holds because the
// multi-component loads generated below use only U32 and F32. A count of 1 never reaches this
// function, since LoadBuffer returns the scalar before asking for a vector type.
Id VectorType(EmitContext& ctx, BufferAlias alias, u32 count) {
    return alias == BufferAlias::F32 ? ctx.f32vec_id[count] : ctx.u32vec_id[count];
}

// The result type has to agree with the pointer type of the view the same alias selects, because
// OpLoad requires its result type to equal the pointee. U8 and U16 values therefore come back in
// their narrow type, without widening.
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
    // The buffer's offset is added once here, so the loop only adds the component number. A U32x3
    // load at element 5 with a dword offset of 8 starts at 13 and reads elements 13, 14 and 15.
    const Id index = BufferIndex(ctx, buffer, alias, ctx.Def(inst->Arg(1)));
    const Id first = alias == BufferAlias::U64 ? ctx.u64_zero : ctx.u32_zero;
    const Id type = ScalarType(ctx, alias);
    std::array<Id, 4> parts{};
    for (u32 i = 0; i < count; ++i) {
        // Each component's index is computed from the first, not chained.
        const Id element = i == 0 ? index : ctx.OpIAdd(ctx.u32_id, index, ctx.ConstU32(i));
        parts[i] = ctx.OpLoad(type, ctx.OpAccessChain(view.pointer_type, view.id, first, element));
    }
    // A vector needs at least two constituents in SPIR-V, so a single element is returned as the
    // scalar it was loaded as.
    if (count == 1) {
        return parts[0];
    }
    return ctx.OpCompositeConstruct(VectorType(ctx, alias, count),
                                    std::span<const Id>{parts.data(), count});
}

// Mirrors LoadBuffer: same view, same index, then one OpStore per component. The value is stored
// unconverted, so it must already have the alias's scalar type, or be a vector of that type with
// `count` components.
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
        // OpCompositeExtract cannot be applied to a scalar, so a one-element store uses the value
        // itself.
        ctx.OpStore(pointer, count == 1 ? value : ctx.OpCompositeExtract(type, value, i));
    }
    return Id{};
}

// `shift` is the base-2 logarithm of the access width in bytes. It also selects the variable in
// SharedPointer, so `type` must agree with it: 1 with u16, 2 with u32, 3 with u64. A mismatch
// would make the OpLoad invalid.
Id LoadShared(EmitContext& ctx, IR::Inst* inst, u32 shift, Id type) {
    return ctx.OpLoad(type, SharedPointer(ctx, ctx.Def(inst->Arg(0)), shift));
}

// Argument 1 is stored without conversion and must already have the width that `shift` selects. A
// store has no result, hence the empty Id.
Id WriteShared(EmitContext& ctx, IR::Inst* inst, u32 shift) {
    ctx.OpStore(SharedPointer(ctx, ctx.Def(inst->Arg(0)), shift), ctx.Def(inst->Arg(1)));
    return Id{};
}

} // namespace

// The handle must be an immediate because the buffer is chosen while the module is generated, not
// while the shader runs. The result refers directly to the entry in ctx.buffers, so it lasts only
// as long as that entry stays in place.
const BufferDefinition& BufferOf(EmitContext& ctx, const IR::Value& handle) {
    ASSERT(handle.IsImmediate() && handle.U32() < ctx.buffers.size());
    return ctx.buffers[handle.U32()];
}

const BufferView& BufferViewOf(EmitContext& ctx, const IR::Value& handle, BufferAlias alias) {
    // Both tables are indexed by the numeric value of BufferAlias and serve only the assertion
    // text. They have to follow the enum's order, with U32 and F32 as separate entries of the same
    // 32 bits.
    static constexpr std::array<u32, 5> bits{8, 16, 32, 32, 64};
    static constexpr std::array<std::string_view, 5> kinds{"u8", "u16", "u32", "f32", "u64"};
    const BufferView& view = BufferOf(ctx, handle).View(alias);
    // The passes and the buffer declarations disagree: an undeclared view would give an
    // invalid module, so stop here and name it.
    ASSERT_MSG(view.id, "Buffer {} has no {} view ({} bits)", handle.U32(),
               kinds[static_cast<u32>(alias)], bits[static_cast<u32>(alias)]);
    return view;
}

// Turns an element index relative to the bound buffer into one relative to the view's array. The
// two are added without scaling, so the offset must be in units of the alias: a displacement of 16
// bytes has to be 16 for U8, 8 for U16, 4 for U32 and F32, and 2 for U64.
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
    // An empty offset Id means the buffer has no adjustment for this width. The index then passes
    // through and no addition is emitted.
    return offset ? ctx.OpIAdd(ctx.u32_id, index, offset) : index;
}

// Builds the same kind of chain as a one-element load or store but leaves the access itself to the
// caller. The buffer's offset is applied here, so the caller passes the plain element index;
// adding the offset beforehand would count it twice.
Id BufferPointer(EmitContext& ctx, const IR::Value& handle, BufferAlias alias, Id index) {
    const BufferDefinition& buffer = BufferOf(ctx, handle);
    const BufferView& view = BufferViewOf(ctx, handle, alias);
    return ctx.OpAccessChain(view.pointer_type, view.id, ctx.u32_zero,
                             BufferIndex(ctx, buffer, alias, index));
}

// Any shift other than 1 or 2 selects the 64-bit view; the emitters in this file pass 1, 2 or 3.
// The pointer type is chosen together with the variable because its pointee must match that
// variable's element type.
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
    // The shift turns the byte address into an element index and drops the low bits, so an
    // unaligned address is rounded down. Byte address 10 with shift 2 gives element 2, which
    // covers bytes 8 to 11.
    const Id index = ctx.OpShiftRightLogical(ctx.u32_id, address, ctx.ConstU32(shift));
    // The number of bits set in shared_types decides how the variables are laid out, so this test
    // must agree with their declaration. With a single width the variable is the array itself, and
    // an extra leading zero would index the wrong level.
    if (std::popcount(ctx.info.shared_types) > 1) {
        // Several widths: each variable is a Block struct around its array.
        return ctx.OpAccessChain(pointer_type, variable, ctx.u32_zero, index);
    }
    return ctx.OpAccessChain(pointer_type, variable, index);
}

// `name` only forms the function's name; `alias` and `count` decide the access. ZQ_LOAD(U32x3,
// U32, 3) defines EmitLoadBufferU32x3, which reads three consecutive dwords into one vector.
#define ZQ_LOAD(name, alias, count)                                                                \
    Id EmitLoadBuffer##name(EmitContext& ctx, IR::Inst* inst) {                                    \
        return LoadBuffer(ctx, inst, BufferAlias::alias, count);                                   \
    }
// Takes the same parameters as ZQ_LOAD. The generated function returns the empty Id from
// StoreBuffer, since nothing can use the result of a store.
#define ZQ_STORE(name, alias, count)                                                               \
    Id EmitStoreBuffer##name(EmitContext& ctx, IR::Inst* inst) {                                   \
        return StoreBuffer(ctx, inst, BufferAlias::alias, count);                                  \
    }

// When adding a wider variant, keep the component count at four or less, the size of the array in
// LoadBuffer. A vector of another element type would also need a case in VectorType.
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

namespace {

// The result is a bit mask rather than a count, so callers test the bit they need. The prologue
// tests bit 0 to learn whether WorkgroupIndex is read.
u32 LoadsOf(const EmitContext& ctx, IR::Attribute attribute) {
    return ctx.info.attribute_loads[static_cast<u32>(attribute)];
}

/// The declared u32 input of an attribute read, loaded; stops when the stage did not declare it.
Id LoadDeclaredU32(EmitContext& ctx, Id variable, IR::Attribute attribute) {
    if (!variable) {
        UNREACHABLE_MSG("Read U32 attribute {}", attribute);
    }
    return ctx.OpLoad(ctx.u32_id, variable);
}

/// Component `component` of a vector input, through an Input f32 pointer.
Id LoadInputComponent(EmitContext& ctx, Id variable, u32 component, IR::Attribute attribute) {
    if (!variable) {
        UNREACHABLE_MSG("Read attribute {}", attribute);
    }
    return ctx.OpLoad(ctx.f32_id,
                      ctx.OpAccessChain(ctx.input_f32, variable, ctx.ConstU32(component)));
}

// A record with num_components 0 was not declared. `index` selects a vertex and matters only for
// per-vertex inputs; `component` is ignored for a scalar input. The result is f32 whatever type
// the input was declared with.
Id GetParam(EmitContext& ctx, u32 param, u32 component, u32 index, IR::Attribute attribute) {
    const AttributeVariable& r = ctx.input_params[param];
    if (r.num_components == 0) {
        UNREACHABLE_MSG("Read attribute {}", attribute);
    }
    Id value;
    if (r.per_vertex) {
        // Both paths below select a component inside a vector, which a scalar input would not
        // have.
        ASSERT(r.num_components >= 2);
        if (r.is_loaded) {
            // The prologue loaded the values of the triangle's three vertices.
            ASSERT(index < r.ids.size());
            value = ctx.OpCompositeExtract(r.component_type, r.ids[index], component);
        } else {
            // Without loaded values, ids[0] is still the input variable, an array over the
            // vertices. The vertex index therefore comes before the component in the chain.
            value = ctx.OpLoad(r.component_type,
                               ctx.OpAccessChain(r.pointer_type, r.ids[0], ctx.ConstU32(index),
                                                 ctx.ConstU32(component)));
        }
    } else {
        // Once is_loaded is set, the ids are values rather than pointers, and the OpLoad below
        // could not take them.
        ASSERT(!r.is_loaded);
        const Id pointer =
            r.num_components < 2
                ? r.ids[0]
                : ctx.OpAccessChain(r.pointer_type, r.ids[0], ctx.ConstU32(component));
        value = ctx.OpLoad(r.component_type, pointer);
    }
    // The bits are kept, not converted to the nearest float: an integer input of 0x3F800000 reads
    // as 1.0. This lets integer data pass through the IR's f32 attribute reads unchanged.
    return r.is_integer ? ctx.OpBitcast(ctx.f32_id, value) : value;
}

/// The pointer a SetAttribute stores through, for a record of declared outputs.
Id RecordPointer(EmitContext& ctx, const AttributeVariable& record, u32 component) {
    ASSERT(record.num_components != 0);
    if (record.num_components == 1) {
        return record.ids[0];
    }
    return ctx.OpAccessChain(record.pointer_type, record.ids[0], ctx.ConstU32(component));
}

// Each slot holds four floats, so generic patch components 0 to 119, counted from Component0, can
// be addressed.
constexpr u32 NUM_GENERIC_PATCH_SLOTS = 30;

} // namespace

// Where the IR's Prologue stands: the per-vertex fragment inputs (AMD explicit vertex
// parameters), the flat workgroup index when the program reads it, then the buffers'
// push-constant offsets.
Id EmitPrologue(EmitContext& ctx, IR::Inst*) {
    if (ctx.stage == HwStage::Fragment && ctx.profile.supports_amd_explicit_vertex_parameter &&
        ctx.runtime_info.num_fs_inputs > 0) {
        const u32 count = std::min<u32>(ctx.runtime_info.num_fs_inputs, 32);
        for (u32 i = 0; i < count; ++i) {
            const PsInput& input = ctx.runtime_info.fs_inputs[i];
            // Only CUSTOM inputs are read per vertex. One that takes its default value is skipped
            // too, unless it is flat shaded.
            if ((input.uses_default && !input.flat_shaded) ||
                ctx.info.fs_input_interpolation[i].kind != InputInterpolation::CUSTOM) {
                continue;
            }
            AttributeVariable& r = ctx.input_params[i];
            if (r.num_components == 0) {
                continue;
            }
            const Id set = ctx.GetExtInstImport("SPV_AMD_shader_explicit_vertex_parameter");
            const Id type = r.num_components == 1 ? ctx.f32_id : ctx.f32vec_id[r.num_components];
            // Keep this copy: the first pass of the loop overwrites ids[0] with a loaded value,
            // and vertices 1 and 2 still need the variable as the interpolant.
            const Id variable = r.ids[0];
            for (u32 vertex = 0; vertex < 3; ++vertex) {
                // InterpolateAtVertexAMD
                r.ids[vertex] = ctx.OpExtInst(type, set, 1, variable, ctx.ConstU32(vertex));
            }
            // From here on GetParam extracts from ids instead of loading through ids[0]. The
            // prologue must thus come before the reads of these inputs and must run only once per
            // context, because a second pass would hand a loaded value to the instruction as its
            // variable.
            r.is_loaded = true;
        }
    }
    if (LoadsOf(ctx, IR::Attribute::WorkgroupIndex) & 1u) {
        ASSERT(ctx.workgroup_id && ctx.num_workgroups);
        // Computes gx + gy * nx + gz * (nx * ny), with x varying fastest. Group (1, 2, 3) in a
        // dispatch 4 wide and 5 high gives 1 + 8 + 60 = 69. The arithmetic is 32-bit and wraps for
        // larger products.
        const Id g = ctx.OpLoad(ctx.u32vec_id[3], ctx.workgroup_id);
        const Id n = ctx.OpLoad(ctx.u32vec_id[3], ctx.num_workgroups);
        const auto x = [&](Id v, u32 i) { return ctx.OpCompositeExtract(ctx.u32_id, v, i); };
        const Id nx = x(n, 0);
        const Id ny = x(n, 1);
        const Id a = ctx.OpIMul(ctx.u32_id, nx, ny);
        const Id gz = x(g, 2);
        const Id b = ctx.OpIMul(ctx.u32_id, gz, a);
        const Id gy = x(g, 1);
        const Id nx2 = x(n, 0);
        const Id c = ctx.OpIMul(ctx.u32_id, gy, nx2);
        const Id gx = x(g, 0);
        const Id d = ctx.OpIAdd(ctx.u32_id, gx, c);
        // EmitGetAttributeU32 returns this Id directly, without a load. Computing it in the
        // prologue lets it dominate every later use, as SPIR-V requires of a result Id.
        ctx.workgroup_index = ctx.Name(ctx.OpIAdd(ctx.u32_id, d, b), "workgroup_index");
    }
    // Runs for every stage, whether or not the optional parts above emitted anything. Buffer
    // accesses come after it, so offsets set up here are available in all later blocks.
    ctx.LoadBufferOffsets();
    return Id{};
}

// The end of a hardware vertex stage: the depth remap and the screen-space conversion of the
// position, as the runtime info asks. Other stages end without anything added.
Id EmitEpilogue(EmitContext& ctx, IR::Inst*) {
    if (ctx.stage != HwStage::Vertex) {
        return Id{};
    }
    if (ctx.runtime_info.depth_range_remap) {
        // Reads the position back from the output variable, so the shader's own position writes
        // must already have been emitted. The new depth is (z + w) / 2, which maps the range -w..w
        // to 0..w: with w = 2, a z of -2 becomes 0, 0 becomes 1 and 2 stays 2.
        const Id position = ctx.OpLoad(ctx.f32vec_id[4], ctx.output_position);
        const Id z = ctx.OpCompositeExtract(ctx.f32_id, position, 2u);
        const Id w = ctx.OpCompositeExtract(ctx.f32_id, position, 3u);
        const Id sum = ctx.OpFAdd(ctx.f32_id, z, w);
        const Id depth = ctx.OpFMul(ctx.f32_id, sum, ctx.Constant(ctx.f32_id, 0.5f));
        ctx.OpStore(ctx.output_position,
                    ctx.OpCompositeInsert(ctx.f32vec_id[4], depth, position, 2u));
    }
    // Kept after the remap, so the conversion starts from a position whose depth has already been
    // stored back.
    if (ctx.runtime_info.clip_space_conversion) {
        ctx.ConvertPositionToClipSpace();
    }
    return Id{};
}

// Handles the attributes read as f32. The barycentric adjustment comes first because it changes
// the component used by the cases below; parameters are then split off by range, and the switch
// takes the built-ins. An attribute without a case, or whose variable was not declared, stops the
// translation.
Id EmitGetAttribute(EmitContext& ctx, IR::Inst* inst) {
    const IR::Attribute attribute = inst->Arg(0).Attribute();
    u32 component = inst->Arg(1).U32();
    const u32 index = inst->Arg(2).U32();
    const u32 raw = static_cast<u32>(attribute);
    const bool khr = ctx.profile.supports_fragment_shader_barycentric != 0;
    // The range test relies on the enum keeping these barycentric attributes contiguous. With the
    // KHR built-ins, component 0 becomes 1 and component 1 becomes 2.
    if (raw >= static_cast<u32>(IR::Attribute::BaryCoordNoPersp) &&
        raw <= static_cast<u32>(IR::Attribute::BaryCoordSmoothSample)) {
        // The KHR built-ins have three components; the shader's pair is their second and third.
        component += khr ? 1 : 0;
    }
    if (raw >= static_cast<u32>(IR::Attribute::Param0) &&
        raw <= static_cast<u32>(IR::Attribute::Param31)) {
        return GetParam(ctx, raw - static_cast<u32>(IR::Attribute::Param0), component, index,
                        attribute);
    }
    const bool amd = ctx.profile.supports_amd_explicit_vertex_parameter != 0;
    switch (attribute) {
    // The chain goes through gl_in by input vertex, then member 0 of its block, the position, then
    // the component. Here `index` is the vertex within the input primitive.
    case IR::Attribute::Position0:
        ASSERT(ctx.info.logical_stage == SwStage::Geometry);
        return ctx.OpLoad(ctx.f32_id,
                          ctx.OpAccessChain(ctx.input_f32, ctx.gl_in, ctx.ConstU32(index),
                                            ctx.u32_zero, ctx.ConstU32(component)));
    case IR::Attribute::FragCoord:
        return LoadInputComponent(ctx, ctx.frag_coord, component, attribute);
    case IR::Attribute::BaryCoordNoPersp:
        return LoadInputComponent(ctx, ctx.bary_coord_nopersp, component, attribute);
    case IR::Attribute::BaryCoordNoPerspSample:
        return LoadInputComponent(ctx, ctx.bary_coord_nopersp_sample, component, attribute);
    case IR::Attribute::BaryCoordSmooth:
    case IR::Attribute::BaryCoordSmoothCentroid:
    case IR::Attribute::BaryCoordSmoothSample: {
        const Id variable = attribute == IR::Attribute::BaryCoordSmooth ? ctx.bary_coord_smooth
                            : attribute == IR::Attribute::BaryCoordSmoothCentroid
                                ? ctx.bary_coord_smooth_centroid
                                : ctx.bary_coord_smooth_sample;
        // With the AMD extension each variable already holds the wanted pair, so one component is
        // loaded directly. An undeclared variable takes the same path so that LoadInputComponent
        // stops and names the attribute.
        if (amd || !variable) {
            return LoadInputComponent(ctx, variable, component, attribute);
        }
        Id vector;
        if (attribute == IR::Attribute::BaryCoordSmooth) {
            vector = ctx.OpLoad(ctx.f32vec_id[3], variable);
        } else if (attribute == IR::Attribute::BaryCoordSmoothCentroid) {
            // The interpolation instructions take the input variable itself, not a loaded value,
            // because they evaluate it again at another position. The sample case likewise passes
            // the pointer and loads only the sample number.
            vector = Glsl(ctx, ctx.f32vec_id[3], GLSLstd450InterpolateAtCentroid, {variable});
        } else {
            const Id sample = ctx.OpLoad(ctx.u32_id, ctx.sample_id);
            vector = Glsl(ctx, ctx.f32vec_id[3], GLSLstd450InterpolateAtSample, {variable, sample});
        }
        return ctx.OpCompositeExtract(ctx.f32_id, vector, component);
    }
    case IR::Attribute::BaryCoordPullModel: {
        ASSERT_MSG(component <= 2, "Invalid BaryCoordPullModel component {}", component);
        if (amd) {
            return LoadInputComponent(ctx, ctx.bary_coord_pull_model, component, attribute);
        }
        // Both inputs are required up front, even for component 2, which uses only frag_coord.
        if (!ctx.bary_coord_pull_model || !ctx.frag_coord) {
            UNREACHABLE_MSG("Read attribute {}", attribute);
        }
        // The pull model's (i/w, j/w, 1/w) from the perspective barycentrics and 1/w.
        const Id w = LoadInputComponent(ctx, ctx.frag_coord, 3, attribute);
        if (component == 2) {
            return w;
        }
        const Id bary = ctx.OpLoad(ctx.f32vec_id[3], ctx.bary_coord_pull_model);
        const Id weight = ctx.OpCompositeExtract(ctx.f32_id, bary, component + 1);
        return ctx.OpFMul(ctx.f32_id, weight, w);
    }
    // U and V are separate attributes, so each fixes its own component of tess_coord and the
    // component argument is not used.
    case IR::Attribute::TessellationEvaluationPointU:
        return LoadInputComponent(ctx, ctx.tess_coord, 0, attribute);
    case IR::Attribute::TessellationEvaluationPointV:
        return LoadInputComponent(ctx, ctx.tess_coord, 1, attribute);
    default:
        UNREACHABLE_MSG("Read attribute {}", attribute);
    }
}

// Handles the attributes read as u32. The component argument matters only for the three-component
// IDs and the subgroup mask; the other cases ignore it. Cases that find no variable break out of
// the switch to the stop at the end, or stop in the helper.
Id EmitGetAttributeU32(EmitContext& ctx, IR::Inst* inst) {
    const IR::Attribute attribute = inst->Arg(0).Attribute();
    const u32 component = inst->Arg(1).U32();
    const auto vector_component = [&](Id variable) {
        if (!variable) {
            UNREACHABLE_MSG("Read U32 attribute {}", attribute);
        }
        return ctx.OpCompositeExtract(ctx.u32_id, ctx.OpLoad(ctx.u32vec_id[3], variable),
                                      component);
    };
    const SwStage stage = ctx.info.logical_stage;
    switch (attribute) {
    case IR::Attribute::RenderTargetIndex:
        return LoadDeclaredU32(ctx, ctx.layer_input, attribute);
    case IR::Attribute::VertexId:
        return LoadDeclaredU32(ctx, ctx.vertex_index, attribute);
    case IR::Attribute::PrimitiveId:
        return LoadDeclaredU32(ctx, ctx.primitive_id, attribute);
    case IR::Attribute::InstanceId:
        return LoadDeclaredU32(ctx, ctx.instance_index, attribute);
    case IR::Attribute::SampleIndex:
        return LoadDeclaredU32(ctx, ctx.sample_id, attribute);
    case IR::Attribute::LocalInvocationIndex:
        return LoadDeclaredU32(ctx, ctx.local_invocation_index, attribute);
    case IR::Attribute::BaseVertex:
        return LoadDeclaredU32(ctx, ctx.base_vertex, attribute);
    case IR::Attribute::BaseInstance:
        return LoadDeclaredU32(ctx, ctx.base_instance, attribute);
    case IR::Attribute::WorkgroupId:
        return vector_component(ctx.workgroup_id);
    case IR::Attribute::LocalInvocationId:
        return vector_component(ctx.local_invocation_id);
    // No load is needed, as the prologue computed the value. The Id is empty if the prologue did
    // not see bit 0 set for this attribute, and the assertion catches that.
    case IR::Attribute::WorkgroupIndex:
        ASSERT(ctx.workgroup_index);
        return ctx.workgroup_index;
    case IR::Attribute::InvocationId:
        ASSERT(stage == SwStage::Geometry || stage == SwStage::TessellationControl);
        return LoadDeclaredU32(ctx, ctx.invocation_id, attribute);
    case IR::Attribute::PatchVertices:
        ASSERT(stage == SwStage::TessellationControl);
        return LoadDeclaredU32(ctx, ctx.patch_vertices, attribute);
    case IR::Attribute::PackedHullInvocationInfo:
        ASSERT(stage == SwStage::TessellationControl);
        // A pass-through hull stage reads 0 for every invocation and does not need invocation_id
        // to be declared. Otherwise control point 3 gives 3 << 8 = 768.
        if (ctx.runtime_info.hull.PassThroughHullStage()) {
            return ctx.u32_zero;
        }
        // The output control point in bits 8 and up; the console's patch id bits stay 0.
        return ctx.OpShiftLeftLogical(ctx.u32_id,
                                      LoadDeclaredU32(ctx, ctx.invocation_id, attribute),
                                      ctx.ConstU32(8u));
    // The SampleMask built-in is an array of 32-bit words, so even a single word needs an index.
    // Word 0 covers samples 0 to 31.
    case IR::Attribute::SampleMask:
        if (ctx.sample_mask_input) {
            return ctx.OpLoad(ctx.u32_id, ctx.OpAccessChain(ctx.input_u32, ctx.sample_mask_input,
                                                            ctx.u32_zero));
        }
        break;
    // The mask is a four-component vector with one bit per invocation, so `component` selects a
    // group of 32: component 1 holds the bits of invocations 32 to 63.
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
    UNREACHABLE_MSG("Read U32 attribute {}", attribute);
}

Id EmitGetAttributeU1(EmitContext& ctx, IR::Inst* inst) {
    const IR::Attribute attribute = inst->Arg(0).Attribute();
    // These attributes are single booleans, so any component but 0 is an error in the IR.
    ASSERT(inst->Arg(1).U32() == 0);
    Id variable;
    switch (attribute) {
    case IR::Attribute::IsFrontFace:
        variable = ctx.front_facing;
        break;
    case IR::Attribute::IsHelperInvocation:
        variable = ctx.helper_invocation;
        break;
    default:
        break;
    }
    // An attribute without a case and one whose variable was not declared both arrive here with an
    // empty Id.
    if (!variable) {
        UNREACHABLE_MSG("Unsupported U1 attribute {}", attribute);
    }
    return ctx.OpLoad(ctx.bool_id, variable);
}

// The branches only work out `pointer`; the value is handed over together with it in the one call
// at the end. An early return therefore drops the write, and a new case only needs to set the
// pointer.
Id EmitSetAttribute(EmitContext& ctx, IR::Inst* inst) {
    const IR::Attribute attribute = inst->Arg(0).Attribute();
    const Id value = ctx.Def(inst->Arg(1));
    const u32 component = inst->Arg(2).U32();
    const u32 raw = static_cast<u32>(attribute);
    const auto builtin_component = [&](Id variable, Id pointer_type) {
        if (!variable) {
            UNREACHABLE_MSG("Write attribute {}", attribute);
        }
        return ctx.OpAccessChain(pointer_type, variable, ctx.ConstU32(component));
    };
    // For scalar outputs: the variable is the pointer and the component argument is ignored.
    // builtin_component above is its counterpart for vectors and arrays.
    const auto whole = [&](Id variable) {
        if (!variable) {
            UNREACHABLE_MSG("Write attribute {}", attribute);
        }
        return variable;
    };
    Id pointer;
    // `raw` indexes frag_outputs directly, which relies on the render targets being the first
    // values of the enum, starting at 0.
    if (raw <= static_cast<u32>(IR::Attribute::RenderTarget7)) {
        pointer = RecordPointer(ctx, ctx.frag_outputs[raw], component);
    } else if (raw >= static_cast<u32>(IR::Attribute::Param0) &&
               raw <= static_cast<u32>(IR::Attribute::Param31)) {
        const u32 param = raw - static_cast<u32>(IR::Attribute::Param0);
        // A Local stage keeps its parameters in one array indexed by parameter and then component,
        // where the other stages have a separate output record for each parameter.
        if (ctx.stage == HwStage::Local) {
            ASSERT(ctx.out_attrs);
            pointer = ctx.OpAccessChain(ctx.output_f32, ctx.out_attrs, ctx.ConstU32(param),
                                        ctx.ConstU32(component));
        } else {
            pointer = RecordPointer(ctx, ctx.output_params[param], component);
        }
    } else {
        switch (attribute) {
        case IR::Attribute::Depth:
            pointer = whole(ctx.frag_depth);
            break;
        case IR::Attribute::Position0:
            pointer = builtin_component(ctx.output_position, ctx.output_f32);
            break;
        case IR::Attribute::ClipDistance:
            if (ctx.clip_attribute_output) {
                // One four-component attribute carries the emulated distances.
                ASSERT_MSG(component < 4,
                           "Clip distance {} cannot be emulated: the clip attribute carries "
                           "distances 0 to 3",
                           component);
                pointer = ctx.OpAccessChain(ctx.output_f32, ctx.clip_attribute_output,
                                            ctx.ConstU32(component));
            } else {
                pointer = builtin_component(ctx.clip_distances, ctx.output_f32);
            }
            break;
        case IR::Attribute::CullDistance:
            pointer = builtin_component(ctx.cull_distances, ctx.output_f32);
            break;
        case IR::Attribute::RenderTargetIndex:
            pointer = whole(ctx.output_layer);
            break;
        case IR::Attribute::ViewportIndex:
            pointer = whole(ctx.output_viewport_index);
            break;
        case IR::Attribute::PointSize:
            pointer = whole(ctx.output_point_size);
            break;
        case IR::Attribute::StencilRef:
            // This test comes before whole(), so a stencil variable that was not declared does not
            // stop the translation on such a host.
            if (!ctx.profile.supports_stencil_export) {
                return Id{}; // the host cannot export stencil: the write is dropped
            }
            pointer = whole(ctx.frag_stencil_ref);
            break;
        case IR::Attribute::SampleMask:
            pointer = ctx.OpAccessChain(ctx.output_u32, whole(ctx.sample_mask_output),
                                        ctx.u32_zero);
            break;
        default:
            UNREACHABLE_MSG("Write attribute {}", attribute);
        }
    }
    ctx.OutputAttrComponentType(attribute, value, pointer);
    return Id{};
}

// Patch values fall into three consecutive ranges: outer levels, inner levels and generic
// components. The tests run in ascending order, so each branch needs only an upper bound.
Id EmitSetPatch(EmitContext& ctx, IR::Inst* inst) {
    const u32 patch = static_cast<u32>(inst->Arg(0).Patch());
    const Id value = ctx.Def(inst->Arg(1));
    Id pointer;
    if (patch <= static_cast<u32>(IR::Patch::TessellationLodBottom)) {
        ASSERT(ctx.tess_level_outer);
        pointer = ctx.OpAccessChain(ctx.output_f32, ctx.tess_level_outer, ctx.ConstU32(patch));
    } else if (patch <= static_cast<u32>(IR::Patch::TessellationLodInteriorV)) {
        ASSERT(ctx.tess_level_inner);
        // The inner levels follow the four outer ones, so subtracting 4 makes the index start at 0
        // again.
        pointer = ctx.OpAccessChain(ctx.output_f32, ctx.tess_level_inner,
                                    ctx.ConstU32(patch - 4));
    } else if (patch <= 125) {
        // Generic components are packed four to a variable: n = 9 is component 1 of patches[2].
        const u32 n = patch - static_cast<u32>(IR::Patch::Component0);
        ASSERT(ctx.patches[n / 4]);
        pointer = ctx.OpAccessChain(ctx.output_f32, ctx.patches[n / 4], ctx.ConstU32(n % 4));
    } else {
        UNREACHABLE_MSG("Patch {}", patch);
    }
    ctx.OpStore(pointer, value);
    return Id{};
}

Id EmitGetPatch(EmitContext& ctx, IR::Inst* inst) {
    const u32 patch = static_cast<u32>(inst->Arg(0).Patch());
    // Only the generic components are read back; a tessellation level or a component past the
    // 30 patch variables stops here.
    const u32 first = static_cast<u32>(IR::Patch::Component0);
    ASSERT(patch >= first && (patch - first) / 4 < NUM_GENERIC_PATCH_SLOTS);
    const u32 n = patch - first;
    ASSERT(ctx.patches[n / 4]);
    // A control stage reads back patch values that are its own outputs, while other stages receive
    // them as inputs. The storage class of the pointer type must match that of the variable, or
    // the access chain is invalid.
    const Id pointer_type = ctx.info.logical_stage == SwStage::TessellationControl
                                ? ctx.output_f32
                                : ctx.input_f32;
    return ctx.OpLoad(ctx.f32_id, ctx.OpAccessChain(pointer_type, ctx.patches[n / 4],
                                                    ctx.ConstU32(n % 4)));
}

// The chain follows the nesting of in_attrs: vertex, then attribute, then component. The three
// indexes are Ids, so unlike the immediates of EmitGetAttribute they are not range-checked here.
Id EmitGetTessGenericAttribute(EmitContext& ctx, IR::Inst* inst) {
    ASSERT(ctx.in_attrs);
    const Id vertex = A(ctx, inst, 0);
    const Id attribute = A(ctx, inst, 1);
    const Id component = A(ctx, inst, 2);
    return ctx.OpLoad(ctx.f32_id,
                      ctx.OpAccessChain(ctx.input_f32, ctx.in_attrs, vertex, attribute, component));
}

// The vertex index may name another invocation's control point. Such a value is defined only after
// a control barrier that follows its write, and this emitter adds none.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, IR::Inst* inst) {
    ASSERT(ctx.out_attrs);
    const Id vertex = A(ctx, inst, 0);
    const Id attribute = A(ctx, inst, 1);
    const Id component = A(ctx, inst, 2);
    return ctx.OpLoad(ctx.f32_id, ctx.OpAccessChain(ctx.output_f32, ctx.out_attrs, vertex,
                                                    attribute, component));
}

// Each invocation writes the row of its own output control point.
Id EmitSetTcsGenericAttribute(EmitContext& ctx, IR::Inst* inst) {
    ASSERT(ctx.out_attrs && ctx.invocation_id);
    const Id value = A(ctx, inst, 0);
    const Id attribute = A(ctx, inst, 1);
    const Id component = A(ctx, inst, 2);
    // The row comes from the invocation ID because a control stage may write per-vertex outputs
    // only at its own index. The arguments accordingly name no vertex; argument 0 is the value.
    const Id point = ctx.OpLoad(ctx.u32_id, ctx.invocation_id);
    ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, ctx.out_attrs, point, attribute, component),
                value);
    return Id{};
}

// The user-data registers the stages of a pipeline read are packed densely into the push-constant
// block from member 4 ("ud_regs0"), four to a member, each stage from its user_data_count.
Id EmitGetUserData(EmitContext& ctx, IR::Inst* inst) {
    const u32 reg = static_cast<u32>(inst->Arg(0).ScalarReg());
    // Keeps the used registers below `reg`; their count is its place among this stage's registers.
    // With registers 1, 2 and 4 in ud_mask and user_data_count 3, register 4 has two below it:
    // index 5, which is component 1 of member 5. `reg` must itself be in the mask, since otherwise
    // it shares the index of the next used register.
    const u32 below = ctx.info.ud_mask & ((1u << (reg & 31)) - 1u);
    const u32 index = ctx.binding.user_data_count + static_cast<u32>(std::popcount(below));
    // Sixteen registers fill members 4 to 7 of the push-constant block; a higher index would run
    // past them.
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

// Shift 3 takes the default branch of SharedPointer, which selects the 64-bit view.
Id EmitLoadSharedU64(EmitContext& ctx, IR::Inst* inst) {
    return LoadShared(ctx, inst, 3, ctx.u64_id);
}

// The three writers differ only in the shift, which fixes both the address scaling and the width
// the stored value must have.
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
