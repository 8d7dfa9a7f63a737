// Entry point, execution modes, capabilities, extensions and float controls of a module. A module
// asks for no capability its shader does not need; a console float mode the host cannot
// reproduce is reported once per process instead of failing the pipeline.

#include "shader_recompiler/backend/spirv/emit_spirv_capabilities.h"

#include <bit>
#include <mutex>
#include <string_view>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::Backend::SPIRV {

namespace {

// Turns what the shader uses, what the host supports and the stage's runtime settings into
// module-level SPIR-V declarations, written through the shared EmitContext. DefineEntryPoint
// derives the execution model and modes from the logical stage and reads ctx.interfaces last, so
// that list has to be complete before the call. SetupCapabilities weighs shader usage against
// profile flags, while the two float-control functions add a capability together with the
// execution mode that needs it. Attribute usage is read as masks: some tests accept any nonzero
// mask, others look at bit 0 alone. The once flags are function statics, so all shaders compiled
// in the process share them.
u8 Loads(const Info& info, IR::Attribute attribute) {
    return info.attribute_loads[static_cast<u32>(attribute)];
}

// The array is indexed by the enum's numeric value, so the attribute numbering and the layout of
// attribute_stores have to agree.
u8 Stores(const Info& info, IR::Attribute attribute) {
    return info.attribute_stores[static_cast<u32>(attribute)];
}

// Maps the domain's tess_type to the mode that fixes the tessellated shape, so 1 gives Triangles.
// No value is returned after the switch, so the default case must not fall through; a new number
// needs its own case.
spv::ExecutionMode TessellationPrimitive(u32 tess_type) {
    switch (tess_type) {
    case 0:
        return spv::ExecutionMode::Isolines;
    case 1:
        return spv::ExecutionMode::Triangles;
    case 2:
        return spv::ExecutionMode::Quads;
    default:
        UNREACHABLE_MSG("Tessellation primitive {}", tess_type);
    }
}

// Unlike the primitive mapping, one value here is approximated: 1 is logged and treated like 0, so
// the pipeline still builds but subdivides with equal spacing.
spv::ExecutionMode TessellationSpacing(u32 partitioning) {
    switch (partitioning) {
    case 0:
        return spv::ExecutionMode::SpacingEqual;
    case 1:
        LOG_WARNING(Render_Vulkan, "Tessellation partitioning Pow2 has no Vulkan equivalent, "
                                   "falling back to SpacingEqual");
        return spv::ExecutionMode::SpacingEqual;
    case 2:
        return spv::ExecutionMode::SpacingFractionalOdd;
    case 3:
        return spv::ExecutionMode::SpacingFractionalEven;
    default:
        UNREACHABLE_MSG("Tessellation spacing {}", partitioning);
    }
}

/// The geometry input primitive from the GPU's primitive-type number.
spv::ExecutionMode GetInputPrimitiveType(u32 primitive) {
    // Several numbers share a mode because a geometry shader declares only the kind of primitive
    // it receives, not how the draw assembled it: 2 and 3 both become InputLines, and 4, 6 and 17
    // all become Triangles. A number without a case, such as 5, ends in the default.
    switch (primitive) {
    case 1:
        return spv::ExecutionMode::InputPoints;
    case 2:
    case 3:
        return spv::ExecutionMode::InputLines;
    case 4:
    case 6:
    case 17:
        return spv::ExecutionMode::Triangles;
    case 10:
        return spv::ExecutionMode::InputLinesAdjacency;
    case 12:
        return spv::ExecutionMode::InputTrianglesAdjacency;
    default:
        UNREACHABLE_MSG("Unknown input primitive type {}", primitive);
    }
}

// The numbering here is separate from the input one: 2 is a triangle strip as output but lines as
// input, so the two functions must not be swapped. Line and triangle output exist only as strips
// in SPIR-V.
spv::ExecutionMode GetOutputPrimitiveType(u32 primitive) {
    switch (primitive) {
    case 0:
        return spv::ExecutionMode::OutputPoints;
    case 1:
        return spv::ExecutionMode::OutputLineStrip;
    case 2:
        return spv::ExecutionMode::OutputTriangleStrip;
    default:
        UNREACHABLE_MSG("Unknown output primitive type {}", primitive);
    }
}

// Names the modes that reach the default case of the 32-bit switch in SetupRoundingMode. Modes 0
// and 3 are handled there before this is called, and a number without a name logs as empty text.
std::string_view RoundModeName(u32 mode) {
    switch (mode) {
    case 1:
        return "PlusInf";
    case 2:
        return "MinInf";
    default:
        return "";
    }
}

} // namespace

