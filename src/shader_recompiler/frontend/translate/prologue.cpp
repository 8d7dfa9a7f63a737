// The stage prologue: on the GPU a shader starts with registers the hardware filled (the user
// data, and by stage system values such as the vertex index, a pixel's barycentrics or the
// invocation index) in a stage-specific order. The translated program has no such hardware, so its
// first block begins with IR that writes those registers from the host's equivalents (user data
// and IR attributes). Also the barycentric attribute of each pixel-shader input register and the
// mapping from a shader-register offset to a user-data register.

#include <algorithm>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translator.h"

namespace Shader::Gcn {

namespace {

using IR::Attribute;

/// The barycentric inputs that bits 0-7 of a pixel shader's input address mask allocate, in bit
/// order, from v0 upwards; bit 7 (line stipple) takes a register without an attribute.
struct BarycentricInput {
    Attribute attribute;
    u32 registers;
};
constexpr u32 LINE_STIPPLE_BIT = 7;
constexpr std::array<BarycentricInput, 8> BARYCENTRIC_INPUTS{{
    {Attribute::BaryCoordSmoothSample, 2},
    {Attribute::BaryCoordSmooth, 2},
    {Attribute::BaryCoordSmoothCentroid, 2},
    {Attribute::BaryCoordPullModel, 3},
    {Attribute::BaryCoordNoPerspSample, 2},
    {Attribute::BaryCoordNoPersp, 2},
    {Attribute::BaryCoordNoPerspCentroid, 2},
    {Attribute{}, 1},
}};

/// Input address bits 8-14: one register each after the barycentric ones.
enum PsInputBit : u32 {
    POS_X = 8,
    POS_Y = 9,
    POS_Z = 10,
    POS_W = 11,
    FRONT_FACE = 12,
    ANCILLARY = 13,
    SAMPLE_COVERAGE = 14,
};

/// Shader-register offsets of the first user-data register of the stages whose user data does not
/// start at offset 0 (the dword offsets of SPI_SHADER_USER_DATA_{VS,ES,LS}_0 in the SH block).
constexpr u16 VS_USER_DATA_SH = 0x4C;
constexpr u16 ES_USER_DATA_SH = 0xCC;
constexpr u16 LS_USER_DATA_SH = 0x14C;

bool TestBit(u32 mask, u32 bit) {
    return ((mask >> bit) & 1) != 0;
}

IR::U1 GetAttributeU1(IR::IREmitter& ir, Attribute attribute) {
    return ir.MakeInst<IR::U1>(IR::Opcode::GetAttributeU1, IR::Value{attribute}, IR::Value{0u});
}

IR::VectorReg Vgpr(u32 index) {
    return static_cast<IR::VectorReg>(index);
}

} // namespace

std::array<IR::Attribute, 16> InputVgprBarycentrics(u32 ps_input_addr) {
    std::array<IR::Attribute, 16> table{};
    u32 reg = 0;
    // Bit 7 is not looked at: the line-stipple register has no entry here.
    for (u32 bit = 0; bit < LINE_STIPPLE_BIT; ++bit) {
        if (!TestBit(ps_input_addr, bit)) {
            continue;
        }
        for (u32 i = 0; i < BARYCENTRIC_INPUTS[bit].registers; ++i) {
            table[reg + i] = BARYCENTRIC_INPUTS[bit].attribute;
        }
        reg += BARYCENTRIC_INPUTS[bit].registers;
    }
    return table;
}

u8 UdRegFromShOffset(u16 sh_offset, HwStage stage) {
    if (sh_offset == 0) {
        return NO_USER_DATA_REG;
    }
    u32 base = 0;
    switch (stage) {
    case HwStage::Vertex:
        base = VS_USER_DATA_SH;
        break;
    case HwStage::Export:
        base = ES_USER_DATA_SH;
        break;
    case HwStage::Local:
        base = LS_USER_DATA_SH;
        break;
    default:
        break;
    }
    const u32 reg = static_cast<u32>(sh_offset) - base; // below the base wraps to a large value
    ASSERT_MSG(reg < NUM_USER_DATA, "Out of bounds indirect SGPR copy");
    return static_cast<u8>(reg);
}

void Translator::EmitPrologue(IR::Block& first_block) {
    SetBlock(first_block, first_block.begin());
    IR::IREmitter& ir = Ir();
    ir.MakeInst(IR::Opcode::Prologue);
    ir.MakeInst(IR::Opcode::SetExec, IR::U1{IR::Value{true}});

    IR::ScalarReg sgpr{};
    for (u32 i = 0; i < runtime_info.num_user_data; ++i) {
        ir.SetScalarReg(sgpr, ir.MakeInst<IR::U32>(IR::Opcode::GetUserData, IR::Value{sgpr}));
        sgpr = sgpr + 1;
    }

    switch (info.logical_stage) {
    case SwStage::Fragment: {
        IR::VectorReg vgpr{};
        const u32 addr = runtime_info.ps_input_addr;
        const u32 ena = runtime_info.ps_input_ena;
        if (runtime_info.hw_stage == HwStage::Fragment) {
            for (u32 bit = 0; bit <= LINE_STIPPLE_BIT; ++bit) {
                if (!TestBit(addr, bit)) {
                    continue;
                }
                const BarycentricInput& input = BARYCENTRIC_INPUTS[bit];
                for (u32 i = 0; i < input.registers; ++i) {
                    if (bit != LINE_STIPPLE_BIT) {
                        LoadAttributeToVectorReg(vgpr, input.attribute, i);
                    }
                    vgpr = vgpr + 1;
                }
            }
        }
        for (u32 bit = POS_X; bit <= SAMPLE_COVERAGE; ++bit) {
            if (!TestBit(addr, bit)) {
                continue;
            }
            const bool enabled = TestBit(ena, bit);
            IR::U32F32 value;
            if (bit <= POS_W) {
                value = IR::F32{IR::Value{0.0f}};
                if (enabled) {
                    const IR::F32 coord = ir.GetAttribute(Attribute::FragCoord, bit - POS_X);
                    value = bit == POS_W ? IR::F32{ir.FPRecip(coord)} : coord;
                }
            } else {
                value = IR::U32{IR::Value{0u}};
                if (enabled && bit == FRONT_FACE) {
                    const IR::U1 front = GetAttributeU1(ir, Attribute::IsFrontFace);
                    value = runtime_info.front_face_int != 0
                                ? IR::U32F32{ir.Select(front, IR::Value{1u}, IR::Value{0u})}
                                : IR::U32F32{ir.Select(front, IR::Value{1.0f}, IR::Value{-1.0f})};
                } else if (enabled && bit == ANCILLARY) {
                    value = ir.GetAttributeU32(Attribute::PackedAncillary);
                } else if (enabled && bit == SAMPLE_COVERAGE) {
                    IR::U32 mask{IR::Value{1u}};
                    const u32 samples = runtime_info.num_samples;
                    if (samples > 1) {
                        const u32 all = (1u << std::min(samples, 16u)) - 1;
                        mask = IR::U32{ir.BitwiseAnd(ir.GetAttributeU32(Attribute::SampleMask),
                                                     IR::U32{IR::Value{all}})};
                    }
                    // A helper invocation covers no sample.
                    const IR::U1 helper = GetAttributeU1(ir, Attribute::IsHelperInvocation);
                    value = IR::U32{ir.Select(helper, IR::Value{0u}, mask)};
                }
            }
            ir.SetVectorReg(vgpr, value);
            vgpr = vgpr + 1;
        }
        break;
    }
    case SwStage::TessellationControl:
        ir.SetVectorReg(Vgpr(0), ir.GetAttributeU32(Attribute::PrimitiveId));
        ir.SetVectorReg(Vgpr(1), ir.GetAttributeU32(Attribute::PackedHullInvocationInfo));
        if (runtime_info.hull.offchip_lds_enable != 0) {
            ir.SetScalarReg(sgpr, ir.GetAttributeU32(Attribute::OffChipLdsBase));
            sgpr = sgpr + 1;
        }
        ir.SetScalarReg(sgpr, ir.GetAttributeU32(Attribute::TessFactorsBufferBase));
        break;
    case SwStage::TessellationEval:
        ir.SetVectorReg(Vgpr(0), ir.GetAttribute(Attribute::TessellationEvaluationPointU));
        ir.SetVectorReg(Vgpr(1), ir.GetAttribute(Attribute::TessellationEvaluationPointV));
        ir.SetVectorReg(Vgpr(2), IR::U32{IR::Value{0u}});
        ir.SetVectorReg(Vgpr(3), ir.GetAttributeU32(Attribute::PrimitiveId));
        break;
    case SwStage::Vertex: {
        const u8 vertex_reg = UdRegFromShOffset(runtime_info.vertex_offset_sh, info.stage);
        const u8 instance_reg = UdRegFromShOffset(runtime_info.instance_offset_sh, info.stage);
        if (vertex_reg != NO_USER_DATA_REG) {
            ir.SetScalarReg(static_cast<IR::ScalarReg>(vertex_reg),
                            ir.GetAttributeU32(Attribute::BaseVertex));
        }
        if (instance_reg != NO_USER_DATA_REG) {
            ir.SetScalarReg(static_cast<IR::ScalarReg>(instance_reg),
                            ir.GetAttributeU32(Attribute::BaseInstance));
        }
        // An indirect draw's base is in the host's index already; a fetch shader that adds the
        // same register keeps it, one without such an addition has it taken off again.
        const auto offset_index = [&](Attribute index, Attribute base, u8 base_reg,
                                      u8 layout_reg, const char* message) {
            IR::U32 value = ir.GetAttributeU32(index);
            if (base_reg == NO_USER_DATA_REG) {
                return value;
            }
            if (!fetch_layout || layout_reg == FetchShaderLayout::NO_SGPR) {
                return IR::U32{ir.ISub(value, ir.GetAttributeU32(base))};
            }
            ASSERT_MSG(layout_reg == base_reg, "{}", message);
            return value;
        };
        const u8 layout_vertex = fetch_layout ? fetch_layout->vertex_offset_sgpr : 0;
        const u8 layout_instance = fetch_layout ? fetch_layout->instance_offset_sgpr : 0;
        ir.SetVectorReg(Vgpr(0),
                        offset_index(Attribute::VertexId, Attribute::BaseVertex, vertex_reg,
                                     layout_vertex,
                                     "Fetch shader in indirect draw uses wrong base vertex"));
        const u32 count = runtime_info.num_input_vgprs;
        if (count == 0) {
            break;
        }
        if (info.stage == HwStage::Local) {
            ir.SetVectorReg(Vgpr(1), IR::U32{IR::Value{0u}});
        } else {
            const auto step = [&](u32 rate) -> IR::U32 {
                if (rate == 0) {
                    return IR::U32{IR::Value{0u}};
                }
                return ir.MakeInst<IR::U32>(IR::Opcode::UDiv32,
                                            ir.GetAttributeU32(Attribute::InstanceId),
                                            IR::Value{rate});
            };
            ir.SetVectorReg(Vgpr(1), step(runtime_info.step_rate_0));
            if (count <= 1) {
                break;
            }
            ir.SetVectorReg(Vgpr(2), step(runtime_info.step_rate_1));
        }
        if (count <= 2) {
            break;
        }
        ir.SetVectorReg(Vgpr(3),
                        offset_index(Attribute::InstanceId, Attribute::BaseInstance, instance_reg,
                                     layout_instance,
                                     "Fetch shader in indirect draw uses wrong base instance"));
        break;
    }
    case SwStage::Geometry: {
        const auto set = [&](u32 reg, u32 value) {
            ir.SetVectorReg(Vgpr(reg), IR::U32{IR::Value{value}});
        };
        switch (runtime_info.geometry.gs_input_primitive) {
        case 12: // adjacent triangle list, strip
        case 13:
            set(6, 5);
            set(5, 4);
            [[fallthrough]];
        case 10: // adjacent line list, strip
        case 11:
            set(4, 3);
            [[fallthrough]];
        case 4: // triangle list, triangle strip, rectangle list
        case 6:
        case 17:
            set(3, 2);
            [[fallthrough]];
        case 2: // line list, line strip
        case 3:
            set(1, 1);
            break;
        default:
            break;
        }
        set(0, 0);
        ir.SetVectorReg(Vgpr(2), ir.GetAttributeU32(Attribute::PrimitiveId));
        break;
    }
    case SwStage::Compute:
        for (u32 axis = 0; axis < 3; ++axis) {
            ir.SetVectorReg(Vgpr(axis), ir.GetAttributeU32(Attribute::LocalInvocationId, axis));
        }
        for (u32 axis = 0; axis < 3; ++axis) {
            if (runtime_info.compute.tgid_enable[axis] != 0) {
                ir.SetScalarReg(sgpr, ir.GetAttributeU32(Attribute::WorkgroupId, axis));
                sgpr = sgpr + 1;
            }
        }
        break;
    default:
        UNREACHABLE_MSG("Unknown shader stage");
    }
}

} // namespace Shader::Gcn
