// The stage interface of a module: the input and output variables of every logical stage, declared
// once while the context is built and only where the Info says the shader reads or writes them, so
// that the module's interface matches the console shader's. Every variable is appended to the
// entry point's interface list in declaration order. Also the typed store of an attribute write
// and the screen-space position conversion of the vertex epilogue.

#include <algorithm>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/number_format.h"

namespace Shader::Backend::SPIRV {

namespace {

/// Colour-target number types that make an integer output.
constexpr u32 NUMBER_TYPE_UINT = 4;
constexpr u32 NUMBER_TYPE_SINT = 5;

/// Vertices per input primitive of a geometry stage, by the GPU primitive type.
u32 GeometryInputVertices(u32 primitive) {
    // The result is the length of gl_in and of each generic input array in DefineGeometryInputs,
    // so both take it from the same call. For example, primitive type 6 gives arrays of 3. A type
    // outside the list stops here instead of producing arrays of the wrong length.
    switch (primitive) {
    case 1:
        return 1;
    case 2:
    case 3:
        return 2;
    case 4:
    case 6:
    case 17:
        return 3;
    case 10:
        return 4;
    case 12:
        return 6;
    default:
        UNREACHABLE();
    }
}

/// Four-component slots needed for `bytes` bytes.
u32 Vec4Slots(u32 bytes) {
    // Rounds up: 16 bytes give 1 slot, 20 bytes give 2 and 0 bytes give 0. Callers test for 0
    // before they build an array, because a SPIR-V array needs a length of at least one.
    return (bytes + 15) / 16;
}

} // namespace

// Common path for the stage variables declared below. A variable with a built-in is decorated
// here. Without one, the caller has to supply the rest: DeclareInput and DeclareOutput add a
// Location, while gl_in carries its built-ins on the members of its block.
Id EmitContext::DeclareInterfaceVariable(Id type, std::optional<spv::BuiltIn> builtin,
                                         spv::StorageClass storage, Id initializer) {
    const Id variable = AddGlobalVariable(TypePointer(storage, type), storage, initializer);
    if (builtin) {
        Decorate(variable, spv::Decoration::BuiltIn, *builtin);
    }
    // SPIR-V requires each Input and Output variable an entry point uses to be in its interface
    // list, so a variable created without this step would make the module invalid.
    interfaces.push_back(variable);
    return variable;
}

// `location` is the first location used. An array of vec4 takes one location per element from
// there on, so the next free location depends on the type passed in.
Id EmitContext::DeclareInput(Id type, u32 location) {
    const Id variable = DeclareInterfaceVariable(type, std::nullopt, spv::StorageClass::Input);
    Decorate(variable, spv::Decoration::Location, location);
    return variable;
}

Id EmitContext::DeclareOutput(Id type, u32 location) {
    const Id variable = DeclareInterfaceVariable(type, std::nullopt, spv::StorageClass::Output);
    Decorate(variable, spv::Decoration::Location, location);
    return variable;
}

// Declares the subgroup inputs that do not depend on the stage, then those of the one logical
// stage of this module. Ids of inputs that are not declared are left as they were, so the code
// that reads an attribute relies on the same load information that is tested here.
void EmitContext::DefineInputs() {
    // The entry is used as a bit mask: `!= 0` accepts a load of any component, while `& 1u` looks
    // at bit 0 alone, for attributes that are a single value.
    const auto loads = [this](IR::Attribute attribute) {
        return info.attribute_loads[static_cast<u32>(attribute)];
    };
    const auto input = [this](Id type, spv::BuiltIn builtin) {
        return DeclareInterfaceVariable(type, builtin, spv::StorageClass::Input);
    };
    // Flat is only allowed on fragment inputs: Vulkan rejects it on the inputs of other stages.
    const bool fragment = l_stage == SwStage::Fragment;
    if (info.uses_group_nonuniform) {
        subgroup_local_invocation_id = input(u32_id, spv::BuiltIn::SubgroupLocalInvocationId);
        if (fragment) {
            // Vulkan demands Flat on integer inputs of a fragment shader, built-ins included,
            // since integers cannot be interpolated.
            Decorate(subgroup_local_invocation_id, spv::Decoration::Flat);
        }
    }
    if (loads(IR::Attribute::SubgroupLtMask) != 0) {
        subgroup_lt_mask = input(u32vec_id[4], spv::BuiltIn::SubgroupLtMask);
        if (fragment) {
            Decorate(subgroup_lt_mask, spv::Decoration::Flat);
        }
    }
    switch (l_stage) {
    case SwStage::Fragment:
        DefineFragmentInputs();
        break;
    case SwStage::TessellationControl: {
        // These three are declared for each hull shader without looking at the attribute loads.
        invocation_id = input(u32_id, spv::BuiltIn::InvocationId);
        patch_vertices = input(u32_id, spv::BuiltIn::PatchVertices);
        primitive_id = input(u32_id, spv::BuiltIn::PrimitiveId);
        const u32 slots = Vec4Slots(runtime_info.hull.in_cp_stride);
        if (slots > 0) {
            const Id vertex = TypeArray(f32vec_id[4], ConstU32(slots));
            // The outer dimension is the vertex within the patch and takes no locations; the inner
            // one is the vec4 slot. A stride of 40 bytes gives 3 slots, so the variable is a 32 by
            // 3 array at locations 0 to 2. These have to line up with the out_attrs array of the
            // vertex shader that runs as the Local stage.
            in_attrs = Name(DeclareInput(TypeArray(vertex, ConstU32(32u)), 0), "in_attrs");
        }
        break;
    }
    case SwStage::TessellationEval: {
        tess_coord = input(f32vec_id[3], spv::BuiltIn::TessCoord);
        primitive_id = input(u32_id, spv::BuiltIn::PrimitiveId);
        // This slot count also sets where the patch inputs start, so the domain's stride must give
        // the same count as the hull's out_cp_stride, or the two stages would place the patch
        // constants at different locations.
        const u32 slots = Vec4Slots(runtime_info.domain.out_cp_stride);
        if (slots > 0) {
            const Id vertex = TypeArray(f32vec_id[4], ConstU32(slots));
            in_attrs = Name(DeclareInput(TypeArray(vertex, ConstU32(32u)), 0), "in_attrs");
        }
        for (u32 k = 0; k < 30; ++k) {
            if ((info.uses_patches >> k) & 1u) {
                // Patch constants follow the per-vertex slots, with a location reserved for each k
                // whether it is used or not. With 2 slots, patch 0 is at location 2 and patch 5 at
                // location 7, even if patches 1 to 4 are unused, so a location does not depend on
                // the other bits.
                patches[k] = DeclareInput(f32vec_id[4], slots + k);
                Decorate(patches[k], spv::Decoration::Patch);
                Name(patches[k], fmt::format("patch_in{}", k));
            }
        }
        break;
    }
    case SwStage::Vertex:
        DefineVertexInputs();
        break;
    case SwStage::Geometry:
        DefineGeometryInputs();
        break;
    case SwStage::Compute: {
        // WorkgroupIndex gets no variable of its own. A load of it brings in both the workgroup's
        // id and the workgroup counts, even when the shader does not load WorkgroupId itself.
        const bool index = loads(IR::Attribute::WorkgroupIndex) != 0;
        if (loads(IR::Attribute::WorkgroupId) != 0 || index) {
            workgroup_id = input(u32vec_id[3], spv::BuiltIn::WorkgroupId);
        }
        if (index) {
            num_workgroups = input(u32vec_id[3], spv::BuiltIn::NumWorkgroups);
        }
        if (loads(IR::Attribute::LocalInvocationId) != 0) {
            local_invocation_id = input(u32vec_id[3], spv::BuiltIn::LocalInvocationId);
        }
        if (loads(IR::Attribute::LocalInvocationIndex) & 1u) {
            local_invocation_index = input(u32_id, spv::BuiltIn::LocalInvocationIndex);
        }
        break;
    }
    }
}

// Declares the built-ins first, then the barycentrics, then the parameters. The sample index has
// to be handled before the barycentrics, which check whether it already exists.
void EmitContext::DefineFragmentInputs() {
    const auto loads = [this](IR::Attribute attribute) {
        return info.attribute_loads[static_cast<u32>(attribute)];
    };
    const auto input = [this](Id type, spv::BuiltIn builtin) {
        return DeclareInterfaceVariable(type, builtin, spv::StorageClass::Input);
    };
    const bool amd = profile.supports_amd_explicit_vertex_parameter != 0;
    const bool khr = profile.supports_fragment_shader_barycentric != 0;
    // The pull-model barycentrics have a built-in of their own only in the AMD extension. Without
    // it, loading them brings in the fragment's position as well.
    if (loads(IR::Attribute::FragCoord) != 0 ||
        (loads(IR::Attribute::BaryCoordPullModel) != 0 && !amd)) {
        frag_coord = input(f32vec_id[4], spv::BuiltIn::FragCoord);
    }
    if (loads(IR::Attribute::IsFrontFace) & 1u) {
        front_facing = input(bool_id, spv::BuiltIn::FrontFacing);
    }
    if (loads(IR::Attribute::RenderTargetIndex) != 0) {
        layer_input = input(u32_id, spv::BuiltIn::Layer);
        Decorate(layer_input, spv::Decoration::Flat);
    }
    // SampleId and the Sample decoration need per-sample shading, whatever else asked for it.
    const auto declare_sample_id = [&] {
        AddCapability(spv::Capability::SampleRateShading);
        sample_id = input(u32_id, spv::BuiltIn::SampleId);
        Decorate(sample_id, spv::Decoration::Flat);
    };
    // Must stay ahead of the barycentric section: that section declares the sample index itself if
    // sample_id is still empty.
    if (loads(IR::Attribute::SampleIndex) & 1u) {
        declare_sample_id();
    }
    if (loads(IR::Attribute::IsHelperInvocation) & 1u) {
        helper_invocation = input(bool_id, spv::BuiltIn::HelperInvocation);
    }
    if (loads(IR::Attribute::SampleMask) & 1u) {
        // SPIR-V defines SampleMask as an array of 32-bit integers, so even a mask that fits one
        // word needs an array of length one.
        sample_mask_input = input(TypeArray(u32_id, u32_one), spv::BuiltIn::SampleMask);
    }

    // Barycentrics: the AMD built-ins one by one, or the KHR ones, of which the perspective one
    // serves every smooth row.
    Id shared_khr;
    // Creates the variable on first use and returns the same id afterwards, because an entry point
    // may have only one Input variable for a given built-in. A shader that loads the smooth,
    // centroid and sample rows thus gets three members with one id, and a shader that loads none
    // gets no variable.
    const auto khr_smooth = [&] {
        if (!shared_khr) {
            shared_khr = input(f32vec_id[3], spv::BuiltIn::BaryCoordKHR);
        }
        return shared_khr;
    };
    if (loads(IR::Attribute::BaryCoordSmooth) != 0) {
        // AMD support takes priority when both extensions are present. The AMD variable has two
        // components and the KHR one three, so the code that reads the id must make the same
        // choice. With neither extension the id stays unset.
        if (amd) {
            bary_coord_smooth = input(f32vec_id[2], spv::BuiltIn::BaryCoordSmoothAMD);
        } else if (khr) {
            bary_coord_smooth = khr_smooth();
        }
    }
    if (loads(IR::Attribute::BaryCoordPullModel) != 0) {
        if (amd) {
            bary_coord_pull_model = input(f32vec_id[3], spv::BuiltIn::BaryCoordPullModelAMD);
        } else if (khr) {
            bary_coord_pull_model = khr_smooth();
        }
    }
    if (loads(IR::Attribute::BaryCoordSmoothCentroid) != 0) {
        if (amd) {
            bary_coord_smooth_centroid =
                input(f32vec_id[2], spv::BuiltIn::BaryCoordSmoothCentroidAMD);
        } else if (khr) {
            // This is the shared variable, which carries no centroid decoration; where it is
            // evaluated is up to the code that reads it.
            bary_coord_smooth_centroid = khr_smooth();
        }
    }
    if (loads(IR::Attribute::BaryCoordSmoothSample) != 0) {
        if (amd) {
            bary_coord_smooth_sample = input(f32vec_id[2], spv::BuiltIn::BaryCoordSmoothSampleAMD);
        } else if (khr) {
            bary_coord_smooth_sample = khr_smooth();
            // InterpolateAtSample needs the sample's index.
            if (!sample_id) {
                // Guarded because the shader may also load SampleIndex, in which case the variable
                // exists already and a second one would repeat the built-in.
                declare_sample_id();
            }
        }
    }
    if (loads(IR::Attribute::BaryCoordNoPersp) != 0) {
        if (amd) {
            bary_coord_nopersp = input(f32vec_id[2], spv::BuiltIn::BaryCoordNoPerspAMD);
        } else if (khr) {
            bary_coord_nopersp = input(f32vec_id[3], spv::BuiltIn::BaryCoordNoPerspKHR);
        }
    }
    if (loads(IR::Attribute::BaryCoordNoPerspSample) != 0) {
        if (amd) {
            bary_coord_nopersp_sample =
                input(f32vec_id[2], spv::BuiltIn::BaryCoordNoPerspSampleAMD);
        } else if (khr) {
            bary_coord_nopersp_sample = input(f32vec_id[3], spv::BuiltIn::BaryCoordNoPerspKHR);
        }
    }

    // Parameters: input j at location C + its parameter index, where C is 1 when the clip
    // attribute takes location 0.
    const u32 clip = runtime_info.clip_attribute_count;
    // Counts the clip attribute too when there is one. With a count of 5 and clip 1, the loop
    // below covers parameters 0 to 3 and record 4 is left for the clip attribute.
    const u32 count = runtime_info.num_fs_inputs;
    ASSERT(clip <= 1);
    // Written as a sum because `count - clip` would wrap around to a huge bound if count were 0
    // while clip is 1.
    for (u32 j = 0; j + clip < count; ++j) {
        // Stops past Param31 (the attribute arithmetic's own check), before the tables are read.
        static_cast<void>(IR::Attribute::Param0 + static_cast<int>(j));
        const PsInput& ps_input = runtime_info.fs_inputs[j];
        // An input that has a default but is also flat shaded does not take this exit and gets a
        // variable like the others. For a skipped input, input_params[j] is not filled in.
        if (ps_input.uses_default && !ps_input.flat_shaded) {
            continue; // a constant the translator supplies
        }
        const InputInterpolation interpolation = info.fs_input_interpolation[j];
        // The location follows the parameter the vertex side exported, not the input's own
        // position j. With clip 1 and source parameter 3 the location is 4, which is where
        // DefineOutputs puts Param3 when it shifts for the clip attribute.
        const u32 location = clip + ps_input.source_param;
        const bool per_vertex = interpolation.kind == InputInterpolation::CUSTOM;
        Id variable;
        if (per_vertex && khr) {
            variable = DeclareInput(TypeArray(f32vec_id[4], ConstU32(3u)), location);
            Name(variable, fmt::format("fs_in_attr{}_p", j));
        } else {
            variable = DeclareInput(f32vec_id[4], location);
            Name(variable, fmt::format("fs_in_attr{}", j));
        }
        switch (interpolation.kind) {
        case InputInterpolation::CUSTOM:
            Decorate(variable, amd ? spv::Decoration::ExplicitInterpAMD
                                   : spv::Decoration::PerVertexKHR);
            break;
        // Perspective-correct interpolation is what SPIR-V does without a decoration, so nothing
        // is added.
        case InputInterpolation::SMOOTH:
            break;
        case InputInterpolation::FLAT:
            Decorate(variable, spv::Decoration::Flat);
            break;
        // Each remaining kind is taken as linear in screen space, so a new kind added to
        // InputInterpolation would land here unnoticed.
        default:
            Decorate(variable, spv::Decoration::NoPerspective);
            break;
        }
        // Zero adds no decoration, CENTROID has its own, and any other value is treated as
        // per-sample, which needs the extra capability.
        if (interpolation.sampling == InputInterpolation::CENTROID) {
            Decorate(variable, spv::Decoration::Centroid);
        } else if (interpolation.sampling != 0) {
            AddCapability(spv::Capability::SampleRateShading);
            Decorate(variable, spv::Decoration::Sample);
        }
        // The variable is a whole vec4, but pointer_type addresses one float: a read goes through
        // an access chain to a single component.
        input_params[j] = {.ids = {variable},
                           .pointer_type = input_f32,
                           .component_type = f32_id,
                           .num_components = 4,
                           .per_vertex = per_vertex};
    }
    if (clip == 1) {
        // The clip attribute is counted among the inputs and its record follows the parameters.
        ASSERT(count >= 1 && count - 1 < input_params.size());
        // Takes location 0, which the parameters above leave free by adding `clip`. The vertex
        // stage writes its clip attribute to the same location.
        const Id variable = Name(DeclareInput(f32vec_id[4], 0), "cldist_attr0");
        input_params[count - clip] = {.ids = {variable},
                                      .pointer_type = input_f32,
                                      .component_type = f32_id,
                                      .num_components = 4};
    }
}

void EmitContext::DefineVertexInputs() {
    const auto loads = [this](IR::Attribute attribute) {
        return info.attribute_loads[static_cast<u32>(attribute)];
    };
    const auto input = [this](spv::BuiltIn builtin) {
        return DeclareInterfaceVariable(u32_id, builtin, spv::StorageClass::Input);
    };
    // Both indices are declared for each vertex shader. Vulkan's VertexIndex already includes the
    // draw's base vertex and InstanceIndex its base instance, so the separate base inputs are
    // needed only when the shader loads them.
    vertex_index = input(spv::BuiltIn::VertexIndex);
    instance_index = input(spv::BuiltIn::InstanceIndex);
    if (loads(IR::Attribute::BaseVertex) & 1u) {
        base_vertex = input(spv::BuiltIn::BaseVertex);
    }
    if (loads(IR::Attribute::BaseInstance) & 1u) {
        base_instance = input(spv::BuiltIn::BaseInstance);
    }
    const std::optional<FetchShaderLayout> layout = ParseFetchShader(info);
    // A shader without a fetch shader has no vertex attributes to declare, and only the built-ins
    // above remain.
    if (!layout) {
        return;
    }
    for (const FetchAttribute& attribute : layout->attributes) {
        // The ordinal is both the location and the index into input_params, so it is checked
        // before either use.
        ASSERT(attribute.ordinal < input_params.size());
        const FetchSharp sharp = GetSharp(attribute, info);
        // The bound buffer's format decides the variable's type, as Vulkan requires the shader
        // input and the vertex format to agree on float, signed or unsigned. The module is
        // therefore tied to that class of format: a buffer that changes from Uint to a float
        // format needs another module.
        const AmdGpu::NumberFormat format = AmdGpu::EffectiveNumberFormat(
            static_cast<AmdGpu::NumberFormat>(sharp.NumberFormat()),
            static_cast<AmdGpu::DataFormat>(sharp.DataFormat()));
        // Four components are declared whatever the format holds; Vulkan fills missing ones with
        // 0, 0 and 1 for y, z and w.
        AttributeVariable record{.num_components = 4};
        Id type;
        if (format == AmdGpu::NumberFormat::Uint) {
            type = u32vec_id[4];
            record.pointer_type = input_u32;
            record.component_type = u32_id;
            record.is_integer = true;
        } else if (format == AmdGpu::NumberFormat::Sint) {
            type = i32vec_id[4];
            record.pointer_type = input_s32;
            record.component_type = i32_id;
            record.is_integer = true;
        } else {
            type = f32vec_id[4];
            record.pointer_type = input_f32;
            record.component_type = f32_id;
        }
        // Index source 0 is the vertex index; the others step per instance.
        const bool per_instance = attribute.index_vgpr != 0;
        const Id variable = DeclareInput(type, attribute.ordinal);
        Name(variable, per_instance ? fmt::format("vs_instance_attr{}", attribute.ordinal)
                                    : fmt::format("vs_in_attr{}", attribute.ordinal));
        record.ids[0] = variable;
        input_params[attribute.ordinal] = record;
    }
}

void EmitContext::DefineGeometryInputs() {
    primitive_id = DeclareInterfaceVariable(u32_id, spv::BuiltIn::PrimitiveId,
                                            spv::StorageClass::Input);
    // A geometry shader may read its invocation: without the input the read had no variable.
    if (info.attribute_loads[static_cast<u32>(IR::Attribute::InvocationId)] != 0) {
        invocation_id = DeclareInterfaceVariable(u32_id, spv::BuiltIn::InvocationId,
                                                 spv::StorageClass::Input);
    }
    // The block's ClipDistance member needs the capability even when nothing reads it.
    AddCapability(spv::Capability::ClipDistance);
    // The member order is fixed: position 0, point size 1, clip distance 2. Access chains into
    // gl_in use these indices, so a reordering has to be matched by the names, the decorations and
    // the code that reads the block.
    const Id block =
        Name(TypeStruct(f32vec_id[4], f32_id, TypeArray(f32_id, u32_one)), "gl_PerVertex");
    MemberName(block, 0, "gl_Position");
    MemberName(block, 1, "gl_PointSize");
    MemberName(block, 2, "gl_ClipDistance");
    MemberDecorate(block, 0, spv::Decoration::BuiltIn, static_cast<u32>(spv::BuiltIn::Position));
    MemberDecorate(block, 1, spv::Decoration::BuiltIn, static_cast<u32>(spv::BuiltIn::PointSize));
    MemberDecorate(block, 2, spv::Decoration::BuiltIn,
                   static_cast<u32>(spv::BuiltIn::ClipDistance));
    // Built-in members must live in a struct decorated as Block, which is why gl_in itself is
    // declared without a built-in below.
    Decorate(block, spv::Decoration::Block);
    const u32 vertices = GeometryInputVertices(runtime_info.geometry.gs_input_primitive);
    gl_in = Name(DeclareInterfaceVariable(TypeArray(block, ConstU32(vertices)), std::nullopt,
                                          spv::StorageClass::Input),
                 "gl_in");
    // The first slot of an input vertex is the position; a vertex of fewer than four dwords has
    // no generic slot.
    const u32 slots = runtime_info.geometry.gs_input_vertex_dwords / 4;
    // Slot n of the vertex goes to location n - 1, since slot 0 is the position. With 12 dwords
    // there are 3 slots and locations 0 and 1 are declared; with 4 dwords none are. Comparing `i +
    // 1` avoids the wrap that `slots - 1` would have at 0 slots.
    for (u32 i = 0; i + 1 < slots && i < input_params.size(); ++i) {
        const Id variable = DeclareInput(TypeArray(f32vec_id[4], ConstU32(vertices)), i);
        Name(variable, fmt::format("gs_in_attr{}", i));
        // per_vertex tells the reader that the variable is an array over the primitive's vertices,
        // so a vertex index has to come before the component index.
        input_params[i] = {.ids = {variable},
                           .pointer_type = input_f32,
                           .component_type = f32_id,
                           .num_components = 4,
                           .per_vertex = true};
    }
}

// Shared by the vertex, tessellation evaluation and geometry stages. Position is declared
// unconditionally, so ConvertPositionToClipSpace has a variable to load; the others depend on the
// attribute stores.
void EmitContext::DefineVertexBuiltinOutputs() {
    const auto stores = [this](IR::Attribute attribute) {
        return info.attribute_stores[static_cast<u32>(attribute)];
    };
    const auto output = [this](Id type, spv::BuiltIn builtin, Id initializer = Id{}) {
        return DeclareInterfaceVariable(type, builtin, spv::StorageClass::Output, initializer);
    };
    output_position = output(f32vec_id[4], spv::BuiltIn::Position);
    // Unwritten distances stay 0.0.
    const auto distances = [&](spv::BuiltIn builtin) {
        // Zero is the neutral value: a distance clips or culls only when it is negative. A shader
        // that writes two of the eight distances therefore loses nothing to the six it leaves
        // alone.
        const Id type = TypeArray(f32_id, ConstU32(8u));
        const std::array<Id, 8> zeros{f32_zero, f32_zero, f32_zero, f32_zero,
                                      f32_zero, f32_zero, f32_zero, f32_zero};
        return output(type, builtin, ConstantComposite(type, zeros));
    };
    // Under emulation the distances travel in an ordinary output at location 0, which
    // DefineOutputs declares, and the built-in is left out. This condition must agree with
    // clip_attribute there, or the distances would be declared twice or not at all.
    const bool emulated = stage == HwStage::Vertex && l_stage == SwStage::Vertex &&
                          profile.clip_distance_emulation;
    if (stores(IR::Attribute::ClipDistance) != 0 && !emulated) {
        AddCapability(spv::Capability::ClipDistance);
        clip_distances = distances(spv::BuiltIn::ClipDistance);
    }
    // Cull distances are not part of the emulation and use the built-in in either case.
    if (stores(IR::Attribute::CullDistance) != 0) {
        AddCapability(spv::Capability::CullDistance);
        cull_distances = distances(spv::BuiltIn::CullDistance);
    }
    if (stores(IR::Attribute::PointSize) != 0) {
        output_point_size = output(f32_id, spv::BuiltIn::PointSize);
    }
    if (stores(IR::Attribute::RenderTargetIndex) != 0) {
        output_layer = output(u32_id, spv::BuiltIn::Layer);
    }
    if (stores(IR::Attribute::ViewportIndex) != 0) {
        output_viewport_index = output(u32_id, spv::BuiltIn::ViewportIndex);
    }
}

void EmitContext::DefineOutputs() {
    const auto stores = [this](IR::Attribute attribute) {
        return info.attribute_stores[static_cast<u32>(attribute)];
    };
    // Takes the parameter index and the location separately because they differ by one when the
    // clip attribute occupies location 0. The record is stored under k, so code that writes a
    // parameter need not know about the shift.
    const auto param_output = [&](u32 k, u32 location) {
        const Id variable = Name(DeclareOutput(f32vec_id[4], location), fmt::format("out_attr{}", k));
        output_params[k] = {.ids = {variable},
                            .pointer_type = output_f32,
                            .component_type = f32_id,
                            .num_components = 4};
    };
    switch (l_stage) {
    case SwStage::Fragment:
        DefineFragmentOutputs();
        break;
    case SwStage::TessellationControl: {
        if (info.stores_tess_level_outer) {
            // Vulkan fixes the sizes at four outer and two inner levels, whatever the patch domain
            // uses. Patch marks them as one value per patch instead of one per control point.
            tess_level_outer = DeclareInterfaceVariable(TypeArray(f32_id, ConstU32(4u)),
                                                        spv::BuiltIn::TessLevelOuter,
                                                        spv::StorageClass::Output);
            Decorate(tess_level_outer, spv::Decoration::Patch);
        }
        if (info.stores_tess_level_inner) {
            tess_level_inner = DeclareInterfaceVariable(TypeArray(f32_id, ConstU32(2u)),
                                                        spv::BuiltIn::TessLevelInner,
                                                        spv::StorageClass::Output);
            Decorate(tess_level_inner, spv::Decoration::Patch);
        }
        const HullRuntimeInfo& hull = runtime_info.hull;
        const u32 slots = Vec4Slots(hull.out_cp_stride);
        if (slots > 0) {
            // The outer array has one entry per output control point. A pass-through hull outputs
            // as many points as it receives; otherwise the thread count gives the number, as the
            // control shader runs once for each output point.
            const u32 points = hull.PassThroughHullStage() ? hull.in_cp_count : hull.thread_count;
            const Id point = TypeArray(f32vec_id[4], ConstU32(slots));
            out_attrs = Name(DeclareOutput(TypeArray(point, ConstU32(points)), 0), "out_attrs");
        }
        for (u32 k = 0; k < 30; ++k) {
            if ((info.uses_patches >> k) & 1u) {
                // Must mirror the patch inputs of the evaluation stage: same slot base, same k,
                // unused locations left empty.
                patches[k] = DeclareOutput(f32vec_id[4], slots + k);
                Decorate(patches[k], spv::Decoration::Patch);
                Name(patches[k], fmt::format("patch_out{}", k));
            }
        }
        break;
    }
    case SwStage::TessellationEval:
        DefineVertexBuiltinOutputs();
        for (u32 k = 0; k < output_params.size(); ++k) {
            // Locations equal parameter indices in this stage: the clip attribute, and the shift
            // it causes, exist only for a vertex shader.
            if (stores(IR::Attribute::Param0 + static_cast<int>(k)) != 0) {
                param_output(k, k);
            }
        }
        break;
    case SwStage::Vertex: {
        DefineVertexBuiltinOutputs();
        // A Local vertex shader feeds the hull, so its outputs are one array of slots starting at
        // location 0 rather than separate parameters. It has no outer vertex dimension, because
        // each invocation writes a single vertex. The break skips the parameter outputs below.
        if (stage == HwStage::Local) {
            const u32 slots = Vec4Slots(runtime_info.ls_output_stride);
            if (slots > 0) {
                out_attrs =
                    Name(DeclareOutput(TypeArray(f32vec_id[4], ConstU32(slots)), 0), "out_attrs");
            }
            break;
        }
        // The fragment shader learns of this attribute through clip_attribute_count, which has to
        // be 1 exactly when this is true; otherwise each of its parameters would be read one
        // location off.
        const bool clip_attribute = stage == HwStage::Vertex && profile.clip_distance_emulation &&
                                    stores(IR::Attribute::ClipDistance) != 0;
        const u32 shift = clip_attribute ? 1 : 0;
        for (u32 k = 0; k < output_params.size(); ++k) {
            if (stores(IR::Attribute::Param0 + static_cast<int>(k)) != 0) {
                param_output(k, k + shift);
            }
        }
        if (clip_attribute) {
            clip_attribute_output = Name(DeclareOutput(f32vec_id[4], 0), "cldist_attr0");
        }
        break;
    }
    case SwStage::Geometry:
        DefineVertexBuiltinOutputs();
        // Goes by the attribute count and not by the store masks, so locations 0 up to the count
        // are declared without gaps even if the shader leaves some unwritten.
        for (u32 k = 0; k < std::min<u32>(info.gs_output_attribute_count, 32); ++k) {
            param_output(k, k);
        }
        break;
    // A compute shader has no stage outputs; it is listed so that it does not reach the
    // UNREACHABLE below.
    case SwStage::Compute:
        break;
    default:
        UNREACHABLE();
    }
}

void EmitContext::DefineFragmentOutputs() {
    const auto stores = [this](IR::Attribute attribute) {
        return info.attribute_stores[static_cast<u32>(attribute)];
    };
    if (stores(IR::Attribute::Depth) & 1u) {
        frag_depth =
            DeclareInterfaceVariable(f32_id, spv::BuiltIn::FragDepth, spv::StorageClass::Output);
    }
    if (stores(IR::Attribute::SampleMask) & 1u) {
        sample_mask_output = DeclareInterfaceVariable(
            TypeArray(u32_id, u32_one), spv::BuiltIn::SampleMask, spv::StorageClass::Output);
    }
    // Without stencil export the write is left with no variable and frag_stencil_ref stays unset.
    // The type is signed to match the bitcast in OutputAttrComponentType.
    if ((stores(IR::Attribute::StencilRef) & 1u) && profile.supports_stencil_export) {
        frag_stencil_ref = DeclareInterfaceVariable(i32_id, spv::BuiltIn::FragStencilRefEXT,
                                                    spv::StorageClass::Output);
    }
    u32 declared = 0;
    // Locations keep the target's own index: a shader that writes targets 0 and 2 declares
    // locations 0 and 2 and leaves 1 empty.
    for (u32 i = 0; i < frag_outputs.size(); ++i) {
        if (stores(IR::Attribute::RenderTarget0 + static_cast<int>(i)) == 0) {
            continue;
        }
        AttributeVariable record{.num_components = 4};
        Id type;
        // The variable has to agree with the attachment on float, signed or unsigned, so the
        // module depends on the number type of the bound colour buffer. Types other than the two
        // integer ones give a float output.
        switch (runtime_info.color_buffers[i].NumberType()) {
        case NUMBER_TYPE_UINT:
            type = u32vec_id[4];
            record.pointer_type = output_u32;
            record.component_type = u32_id;
            record.is_integer = true;
            break;
        case NUMBER_TYPE_SINT:
            type = i32vec_id[4];
            record.pointer_type = output_s32;
            record.component_type = i32_id;
            record.is_integer = true;
            break;
        default:
            type = f32vec_id[4];
            record.pointer_type = output_f32;
            record.component_type = f32_id;
            break;
        }
        Id variable;
        if (runtime_info.dual_source_blending) {
            // Targets 0 and 1 become the two sources of the blend at location 0.
            variable = DeclareOutput(type, 0);
            // Location and Index together identify the output: target 0 becomes index 0 and target
            // 1 index 1, both at location 0.
            Decorate(variable, spv::Decoration::Index, i);
        } else {
            variable = DeclareOutput(type, i);
        }
        record.ids[0] = Name(variable, fmt::format("frag_color{}", i));
        frag_outputs[i] = record;
        ++declared;
    }
    ASSERT_MSG(!runtime_info.dual_source_blending || declared <= 2,
               "Dual source blending enabled, there must be at most two MRT exports");
}

// Stores one component through a pointer the caller has already made. It takes the type from the
// records filled in by DefineOutputs, which must have run first. For an integer target, a value
// holding 1.0 is stored as 1065353216, the same 32 bits, and not as 1.
void EmitContext::OutputAttrComponentType(IR::Attribute attribute, Id value, Id pointer) {
    const u32 raw = static_cast<u32>(attribute);
    Id type = f32_id;
    bool integer = false;
    // The attribute's number is used directly as the index, which relies on the render targets
    // being the first entries of IR::Attribute, in order.
    if (raw <= static_cast<u32>(IR::Attribute::RenderTarget7)) {
        type = frag_outputs[raw].component_type;
        integer = frag_outputs[raw].is_integer;
    } else if (raw >= static_cast<u32>(IR::Attribute::Param0) &&
               raw <= static_cast<u32>(IR::Attribute::Param31)) {
        const AttributeVariable& record = output_params[raw - static_cast<u32>(IR::Attribute::Param0)];
        type = record.component_type;
        integer = record.is_integer;
    } else {
        // The first group stays with the float defaults set above. The integer groups must name
        // the type their variable was declared with, since SPIR-V rejects a store whose value and
        // pointer types differ. An attribute added as an output also needs a case here.
        switch (attribute) {
        case IR::Attribute::Depth:
        case IR::Attribute::Position0:
        case IR::Attribute::ClipDistance:
        case IR::Attribute::CullDistance:
        case IR::Attribute::PointSize:
            break;
        case IR::Attribute::RenderTargetIndex:
        case IR::Attribute::ViewportIndex:
        case IR::Attribute::SampleMask:
            type = u32_id;
            integer = true;
            break;
        case IR::Attribute::StencilRef:
            type = i32_id;
            integer = true;
            break;
        default:
            UNREACHABLE_MSG("Write attribute {}", attribute);
        }
    }
    // Integer outputs receive the bits the console shader computed, not a converted value.
    OpStore(pointer, integer ? OpBitcast(type, value) : value);
}

// Reads the position back from the output variable and overwrites it, so it must run after the
// shader's last position write and once per written vertex; a second run would convert the result
// again. Z and w pass through unchanged.
void EmitContext::ConvertPositionToClipSpace() {
    // There is a single set of offsets and scales in the push constants, so a shader that picks
    // its viewport cannot be served.
    ASSERT_MSG(info.attribute_stores[static_cast<u32>(IR::Attribute::ViewportIndex)] == 0,
               "Multi-viewport with shader clip space conversion not yet implemented.");
    const Id position = OpLoad(f32vec_id[4], output_position);
    const Id x = OpCompositeExtract(f32_id, position, 0u);
    const Id y = OpCompositeExtract(f32_id, position, 1u);
    const Id z = OpCompositeExtract(f32_id, position, 2u);
    const Id w = OpCompositeExtract(f32_id, position, 3u);
    const Id pointer = TypePointer(spv::StorageClass::PushConstant, f32_id);
    // The member numbers are tied to the layout of the push constant block: x offset, y offset, x
    // scale, y scale as members 0 to 3.
    const auto push = [&](u32 member) {
        return OpLoad(f32_id, OpAccessChain(pointer, push_data, ConstU32(member)));
    };
    const Id xoffset = push(0);
    const Id yoffset = push(1);
    const Id xscale = push(2);
    const Id yscale = push(3);
    // The host viewport is centred on the largest one the device offers, capped at 16384.
    const auto half = [](u32 size) {
        // A limit of 4096 gives 2048 and one of 32768 gives 8192. The bound can be 16385 because
        // integer division turns both 16384 and 16385 into 8192.
        return size > 16385 ? 8192.0f : static_cast<f32>(size / 2);
    };
    // The half sizes become constants of the module, so the host viewport has to be set up from
    // the same device limits for the conversion to hold.
    const Id half_width = Constant(f32_id, half(profile.max_viewport_width));
    const Id half_height = Constant(f32_id, half(profile.max_viewport_height));
    const Id one = Constant(f32_id, 1.0f);
    // Computes (v * scale + offset) / half_size - 1, which maps 0 to twice the half size onto -1
    // to 1. With a half size of 8192, scale 1 and offset 0, an input of 0 gives -1, 8192 gives 0
    // and 16384 gives 1.
    const auto convert = [&](Id v, Id scale, Id offset, Id half_size) {
        return OpFSub(f32_id, OpFDiv(f32_id, OpFAdd(f32_id, OpFMul(f32_id, v, scale), offset),
                                     half_size),
                      one);
    };
    const Id x_clip = convert(x, xscale, xoffset, half_width);
    const Id y_clip = convert(y, yscale, yoffset, half_height);
    OpStore(output_position, OpCompositeConstruct(f32vec_id[4], x_clip, y_clip, z, w));
}

} // namespace Shader::Backend::SPIRV
