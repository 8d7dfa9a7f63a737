// The second step of fragment-input interpolation and the vector helpers around it: relative
// register moves (V_MOVREL*), the 64-bit float compares, the cube-face major-axis choice and the
// placement of host barycentrics in their input registers.
//
// V_INTERP_P2_F32 yields one of three things: the input's default value (nothing recorded), the
// host's interpolated input (recording in the Info the interpolation that the barycentric pair in
// VSRC implies), or, with manual interpolation, p2 - p0 scaled by j added to the first step's
// result, from the per-vertex values (recording custom interpolation).

#include <array>
#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translator.h"

namespace Shader::Gcn {

namespace {

constexpr u32 VINTRP_ATTRCHAN_SHIFT = 8;
constexpr u32 VINTRP_ATTR_SHIFT = 10;

/// Interpolation kinds and samplings recorded in Info::fs_input_interpolation.
constexpr u8 INTERP_SMOOTH = InputInterpolation::SMOOTH;
constexpr u8 INTERP_NO_PERSPECTIVE = InputInterpolation::NO_PERSPECTIVE;
constexpr u8 INTERP_CUSTOM = InputInterpolation::CUSTOM;
constexpr u8 SAMPLING_CENTER = InputInterpolation::CENTER;
constexpr u8 SAMPLING_CENTROID = InputInterpolation::CENTROID;
constexpr u8 SAMPLING_SAMPLE = InputInterpolation::SAMPLE;

/// Default input values by the input's default selector and component.
constexpr std::array<std::array<f32, 4>, 4> INPUT_DEFAULTS{{
    {0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 1.0f, 0.0f},
    {1.0f, 1.0f, 1.0f, 1.0f},
}};

/// The interpolation that the barycentric pair in vector register `vsrc` implies. Only the first
/// 16 registers can hold the pairs the prologue placed; any other source stops.
InputInterpolation GetInterpolation(const std::array<IR::Attribute, 16>& input_vgpr_barycentrics,
                                    u32 vsrc) {
    if (vsrc >= input_vgpr_barycentrics.size()) {
        UNREACHABLE_MSG("Unhandled barycentric attribute {}", fmt::format("none (v{})", vsrc));
    }
    const IR::Attribute attribute = input_vgpr_barycentrics[vsrc];
    switch (attribute) {
    case IR::Attribute::BaryCoordNoPersp:
        return {INTERP_NO_PERSPECTIVE, SAMPLING_CENTER};
    case IR::Attribute::BaryCoordNoPerspCentroid:
        return {INTERP_NO_PERSPECTIVE, SAMPLING_CENTROID};
    case IR::Attribute::BaryCoordNoPerspSample:
        return {INTERP_NO_PERSPECTIVE, SAMPLING_SAMPLE};
    case IR::Attribute::BaryCoordSmooth:
        return {INTERP_SMOOTH, SAMPLING_CENTER};
    case IR::Attribute::BaryCoordSmoothCentroid:
        return {INTERP_SMOOTH, SAMPLING_CENTROID};
    case IR::Attribute::BaryCoordSmoothSample:
        return {INTERP_SMOOTH, SAMPLING_SAMPLE};
    case IR::Attribute::BaryCoordPullModel:
        return {INTERP_SMOOTH, SAMPLING_CENTER};
    default:
        UNREACHABLE_MSG("Unhandled barycentric attribute {}", attribute);
    }
}

/// The fields of a VINTRP instruction: the parameter (bits 15-10, 32 or more stops in the
/// attribute arithmetic) and the channel (bits 9-8).
struct VintrpFields {
    u32 attr_index;
    u32 chan;
    IR::Attribute attribute;
};

VintrpFields ReadVintrpFields(const DecodedInstruction& inst) {
    const u32 attr_index = static_cast<u32>(inst.control >> VINTRP_ATTR_SHIFT) & 0x3F;
    const u32 chan = static_cast<u32>(inst.control >> VINTRP_ATTRCHAN_SHIFT) & 3;
    // Stops for a parameter number of 32 or more, before the 32-entry tables are indexed.
    return {attr_index, chan, IR::Attribute::Param0 + static_cast<int>(attr_index)};
}

IR::U32 ReadM0(IR::IREmitter& ir) {
    return ir.MakeInst<IR::U32>(IR::Opcode::GetM0);
}

/// The register a V_MOVREL operand names; only vector registers can be moved relative to.
IR::VectorReg RelativeBase(const Operand& operand) {
    if (operand.kind != OperandKind::VectorGpr) {
        UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.kind));
    }
    return static_cast<IR::VectorReg>(operand.code);
}

} // namespace