// std::call_once makes this hold when several threads compile shaders at the same time. The flag,
// not the text, decides whether something is logged, so two different messages need two flags. The
// view is used before the call returns, so its characters need to live no longer than that.
void WarnOnce(std::once_flag& flag, std::string_view message) {
    std::call_once(flag, [message] { LOG_WARNING(Render_Vulkan, "{}", message); });
}

void DefineEntryPoint(const Info& info, EmitContext& ctx, Id main) {
    spv::ExecutionModel model{};
    switch (info.logical_stage) {
    case SwStage::Fragment:
        model = spv::ExecutionModel::Fragment;
        // SPIR-V requires a fragment entry point to declare one of the two origin modes, so
        // exactly one is added whatever the shader reads.
        ctx.AddExecutionMode(main, ctx.profile.lower_left_origin
                                       ? spv::ExecutionMode::OriginLowerLeft
                                       : spv::ExecutionMode::OriginUpperLeft);
        if (info.has_discard) {
            ctx.AddCapability(spv::Capability::DemoteToHelperInvocation);
        }
        // A shader that writes its own depth has to declare DepthReplacing; any nonzero store mask
        // counts.
        if (Stores(info, IR::Attribute::Depth) != 0) {
            ctx.AddExecutionMode(main, spv::ExecutionMode::DepthReplacing);
        }
        break;
    case SwStage::TessellationControl: {
        model = spv::ExecutionModel::TessellationControl;
        ctx.AddCapability(spv::Capability::Tessellation);
        const HullRuntimeInfo& hull = ctx.runtime_info.hull;
        // OutputVertices is the size of the output patch and also the number of control shader
        // invocations. A pass-through hull hands its patch on unchanged, so the input count is
        // used: in_cp_count 3 declares 3, whatever thread_count says.
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices,
                             hull.PassThroughHullStage() ? hull.in_cp_count : hull.thread_count);
        break;
    }
    case SwStage::TessellationEval: {
        model = spv::ExecutionModel::TessellationEvaluation;
        const DomainRuntimeInfo& domain = ctx.runtime_info.domain;
        // Shape, spacing and winding are declared on the evaluation stage, from the domain's
        // runtime info; the control stage above declares only its patch size.
        ctx.AddExecutionMode(main, TessellationPrimitive(domain.tess_type));
        ctx.AddExecutionMode(main, TessellationSpacing(domain.tess_partitioning));
        // Only topology 3 selects counter-clockwise winding; every other value becomes clockwise
        // without a message.
        ctx.AddExecutionMode(main, domain.tess_topology == 3 ? spv::ExecutionMode::VertexOrderCcw
                                                             : spv::ExecutionMode::VertexOrderCw);
        break;
    }
    case SwStage::Vertex:
        model = spv::ExecutionModel::Vertex;
        break;
    case SwStage::Geometry: {
        model = spv::ExecutionModel::Geometry;
        const GeometryRuntimeInfo& gs = ctx.runtime_info.geometry;
        ctx.AddExecutionMode(main, GetInputPrimitiveType(gs.gs_input_primitive));
        ctx.AddExecutionMode(main, GetOutputPrimitiveType(gs.gs_output_primitive));
        // The same mode as in the tessellation control case, with another meaning: here it is the
        // upper limit of vertices one invocation may emit. Invocations is how often the shader
        // runs for each input primitive.
        ctx.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, gs.gs_output_vertices);
        ctx.AddExecutionMode(main, spv::ExecutionMode::Invocations, gs.gs_invocations);
        break;
    }
    case SwStage::Compute: {
        model = spv::ExecutionModel::GLCompute;
        const auto& size = ctx.runtime_info.compute.workgroup_size;
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, size[0], size[1], size[2]);
        break;
    }
    default:
        UNREACHABLE_MSG("Stage {}", static_cast<u32>(info.stage));
    }
    // The interface list is taken as it stands now. A variable added to ctx.interfaces after this
    // call would be missing from the entry point. Each case above has set the model by this point.
    ctx.AddEntryPoint(model, main, "main", ctx.interfaces);
}

