/*
 * Builds the Vulkan pipeline for one graphics key: the constructor fills fixed-function structs
 * and shader stages, then joins them in one create info. The helpers before it turn console codes
 * for blending, logic ops and clip outputs into Vulkan terms. A saved record links two ways of
 * building: a fresh build fills it with vertex input, multisample state and generated shader
 * words, and a cached build reads these back. Where a scaled MIN or MAX blend needs emulation, a
 * second pipeline is made that differs in its blend state alone.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_pipeline.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_recompiler/backend/spirv/emit_spirv_list_tessellation.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/number_format.h"
#include "shader_recompiler/push_data.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_binary_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vertex_format.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {
namespace {

using Shader::SwStage;

using LiverpoolToVK::PrimitiveQuadList;
using LiverpoolToVK::PrimitiveRectList;

// Console blend codes.
constexpr u32 FactorZero = 0, FactorOne = 1, FactorSrcColor = 2, FactorSrcAlpha = 4,
              FactorDstAlpha = 6, FactorDstColor = 8;
constexpr u32 FuncAdd = 0, FuncMin = 2, FuncMax = 3;

constexpr u32 Slot(SwStage stage) {
    return static_cast<u32>(stage);
}

u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

/// One MIN/MAX equation: rewritten in place; `candidate` when squaring emulates it.
struct Equation {
    u32 src, func, dst;
    bool candidate = false;
    bool unsupported = false;
};

// Vulkan's MIN and MAX take unscaled operands, so factors other than one and one need other
// treatment. In order: unscaled equations stay, formats outside unorm are refused, squaring rows
// are marked, and a zero factor turns into ADD. The refusal comes early because the later cases
// rely on values that are not negative.
void RewriteMinMax(Equation& e, bool unorm, bool squaring_row) {
    if (e.func != FuncMin && e.func != FuncMax) {
        return;
    }
    if (e.src == FactorOne && e.dst == FactorOne) {
        return;
    }
    if (!unorm) {
        e.unsupported = true;
        return;
    }
    // The function stays MIN or MAX. From 0 to 1 squaring keeps order, so MAX(s*s, d*d) equals
    // MAX(s, d) squared: with s 0.5 and d 0.25 the blend leaves 0.5, and squaring that gives 0.25,
    // the larger of 0.25 and 0.0625.
    if (squaring_row) {
        e.candidate = true;
        return;
    }
    if (e.src == FactorZero || e.dst == FactorZero) {
        // Vulkan's MIN and MAX ignore the factors: with one factor zero the console's result is
        // reached with ADD (MIN of a zero term is zero, MAX of it the other term).
        if (e.func == FuncMin) {
            e.src = FactorZero;
            e.dst = FactorZero;
        }
        // As source/function/destination, 4/MIN/0 has become 0/ADD/0, while 4/MAX/0 keeps its
        // factors and becomes 4/ADD/0, the scaled source plus nothing.
        e.func = FuncAdd;
        return;
    }
    e.unsupported = true;
}

VkBlendFactor Factor(u32 code) {
    return static_cast<VkBlendFactor>(LiverpoolToVK::BlendFactor(code));
}

VkBlendOp Op(u32 code) {
    return static_cast<VkBlendOp>(LiverpoolToVK::BlendOp(code));
}

/// The factor a source-alpha factor of the colour equation becomes when the shader writes no
/// alpha to the attachment (the hardware then reads alpha as 1).
VkBlendFactor WithoutSourceAlpha(VkBlendFactor factor) {
    // With alpha read as 1, the usual SRC_ALPHA and ONE_MINUS_SRC_ALPHA pair becomes ONE and ZERO,
    // a plain overwrite.
    if (factor == VK_BLEND_FACTOR_SRC_ALPHA) {
        return VK_BLEND_FACTOR_ONE;
    }
    if (factor == VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA) {
        return VK_BLEND_FACTOR_ZERO;
    }
    return factor;
}

VkSampleCountFlagBits Samples(u32 requested, VkSampleCountFlags supported) {
    return static_cast<VkSampleCountFlagBits>(
        LiverpoolToVK::RawNumSamples(requested, vk::SampleCountFlags{supported}));
}

} // namespace

// Splits the control word, rewrites the two equations independently and fills a main state and a
// squaring state. For example, ctl 0x40000504 has bit 30 set, so blending is on, with source code
// 4, function 0 (ADD) and destination code 5; bit 29 is clear, so alpha uses the same codes.
BlendTranslation TranslateBlend(u32 index, u32 ctl, u32 write_mask, u32 number_format,
                                bool alpha_exported, bool dynamic_write_mask) {
    const auto bits = [ctl](u32 first, u32 count) { return (ctl >> first) & ((1u << count) - 1); };
    Equation color{bits(0, 5), bits(5, 3), bits(8, 5)};
    // The alpha rules accept more rows than the colour rules, so alpha must not inherit colour's
    // flags: 4/3/6 on a unorm target is unsupported for colour but a squaring candidate for alpha.
    Equation alpha = color; // copies taken before any rewrite
    if ((ctl >> 29) & 1) {
        alpha = Equation{bits(16, 5), bits(21, 3), bits(24, 5)};
    }
    const bool enable = (ctl >> 30) & 1;
    const bool unorm = number_format == 0 || number_format == 9;
    RewriteMinMax(color, unorm, color.src == FactorSrcColor && color.dst == FactorDstColor);
    // In the alpha equation a colour factor means the alpha value, so codes 2 and 4 both scale
    // source alpha by itself, and 6 and 8 do the same for the destination.
    RewriteMinMax(alpha, unorm,
                  (alpha.src == FactorSrcColor || alpha.src == FactorSrcAlpha) &&
                      (alpha.dst == FactorDstAlpha || alpha.dst == FactorDstColor));

    BlendTranslation t;
    t.codes = {color.src, color.func, color.dst, alpha.src, alpha.func, alpha.dst};
    if (enable) {
        // A half whose channels are masked off cannot change the attachment, so it neither warns
        // nor asks for a squaring pass.
        const bool color_written = (write_mask & 7) != 0;
        const bool alpha_written = (write_mask & 8) != 0;
        if ((color_written && color.unsupported) || (alpha_written && alpha.unsupported)) {
            t.unsupported = true;
            LOG_WARNING(
                Render_Vulkan,
                "Scaled MIN/MAX blend on attachment {} has no Vulkan equivalent (format {}, "
                "color {}/{}/{}, alpha {}/{}/{})",
                index, number_format, color.src, color.func, color.dst, alpha.src, alpha.func,
                alpha.dst);
        }
        t.color_squaring = color.candidate && color_written;
        t.alpha_squaring = alpha.candidate && alpha_written;
    }
    VkPipelineColorBlendAttachmentState& m = t.main;
    m.blendEnable = enable ? VK_TRUE : VK_FALSE;
    m.srcColorBlendFactor = Factor(color.src);
    m.dstColorBlendFactor = Factor(color.dst);
    m.colorBlendOp = Op(color.func);
    m.srcAlphaBlendFactor = Factor(alpha.src);
    m.dstAlphaBlendFactor = Factor(alpha.dst);
    m.alphaBlendOp = Op(alpha.func);
    // With a dynamic mask Vulkan ignores the value given here, so a constant stands in and the
    // real mask has to be set by command.
    m.colorWriteMask = dynamic_write_mask ? 0xF : write_mask;
    if (!alpha_exported) {
        m.srcColorBlendFactor = WithoutSourceAlpha(m.srcColorBlendFactor);
        m.dstColorBlendFactor = WithoutSourceAlpha(m.dstColorBlendFactor);
    }
    // Computes 0 * source + destination * factor, so the shader's output does not matter. A half
    // that needs no squaring has factor one and keeps its contents. Blending must be on even then:
    // the second pipeline covers all the draw's attachments, and one with blending off would be
    // overwritten.
    VkPipelineColorBlendAttachmentState& s = t.squaring;
    s.blendEnable = VK_TRUE;
    s.srcColorBlendFactor = VK_BLEND_FACTOR_ZERO;
    s.dstColorBlendFactor = t.color_squaring ? VK_BLEND_FACTOR_DST_COLOR : VK_BLEND_FACTOR_ONE;
    s.colorBlendOp = VK_BLEND_OP_ADD;
    s.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    s.dstAlphaBlendFactor = t.alpha_squaring ? VK_BLEND_FACTOR_DST_ALPHA : VK_BLEND_FACTOR_ONE;
    s.alphaBlendOp = VK_BLEND_OP_ADD;
    // A channel the main pass leaves alone must not be squared, so both passes share the mask.
    s.colorWriteMask = m.colorWriteMask;
    return t;
}

// The code is a truth table over source 0xCC and destination 0xAA: AND is 0xCC & 0xAA = 0x88, and
// XOR is 0xCC ^ 0xAA = 0x66. Such codes have two equal hex digits. 0x5A does not, as it involves a
// third operand, the pattern, which Vulkan's logic ops lack.
VkLogicOp LogicOp(u32 rop3) {
    switch (rop3) {
    case 0x00:
        return VK_LOGIC_OP_CLEAR;
    case 0x11:
        return VK_LOGIC_OP_NOR;
    case 0x22:
        return VK_LOGIC_OP_AND_INVERTED;
    case 0x33:
        return VK_LOGIC_OP_COPY_INVERTED;
    case 0x44:
        return VK_LOGIC_OP_AND_REVERSE;
    case 0x55:
        return VK_LOGIC_OP_INVERT;
    case 0x5A:
        LOG_WARNING(Render_Vulkan, "Unimplemented logic op {:#x}, using closest equivalent", rop3);
        return VK_LOGIC_OP_XOR;
    case 0x66:
        return VK_LOGIC_OP_XOR;
    case 0x77:
        return VK_LOGIC_OP_NAND;
    case 0x88:
        return VK_LOGIC_OP_AND;
    case 0x99:
        return VK_LOGIC_OP_EQUIVALENT;
    case 0xAA:
        return VK_LOGIC_OP_NO_OP;
    case 0xBB:
        return VK_LOGIC_OP_OR_INVERTED;
    case 0xCC:
        return VK_LOGIC_OP_COPY;
    case 0xDD:
        return VK_LOGIC_OP_OR_REVERSE;
    case 0xEE:
        return VK_LOGIC_OP_OR;
    case 0xFF:
        return VK_LOGIC_OP_SET;
    default:
        UNREACHABLE_MSG("Unknown logic op {}", rop3);
    }
}

// Finds the codes 15 to 22 in the three output vectors and notes their places as (component,
// vector): a hit at vs_outputs[1][2] gives (2, 1). The result is in vector order, then component
// order, not code order. The constructor feeds it to the generated discard shader.
std::vector<std::pair<u8, u8>> ClipDistancePositions(const Shader::RuntimeInfo& vertex_info) {
    std::vector<std::pair<u8, u8>> positions;
    for (u8 vector = 0; vector < 3; ++vector) {
        for (u8 component = 0; component < 4; ++component) {
            const auto code = static_cast<u32>(vertex_info.vs_outputs[vector][component]);
            if (code >= 15 && code <= 22) {
                positions.emplace_back(component, vector);
            }
        }
    }
    return positions;
}

// Vulkan ignores the create info's values for the states listed here; they must be set by command
// before a draw. The fixed part has 18 entries and the options add at most 4, so the capacity of
// 32 holds them.
boost::container::static_vector<VkDynamicState, 32>
GraphicsDynamicStates(const HostFeatures& features, bool has_bindings) {
    boost::container::static_vector<VkDynamicState, 32> states{
        VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT,  VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS,      VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,   VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
        VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,    VK_DYNAMIC_STATE_DEPTH_BIAS,
        VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,  VK_DYNAMIC_STATE_STENCIL_REFERENCE,
        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_STENCIL_OP,           VK_DYNAMIC_STATE_CULL_MODE,
        VK_DYNAMIC_STATE_FRONT_FACE,           VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE,
        VK_DYNAMIC_STATE_LINE_WIDTH,           VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
    };
    if (features.depth_bounds) {
        states.push_back(VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE);
        states.push_back(VK_DYNAMIC_STATE_DEPTH_BOUNDS);
    }
    if (features.dynamic_color_write_mask) {
        states.push_back(VK_DYNAMIC_STATE_COLOR_WRITE_MASK_EXT);
    }
    // The first state replaces the whole vertex input description, strides included. The stride
    // state is therefore needed just without it, and then only if there are bindings whose stride
    // could be set.
    if (features.vertex_input_dynamic_state) {
        states.push_back(VK_DYNAMIC_STATE_VERTEX_INPUT_EXT);
    } else if (has_bindings) {
        states.push_back(VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE);
    }
    return states;
}

// On failure the constructor reports through BuildFailed and returns without a pipeline, so an
// object can exist that has nothing to bind. The create info points into `saved`, which must stay
// unchanged until creation is done.
GraphicsPipeline::GraphicsPipeline(const Instance& instance_, Scheduler& scheduler_,
                                   DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                   const HostFeatures& features, const GraphicsPipelineKey& key_,
                                   vk::PipelineCache pipeline_cache, const StageInfos& infos,
                                   const std::array<Shader::RuntimeInfo, 6>& runtime_infos,
                                   const std::optional<Shader::FetchShaderLayout>& fetch_shader_,
                                   const std::array<vk::ShaderModule, 6>& modules,
                                   GraphicsPipelineSavedState& saved, bool from_cache,
                                   const ImageSharpReader& sharp_reader)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, false}, key{key_}, fetch_shader{
                                                                                   fetch_shader_} {
    const u64 start_ns = NowNs();
    stages = infos;
    dynamic_vertex_input = features.vertex_input_dynamic_state;
    const vk::Device device = instance->GetDevice();
    const auto failed = [&](VkResult result, std::string_view what) {
        BuildFailed(from_cache, result, what);
    };

    BuildDescriptorSetLayout(sharp_reader, "graphics");
    const std::string debug_name = BuildDebugName();

    if (const VkResult result = CreatePipelineLayout("Graphics", debug_name);
        result != VK_SUCCESS) {
        failed(result, "graphics pipeline layout");
        return;
    }

    const Shader::RuntimeInfo& vs_info = runtime_infos[Slot(SwStage::Vertex)];
    const Shader::RuntimeInfo& fs_info = runtime_infos[Slot(SwStage::Fragment)];
    const Shader::Info* vs = infos[Slot(SwStage::Vertex)];

    // Vertex input, made from the fetch shader's attributes and their V#s.
    if (!from_cache && !dynamic_vertex_input && fetch_shader && vs != nullptr) {
        // Emptied first so that entries already in the record do not mix with this build's.
        saved.vertex_attributes.clear();
        saved.vertex_bindings.clear();
        saved.divisors.clear();
        for (const Shader::FetchAttribute& attribute : fetch_shader->attributes) {
            if (saved.vertex_attributes.size() == saved.vertex_attributes.capacity()) {
                break; // the key stops above 32 attributes first
            }
            const Shader::FetchSharp sharp = Shader::GetSharp(attribute, *vs);
            const vk::Format format =
                VertexAttributeFormat(sharp.DataFormat(), sharp.NumberFormat());
            // Each attribute gets a binding of its own, with offset 0 and the location equal to
            // the binding. Ordinals must therefore be unique, and attributes that share a buffer
            // are still bound separately.
            const u32 binding = attribute.ordinal;
            saved.vertex_attributes.push_back({binding, binding, static_cast<VkFormat>(format), 0});
            // Bits 48 to 61 of the first word, so at most 16383; a word of 0x0010000000000000
            // gives 16. On this path the stride is also dynamic, so the value set by command is
            // what counts at draw time.
            const u32 stride = static_cast<u32>(sharp.words[0] >> 48) & 0x3FFF;
            // Index source 0 steps per vertex; sources 1 and 2 take their divisor from the vertex
            // stage's step rates, and others use 1. With source 1 and a step_rate_0 of 4, the
            // attribute moves on once in four instances.
            const bool instanced = attribute.index_vgpr != 0;
            saved.vertex_bindings.push_back(
                {binding, stride,
                 instanced ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX});
            // Vulkan allows a divisor only on instance-rate bindings, and such a binding steps
            // once per instance when it is not listed.
            if (!instanced || !features.vertex_attribute_divisor) {
                continue;
            }
            const u32 divisor = attribute.index_vgpr == 1   ? vs_info.step_rate_0
                                : attribute.index_vgpr == 2 ? vs_info.step_rate_1
                                                            : 1;
            // A divisor of 0 needs its feature; without it the attribute steps per instance.
            if (divisor != 0 || features.vertex_attribute_zero_divisor) {
                saved.divisors.push_back({binding, divisor});
            }
        }
    }
    VkPipelineVertexInputDivisorStateCreateInfoEXT divisor_state =
        MakeStruct<VkPipelineVertexInputDivisorStateCreateInfoEXT>(
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_DIVISOR_STATE_CREATE_INFO_EXT);
    divisor_state.vertexBindingDivisorCount = static_cast<u32>(saved.divisors.size());
    divisor_state.pVertexBindingDivisors = saved.divisors.data();
    VkPipelineVertexInputStateCreateInfo vertex_input =
        MakeStruct<VkPipelineVertexInputStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    // Vulkan requires a divisor count above zero, so the struct is chained only when it has an
    // entry.
    vertex_input.pNext = saved.divisors.empty() ? nullptr : &divisor_state;
    vertex_input.vertexBindingDescriptionCount = static_cast<u32>(saved.vertex_bindings.size());
    vertex_input.pVertexBindingDescriptions = saved.vertex_bindings.data();
    vertex_input.vertexAttributeDescriptionCount = static_cast<u32>(saved.vertex_attributes.size());
    vertex_input.pVertexAttributeDescriptions = saved.vertex_attributes.data();

    const u32 primitive = key.PrimitiveType();
    const std::optional<vk::PrimitiveTopology> topology = LiverpoolToVK::PrimitiveType(primitive);
    // A fresh build treats an unmapped primitive type as unreachable; a cached build skips that
    // assertion and reports a failed build.
    if (!topology) {
        if (!from_cache) {
            UNREACHABLE_MSG("Unimplemented primitive type: {}", primitive);
        }
        failed(VK_ERROR_UNKNOWN, "graphics pipeline (primitive type)");
        return;
    }
    VkPipelineInputAssemblyStateCreateInfo input_assembly =
        MakeStruct<VkPipelineInputAssemblyStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    input_assembly.topology = static_cast<VkPrimitiveTopology>(*topology);

    VkPipelineTessellationStateCreateInfo tessellation =
        MakeStruct<VkPipelineTessellationStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO);
    // A rectangle patch has three control points and a quad four; other primitives take the key's
    // count. Vulkan ignores this struct when the pipeline has no tessellation stages.
    tessellation.patchControlPoints = primitive == PrimitiveRectList   ? 3
                                      : primitive == PrimitiveQuadList ? 4
                                                                       : key.patch_control_points;

    if (key.PolygonMode() == 3) {
        UNREACHABLE_MSG("PolygonMode");
    }
    VkPipelineRasterizationDepthClipStateCreateInfoEXT depth_clip =
        MakeStruct<VkPipelineRasterizationDepthClipStateCreateInfoEXT>(
            VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_DEPTH_CLIP_STATE_CREATE_INFO_EXT);
    depth_clip.depthClipEnable = key.DepthClipEnable() ? VK_TRUE : VK_FALSE;
    VkPipelineRasterizationProvokingVertexStateCreateInfoEXT provoking =
        MakeStruct<VkPipelineRasterizationProvokingVertexStateCreateInfoEXT>(
            VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_PROVOKING_VERTEX_STATE_CREATE_INFO_EXT);
    provoking.provokingVertexMode = key.ProvokingVertexLast()
                                        ? VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT
                                        : VK_PROVOKING_VERTEX_MODE_FIRST_VERTEX_EXT;
    VkPipelineRasterizationStateCreateInfo rasterization =
        MakeStruct<VkPipelineRasterizationStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    // Clamping replaces clipping; with clipping on, only a device that keeps depth clipping
    // separately (depth-clip-enable) may clamp as well.
    rasterization.depthClampEnable =
        key.DepthClamp() && (!key.DepthClipEnable() || features.depth_clip_enable);
    // The console order is the reverse of Vulkan's: mode 2 gives 0 (fill), 1 gives 1 (line) and 0
    // gives 2 (point).
    rasterization.polygonMode = static_cast<VkPolygonMode>(2 - key.PolygonMode());
    // Cull mode, front face and line width are dynamic, so Vulkan ignores the values given here.
    rasterization.cullMode = VK_CULL_MODE_NONE;
    rasterization.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rasterization.lineWidth = 1.0f;
    // Points to the link to fill next, so that either struct can be absent: with both features the
    // chain runs through provoking to depth_clip, with the second alone straight to depth_clip.
    const void** raster_next = &rasterization.pNext;
    if (features.provoking_vertex) {
        *raster_next = &provoking;
        raster_next = &provoking.pNext;
    }
    if (features.depth_clip_enable) {
        *raster_next = &depth_clip;
    }

    VkPipelineViewportDepthClipControlCreateInfoEXT clip_control =
        MakeStruct<VkPipelineViewportDepthClipControlCreateInfoEXT>(
            VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT);
    // Vulkan's own clip range for z is 0 to w; this asks for -w to w when the key does not use
    // zero to one. Without the feature the struct is not chained and Vulkan's range holds.
    clip_control.negativeOneToOne = key.ClipSpaceZeroToOne() ? VK_FALSE : VK_TRUE;
    VkPipelineViewportStateCreateInfo viewport = MakeStruct<VkPipelineViewportStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    viewport.pNext = features.depth_clip_control ? &clip_control : nullptr;

    if (!from_cache) {
        saved.multisample = MakeStruct<VkPipelineMultisampleStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
        // One rasterization count serves colour, depth and stencil together, so it is chosen from
        // the counts the device supports for all three.
        saved.multisample.rasterizationSamples =
            Samples(key.num_samples, features.framebuffer_color_samples &
                                         features.framebuffer_depth_samples &
                                         features.framebuffer_stencil_samples);
        // Either bit 0 or bit 4 is enough: 0x10 enables sample shading, 0x02 does not.
        saved.multisample.sampleShadingEnable =
            (fs_info.ps_input_addr & 0x11) != 0 ? VK_TRUE : VK_FALSE;
    }

    // Must follow the vertex input step, which in a fresh build fills the bindings tested here.
    const auto dynamic_states = GraphicsDynamicStates(features, !saved.vertex_bindings.empty());
    VkPipelineDynamicStateCreateInfo dynamic = MakeStruct<VkPipelineDynamicStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dynamic.dynamicStateCount = static_cast<u32>(dynamic_states.size());
    dynamic.pDynamicStates = dynamic_states.data();

    // Stages, with the generated ones: their modules live until the pipelines exist.
    std::vector<VkShaderModule> generated;
    const auto compile = [&](const std::vector<u32>& words) {
        generated.push_back(CompileSPV(words, device));
        return generated.back();
    };
    // Destroys the generated modules when the constructor returns, early returns included; Vulkan
    // needs a module only while a pipeline is being created from it. The list is held by
    // reference, so modules compiled later are covered. The caller's `modules` are not in it and
    // stay alive.
    struct GeneratedModules {
        std::vector<VkShaderModule>& list;
        vk::Device device;
        ~GeneratedModules() {
            for (const VkShaderModule module : list) {
                VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyShaderModule(device, module, nullptr);
            }
        }
    } generated_guard{generated, device};

    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup =
        MakeStruct<VkPipelineShaderStageRequiredSubgroupSizeCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO);
    subgroup.requiredSubgroupSize = 64;
    // A required size must lie within the device's range, so a device whose maximum is below 64
    // gets no request.
    const bool require_subgroup =
        features.subgroup_size_control && features.max_subgroup_size >= 64;
    boost::container::static_vector<VkPipelineShaderStageCreateInfo, 6> shader_stages;
    const auto add_stage = [&](VkShaderStageFlagBits stage, VkShaderModule module) {
        VkPipelineShaderStageCreateInfo info = MakeStruct<VkPipelineShaderStageCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        // Only stages the device can require a size for get the record.
        info.pNext = require_subgroup && (features.required_subgroup_size_stages & stage) != 0
                         ? &subgroup
                         : nullptr;
        info.stage = stage;
        info.module = module;
        info.pName = "main";
        shader_stages.push_back(info);
    };
    // For rectangles and quads, tessellation stages without a module are replaced with generated
    // ones. The two stages are checked separately, and a module passed in takes precedence.
    const bool list_primitive = primitive == PrimitiveRectList || primitive == PrimitiveQuadList;
    using Kind = Shader::Backend::SPIRV::ListTessellationKind;
    if (modules[Slot(SwStage::Vertex)]) {
        add_stage(VK_SHADER_STAGE_VERTEX_BIT, modules[Slot(SwStage::Vertex)]);
    }
    if (modules[Slot(SwStage::Geometry)]) {
        add_stage(VK_SHADER_STAGE_GEOMETRY_BIT, modules[Slot(SwStage::Geometry)]);
    }
    if (modules[Slot(SwStage::TessellationControl)]) {
        add_stage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                  modules[Slot(SwStage::TessellationControl)]);
    } else if (list_primitive) {
        // Fresh words go to the record, so a cached build can compile them without running the
        // generator.
        if (!from_cache) {
            saved.tess_control_words = Shader::Backend::SPIRV::EmitListTessellationShader(
                primitive == PrimitiveRectList ? Kind::RectListControl : Kind::QuadListControl,
                fs_info);
        }
        add_stage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, compile(saved.tess_control_words));
    }
    if (modules[Slot(SwStage::TessellationEval)]) {
        add_stage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
                  modules[Slot(SwStage::TessellationEval)]);
    } else if (list_primitive) {
        if (!from_cache) {
            // Both kinds of primitive share this evaluation shader; the control shader is where
            // they differ.
            saved.tess_eval_words =
                Shader::Backend::SPIRV::EmitListTessellationShader(Kind::QuadEvaluation, fs_info);
        }
        add_stage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, compile(saved.tess_eval_words));
    }
    // With no fragment module, clip attributes in fs_info still call for a stage that discards, so
    // one is generated. Without them the pipeline has no fragment stage.
    if (modules[Slot(SwStage::Fragment)]) {
        add_stage(VK_SHADER_STAGE_FRAGMENT_BIT, modules[Slot(SwStage::Fragment)]);
    } else if (fs_info.clip_attribute_count != 0) {
        // A record read from disk carries no discard words: regenerate them from the vertex
        // stage's output codes, as a fresh build does.
        if (!from_cache || saved.discard_words.empty()) {
            saved.discard_words =
                Shader::Backend::SPIRV::BuildDiscardShader(ClipDistancePositions(vs_info));
        }
        add_stage(VK_SHADER_STAGE_FRAGMENT_BIT, compile(saved.discard_words));
    }

    // Attachments.
    const vk::Format depth_format = instance->GetSupportedFormat(
        LiverpoolToVK::DepthFormat(key.ZFormat(), key.StencilPresent() ? 1 : 0),
        vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    // The arrays below have eight entries, so this cap also bounds the loops over attachments.
    const u32 color_count = std::min<u32>(key.num_color_attachments, 8);
    std::array<VkFormat, 8> color_formats{};
    std::array<VkSampleCountFlagBits, 8> color_sample_counts{};
    for (u32 i = 0; i < color_count; ++i) {
        const ColorAttachmentKey& attachment = key.color_buffers[i];
        const vk::Format format = instance->GetSupportedFormat(
            LiverpoolToVK::SurfaceFormat(attachment.DataFormat(), attachment.NumberFormat()),
            vk::FormatFeatureFlagBits2::eColorAttachment);
        // An undefined format passes without a warning, since Vulkan takes it as an unused
        // attachment slot. A defined format without colour attachment support is still used after
        // the warning.
        if (format != vk::Format::eUndefined && !(instance->GetFormatFeatureFlags(format) &
                                                  vk::FormatFeatureFlagBits2::eColorAttachment)) {
            LOG_WARNING(Render_Vulkan,
                        "color buffer format {} does not support COLOR_ATTACHMENT_BIT",
                        vk::to_string(format));
        }
        color_formats[i] = static_cast<VkFormat>(format);
        color_sample_counts[i] =
            key.color_samples[i] == 0
                ? VK_SAMPLE_COUNT_1_BIT
                : Samples(key.color_samples[i], features.framebuffer_color_samples);
    }
    VkAttachmentSampleCountInfoAMD sample_counts = MakeStruct<VkAttachmentSampleCountInfoAMD>(
        VK_STRUCTURE_TYPE_ATTACHMENT_SAMPLE_COUNT_INFO_AMD);
    sample_counts.colorAttachmentCount = color_count;
    sample_counts.pColorAttachmentSamples = color_sample_counts.data();
    sample_counts.depthStencilAttachmentSamples =
        Samples(key.depth_samples,
                features.framebuffer_depth_samples & features.framebuffer_stencil_samples);
    VkPipelineRenderingCreateInfo rendering =
        MakeStruct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    // Attachment counts that differ from the rasterization count need one of these extensions;
    // both read the same struct.
    rendering.pNext = features.nv_framebuffer_mixed_samples || features.amd_mixed_attachment_samples
                          ? &sample_counts
                          : nullptr;
    rendering.colorAttachmentCount = color_count;
    rendering.pColorAttachmentFormats = color_formats.data();
    // Depth and stencil share one combined format, but each is declared by its own key field, so a
    // stencil-only target leaves the depth format undefined.
    rendering.depthAttachmentFormat =
        key.ZFormat() != 0 ? static_cast<VkFormat>(depth_format) : VK_FORMAT_UNDEFINED;
    rendering.stencilAttachmentFormat =
        key.StencilPresent() ? static_cast<VkFormat>(depth_format) : VK_FORMAT_UNDEFINED;

    std::array<VkPipelineColorBlendAttachmentState, 8> attachments{};
    std::array<VkPipelineColorBlendAttachmentState, 8> squaring_attachments{};
    bool needs_squaring = false;
    for (u32 i = 0; i < color_count; ++i) {
        // The mask has four bits per attachment, alpha the highest. With 0xF7, attachment 0 has
        // the digit 7 and exports no alpha, while attachment 1 has the digit F and does.
        const bool alpha_exported = ((key.cb_shader_mask >> (4 * i)) & 8) != 0;
        const BlendTranslation blend = TranslateBlend(
            i, key.blend_controls[i], key.write_masks[i], key.color_buffers[i].NumberFormat(),
            alpha_exported, features.dynamic_color_write_mask);
        attachments[i] = blend.main;
        squaring_attachments[i] = blend.squaring;
        // One attachment that needs squaring is enough to build the second pipeline.
        needs_squaring |= blend.color_squaring || blend.alpha_squaring;
    }
    VkPipelineColorBlendStateCreateInfo color_blend =
        MakeStruct<VkPipelineColorBlendStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    color_blend.logicOp = LogicOp(key.logic_op);
    // In Vulkan an enabled logic op replaces blending, so 0xCC, which merely copies the source, is
    // treated as off. LogicOp runs even without the feature, so an unknown code is caught either
    // way.
    color_blend.logicOpEnable = features.logic_op && key.logic_op != 0xCC ? VK_TRUE : VK_FALSE;
    color_blend.attachmentCount = color_count;
    color_blend.pAttachments = attachments.data();
    std::fill(std::begin(color_blend.blendConstants), std::end(color_blend.blendConstants), 1.0f);

    // No field is filled in: the depth and stencil test enables, compare ops, masks and references
    // come from dynamic state.
    const VkPipelineDepthStencilStateCreateInfo depth_stencil =
        MakeStruct<VkPipelineDepthStencilStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);

    VkGraphicsPipelineCreateInfo info =
        MakeStruct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    // With dynamic rendering the attachment formats come from this struct in place of a render
    // pass.
    info.pNext = &rendering;
    info.stageCount = static_cast<u32>(shader_stages.size());
    info.pStages = shader_stages.data();
    info.pVertexInputState = dynamic_vertex_input ? nullptr : &vertex_input;
    info.pInputAssemblyState = &input_assembly;
    info.pTessellationState = &tessellation;
    info.pViewportState = &viewport;
    info.pRasterizationState = &rasterization;
    info.pMultisampleState = &saved.multisample;
    info.pDepthStencilState = features.extended_dynamic_state3 ? nullptr : &depth_stencil;
    info.pColorBlendState = &color_blend;
    info.pDynamicState = &dynamic;
    info.layout = *pipeline_layout;
    info.basePipelineIndex = -1;

    const std::filesystem::path binary_directory = PipelineBinaryCache::BinaryDirectory();
    // Both pipelines go through the binary cache with the same key and directory. The cast works
    // because Vulkan-Hpp structs have the same layout as their C counterparts.
    const auto create = [&](const VkGraphicsPipelineCreateInfo& create_info) {
        return PipelineBinaryCache::CreateGraphicsPipeline(
            device, pipeline_cache,
            reinterpret_cast<const vk::GraphicsPipelineCreateInfo&>(create_info),
            instance->GetPipelineBinaryKey(), binary_directory);
    };
    auto created = create(info);
    if (created.result != vk::Result::eSuccess) {
        failed(static_cast<VkResult>(created.result), "graphics pipeline");
        return;
    }
    pipeline = std::move(created.value);
    SetObjectName(device, *pipeline, "Graphics Pipeline {}", debug_name);

    if (needs_squaring) {
        // Starts from copies, so stages, layout, formats and dynamic states match the main
        // pipeline and the same draw can be repeated with it. Logic ops go off because they would
        // replace the blend that does the squaring.
        VkPipelineColorBlendStateCreateInfo squaring_blend = color_blend;
        squaring_blend.logicOpEnable = VK_FALSE;
        squaring_blend.pAttachments = squaring_attachments.data();
        VkGraphicsPipelineCreateInfo squaring_info = info;
        squaring_info.pColorBlendState = &squaring_blend;
        auto squaring = create(squaring_info);
        if (squaring.result != vk::Result::eSuccess) {
            // Without its second pass the main pipeline would leave unsquared values, so a build
            // yields both or neither.
            pipeline.reset();
            failed(static_cast<VkResult>(squaring.result), "the squaring pipeline");
            return;
        }
        squaring_pipeline = std::move(squaring.value);
        SetObjectName(device, *squaring_pipeline, "Graphics Pipeline {} squaring pass", debug_name);
    }
    // Failed builds have returned by now, so the totals cover finished ones. Relaxed order is
    // enough because the counters guard no other data.
    total_build_ns.fetch_add(NowNs() - start_ns, std::memory_order_relaxed);
    build_count.fetch_add(1, std::memory_order_relaxed);
}

GraphicsPipeline::~GraphicsPipeline() = default;

} // namespace Vulkan
