#pragma once

// The SPIR-V module of one shader under construction, with everything its emitters share: the
// type and constant ids, the push-constant block, shared memory, the buffer table, the support
// functions and the emission state of the driver. One context lives for one EmitSPIRV call on one
// compile thread; no id of one context means anything in another.

#include <array>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "adapters/spirv/module.h"
#include "common/types.h"
#include "shader_recompiler/backend/spirv/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

using Spirv::Id;

/// Buffer kinds of the buffer table (the `BufferResource` kind).
enum class BufferType : u8 {
    Guest = 0,
    Flatbuf = 1,
    BdaPagetable = 2,
    FaultBuffer = 3,
    GdsBuffer = 4,
    SharedMemory = 5,
    ClipPlanes = 6,
};

/// The element types a buffer may be viewed as; indexes BufferDefinition::views.
enum class BufferAlias : u32 { U8 = 0, U16 = 1, U32 = 2, F32 = 3, U64 = 4 };

/// One typed view of a buffer: its StorageBuffer variable and the pointer type of one element.
struct BufferView {
    Id id;
    Id pointer_type;
};

/// One buffer of the shader, at the position of its `BufferResource` in the Info.
struct BufferDefinition {
    u32 binding{}; ///< the buffer slot, from Bindings::buffer_index
    BufferType buffer_type{};
    Id offset;        ///< "buf{}_off": offset within the binding in bytes (0: not loaded)
    Id offset_word;   ///< "buf{}_word_off": the same in 16-bit units
    Id offset_dwords; ///< "buf{}_dword_off": in 32-bit units
    Id offset_qwords; ///< "buf{}_qword_off": in 64-bit units
    std::array<BufferView, 5> views{};

    const BufferView& View(BufferAlias alias) const { return views[static_cast<u32>(alias)]; }
};

/// One image of the shader, at the position of its `ImageResource` in the Info.
struct ImageDefinition {
    Id scalar_type;     ///< the element type: u32_id, i32_id or f32_id
    Id vector_type;     ///< its four-component vector
    Id id;              ///< the variable (an array of one image per mip level when per_mip)
    Id sampled_type;    ///< storage: the scalar element type; sampled: the OpTypeSampledImage
    Id image_type;      ///< the OpTypeImage (of one element when per_mip)
    u32 view_type{};    ///< the T# type the view has (8 1D ... 14 2D multisample; cubes are 13)
    bool is_integer{};  ///< results and texels are bitcast to and from f32 vectors
    bool is_storage{};  ///< written: a storage image
    bool per_mip{};     ///< bound as one view per mip level
    u32 mip_views{1};   ///< the number of views bound
};

/// One interface attribute of the stage (a parameter, a colour output, the clip attribute).
struct AttributeVariable {
    /// The variable; after the prologue has loaded a per-vertex input, its values at vertices 0,
    /// 1 and 2.
    std::array<Id, 3> ids{};
    Id pointer_type{};   ///< pointer to one component, of the variable's storage class
    Id component_type{}; ///< f32, u32 or i32
    u32 num_components{}; ///< 0: not declared; 1: a scalar, accessed without an access chain
    bool is_integer{};    ///< values are bitcast to and from f32
    bool is_loaded{};
    bool per_vertex{}; ///< read per triangle vertex
};

/// A bit field for the packing utilities: `offset` and `width` in bits.
struct BitField {
    u32 offset;
    u32 width;
};

class EmitContext final : public Spirv::Module {
public:
    /// Declares, in order: memory model, program-hash string, capability Shader, types and
    /// constants, the push-constant block, stage inputs and outputs, shared memory, the buffer
    /// table, images and samplers, support functions. Advances `descriptor_binding` and
    /// `buffer_index` of `bindings` as resources are declared (an image bound per mip level
    /// advances the binding by its number of views). Stops on an image whose view type has no
    /// SPIR-V image type.
    EmitContext(const Profile& profile, const RuntimeInfo& runtime_info, Info& info,
                Bindings& bindings);
    ~EmitContext() override;

