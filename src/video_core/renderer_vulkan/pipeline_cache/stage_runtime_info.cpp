// Shader::RuntimeInfo from the GPU registers. Registers are named by their dword index in the
// register file and their name in the GCN register reference.

#include "video_core/renderer_vulkan/pipeline_cache/stage_runtime_info.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/memory/guest_access.h"
#include "video_core/amdgpu/register_state.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline_cache/pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/shader_dump.h"

namespace Vulkan {
// The helpers live in a namespace of their own: the library's unity build joins this file with
// others that name registers and bit helpers alike.
namespace StageRuntimeInfo {
namespace {

using Shader::HwStage;
using Shader::SwStage;

// First of a run of consecutive registers, one per pixel shader input; Build indexes up to 31 past
// it.
constexpr u32 SpiPsInputCntl0 = 0xA191;
constexpr u32 SpiPsInputEna = 0xA1B3;
constexpr u32 SpiPsInputAddr = 0xA1B4;
constexpr u32 SpiPsInControl = 0xA1B6;
constexpr u32 SpiBarycCntl = 0xA1B8;
constexpr u32 SpiShaderZFormat = 0xA1C4;
constexpr u32 CbBlend0Control = 0xA1E0;
constexpr u32 DbShaderControl = 0xA203;
constexpr u32 PaClClipCntl = 0xA204;
constexpr u32 PaClVsOutCntl = 0xA207;
constexpr u32 VgtGsOutPrimType = 0xA29B;
constexpr u32 VgtInstanceStepRate0 = 0xA2A8;
constexpr u32 VgtInstanceStepRate1 = 0xA2A9;
constexpr u32 VgtEsgsRingItemsize = 0xA2AB;
constexpr u32 VgtGsMaxVertOut = 0xA2CE;
constexpr u32 VgtShaderStagesEn = 0xA2D5;
constexpr u32 VgtLsHsConfig = 0xA2D6;
constexpr u32 VgtGsVertItemsize = 0xA2D7;
constexpr u32 VgtTfParam = 0xA2DB;
constexpr u32 VgtGsInstanceCnt = 0xA2E4;
constexpr u32 PaScAaConfig = 0xA2F8;
constexpr u32 VgtPrimitiveType = 0xC242;
// Low half of the copy shader's address; FillCopyShader takes the high half from the register
// after it.
constexpr u32 SpiShaderPgmLoVs = 0x2C48;
constexpr u32 SpiShaderPgmRsrc2Hs = 0x2D0B;

using LiverpoolToVK::PrimitiveRectList;

/// SPI_SHADER_PGM_RSRC1 of each hardware stage (RSRC2 follows it).
constexpr std::array<u32, 6> PgmRsrc1{0x2C0A, 0x2C4A, 0x2C8A, 0x2CCA, 0x2D0A, 0x2D4A};

// `count` must stay below 32, since shifting a 32-bit one by 32 is undefined; the widest field
// taken here is 16 bits. Bits(0x2C0, 6, 4) shifts to 0xB and masks to 11.
constexpr u32 Bits(u32 value, u32 first, u32 count) {
    return (value >> first) & ((1u << count) - 1u);
}
constexpr bool Bit(u32 value, u32 bit) {
    return ((value >> bit) & 1u) != 0;
}

// Blend factors 15 to 18 are the colour and alpha of the second source and their inverses.
bool IsSecondSourceFactor(u32 factor) {
    return factor >= 15 && factor <= 18;
}

// Bit 30 switches blending on, so stale factors in a disabled target do not count. For 0x4000000F
// bit 30 is set and the source colour factor is 15, which gives true.
bool DualSourceBlending(u32 blend) {
    if (!Bit(blend, 30)) {
        return false;
    }
    if (IsSecondSourceFactor(Bits(blend, 8, 5)) || IsSecondSourceFactor(Bits(blend, 0, 5))) {
        return true;
    }
    // The alpha factors apply only when bit 29 asks for separate alpha blending; otherwise the
    // colour factors, already tested, serve alpha too.
    return Bit(blend, 29) &&
           (IsSecondSourceFactor(Bits(blend, 24, 5)) || IsSecondSourceFactor(Bits(blend, 16, 5)));
}

// Only the exact stage combination 0xAD takes the tessellation path; for every other value the
// draw's own primitive type is what reaches the geometry stage.
u32 GsInputPrimitive(const std::array<u32, AmdGpu::NumRegisters>& a) {
    if (a[VgtShaderStagesEn] != 0xAD) {
        return a[VgtPrimitiveType];
    }
    // Tessellation feeds the geometry stage: its output topology is the input primitive.
    switch (Bits(a[VgtTfParam], 5, 3)) {
    case 0:
        return 1; // points
    case 1:
        return 2; // lines
    // Topologies 2 and 3 are both triangles and differ in winding, which does not change the
    // number of vertices per input primitive.
    case 2:
    case 3:
        return 4; // triangles
    default:
        UNREACHABLE();
    }
}

/// The geometry stage's copy shader (the vertex stage's program): its code, size and hash. False
/// when its code does not lie in accessible guest memory.
bool FillCopyShader(const std::array<u32, AmdGpu::NumRegisters>& a, Shader::RuntimeInfo& info) {
    // The register pair holds the address in units of 256 bytes. The mask keeps 40 bits, so only
    // the low byte of the high register counts: high 1 and low 2 give 0x1'0000'0002, times 256 is
    // 0x100'0000'0200.
    const u64 address =
        ((u64{a[SpiShaderPgmLoVs + 1]} << 32 | a[SpiShaderPgmLoVs]) & 0xFF'FFFF'FFFFull) * 256;
    if (GuestMemory::AccessibleSpan(address, 4) != 4) {
        LOG_WARNING(Render_Vulkan, "Copy shader at {:#x} is not in guest memory: draw skipped",
                    address);
        return false;
    }
    const u32* code = reinterpret_cast<const u32*>(address);
    const u8* binary_info = SearchBinaryInfo(code);
    u32 length_word;
    // The fields are copied out by byte offset because `binary_info` is a byte pointer with no
    // promised alignment for wider reads.
    std::memcpy(&length_word, binary_info + 8, sizeof(length_word));
    std::memcpy(&info.gs_copy_shader_hash, binary_info + 16, sizeof(u64));
    // The upper 24 bits of the word are the code size in bytes. 0x00012045 shifts to 0x120, or 288
    // bytes, which is 72 dwords.
    const u64 dwords = (length_word >> 8) / 4;
    // The size is known only once the header has been read, so the whole range is checked here,
    // before the span over it is handed out.
    if (GuestMemory::AccessibleSpan(address, dwords * 4) != dwords * 4) {
        LOG_WARNING(Render_Vulkan,
                    "Copy shader {:#x} of {} dwords runs past accessible guest memory: draw "
                    "skipped",
                    address, dwords);
        return false;
    }
    // This is a view of guest memory and not a copy. QueueShader copies the code and points its
    // own runtime info at the copy before any background job uses it.
    info.gs_copy_shader_code = {code, dwords};
    DumpShader(info.gs_copy_shader_code, info.gs_copy_shader_hash, HwStage::Vertex, 0, "copy.bin");
    return true;
}

} // namespace

// `count` is both the next free slot and the result, so enabled vectors close up: with only bit 23
// set, distances 4-7 land in outputs[0].
u32 PackVsOutputs(std::span<Shader::VsOutputMap, 3> outputs, u32 cntl) {
    using Shader::VsOutput;
    u32 count = 0;
    if (Bit(cntl, 21)) {
        Shader::VsOutputMap& misc = outputs[count++];
        misc[0] = Bit(cntl, 16) ? VsOutput::PointSize : VsOutput::None;
        // The two flags share one component, and the edge flag wins when bits 17 and 25 are both
        // set. The next component likewise prefers the kill flag to the render target index.
        misc[1] = Bit(cntl, 17)   ? VsOutput::EdgeFlag
                  : Bit(cntl, 25) ? VsOutput::GsCutFlag
                                  : VsOutput::None;
        misc[2] = Bit(cntl, 20)   ? VsOutput::KillFlag
                  : Bit(cntl, 18) ? VsOutput::RenderTargetIndex
                                  : VsOutput::None;
        misc[3] = Bit(cntl, 19) ? VsOutput::ViewportIndex : VsOutput::None;
    }
    for (u32 half = 0; half < 2; ++half) {
        if (!Bit(cntl, 22 + half)) {
            continue;
        }
        Shader::VsOutputMap& distances = outputs[count++];
        for (u32 j = 0; j < 4; ++j) {
            const u32 d = 4 * half + j;
            // Bits 0-7 enable clip distances and bits 8-15 cull distances, and clip wins when both
            // are set. The casts rely on VsOutput numbering cull distances from 7 and clip
            // distances from 15: for d = 5, bit 5 gives 20, and bit 13 alone gives 12.
            distances[j] = Bit(cntl, d)       ? static_cast<VsOutput>(15 + d)
                           : Bit(cntl, 8 + d) ? static_cast<VsOutput>(7 + d)
                                              : VsOutput::None;
        }
    }
    return count;
}

// Fills the fields common to all stages first, then those of the hardware stage, then those of the
// software stage. The last two are separate switches because one software stage can run on
// different hardware stages, for example a vertex shader as Local, Export or Vertex.
std::optional<Shader::RuntimeInfo> Build(const StageContext& context,
                                         const RuntimeInfoSources& sources, HwStage hw_stage,
                                         SwStage sw_stage) {
    Shader::RuntimeInfo info;
    // Clears padding as well as fields, so whatever the stage does not write below has the same
    // bytes in every build.
    std::memset(static_cast<void*>(&info), 0, sizeof(info));
    info.logical_stage = static_cast<u32>(sw_stage);
    info.hw_stage = hw_stage;

    u32 rsrc1;
    u32 rsrc2;
    if (hw_stage == HwStage::Compute) {
        ASSERT_MSG(sources.compute_regs.has_value(), "A compute stage needs its register set");
        const ComputeRegisters c = *sources.compute_regs;
        rsrc1 = c[ComputeReg::PgmRsrc1];
        rsrc2 = c[ComputeReg::PgmRsrc2];
    } else {
        // The enum value indexes the six-entry table directly, so the table must keep HwStage's
        // order. Compute has no entry and was handled above.
        const u32 reg = PgmRsrc1[static_cast<u32>(hw_stage)];
        rsrc1 = context.regs->reg_array[reg];
        rsrc2 = context.regs->reg_array[reg + 1];
        info.num_input_vgprs = Bits(rsrc1, 24, 2);
    }
    // The four float mode fields are two bits each and fill bits 12 to 19: rounding in the lower
    // four, denormals in the upper four.
    info.denorm_mode_f32 = Bits(rsrc1, 16, 2);
    info.denorm_mode_f16_f64 = Bits(rsrc1, 18, 2);
    info.round_mode_f32 = Bits(rsrc1, 12, 2);
    info.round_mode_f16_f64 = Bits(rsrc1, 14, 2);
    info.num_user_data = Bits(rsrc2, 1, 5);
    // Registers are allocated in groups of four and the field stores the group count less one: 5
    // means (5 + 1) * 4 = 24.
    info.allocated_vgpr_count = (Bits(rsrc1, 0, 6) + 1) * 4;

    if (hw_stage == HwStage::Compute) {
        const ComputeRegisters c = *sources.compute_regs;
        // Shared memory is counted in blocks of 512 bytes, so a field of 3 gives 1536 bytes.
        info.compute.shared_memory_size = Bits(rsrc2, 15, 9) * 512;
        for (u32 axis = 0; axis < 3; ++axis) {
            // The low half of each register is the full group size; the upper half is for partial
            // groups and is masked away.
            info.compute.workgroup_size[axis] = Bits(c[ComputeReg::NumThreadX + axis], 0, 16);
            info.compute.tgid_enable[axis] = Bit(rsrc2, 7 + axis);
        }
        // Compute leaves before the graphics registers are touched, so a dispatch does not need
        // context.regs here.
        return info;
    }

    const auto& a = context.regs->reg_array;
    switch (hw_stage) {
    case HwStage::Fragment: {
        info.ps_input_ena = a[SpiPsInputEna];
        info.ps_input_addr = a[SpiPsInputAddr];
        info.num_fs_inputs = Bits(a[SpiPsInControl], 0, 6);
        // The 6-bit count can reach 63, but there are only 32 control registers, so the loop is
        // capped while num_fs_inputs keeps the raw value.
        for (u32 i = 0; i < std::min<u32>(info.num_fs_inputs, 32); ++i) {
            const u32 cntl = a[SpiPsInputCntl0 + i];
            // The fields go in as bits 0-4, bit 5, bit 10 and then bits 8-9, which is not register
            // order. 0x403 gives {3, 0, 1, 0}.
            info.fs_inputs[i] = {static_cast<u8>(Bits(cntl, 0, 5)), static_cast<u8>(Bit(cntl, 5)),
                                 static_cast<u8>(Bit(cntl, 10)), static_cast<u8>(Bits(cntl, 8, 2))};
        }
        for (u32 i = 0; i < 8; ++i) {
            // The colour records come from the pipeline key, not from the registers.
            info.color_buffers[i].raw = context.key.color_buffers[i].raw;
        }
        info.depth_export_format = a[SpiShaderZFormat];
        // The register holds the base-2 logarithm, so 2 means 4 samples. Unless bit 14 is set in
        // both input masks the count stays 1, and draws that differ only in sample count then do
        // not get different specializations through it.
        info.num_samples = Bit(info.ps_input_ena, 14) && Bit(info.ps_input_addr, 14)
                               ? static_cast<u8>(1u << Bits(a[PaScAaConfig], 0, 3))
                               : 1;
        const u32 db = a[DbShaderControl];
        // Gathers scattered enable bits into four, with either of bits 1 and 2 raising the second.
        // 0x105 has bits 0, 2 and 8 set and gives 1 | 2 | 4 = 7.
        info.depth_export_mask = u32{Bit(db, 0)} | u32{Bit(db, 1) || Bit(db, 2)} << 1 |
                                 u32{Bit(db, 8)} << 2 | u32{Bit(db, 7)} << 3;
        info.front_face_int = Bit(a[SpiBarycCntl], 24);
        info.dual_source_blending = DualSourceBlending(a[CbBlend0Control]);
        const u32 stages = a[VgtShaderStagesEn];
        // With emulation on, either of two sources sets this: user clip planes while stage bit 5
        // is clear, or enabled clip distances while stage bits 0-1 are zero.
        info.fs_clip_distance_input =
            sources.profile.clip_distance_emulation &&
            ((Bits(a[PaClClipCntl], 0, 6) != 0 && !Bit(stages, 5)) ||
             (Bits(a[PaClVsOutCntl], 0, 8) != 0 && Bits(stages, 0, 2) == 0));
        break;
    }
    case HwStage::Vertex: {
        PackVsOutputs(info.vs_outputs, a[PaClVsOutCntl]);
        const u32 clip = a[PaClClipCntl];
        // Bit 19 selects the 0 to 1 depth convention. The shader must remap depth only when the
        // guest uses -1 to 1 and the device cannot take that itself.
        info.depth_range_remap = !sources.depth_clip_control && !Bit(clip, 19);
        info.clip_space_conversion = Bit(clip, 16) || a[VgtPrimitiveType] == PrimitiveRectList;
        info.user_clip_plane_mask = Bits(clip, 0, 6);
        break;
    }
    case HwStage::Geometry: {
        PackVsOutputs(info.vs_outputs, a[PaClVsOutCntl]);
        const u32 instances = a[VgtGsInstanceCnt] & 0xFF;
        // Needs a non-zero value in the low two bits and a count above them. 0x11 gives 17 >> 2 =
        // 4, while 0x10 lacks the low bits and 0x01 would shift to zero, so both give 1.
        info.geometry.gs_invocations =
            Bits(instances, 0, 2) != 0 && instances > 3 ? instances >> 2 : 1;
        info.geometry.gs_output_vertices = Bits(a[VgtGsMaxVertOut], 0, 11);
        info.geometry.gs_input_vertex_dwords = a[VgtEsgsRingItemsize];
        info.geometry.gs_vert_itemsize = a[VgtGsVertItemsize];
        info.geometry.gs_input_primitive = GsInputPrimitive(a);
        // Stream 0's type: with bit 27 clear bits 0-5 serve every stream, with it set they are
        // stream 0's own field; the host draws stream 0 only.
        info.geometry.gs_output_primitive = Bits(a[VgtGsOutPrimType], 0, 6);
        // Without its copy shader the stage cannot run, so no partly filled info is returned.
        if (!FillCopyShader(a, info)) {
            return std::nullopt;
        }
        break;
    }
    case HwStage::Export:
        info.es_vertex_data_dwords = a[VgtEsgsRingItemsize];
        break;
    case HwStage::Local: {
        // The hull stage's Info must be in the context before the local stage is built. What the
        // local stage outputs are the hull's input control points, hence its stride is the hull's
        // input stride.
        const Shader::Info* hull = context.infos[static_cast<u32>(SwStage::TessellationControl)];
        ASSERT_MSG(hull != nullptr, "A local stage needs the TessControl stage's Info");
        Shader::TessConstantsBuffer constants{};
        hull->ReadTessConstantBuffer(constants);
        info.ls_output_stride = constants.input_cp_stride;
        break;
    }
    default:
        break;
    }

    switch (sw_stage) {
    case SwStage::TessellationControl:
        // Input control points sit in bits 8-13 and output control points in bits 14-19: 0x10300
        // gives 3 and 4. The control point strides stay zero here; StageSpecialization's
        // constructor fills them in its own copy.
        info.hull.in_cp_count = Bits(a[VgtLsHsConfig], 8, 6);
        info.hull.thread_count = Bits(a[VgtLsHsConfig], 14, 6);
        info.hull.domain = Bits(a[VgtTfParam], 0, 2);
        info.hull.offchip_lds_enable = Bit(a[SpiShaderPgmRsrc2Hs], 7);
        break;
    case SwStage::TessellationEval:
        info.domain.tess_type = Bits(a[VgtTfParam], 0, 2);
        info.domain.tess_topology = Bits(a[VgtTfParam], 5, 3);
        info.domain.tess_partitioning = Bits(a[VgtTfParam], 2, 3);
        break;
    case SwStage::Vertex:
        info.step_rate_0 = a[VgtInstanceStepRate0];
        info.step_rate_1 = a[VgtInstanceStepRate1];
        info.vertex_offset_sh = static_cast<u16>(context.draw_params.base_vertex_reg);
        info.instance_offset_sh = static_cast<u16>(context.draw_params.base_instance_reg);
        // Clearing bit 1 lets one comparison accept both the rect list and the quad list, whose
        // hardware numbers, 17 and 19, differ only in that bit.
        info.tess_emulated_primitive = (a[VgtPrimitiveType] & ~2u) == PrimitiveRectList;
        break;
    default:
        break;
    }
    return info;
}

} // namespace StageRuntimeInfo

// Gives outside callers the same packing that Build uses, so slot numbers agree between the two.
u32 VsOutputMap(std::span<Shader::VsOutputMap, 3> outputs, u32 pa_cl_vs_out_cntl) {
    return StageRuntimeInfo::PackVsOutputs(outputs, pa_cl_vs_out_cntl);
}

std::optional<Shader::RuntimeInfo> BuildRuntimeInfo(const StageContext& context,
                                                    const RuntimeInfoSources& sources,
                                                    Shader::HwStage hw_stage,
                                                    Shader::SwStage sw_stage) {
    return StageRuntimeInfo::Build(context, sources, hw_stage, sw_stage);
}

} // namespace Vulkan