// Two notions of stage are used below: logical_stage is what the shader does in the pipeline,
// info.stage the hardware stage it was built for. Geometry, vertex and tessellation needs follow
// the first, the fragment block follows the second.
void SetupCapabilities(const Info& info, const Profile& profile, const RuntimeInfo& runtime_info,
                       EmitContext& ctx) {
    // These eight are declared for every module, without consulting info or the profile, so a host
    // has to offer all of them.
    for (const spv::Capability capability :
         {spv::Capability::Image1D, spv::Capability::Sampled1D, spv::Capability::ImageQuery,
          spv::Capability::Int8, spv::Capability::Int16, spv::Capability::Int64,
          spv::Capability::StorageBuffer8BitAccess, spv::Capability::StorageBuffer16BitAccess}) {
        ctx.AddCapability(capability);
    }
    if (info.uses_fp16) {
        ctx.AddCapability(spv::Capability::Float16);
    }
    if (info.uses_fp64) {
        ctx.AddCapability(spv::Capability::Float64);
    }
    // The two WithoutFormat capabilities allow reads and writes of storage images declared with an
    // unknown format; reading and writing are separate permissions, so both are listed. Access to
    // a chosen mip level comes from an AMD extension and is added only where the profile has it.
    if (info.has_storage_images) {
        ctx.AddCapability(spv::Capability::StorageImageExtendedFormats);
        ctx.AddCapability(spv::Capability::StorageImageReadWithoutFormat);
        ctx.AddCapability(spv::Capability::StorageImageWriteWithoutFormat);
        if (profile.supports_image_load_store_lod) {
            ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
            ctx.AddCapability(spv::Capability::ImageReadWriteLodAMD);
        }
    }
    if (info.has_image_gather) {
        ctx.AddCapability(spv::Capability::ImageGatherExtended);
    }
    if (info.has_image_query) {
        ctx.AddCapability(spv::Capability::ImageQuery);
    }
    // Usage and support have to match in kind: a shader with buffer min/max atomics on a host that
    // supports them for images only gets neither line. One capability covers both kinds, so a
    // single match is enough.
    if ((info.uses_image_atomic_float_min_max && profile.supports_image_atomic_float_min_max) ||
        (info.uses_buffer_atomic_float_min_max && profile.supports_buffer_atomic_float_min_max)) {
        ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
        ctx.AddCapability(spv::Capability::AtomicFloat32MinMaxEXT);
    }
    if (info.uses_group_nonuniform) {
        ctx.AddCapability(spv::Capability::GroupNonUniform);
    }
    if (info.uses_group_quad) {
        ctx.AddCapability(spv::Capability::GroupNonUniformQuad);
    }
    if (info.uses_group_shuffle) {
        ctx.AddCapability(spv::Capability::GroupNonUniformShuffle);
    }
    // Reading the subgroup mask built-in needs the ballot capability too, even when the shader has
    // no ballot operation of its own.
    if (info.uses_group_ballot || (Loads(info, IR::Attribute::SubgroupLtMask) & 1u)) {
        ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
    }
    if (info.uses_shader_clock) {
        if (profile.supports_shader_clock) {
            ctx.AddExtension("SPV_KHR_shader_clock");
            ctx.AddCapability(spv::Capability::ShaderClockKHR);
        } else {
            // Logged directly rather than through WarnOnce, so it appears for each shader that
            // reads the clock on such a host.
            LOG_WARNING(Render_Recompiler,
                        "Shader requires support for ShaderClockKHR capability that your Vulkan "
                        "instance does not advertise. Results may vary");
        }
    }

    const SwStage l_stage = info.logical_stage;
    if (l_stage == SwStage::Vertex) {
        // Declared for each vertex shader without checking usage; it makes the base vertex, base
        // instance and draw index built-ins available.
        ctx.AddExtension("SPV_KHR_shader_draw_parameters");
        ctx.AddCapability(spv::Capability::DrawParameters);
    }
    if (l_stage == SwStage::Geometry) {
        ctx.AddCapability(spv::Capability::Geometry);
        // In a geometry shader the viewport index belongs to MultiViewport, while the layer
        // built-in is already covered by Geometry. The earlier stages below need a separate
        // capability for each of the two.
        if (Stores(info, IR::Attribute::ViewportIndex) != 0) {
            ctx.AddCapability(spv::Capability::MultiViewport);
        }
    }
    if ((l_stage == SwStage::TessellationControl || l_stage == SwStage::TessellationEval) &&
        info.stage != HwStage::Fragment) {
        ctx.AddCapability(spv::Capability::Tessellation);
    }
    if (l_stage == SwStage::Vertex || l_stage == SwStage::TessellationControl ||
        l_stage == SwStage::TessellationEval) {
        // Writing the layer or viewport index before the geometry stage is an optional feature, so
        // each capability is tied to an actual store of its attribute.
        if (Stores(info, IR::Attribute::RenderTargetIndex) != 0) {
            ctx.AddCapability(spv::Capability::ShaderLayer);
        }
        if (Stores(info, IR::Attribute::ViewportIndex) != 0) {
            ctx.AddCapability(spv::Capability::ShaderViewportIndex);
        }
    }
    if (info.stage == HwStage::Fragment) {
        // Remembers that the KHR path was taken, because that path adds one more reason for
        // sample-rate shading below.
        bool khr_barycentric = false;
        // The AMD extension wins when the host has both, and then nothing of the KHR path is
        // declared. With neither, the flag stays false and no barycentric extension is requested.
        if (profile.supports_amd_explicit_vertex_parameter) {
            ctx.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
        } else if (profile.supports_fragment_shader_barycentric) {
            ctx.AddExtension("SPV_KHR_fragment_shader_barycentric");
            ctx.AddCapability(spv::Capability::FragmentBarycentricKHR);
            ctx.AddCapability(spv::Capability::InterpolationFunction);
            khr_barycentric = true;
        }
        // Bits 0 and 4 of the pixel-input address register: per-sample interpolation.
        if ((Loads(info, IR::Attribute::SampleIndex) & 1u) ||
            (runtime_info.ps_input_addr & 0x11u) != 0 ||
            (khr_barycentric && (Loads(info, IR::Attribute::BaryCoordSmoothSample) & 1u))) {
            // An address value of 0x12 masks to 0x10 and gets here; 0x0E masks to 0 and does not,
            // unless one of the two load tests holds.
            ctx.AddCapability(spv::Capability::SampleRateShading);
        }
        // As a fragment input the layer built-in still needs a capability that provides it, and
        // Geometry does so even if the pipeline has no geometry shader.
        if (Loads(info, IR::Attribute::RenderTargetIndex) != 0) {
            ctx.AddCapability(spv::Capability::Geometry);
        }
        // Without host support the export is left out here with no message.
        if ((Stores(info, IR::Attribute::StencilRef) & 1u) && profile.supports_stencil_export) {
            ctx.AddExtension("SPV_EXT_shader_stencil_export");
            ctx.AddCapability(spv::Capability::StencilExportEXT);
        }
    }
    if (info.uses_dma) {
        ctx.AddCapability(spv::Capability::PhysicalStorageBufferAddresses);
        ctx.AddExtension("SPV_KHR_physical_storage_buffer");
    }
    // IR::Type values serve as bits, so the mask keeps only the integer widths with which the
    // shader accesses shared memory.
    const u32 widths =
        info.shared_types & (static_cast<u32>(IR::Type::U16) | static_cast<u32>(IR::Type::U32) |
                             static_cast<u32>(IR::Type::U64));
    // More than one width means that shared memory is viewed through several types, which the
    // explicit layout makes possible by letting Workgroup blocks alias. U16 with U32 counts 2 and
    // declares it; U32 alone counts 1 and needs nothing.
    if (std::popcount(widths) > 1 && profile.supports_workgroup_explicit_memory_layout) {
        ctx.AddExtension("SPV_KHR_workgroup_memory_explicit_layout");
        ctx.AddCapability(spv::Capability::WorkgroupMemoryExplicitLayoutKHR);
        ctx.AddCapability(spv::Capability::WorkgroupMemoryExplicitLayout16BitAccessKHR);
    }
    // Missing 64-bit atomics are asserted instead of warned about, since no substitute is declared
    // here. Buffer and shared memory are checked apart because the host reports them apart, yet
    // both rely on the one Int64Atomics capability below.
    ASSERT_MSG(!info.uses_buffer_int64_atomics || profile.supports_buffer_int64_atomics,
               "Shader requires support for atomic Int64 buffer operations that your Vulkan "
               "instance does not advertise");
    ASSERT_MSG(!info.uses_shared_int64_atomics || profile.supports_shared_int64_atomics,
               "Shader requires support for atomic Int64 shared memory operations that your "
               "Vulkan instance does not advertise");
    if (info.uses_buffer_int64_atomics || info.uses_shared_int64_atomics) {
        ctx.AddCapability(spv::Capability::Int64Atomics);
    }
}

void SetupDenormFlushMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info,
                          Id main) {
    // One flag for each message, kept for the life of the process. Sharing a flag would let the
    // first message silence the others.
    static std::once_flag fp32_flush;
    static std::once_flag modes_differ;
    static std::once_flag fp16_flush;
    static std::once_flag fp64_flush;
    static std::once_flag fp16_preserve;
    static std::once_flag fp64_preserve;

    if (runtime_info.denorm_mode_f32 == 0) {
        if (profile.supports_fp32_denorm_flush) {
            ctx.AddCapability(spv::Capability::DenormFlushToZero);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormFlushToZero, 32u);
        } else {
            WarnOnce(fp32_flush, "Float32 denorm flushing is not supported by the GPU");
        }
    } else {
        LOG_WARNING(Render_Vulkan, "Unknown FP denorm mode {}", runtime_info.denorm_mode_f32);
    }
    // The remaining modes concern 16- and 64-bit floats only, so a shader without them also skips
    // the warning about differing modes.
    if (!ctx.info.uses_fp16 && !ctx.info.uses_fp64) {
        return;
    }
    // If the widths cannot be set independently, the 32-bit choice made above stands and the other
    // widths get no mode. Equal modes pass this test on any host.
    if (runtime_info.denorm_mode_f16_f64 != runtime_info.denorm_mode_f32 &&
        !profile.supports_independent_denorm_modes) {
        WarnOnce(modes_differ,
                 "Float32 and Float16/64 denorm modes are different but the GPU does not support "
                 "that");
        return;
    }
    // One setting covers both widths, but the host reports support for each separately: with mode
    // 0 and only the 16-bit flag set, the 16-bit mode is declared and the 64-bit one just warns.
    switch (runtime_info.denorm_mode_f16_f64) {
    case 0:
        if (profile.supports_fp16_denorm_flush) {
            ctx.AddCapability(spv::Capability::DenormFlushToZero);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormFlushToZero, 16u);
        } else {
            WarnOnce(fp16_flush, "Float16 denorm flushing is not supported by the GPU");
        }
        if (profile.supports_fp64_denorm_flush) {
            ctx.AddCapability(spv::Capability::DenormFlushToZero);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormFlushToZero, 64u);
        } else {
            WarnOnce(fp64_flush, "Float64 denorm flushing is not supported by the GPU");
        }
        break;
    // SPIR-V does not allow flush and preserve together for the same width; as separate cases of
    // one switch they cannot both be added.
    case 3:
        if (profile.supports_fp16_denorm_preserve) {
            ctx.AddCapability(spv::Capability::DenormPreserve);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormPreserve, 16u);
        } else {
            WarnOnce(fp16_preserve, "Float16 denorm preserving is not supported by the GPU");
        }
        if (profile.supports_fp64_denorm_preserve) {
            ctx.AddCapability(spv::Capability::DenormPreserve);
            ctx.AddExecutionMode(main, spv::ExecutionMode::DenormPreserve, 64u);
        } else {
            WarnOnce(fp64_preserve, "Float64 denorm preserving is not supported by the GPU");
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unknown Float16/64 denorm mode {}",
                    runtime_info.denorm_mode_f16_f64);
        break;
    }
}

