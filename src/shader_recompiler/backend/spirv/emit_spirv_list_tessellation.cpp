/*
 * Builds small tessellation shaders as SPIR-V words: a control stage that turns a rectangle-list
 * or quad-list patch into four corners with unit levels, and an evaluation stage that passes each
 * corner on. Every build runs in a fixed order: the constructor makes types and constants,
 * DefineListTessellationInterface declares the variables and opens the function, one body emitter
 * appends the instructions, and EmitListTessellationShader closes and assembles the module. The
 * ids they share live in ListTessellationModule. The two stages agree on attribute locations only
 * if both are built from the same fragment inputs, since each derives them through
 * ForwardedLocations.
 */
#include "shader_recompiler/backend/spirv/emit_spirv_list_tessellation.h"

#include <algorithm>
#include <array>

#include "adapters/spirv/module.h"
#include "common/assert.h"

namespace Shader::Backend::SPIRV {

namespace {

using Spirv::Id;

/// A forwarded input: its input array (32 control points) and its output.
struct ForwardedInput {
    u32 location;
    Id input;
    // Empty until the output loop of DefineListTessellationInterface fills it, so the body
    // emitters may run only after that.
    Id output;
};

// One instance holds one shader. The ids are public because the body emitters are free functions
// that work on them directly.
class ListTessellationModule : public Spirv::Module {
public:
    ListTessellationModule() : Spirv::Module{0x00010500} {
        SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
        void_type = TypeVoid();
        bool_type = TypeBool();
        f32 = TypeFloat(32);
        u32_type = TypeInt(32, false);
        i32 = TypeInt(32, true);
        bvec2 = TypeVector(bool_type, 2);
        vec2 = TypeVector(f32, 2);
        vec3 = TypeVector(f32, 3);
        vec4 = TypeVector(f32, 4);
        one = Constant(f32, 1.0f);
        minus_one = Constant(f32, -1.0f);
        i32_zero = Constant(i32, 0u);
        const Id one_array = TypeArray(f32, Constant(u32_type, 1u));
        // Member order matters: the decorations below go by index, and the emitters reach the
        // position as member 0 through i32_zero. The two distance members are arrays of one float.
        per_vertex = TypeStruct(vec4, f32, one_array, one_array);
        Decorate(per_vertex, spv::Decoration::Block);
        MemberDecorate(per_vertex, 0, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
        MemberDecorate(per_vertex, 1, spv::Decoration::BuiltIn, spv::BuiltIn::PointSize);
        MemberDecorate(per_vertex, 2, spv::Decoration::BuiltIn, spv::BuiltIn::ClipDistance);
        MemberDecorate(per_vertex, 3, spv::Decoration::BuiltIn, spv::BuiltIn::CullDistance);
    }

    Id I32(u32 value) { return Constant(i32, value); }

    // Declares a global variable and notes it for the entry point, which must list the inputs and
    // outputs it uses. A variable made after AddEntryPoint would be missing from that list.
    Id Variable(Id type, spv::StorageClass storage) {
        const Id variable = AddGlobalVariable(TypePointer(storage, type), storage);
        interfaces.push_back(variable);
        return variable;
    }

    /// Capabilities, entry function, modes, interface variables and entry point; opens the
    /// function's first block. `control`: the control stage, else the evaluation stage.
    void DefineListTessellationInterface(bool control, const std::vector<u32>& locations) {
        AddCapability(spv::Capability::Shader);
        AddCapability(spv::Capability::Tessellation);
        // The block's distance members need their capabilities even though nothing writes them.
        AddCapability(spv::Capability::ClipDistance);
        AddCapability(spv::Capability::CullDistance);
        // The function comes first because the execution modes below need its id; its first block
        // is opened only at the end, once the interface is complete.
        main_function = OpFunction(void_type, spv::FunctionControlMask::MaskNone,
                                   TypeFunction(void_type));
        if (control) {
            // The stage runs once per output vertex, so invocation_id takes the values 0 to 3.
            AddExecutionMode(main_function, spv::ExecutionMode::OutputVertices, 4u);
            invocation_id = Variable(i32, spv::StorageClass::Input);
            Decorate(invocation_id, spv::Decoration::BuiltIn, spv::BuiltIn::InvocationId);
        } else {
            // These modes belong with the unit levels of the control stage: equal spacing at level
            // 1.0 leaves each edge undivided, so the quad domain yields just its corners.
            AddExecutionMode(main_function, spv::ExecutionMode::Quads);
            AddExecutionMode(main_function, spv::ExecutionMode::SpacingEqual);
            AddExecutionMode(main_function, spv::ExecutionMode::VertexOrderCw);
            tess_coord = Variable(vec3, spv::StorageClass::Input);
            Decorate(tess_coord, spv::Decoration::BuiltIn, spv::BuiltIn::TessCoord);
        }
        // The array length is an upper bound on the patch size, not the number of vertices sent;
        // the rectangle path reads elements 0 to 2 and the quad path 0 to 3.
        gl_in = Variable(TypeArray(per_vertex, Constant(u32_type, 32u)), spv::StorageClass::Input);
        for (const u32 location : locations) {
            const Id input = Variable(TypeArray(vec4, I32(32)), spv::StorageClass::Input);
            Decorate(input, spv::Decoration::Location, location);
            forwarded.push_back({location, input, Id{}});
        }
        if (control) {
            // Four elements, matching OutputVertices above. The evaluation stage writes one vertex
            // per run, so its block is not an array.
            gl_out = Variable(TypeArray(per_vertex, Constant(u32_type, 4u)),
                              spv::StorageClass::Output);
            tess_level_inner = Variable(TypeArray(f32, I32(2)), spv::StorageClass::Output);
            Decorate(tess_level_inner, spv::Decoration::BuiltIn, spv::BuiltIn::TessLevelInner);
            // Patch marks the levels as one set per patch rather than one per vertex.
            Decorate(tess_level_inner, spv::Decoration::Patch);
            tess_level_outer = Variable(TypeArray(f32, I32(4)), spv::StorageClass::Output);
            Decorate(tess_level_outer, spv::Decoration::BuiltIn, spv::BuiltIn::TessLevelOuter);
            Decorate(tess_level_outer, spv::Decoration::Patch);
        } else {
            gl_out = Variable(per_vertex, spv::StorageClass::Output);
        }
        // Iterates by reference because the output id is stored back into the entry. The output
        // reuses the input's location, so attributes keep their numbers through both stages.
        for (ForwardedInput& input : forwarded) {
            input.output =
                Variable(control ? TypeArray(vec4, I32(4)) : vec4, spv::StorageClass::Output);
            Decorate(input.output, spv::Decoration::Location, input.location);
        }
        // Must follow the last Variable call, as the interface list is handed over here.
        AddEntryPoint(control ? spv::ExecutionModel::TessellationControl
                              : spv::ExecutionModel::TessellationEvaluation,
                      main_function, "main", interfaces);
        OpLabel();
    }

    /// Every tessellation level 1.0: one quad, whose vertices are its four corners.
    void StoreUnitLevels() {
        const Id pointer = TypePointer(spv::StorageClass::Output, f32);
        // A quad has four outer and two inner levels. Each invocation stores the same constants,
        // so it does not matter which one writes last.
        for (u32 i = 0; i < 4; ++i) {
            OpStore(OpAccessChain(pointer, tess_level_outer, I32(i)), one);
        }
        for (u32 i = 0; i < 2; ++i) {
            OpStore(OpAccessChain(pointer, tess_level_inner, I32(i)), one);
        }
    }

    // Loads the position of one input vertex; `vertex` is the id of an i32, either a constant or
    // an index computed in the shader.
    Id InputPosition(Id vertex) {
        return OpLoad(vec4, OpAccessChain(TypePointer(spv::StorageClass::Input, vec4), gl_in,
                                          vertex, i32_zero));
    }
    Id InputAttribute(const ForwardedInput& input, Id vertex) {
        return OpLoad(vec4, OpAccessChain(TypePointer(spv::StorageClass::Input, vec4),
                                          input.input, vertex));
    }

    Id void_type, bool_type, f32, u32_type, i32, bvec2, vec2, vec3, vec4;
    Id one, minus_one, i32_zero;
    Id per_vertex;
    Id main_function;
    Id invocation_id, tess_coord, gl_in, gl_out, tess_level_inner, tess_level_outer;
    std::vector<ForwardedInput> forwarded;
    std::vector<Id> interfaces;
};

/// The locations of the inputs the fragment stage declares: the clip attribute at 0, then each
/// parameter that is not a default-value input at the clip count plus its parameter index.
std::vector<u32> ForwardedLocations(const RuntimeInfo& fs_info) {
    const u32 clip = fs_info.clip_attribute_count;
    // The total includes the clip attributes, so the limit of 32 applies to the parameters alone.
    const u32 count = std::min<u32>(fs_info.num_fs_inputs, 32 + clip);
    std::vector<u32> locations;
    if (clip == 1 && count >= 1) {
        locations.push_back(0);
    }
    // Written as a sum because count - clip would wrap around in unsigned arithmetic if clip were
    // larger. With clip 1 and count 3, location 0 is pushed above and j runs over 0 and 1, adding
    // 1 + source_param for each.
    for (u32 j = 0; j + clip < count; ++j) {
        const PsInput& input = fs_info.fs_inputs[j];
        // A default-value input is skipped only if it is not flat shaded; a flat-shaded one is
        // forwarded even with uses_default set.
        if (!input.uses_default || input.flat_shaded) {
            locations.push_back(clip + input.source_param);
        }
    }
    return locations;
}

// Reorders vertices from running round the quad to the row order of EmitQuadEvaluation. Outputs 0,
// 1, 2, 3 take inputs 1, 2, 0, 3, so the corners (0,0), (1,0), (1,1), (0,1) receive 1, 2, 3, 0,
// which still follows the outline. An identity map would cross two edges.
void EmitQuadListControl(ListTessellationModule& m) {
    const Id map_type = m.TypeArray(m.i32, m.I32(4));
    const Id map_init = m.ConstantComposite(map_type, m.I32(1), m.I32(2), m.i32_zero, m.I32(3));
    // The table is a variable because its index is known only at run time, and OpCompositeExtract
    // takes literal indices only. SPIR-V wants function variables at the head of the first block,
    // so it is made before the stores.
    const Id map = m.AddLocalVariable(m.TypePointer(spv::StorageClass::Function, map_type),
                                      map_init);
    m.StoreUnitLevels();
    const Id id = m.OpLoad(m.i32, m.invocation_id);
    const Id src =
        m.OpLoad(m.i32, m.OpAccessChain(m.TypePointer(spv::StorageClass::Function, m.i32), map, id));
    const Id out_vec4 = m.TypePointer(spv::StorageClass::Output, m.vec4);
    // An invocation may write only its own output vertex, hence the index `id` here and for the
    // attributes.
    m.OpStore(m.OpAccessChain(out_vec4, m.gl_out, id, m.i32_zero), m.InputPosition(src));
    for (const ForwardedInput& input : m.forwarded) {
        m.OpStore(m.OpAccessChain(out_vec4, input.output, id), m.InputAttribute(input, src));
    }
}

// Finds the right-angle corner among three vertices, emits them starting from it, and derives the
// fourth. With (0,0), (1,0), (0,1), vertex 0 is the corner, outputs 0 to 2 are the inputs in
// order, and output 3 is (1,0) + (0,1) - (0,0) = (1,1). The rectangle must be axis-aligned for the
// corner to be found.
void EmitRectListControl(ListTessellationModule& m) {
    m.StoreUnitLevels();
    std::array<Id, 3> p;
    for (u32 j = 0; j < 3; ++j) {
        p[j] = m.InputPosition(m.I32(j));
    }
    std::array<Id, 3> xy;
    for (u32 j = 0; j < 3; ++j) {
        xy[j] = m.OpVectorShuffle(m.vec2, p[j], p[j], 0u, 1u);
    }
    std::array<Id, 3> equal;
    for (u32 j = 0; j < 3; ++j) {
        // equal[j] compares vertex j with the next one, wrapping from 2 to 0. The test is exact,
        // per component and on x and y only, so depth plays no part.
        equal[j] = m.OpFOrdEqual(m.bvec2, xy[j], xy[(j + 1) % 3]);
    }
    // Vertex j is the right-angle corner when it shares x with one neighbour and y with the
    // other.
    std::array<Id, 3> corner;
    std::array<Id, 3> sign;
    for (u32 j = 0; j < 3; ++j) {
        // The comparison of vertex j with its predecessor: for j = 0 this is equal[2], which
        // compares vertices 2 and 0.
        const Id prev = equal[(j + 2) % 3];
        const Id ex = m.OpCompositeExtract(m.bool_type, equal[j], 0u);
        const Id py = m.OpCompositeExtract(m.bool_type, prev, 1u);
        const Id ey = m.OpCompositeExtract(m.bool_type, equal[j], 1u);
        const Id px = m.OpCompositeExtract(m.bool_type, prev, 0u);
        const Id first = m.OpLogicalAnd(m.bool_type, ex, py);
        const Id second = m.OpLogicalAnd(m.bool_type, ey, px);
        corner[j] = m.OpLogicalOr(m.bool_type, first, second);
        // The corner gets -1.0 and the others 1.0, so a plain signed sum gives the fourth vertex
        // without branching.
        sign[j] = m.OpSelect(m.f32, corner[j], m.minus_one, m.one);
    }
    // Picks the corner's index, testing vertex 1 before vertex 2; 0 is the result when neither
    // matches, so corner[0] needs no test.
    const Id inner = m.OpSelect(m.i32, corner[2], m.I32(2), m.i32_zero);
    const Id c = m.OpSelect(m.i32, corner[1], m.I32(1), inner);
    const Id id = m.OpLoad(m.i32, m.invocation_id);
    const Id last = m.OpIEqual(m.bool_type, id, m.I32(3));
    // Rotates the inputs so the corner comes first: c = 1 gives 1, 2, 0 for invocations 0 to 2.
    // Invocation 3 wraps back to c, which keeps its load within the three vertices although the
    // select below discards the value.
    const Id src = m.OpSMod(m.i32, m.OpIAdd(m.i32, c, id), m.I32(3));
    // The fourth corner: the two other corners minus the right-angle one.
    const auto extrapolate = [&](const std::array<Id, 3>& values) {
        std::array<Id, 3> scaled;
        for (u32 j = 0; j < 3; ++j) {
            scaled[j] = m.OpVectorTimesScalar(m.vec4, values[j], sign[j]);
        }
        const Id tail = m.OpFAdd(m.vec4, scaled[1], scaled[2]);
        return m.OpFAdd(m.vec4, scaled[0], tail);
    };
    const Id fourth = extrapolate(p);
    const Id out_vec4 = m.TypePointer(spv::StorageClass::Output, m.vec4);
    const Id source_position = m.InputPosition(src);
    // A single boolean choosing between whole vectors is legal for OpSelect only from SPIR-V 1.4
    // on, so the module version in the constructor must not go below that.
    m.OpStore(m.OpAccessChain(out_vec4, m.gl_out, id, m.i32_zero),
              m.OpSelect(m.vec4, last, fourth, source_position));
    for (const ForwardedInput& input : m.forwarded) {
        std::array<Id, 3> a;
        for (u32 j = 0; j < 3; ++j) {
            a[j] = m.InputAttribute(input, m.I32(j));
        }
        // The signs found from the positions are reused here, so attributes follow the same plane:
        // with vertex 0 as the corner, values 10, 20, 30 give 20 + 30 - 10 = 40.
        const Id extrapolated = extrapolate(a);
        const Id passed = m.InputAttribute(input, src);
        m.OpStore(m.OpAccessChain(out_vec4, input.output, id),
                  m.OpSelect(m.vec4, last, extrapolated, passed));
    }
}

void EmitQuadEvaluation(ListTessellationModule& m) {
    const Id in_f32 = m.TypePointer(spv::StorageClass::Input, m.f32);
    const Id u = m.OpLoad(m.f32, m.OpAccessChain(in_f32, m.tess_coord, m.i32_zero));
    const Id v = m.OpLoad(m.f32, m.OpAccessChain(in_f32, m.tess_coord, m.I32(1)));
    // With every level 1.0 the stage runs at the four corners only: (0,0) 0, (1,0) 1, (0,1) 2,
    // (1,1) 3.
    const Id row = m.OpIMul(m.i32, m.OpConvertFToS(m.i32, v), m.I32(2));
    // The conversion truncates, so it relies on coordinates of exactly 0 or 1: (0,1) gives 1 * 2 +
    // 0 = 2. With higher levels, a coordinate of 0.5 would become 0 and its point would fall onto
    // a corner.
    const Id index = m.OpIAdd(m.i32, row, m.OpConvertFToS(m.i32, u));
    const Id out_vec4 = m.TypePointer(spv::StorageClass::Output, m.vec4);
    // gl_out is a single block in this stage, so one index reaches the position; the control
    // stages need the vertex index first.
    m.OpStore(m.OpAccessChain(out_vec4, m.gl_out, m.i32_zero), m.InputPosition(index));
    for (const ForwardedInput& input : m.forwarded) {
        m.OpStore(input.output, m.InputAttribute(input, index));
    }
}

} // namespace

// Returns the assembled module words for one stage. Each call builds a fresh module, so nothing
// carries over between kinds.
std::vector<u32> EmitListTessellationShader(ListTessellationKind kind, const RuntimeInfo& fs_info) {
    ListTessellationModule m;
    const std::vector<u32> locations = ForwardedLocations(fs_info);
    switch (kind) {
    case ListTessellationKind::RectListControl:
        m.DefineListTessellationInterface(true, locations);
        EmitRectListControl(m);
        break;
    case ListTessellationKind::QuadListControl:
        m.DefineListTessellationInterface(true, locations);
        EmitQuadListControl(m);
        break;
    case ListTessellationKind::QuadEvaluation:
        m.DefineListTessellationInterface(false, locations);
        EmitQuadEvaluation(m);
        break;
    default:
        UNREACHABLE_MSG("List tessellation kind {}", static_cast<u32>(kind));
    }
    // The return and function end are shared by the three kinds, so a body emitter must leave its
    // block open.
    m.OpReturn();
    m.OpFunctionEnd();
    return m.Assemble();
}

} // namespace Shader::Backend::SPIRV