    /// The id standing for an IR value: an instruction's recorded definition, a deduplicated
    /// constant, a new OpString for a string literal, 0 for an empty value. Stops on immediates of
    /// other types.
    Id Def(const IR::Value& value);

    /// OpBitFieldUExtract of `value` for each field, in order.
    std::array<Id, 4> ExtractBitFields(Id value, std::span<const BitField, 4> fields);
    /// OpBitFieldSExtract of `value` for each field, in order.
    std::array<Id, 4> ExtractSignedBitFields(Id value, std::span<const BitField, 4> fields);
    /// Inserts three values into `base` at their fields, innermost first.
    Id InsertBitFields(Id base, std::span<const Id, 3> values, std::span<const BitField, 3> fields);

    /// A variable of `storage` holding `type` (with the initializer when one is given),
    /// decorated with the built-in when one is given, appended to `interfaces`.
    Id DeclareInterfaceVariable(Id type, std::optional<spv::BuiltIn> builtin,
                                spv::StorageClass storage, Id initializer = Id{});
    /// An Input variable of `type` decorated with the location, appended to `interfaces`.
    Id DeclareInput(Id type, u32 location);
    /// An Output variable of `type` decorated with the location, appended to `interfaces`.
    Id DeclareOutput(Id type, u32 location);

    /// Stores the f32 `value` to `pointer` as the output component type of `attribute` (bitcast
    /// for integer outputs). Stops for an attribute that is not an output.
    void OutputAttrComponentType(IR::Attribute attribute, Id value, Id pointer);

    /// Rewrites the stored Position from the console's screen space to clip space with the
    /// push-constant viewport transform. Called by the epilogue of a hardware vertex stage.
    void ConvertPositionToClipSpace();

    /// Makes the buffers' push-constant byte offsets available as ids (hosts that bind storage
    /// buffers at aligned addresses only). Called by the prologue.
    void LoadBufferOffsets();

    /// Loads dword `dword_offset` of the flat buffer; stops when the flat buffer is missing.
    Id EmitFlatbufferLoad(Id dword_offset);

    /// A u32 constant (deduplicated by the builder).
    Id ConstU32(u32 value) { return Constant(u32_id, value); }

    const Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    Bindings& binding;
    HwStage stage;
    SwStage l_stage;

    // Emission state, kept by the driver and by every emitter that opens labels.
    Id current_label;
    std::unordered_map<u32, u32> block_exit_labels; ///< IR block label -> last SPIR-V label
    std::vector<std::size_t> deferred_phis;         ///< code positions of every OpPhi

    // Types. Vector arrays are indexed by component count (2 to 4).
    Id void_id;
    Id bool_id;
    Id u8_id;
    Id i8_id;
    Id u16_id;
    Id i16_id;
    Id f16_id;
    Id f32_id;
    Id f64_id;
    Id i32_id;
    Id u32_id;
    Id u64_id;
    std::array<Id, 5> f16vec_id{};
    std::array<Id, 5> f32vec_id{};
    std::array<Id, 5> f64vec_id{};
    std::array<Id, 5> i32vec_id{};
    std::array<Id, 5> u32vec_id{};
    std::array<Id, 5> bvec_id{};

    // Fixed constants.
    Id true_id;
    Id false_id;
    Id u8_one;
    Id u8_zero;
    Id u16_zero;
    Id u32_one;
    Id u32_zero;
    Id f32_zero;
    Id u64_one;
    Id u64_zero;
    Id two_pi;

    // Pointer and structure types.
    Id input_f32;
    Id input_u32;
    Id input_s32;
    Id output_f32;
    Id output_u32;
    Id output_s32;
    Id full_result_i32x2;
    Id full_result_u32x2;
    Id frexp_result_f32;
    Id frexp_result_f64;
    Id physical_u32_ptr;

    // Global variables listed by the entry point, in declaration order.
    std::vector<Id> interfaces;