void SetupRoundingMode(EmitContext& ctx, const Profile& profile, const RuntimeInfo& runtime_info,
                       Id main) {
    static std::once_flag fp32_rtz;
    static std::once_flag modes_differ;
    static std::once_flag fp16_rtz;
    static std::once_flag fp64_rtz;

    // Mode 0 adds nothing and leaves rounding to the implementation's default. Mode 3 asks for
    // rounding toward zero; 1 and 2 are logged by name and also leave the default in place.
    switch (runtime_info.round_mode_f32) {
    case 0:
        break;
    case 3:
        if (profile.supports_fp32_round_to_zero) {
            ctx.AddCapability(spv::Capability::RoundingModeRTZ);
            ctx.AddExecutionMode(main, spv::ExecutionMode::RoundingModeRTZ, 32u);
        } else {
            WarnOnce(fp32_rtz, "Float32 rounding to zero is not supported by the GPU");
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unimplemented FP rounding mode {}",
                    RoundModeName(runtime_info.round_mode_f32));
        break;
    }
    if (!ctx.info.uses_fp16 && !ctx.info.uses_fp64) {
        return;
    }
    // With 32-bit mode 3 and 16/64-bit mode 0 on a host without independent modes, round-to-zero
    // for 32 bits is already declared at this point; only the handling of the wider and narrower
    // floats is skipped.
    if (runtime_info.round_mode_f16_f64 != runtime_info.round_mode_f32 &&
        !profile.supports_independent_rounding_modes) {
        WarnOnce(modes_differ, "Float32 and Float16/64 rounding modes are different but the GPU "
                               "does not support that");
        return;
    }
    switch (runtime_info.round_mode_f16_f64) {
    case 0:
        break;
    case 3:
        // Each width is looked at only if the shader uses it, so a shader with 16-bit floats alone
        // neither declares nor warns about the 64-bit mode.
        if (ctx.info.uses_fp16) {
            if (profile.supports_fp16_round_to_zero) {
                ctx.AddCapability(spv::Capability::RoundingModeRTZ);
                ctx.AddExecutionMode(main, spv::ExecutionMode::RoundingModeRTZ, 16u);
            } else {
                WarnOnce(fp16_rtz, "Float16 rounding to zero is not supported by the GPU");
            }
        }
        if (ctx.info.uses_fp64) {
            if (profile.supports_fp64_round_to_zero) {
                ctx.AddCapability(spv::Capability::RoundingModeRTZ);
                ctx.AddExecutionMode(main, spv::ExecutionMode::RoundingModeRTZ, 64u);
            } else {
                WarnOnce(fp64_rtz, "Float64 rounding to zero is not supported by the GPU");
            }
        }
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unknown Float16/64 rounding mode {}",
                    runtime_info.round_mode_f16_f64);
        break;
    }
}

} // namespace Shader::Backend::SPIRV
