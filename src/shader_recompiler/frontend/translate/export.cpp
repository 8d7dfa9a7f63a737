// Export translation: an EXP instruction hands a shader's results to the fixed-function hardware
// (colour and depth from pixel shaders, positions and parameters from vertex-type shaders). Each
// becomes attribute writes whose attribute says where the value goes; the colour-target records,
// the depth export format and the vertex output map of the runtime info decide the details.

#include <optional>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/translate/translator.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::Gcn {

namespace {

using IR::Attribute;

/// The fields of an EXP instruction's control word.
struct ExportControl {
    u32 enable;      ///< bits 3-0: one per component
    u32 target;      ///< bits 9-4
    bool compressed; ///< bit 10: two 16-bit halves per register
    bool valid_mask; ///< bit 12
};

// Bit 11 is not read. For example, a control word of 0x1C0F gives enable 0xF, target 0, and both
// compressed and valid_mask set.
ExportControl ReadExportControl(const DecodedInstruction& inst) {
    return {static_cast<u32>(inst.control & 0xF), static_cast<u32>((inst.control >> 4) & 0x3F),
            ((inst.control >> 10) & 1) != 0, ((inst.control >> 12) & 1) != 0};
}

// Targets 0 to 7 are colour, 8 is depth and 12 to 15 are positions; EmitExport tests them in that
// order and passes other numbers through as plain attributes.
constexpr u32 LAST_RENDER_TARGET = 7;
constexpr u32 DEPTH_TARGET = 8;
constexpr u32 POSITION0_TARGET = 12;
constexpr u32 LAST_POSITION_TARGET = 15;

/// 0.002 / 255, subtracted from exports to 8-bit normalised targets when the profile asks.
constexpr u32 UNORM8_BIAS_BITS = 0x37039605;

using Components = std::array<std::optional<IR::F32>, 4>;

// Serves only the warning in ExportPosition, which is reached for the three named kinds.
std::string_view VsOutputName(VsOutput kind) {
    switch (kind) {
    case VsOutput::PointSize:
        return "PointSize";
    case VsOutput::RenderTargetIndex:
        return "RenderTargetIndex";
    case VsOutput::ViewportIndex:
        return "ViewportIndex";
    default:
        return "Output";
    }
}

} // namespace