void Translator::V_INTERP_P2_F32(const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const auto [attr_index, chan, attribute] = ReadVintrpFields(inst);
    const PsInput& input = runtime_info.fs_inputs[attr_index];

    if (input.uses_default && !input.flat_shaded) {
        ASSERT(input.default_select < INPUT_DEFAULTS.size());
        SetDst(inst.dst[0], IR::F32{IR::Value{INPUT_DEFAULTS[input.default_select][chan]}});
        return;
    }
    // Flat inputs are read with V_INTERP_MOV_F32, never interpolated.
    ASSERT(!input.flat_shaded);

    if (profile.manual_interpolation) {
        const IR::F32 p0 = ir.GetAttribute(attribute, chan, 0);
        const IR::F32 p2 = ir.GetAttribute(attribute, chan, 2);
        const IR::F32 j = GetSrc<IR::F32>(inst.src[0]);
        const IR::F32 first_step = GetSrc<IR::F32>(inst.dst[0]);
        const IR::F32 result{ir.FPFma(ir.FPSub(p2, p0), j, first_step)};
        info.fs_input_interpolation[attr_index].kind = INTERP_CUSTOM;
        SetDst(inst.dst[0], result);
        return;
    }
    info.fs_input_interpolation[attr_index] =
        GetInterpolation(input_vgpr_barycentrics, inst.src[0].code);
    SetDst(inst.dst[0], ir.GetAttribute(attribute, chan));
}