    // Stage interface, declared by DefineInputs and DefineOutputs.
    std::array<AttributeVariable, 32> input_params{};
    std::array<AttributeVariable, 32> output_params{};
    std::array<AttributeVariable, 8> frag_outputs{};
    /// The generic output at location 0 that carries clip distances 0-3 of a hardware vertex
    /// stage with clip-distance emulation (0 otherwise); kept apart from output_params so that
    /// no parameter's record can be replaced by it.
    Id clip_attribute_output;
    Id gl_in;      ///< geometry input blocks
    Id in_attrs;   ///< tessellation inputs [vertex][attribute] of vec4
    Id out_attrs;  ///< local-stage [attribute] or hull-stage [control point][attribute] outputs
    std::array<Id, 30> patches{}; ///< patch outputs (hull) or inputs (domain)

    // Built-in inputs (0 when not declared).
    Id frag_coord;
    Id front_facing;
    Id layer_input;
    Id sample_id;
    Id helper_invocation;
    Id sample_mask_input;
    Id bary_coord_smooth;
    Id bary_coord_smooth_centroid;
    Id bary_coord_smooth_sample;
    Id bary_coord_pull_model;
    Id bary_coord_nopersp;
    Id bary_coord_nopersp_sample;
    Id vertex_index;
    Id instance_index;
    Id base_vertex;
    Id base_instance;
    Id primitive_id;
    Id invocation_id;
    Id patch_vertices;
    Id tess_coord;
    Id subgroup_local_invocation_id;
    Id subgroup_lt_mask;
    Id workgroup_id;
    Id num_workgroups;
    Id local_invocation_id;
    Id local_invocation_index;
    /// The flat workgroup index computed by the prologue (0 until then).
    Id workgroup_index;

    // Built-in outputs (0 when not declared).
    Id output_position;
    Id clip_distances;
    Id cull_distances;
    Id output_point_size;
    Id output_layer;
    Id output_viewport_index;
    Id frag_depth;
    Id sample_mask_output;
    Id frag_stencil_ref;
    Id tess_level_outer;
    Id tess_level_inner;

    // The push-constant block.
    Id push_data_block;
    Id push_data;

    // Shared memory per element width (0 when the width is not used).
    Id shared_memory_u16;
    Id shared_memory_u32;
    Id shared_memory_u64;
    Id shared_memory_u16_type;
    Id shared_memory_u32_type;
    Id shared_memory_u64_type;
    Id shared_u16_ptr;
    Id shared_u32_ptr;
    Id shared_u64_ptr;

    // Buffers.
    std::vector<BufferDefinition> buffers;
    u32 flatbuf_index{};
    u32 bda_pagetable_index{};
    u32 fault_buffer_index{};
    std::unordered_set<u32> decorated_runtime_arrays;

    // Images and samplers, in the Info's order.
    std::vector<ImageDefinition> images;
    std::vector<Id> samplers;
    Id sampler_type;
    Id sampler_ptr;
    Id image_u32_ptr; ///< Image-class pointers to one texel, for image atomics
    Id image_i32_ptr;
    Id image_f32_ptr;

    // Support functions (0 when not declared).
    Id f32_to_uf11;
    Id f32_to_uf10;
    Id uf11_to_f32;
    Id uf10_to_f32;
    Id get_bda_pointer;
    Id read_const;
    Id read_const_dynamic;

private:
    void DefineTypesAndConstants();
    void DefineAuxData();
    void DefineInputs();
    void DefineFragmentInputs();
    void DefineVertexInputs();
    void DefineGeometryInputs();
    void DefineOutputs();
    void DefineVertexBuiltinOutputs();
    void DefineFragmentOutputs();
    void DefineSharedMemory();
    void DefineBufferTable();
    BufferView DefineBufferView(bool is_written, bool is_coherent, u32 shift, BufferType type,
                                Id element_type);
    void DefineImagesAndSamplers();
    void DefineFunctions();
    Id DefineGetBdaPointer();
    Id DefineReadConst(bool dynamic);
};

} // namespace Shader::Backend::SPIRV