// Handles one export by target range: colour and depth collect their values through gather and
// return early, while the rest are written component by component from full registers.
void Translator::EmitExport(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const ExportControl control = ReadExportControl(inst);
    // This comes before the target is looked at, so an export that enables no component, and
    // returns early below, still discards the lanes outside EXEC.
    if (info.stage == HwStage::Fragment && control.valid_mask) {
        // Lanes outside EXEC must not leave a colour behind.
        ir.MakeInst(IR::Opcode::DiscardCond,
                    ir.MakeInst<IR::U1>(IR::Opcode::LogicalNot, ir.GetExec()));
    }

    // The values a colour or depth export carries, by component.
    const auto gather = [&](u32 export_format, u32 uncompressed_enable) {
        // An empty entry means "not exported", which differs from zero: the callers write no
        // attribute for it.
        Components components;
        if (control.compressed) {
            const auto format =
                static_cast<AmdGpu::NumberFormat>(NumberFormatCompressed(export_format));
            // Each register carries two components, so only enable bits 0 and 2 are tested. With
            // enable 0xC, register 0 is skipped and src[1] fills components 2 and 3.
            for (const u32 reg : {0u, 1u}) {
                if (((control.enable >> (2 * reg)) & 1) == 0) {
                    continue;
                }
                const IR::Value halves = ir.Unpack2x16(format, GetSrc<IR::U32>(inst.src[reg]));
                components[2 * reg] = IR::F32{ir.CompositeExtract(halves, 0)};
                components[2 * reg + 1] = IR::F32{ir.CompositeExtract(halves, 1)};
            }
            return components;
        }
        // The mask goes first here, the reverse of gather's own parameters; both are u32, so a
        // swap would still compile. Enable 0xF with format 3 gives mask 9: components 0 and 3,
        // read from src[0] and src[3].
        const u32 mask = MaskFromExportFormat(uncompressed_enable, export_format);
        for (u32 c = 0; c < 4; ++c) {
            if (((mask >> c) & 1) != 0) {
                components[c] = GetSrc<IR::F32>(inst.src[c]);
            }
        }
        return components;
    };

    if (control.target <= LAST_RENDER_TARGET) {
        // Recorded before the early return, so the target counts as used even when nothing is
        // written to it.
        info.mrt_mask |= static_cast<u8>(1u << control.target);
        // With dual-source blending, target 1 takes its format and swizzle from record 0, yet its
        // values still go to the attribute of target 1.
        const u32 record = control.target == 1 && runtime_info.dual_source_blending ? 0
                                                                                     : control.target;
        const ColorBufferInfo color_buffer = runtime_info.color_buffers[record];
        const u32 export_format = color_buffer.ExportFormat();
        // Format 0 has to stop here, because both format tables treat it as unreachable.
        if (export_format == 0 || control.enable == 0) {
            return;
        }
        const Components components = gather(export_format, control.enable);
        const u32 data_format = color_buffer.DataFormat();
        const u32 number_type = color_buffer.NumberType();
        const bool bias = profile.NeedsUnorm8ExportBias() &&
                          (data_format == 1 || data_format == 3 || data_format == 10) &&
                          (number_type == 0 || number_type == 1 || number_type == 9);
        const auto conversion =
            static_cast<AmdGpu::NumberConversion>(color_buffer.ConversionKind());
        const Attribute attribute = Attribute::RenderTarget0 + static_cast<int>(control.target);
        for (u32 channel = 0; channel < 4; ++channel) {
            const u32 selector = color_buffer.ChannelSelector(channel);
            ASSERT_MSG(selector < 8, "Invalid channel selector {}", selector);
            // Selectors 4 to 7 pick components 0 to 3; lower ones keep the channel's own
            // component. Selectors 6, 5, 4, 7 therefore swap components 0 and 2. The assert above
            // keeps the index inside the array.
            const u32 source = selector >= 4 ? selector - 4 : channel;
            if (!components[source]) {
                continue;
            }
            IR::F32 value = IR::ApplyWriteNumberConversion(ir, *components[source], conversion);
            // The bias is taken from the converted value, so it must follow the number conversion.
            if (bias) {
                value = IR::F32{
                    ir.FPSub(value, IR::F32{IR::Value{std::bit_cast<f32>(UNORM8_BIAS_BITS)}})};
            }
            ir.SetAttribute(attribute, value, channel);
        }
        return;
    }

    if (control.target == DEPTH_TARGET) {
        if (control.enable == 0) {
            return;
        }
        // An uncompressed export is narrowed twice, by the depth export mask and then by the
        // format: enable 0xF with mask 1 and format 9 leaves only the depth value.
        const Components components =
            gather(runtime_info.depth_export_format, control.enable & runtime_info.depth_export_mask);
        constexpr std::array<Attribute, 4> DEPTH_ATTRIBUTES{Attribute::Depth, Attribute::StencilRef,
                                                            Attribute::SampleMask, Attribute::Null};
        for (u32 c = 0; c < 4; ++c) {
            if (components[c]) {
                // Each component is an attribute of its own, hence the fixed component index 0.
                ir.SetAttribute(DEPTH_ATTRIBUTES[c], *components[c], 0);
            }
        }
        return;
    }

    ASSERT_MSG(!control.compressed, "Compressed exports only supported for render targets");

    // The cast relies on the enum giving these attributes the same numbers as the hardware
    // targets.
    const auto attribute = static_cast<Attribute>(control.target);
    for (u32 c = 0; c < 4; ++c) {
        if (((control.enable >> c) & 1) == 0) {
            continue;
        }
        const IR::F32 value = GetSrc<IR::F32>(inst.src[c]);
        // Only targets 13 to 15 go through the vertex output map; position 0 and the targets above
        // 15 are written directly.
        if (control.target > POSITION0_TARGET && control.target <= LAST_POSITION_TARGET) {
            ExportPosition(attribute, c, value);
        } else {
            ir.SetAttribute(attribute, value, c);
        }
    }
}

void Translator::ExportPosition(IR::Attribute attribute, u32 comp, const IR::F32& value) {
    IR::IREmitter& ir = Ir();
    // Position1 gives group 0 and target 15 gives group 2. An attribute before Position1 would
    // wrap to a huge index, so callers must not pass one.
    const auto group = static_cast<u32>(attribute) - static_cast<u32>(Attribute::Position1);
    const VsOutput kind = runtime_info.vs_outputs.at(group).at(comp);
    if (runtime_info.tess_emulated_primitive && info.logical_stage == SwStage::Vertex &&
        (kind == VsOutput::PointSize || kind == VsOutput::RenderTargetIndex ||
         kind == VsOutput::ViewportIndex)) {
        LOG_WARNING(Render,
                    "{} is exported in vertex shader but tessellation-based primitive emulation "
                    "is active. Not implemented yet.",
                    VsOutputName(kind));
        // Only this component is dropped; translation goes on, and other output kinds are still
        // exported.
        return;
    }
    // The namespace is needed: inside this method the bare name would find the member itself.
    IR::ExportPosition(ir, runtime_info, attribute, comp, value);
}

} // namespace Shader::Gcn