void Translator::EmitVectorInterpolation(const DecodedInstruction& inst) {
    switch (inst.opcode) {
    case Opcode::V_INTERP_P1_F32:
        return V_INTERP_P1_F32(inst);
    case Opcode::V_INTERP_P2_F32:
        return V_INTERP_P2_F32(inst);
    case Opcode::V_INTERP_MOV_F32:
        return V_INTERP_MOV_F32(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::V_INTERP_P1_F32(const DecodedInstruction& inst) {
    // Without manual interpolation the host interpolates and the second step reads the result.
    if (!profile.manual_interpolation) {
        return;
    }
    IR::IREmitter& ir = Ir();
    const auto [attr_index, chan, attribute] = ReadVintrpFields(inst);
    const PsInput& input = runtime_info.fs_inputs[attr_index];
    if (input.uses_default && !input.flat_shaded) {
        return;
    }
    const IR::F32 p0 = ir.GetAttribute(attribute, chan, 0);
    const IR::F32 p1 = ir.GetAttribute(attribute, chan, 1);
    const IR::F32 i = GetSrc<IR::F32>(inst.src[0]);
    SetDst(inst.dst[0], IR::F32{ir.FPFma(ir.FPSub(p1, p0), i, p0)});
}

void Translator::V_INTERP_MOV_F32(const DecodedInstruction& inst) {
    constexpr u32 P10 = 0;
    constexpr u32 P20 = 1;
    constexpr u32 P0 = 2;
    IR::IREmitter& ir = Ir();
    const u32 selector = inst.src[0].code;
    ASSERT_MSG(selector <= P0, "Invalid V_INTERP_MOV_F32 selector {}", selector);
    const auto [attr_index, chan, attribute] = ReadVintrpFields(inst);
    const PsInput& input = runtime_info.fs_inputs[attr_index];
    const bool per_vertex =
        profile.SupportsExplicitVertexParameter() || profile.SupportsFragmentBarycentric();

    if ((input.flat_shaded || selector == P0) && !per_vertex) {
        info.fs_input_interpolation[attr_index].kind = InputInterpolation::FLAT;
        SetDst(inst.dst[0], ir.GetAttribute(attribute, chan));
        return;
    }
    // A smooth input read at P10 or P20 needs the per-vertex values.
    ASSERT(per_vertex);
    info.fs_input_interpolation[attr_index].kind = INTERP_CUSTOM;
    IR::F32 value = ir.GetAttribute(attribute, chan, (selector + 1) % 3);
    if ((selector == P10 || selector == P20) && !(input.uses_default && input.flat_shaded)) {
        value = IR::F32{ir.FPSub(value, ir.GetAttribute(attribute, chan, 0))};
    }
    SetDst(inst.dst[0], value);
}

IR::U32 Translator::GetVectorRegRelative(IR::VectorReg base, const IR::U32& index) {
    IR::IREmitter& ir = Ir();
    IR::U32 value = ir.GetVectorReg(IR::VectorReg{});
    for (u32 n = 0; static_cast<u32>(base) + n < runtime_info.allocated_vgpr_count; ++n) {
        const IR::U1 hit = ir.IEqual(index, Imm32(n));
        const IR::U32 reg = ir.GetVectorReg(base + static_cast<int>(n));
        value = IR::U32{ir.Select(hit, reg, value)};
    }
    return value;
}

void Translator::SetVectorRegRelative(IR::VectorReg base, const IR::U32& value,
                                      const IR::U32& index) {
    IR::IREmitter& ir = Ir();
    for (u32 n = 0; static_cast<u32>(base) + n < runtime_info.allocated_vgpr_count; ++n) {
        const IR::U1 hit = ir.IEqual(index, Imm32(n));
        const IR::VectorReg reg = base + static_cast<int>(n);
        const IR::U32 old = ir.GetVectorReg(reg);
        ir.SetVectorReg(reg, IR::U32{ir.Select(hit, value, old)});
    }
}

void Translator::V_MOVRELS_B32(const DecodedInstruction& inst) {
    const IR::VectorReg source = RelativeBase(inst.src[0]);
    SetDst(inst.dst[0], GetVectorRegRelative(source, ReadM0(Ir())));
}

void Translator::V_MOVRELD_B32(const DecodedInstruction& inst) {
    const IR::VectorReg destination = RelativeBase(inst.dst[0]);
    const IR::U32 value = GetSrc(inst.src[0]);
    SetVectorRegRelative(destination, value, ReadM0(Ir()));
}

void Translator::V_MOVRELSD_B32(const DecodedInstruction& inst) {
    const IR::VectorReg source = RelativeBase(inst.src[0]);
    const IR::VectorReg destination = RelativeBase(inst.dst[0]);
    const IR::U32 m0 = ReadM0(Ir());
    SetVectorRegRelative(destination, GetVectorRegRelative(source, m0), m0);
}

void Translator::V_CMP_F64(FloatCompareKind kind, bool ordered, bool writes_exec,
                           const DecodedInstruction& inst) {
    IR::IREmitter& ir = Ir();
    const IR::F64 a = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 b = GetSrc64<IR::F64>(inst.src[1]);
    WriteCompareResult(inst, FloatCompare(ir, kind, a, b, ordered), writes_exec);
}

IR::F32 Translator::SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z,
                                     const IR::F32& x_result, const IR::F32& y_result,
                                     const IR::F32& z_result) {
    IR::IREmitter& ir = Ir();
    const IR::F32 abs_x{ir.FPAbs(x)};
    const IR::F32 abs_y{ir.FPAbs(y)};
    const IR::F32 abs_z{ir.FPAbs(z)};
    const IR::U1 z_over_y = ir.FPGreaterThanEqual(abs_z, abs_y);
    const IR::U1 z_over_x = ir.FPGreaterThanEqual(abs_z, abs_x);
    const IR::U1 z_major = ir.MakeInst<IR::U1>(IR::Opcode::LogicalAnd, z_over_x, z_over_y);
    const IR::U1 y_major = ir.FPGreaterThanEqual(abs_y, abs_x);
    return IR::F32{ir.Select(z_major, z_result, ir.Select(y_major, y_result, x_result))};
}

void Translator::LoadAttributeToVectorReg(IR::VectorReg vgpr, IR::Attribute attribute,
                                          u32 component) {
    if (!profile.SupportsExplicitVertexParameter() && !profile.SupportsFragmentBarycentric()) {
        return;
    }
    IR::IREmitter& ir = Ir();
    ir.SetVectorReg(vgpr, ir.GetAttribute(attribute, component));
}

} // namespace Shader::Gcn
